// The write history and the adoption preview against a fake bridge: the
// restore preview shows its diff and writes only after confirmation with the
// preview's fingerprint; an unmanaged source shows its adoption diff first.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { desktopWithProject, fixture, openApp, sharedBrowser, until } from './harness.mjs';

const shared = sharedBrowser();

const navButton = (page, label) => page.locator('.sidebar__nav').getByRole('button', { name: label, exact: false });

function withSelected(path) {
  const snapshot = fixture('project-snapshot.json');
  return { ...snapshot, selected_source: path };
}

const diff = {
  hunks: [
    { left_line: 1, right_line: 1, kind: 'context', text: '---' },
    { left_line: 2, right_line: null, kind: 'removed', text: '- [ ] old' },
    { left_line: null, right_line: 2, kind: 'added', text: '- [x] new' },
  ],
  added: 1,
  removed: 1,
};

test('a history restore is previewed as a diff and written with its fingerprint', async () => {
  const source = '/home/dev/app/VORN.md';
  const snapshot = withSelected(source);
  const bridge = desktopWithProject(snapshot)
    .answer('project_snapshot', snapshot)
    .answer('alignment_prompt', 'prompt')
    .answer('history_list', [{ version: 2, at: '2025-03-02T10:00:00+08:00', file: 'VORN.md', op: 'edit', bytes: 10, blob: 'v000002.snap' }])
    .answer('history_preview', { diff, proposed: 'restored text', base_hash: '30406ea523c53def' })
    .answer('apply_rewrite', snapshot);
  const app = await openApp(shared.browser, shared.server.url, { transport: bridge });
  try {
    const { page } = app;
    await navButton(page, '扫描与历史').click();
    await page.getByRole('button', { name: '刷新历史' }).click();
    await page.getByRole('button', { name: '预览恢复' }).click();
    await page.getByRole('heading', { name: '恢复到 v2' }).waitFor();
    const table = page.getByRole('table', { name: '左右对比' });
    assert.equal(await table.locator('th').first().textContent(), 'v2（还原点）');
    // the restore point's own line comes back; the current text's own line goes
    assert.equal(await table.locator('.diff-cell--restored').textContent(), '- [ ] old');
    assert.equal(await table.locator('.diff-cell--dropped').textContent(), '- [x] new');
    assert.equal(await table.locator('.diff-cell--removed, .diff-cell--added').count(), 0);
    assert.equal(await page.locator('.diff-summary').textContent(), '恢复后加回左侧 1 行，去掉右侧 1 行');
    assert.equal(bridge.callsOf('apply_rewrite').length, 0);

    await page.getByRole('button', { name: '确认并写入' }).click();
    await until(() => bridge.callsOf('history_list').length === 2);
    const [write] = bridge.callsOf('apply_rewrite');
    assert.deepEqual(write.args, {
      proposed: 'restored text',
      baseHash: '30406ea523c53def',
      op: 'restore',
      sourcePath: source,
      projectPath: snapshot.project_path,
    });
    assert.deepEqual(bridge.callsOf('history_preview')[0].args, { version: 2, sourcePath: source });
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});

test('an unmanaged source shows its adoption diff before it is adopted', async () => {
  const source = '/home/dev/app/docs/VORN.md';
  const snapshot = withSelected(source);
  const bridge = desktopWithProject(snapshot)
    .answer('project_snapshot', snapshot)
    .answer('preview_adopt', (args) => ({ source_path: args.sourcePath, base_hash: 'abc', diff, proposed: 'adopted' }))
    .answer('apply_adopt', () => {
      throw 'optimistic lock failed: file changed since it was read; rebase required';
    });
  const app = await openApp(shared.browser, shared.server.url, { transport: bridge });
  try {
    const { page } = app;
    await page.getByRole('button', { name: '预览接管差异' }).click();
    await page.getByRole('heading', { name: '接管差异预览' }).waitFor();
    assert.equal(await page.getByRole('table', { name: '左右对比' }).locator('th').nth(1).textContent(), '接管后');
    assert.deepEqual(bridge.callsOf('preview_adopt')[0].args, { sourcePath: source, loose: false });
    assert.equal(bridge.callsOf('apply_adopt').length, 0);
    await page.getByRole('button', { name: '确认接管并写入' }).click();
    await page.getByRole('alert').filter({ hasText: '接管未完成' }).waitFor();
    assert.equal(bridge.callsOf('apply_adopt')[0].args.baseHash, 'abc');
  } finally {
    await app.close();
  }
});

test('a preview whose diff has a hunk of an unknown kind is refused, and the page keeps working', async () => {
  const source = '/home/dev/app/VORN.md';
  const snapshot = withSelected(source);
  const odd = { ...diff, hunks: [...diff.hunks, { left_line: 3, right_line: 3, kind: 'changed', text: '- [ ] moved' }] };
  const bridge = desktopWithProject(snapshot)
    .answer('project_snapshot', snapshot)
    .answer('history_list', [{ version: 2, at: '2025-03-02T10:00:00+08:00', file: 'VORN.md', op: 'edit', bytes: 10, blob: 'v000002.snap' }])
    .answer('history_preview', { diff: odd, proposed: 'restored text', base_hash: '30406ea523c53def' })
    .answer('scan_repository', (args) => ({
      report: { loose_checkboxes: [{ path: 'docs/a.md', line: 3, text: 'todo' }], code_comments: [], stats: { files_scanned: 2, files_skipped: 0, duplicates_filtered: 0 } },
      rewrite: args.importInto === null ? null : { diff: odd, proposed: 'imported', base_hash: 'abc' },
    }));
  const app = await openApp(shared.browser, shared.server.url, { transport: bridge });
  try {
    const { page } = app;
    await navButton(page, '扫描与历史').click();
    await page.getByRole('button', { name: '刷新历史' }).click();
    await page.getByRole('button', { name: '预览恢复' }).click();
    await page.getByRole('alert').filter({ hasText: 'history_preview 没有返回完整的预览' }).waitFor({ timeout: 3000 });
    assert.equal(await page.getByRole('heading', { name: '恢复到 v2' }).count(), 0);

    await page.getByRole('button', { name: '扫描', exact: true }).click();
    await page.getByRole('button', { name: '预览导入' }).click();
    await page.getByRole('alert').filter({ hasText: 'scan_repository 没有返回完整的扫描结果' }).waitFor({ timeout: 3000 });
    assert.equal(await page.getByRole('heading', { name: '导入扫描结果' }).count(), 0);
    assert.equal(bridge.callsOf('apply_rewrite').length, 0);
    // the page still answers
    assert.equal(await page.evaluate(() => 1 + 1), 2);
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});

test('an adoption preview with a hunk of an unknown kind is refused before anything is shown', async () => {
  const source = '/home/dev/app/docs/VORN.md';
  const snapshot = withSelected(source);
  const odd = { ...diff, hunks: [{ left_line: 1, right_line: 1, kind: 'moved', text: '- [ ] a' }] };
  const bridge = desktopWithProject(snapshot)
    .answer('project_snapshot', snapshot)
    .answer('preview_adopt', (args) => ({ source_path: args.sourcePath, base_hash: 'abc', diff: odd, proposed: 'adopted' }));
  const app = await openApp(shared.browser, shared.server.url, { transport: bridge });
  try {
    const { page } = app;
    await page.getByRole('button', { name: '预览接管差异' }).click();
    await page.getByRole('alert').filter({ hasText: 'preview_adopt 没有返回完整的接管预览' }).waitFor({ timeout: 3000 });
    assert.equal(await page.getByRole('heading', { name: '接管差异预览' }).count(), 0);
    assert.equal(await page.evaluate(() => 1 + 1), 2);
  } finally {
    await app.close();
  }
});
