// The scan and history view against a fake bridge: one operation at a time,
// a rewrite waiting for confirmation in place of the panels, the history read
// again after every write, and nothing but a note without a project.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { FakeBridge, desktopWithProject, fixture, openApp, sharedBrowser, until } from './harness.mjs';

const shared = sharedBrowser();

const SOURCE = '/home/dev/app/VORN.md';
const navButton = (page, label) => page.locator('.sidebar__nav').getByRole('button', { name: label, exact: false });

const diff = {
  hunks: [
    { left_line: 1, right_line: 1, kind: 'context', text: '---' },
    { left_line: null, right_line: 2, kind: 'added', text: '- [ ] write docs <!--t:abcdef-->' },
  ],
  added: 1,
  removed: 0,
};

const scanAnswer = (rewrite = null) => ({
  report: {
    loose_checkboxes: [{ path: 'notes.md', line: 3, text: 'write docs', completed: false }],
    code_comments: [],
    stats: { files_scanned: 3, files_skipped: 0, duplicates_filtered: 0 },
  },
  rewrite,
});

const entry = (version, op) => ({ version, at: '2025-03-02T10:00:00+08:00', file: 'VORN.md', op, bytes: 10, blob: `v00000${version}.snap` });

/** A bridge whose answers wait until the test lets them go (`release(cmd)`). */
function held(bridge, commands) {
  const waiting = new Map();
  bridge.release = (cmd) => {
    const resolve = waiting.get(cmd);
    waiting.delete(cmd);
    resolve?.();
  };
  for (const [cmd, answer] of Object.entries(commands)) {
    bridge.answer(cmd, async (args) => {
      await new Promise((resolve) => waiting.set(cmd, resolve));
      return typeof answer === 'function' ? answer(args) : answer;
    });
  }
  return bridge;
}

test('one operation at a time: a running scan holds the history and the prompt, a pending restore holds the scan', async () => {
  const snapshot = fixture('project-snapshot.json');
  const bridge = held(desktopWithProject(snapshot).answer('project_snapshot', snapshot), {
    scan_repository: scanAnswer(),
    alignment_prompt: 'check the list',
  })
    .answer('history_list', [entry(2, 'board-add'), entry(1, 'board-add')])
    .answer('history_preview', { diff, proposed: 'v2 text', base_hash: 'h2' });
  const app = await openApp(shared.browser, shared.server.url, { transport: bridge });
  try {
    const { page } = app;
    await navButton(page, '扫描与历史').click();
    // no source is selected: the only writable one is worked on, and named
    await page.locator('.review-view__meta', { hasText: SOURCE }).waitFor();

    await page.getByRole('button', { name: '扫描', exact: true }).click();
    await page.getByRole('button', { name: '扫描中…' }).waitFor();
    for (const name of ['刷新历史', '对齐提示词', '预览导入']) {
      assert.equal(await page.getByRole('button', { name, exact: true }).isDisabled(), true, name);
    }
    bridge.release('scan_repository');
    await page.locator('.scan-summary').waitFor();
    assert.deepEqual(bridge.callsOf('scan_repository')[0].args.sourcePath, SOURCE);

    // the prompt loading holds the scan
    await page.getByRole('button', { name: '对齐提示词' }).click();
    await until(() => bridge.callsOf('alignment_prompt').length === 1);
    assert.equal(await page.getByRole('button', { name: '扫描', exact: true }).isDisabled(), true);
    assert.equal(await page.getByRole('button', { name: '刷新历史' }).isDisabled(), true);
    bridge.release('alignment_prompt');
    await page.getByRole('textbox', { name: '对齐提示词' }).waitFor();
    assert.equal(await page.getByRole('textbox', { name: '对齐提示词' }).inputValue(), 'check the list');

    // a restore waiting for confirmation takes the place of every panel
    await page.getByRole('button', { name: '刷新历史' }).click();
    await page.locator('.history-list li').nth(1).waitFor();
    await page.locator('.history-list li', { hasText: 'v2' }).getByRole('button', { name: '预览恢复' }).click();
    await page.getByRole('heading', { name: '恢复到 v2' }).waitFor();
    for (const name of ['扫描', '预览导入', '刷新历史', '对齐提示词']) {
      assert.equal(await page.getByRole('button', { name, exact: true }).count(), 0, name);
    }
    await page.getByRole('button', { name: '取消' }).click();
    await page.getByRole('button', { name: '扫描', exact: true }).waitFor();
    // the panels come back as they were
    await page.locator('.history-list li').nth(1).waitFor();
    assert.equal(await page.locator('.scan-summary').count(), 1);
    assert.equal(bridge.callsOf('scan_repository').length, 1);
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});

test('after an import is written the history is read again and shown', async () => {
  const snapshot = fixture('project-snapshot.json');
  let versions = [entry(1, 'board-add')];
  const bridge = desktopWithProject(snapshot)
    .answer('project_snapshot', snapshot)
    .answer('history_list', () => versions)
    .answer('scan_repository', (args) => scanAnswer(args.importInto === null ? null : { diff, proposed: 'imported', base_hash: 'h1' }))
    .answer('apply_rewrite', () => {
      versions = [entry(2, 'scan-import'), ...versions];
      return snapshot;
    });
  const app = await openApp(shared.browser, shared.server.url, { transport: bridge });
  try {
    const { page } = app;
    await navButton(page, '扫描与历史').click();
    await page.getByRole('button', { name: '刷新历史' }).click();
    await page.locator('.history-list li').first().waitFor();
    await page.getByRole('button', { name: '扫描', exact: true }).click();
    await page.getByRole('button', { name: '预览导入' }).click();
    await page.getByRole('heading', { name: '导入扫描结果' }).waitFor();
    await page.getByRole('button', { name: '确认并写入' }).click();
    await page.getByRole('button', { name: '刷新历史' }).waitFor();
    await until(async () => (await page.locator('.history-list li').count()) === 2);
    assert.deepEqual(await page.locator('.history-version').allTextContents(), ['v2', 'v1']);
    const [write] = bridge.callsOf('apply_rewrite');
    assert.deepEqual(write.args, { proposed: 'imported', baseHash: 'h1', op: 'scan-import', sourcePath: SOURCE, projectPath: snapshot.project_path });
    assert.equal(bridge.callsOf('scan_repository')[1].args.importInto, 'todo');
    // the findings of the scan that was imported are gone
    assert.equal(await page.locator('.scan-summary').count(), 0);
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});

test('without a project the view shows only its note', async () => {
  const bridge = new FakeBridge()
    .answer('desktop_status', { startup_ms: 1, shortcut_status: { status: 'registered' } })
    .answer('credential_get', null)
    .answer('capture_list', [])
    .answer('snapshot', () => {
      throw 'no project is open';
    });
  const app = await openApp(shared.browser, shared.server.url, { transport: bridge });
  try {
    const { page } = app;
    await page.getByRole('heading', { name: '选择项目目录' }).waitFor();
    await navButton(page, '扫描与历史').click();
    await page.getByText('请先打开一个项目。').waitFor();
    for (const name of ['扫描', '刷新历史', '对齐提示词']) {
      assert.equal(await page.getByRole('button', { name, exact: true }).count(), 0, name);
    }
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});
