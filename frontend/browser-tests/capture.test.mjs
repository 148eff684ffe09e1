// The capture window's sheet, the capture sorting view and the scan panel
// against a fake bridge: what is sent, when, and what the user sees.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { FakeBridge, desktopWithProject, fixture, openApp, sharedBrowser, until } from './harness.mjs';

const shared = sharedBrowser();

const capture = (id, text) => ({ id, created_at: '2025-01-31T08:05:09Z', text });

async function captureWindow(bridge) {
  const app = await openApp(shared.browser, shared.server.url, { transport: bridge, viewport: { width: 520, height: 180 } });
  await app.page.locator('#capture-window-text').waitFor();
  return app;
}

test('the sheet saves with Ctrl+Enter once, hides, and the blur of hiding sends nothing', async () => {
  const bridge = new FakeBridge({ label: 'capture' }).answer('capture_append', async ({ text }) => {
    await new Promise((done) => setTimeout(done, 150));
    return { capture: capture('r1', text), captures: [capture('r1', text)] };
  });
  const app = await captureWindow(bridge);
  try {
    const { page } = app;
    const area = page.locator('#capture-window-text');
    await until(() => page.evaluate(() => document.activeElement?.id === 'capture-window-text'));
    assert.equal(await page.locator('.capture-save').isDisabled(), true);
    await area.fill('随记 one\n  two ');
    assert.equal(await page.locator('.capture-window__counter').textContent(), '17 / 65,536 bytes');
    await page.keyboard.press('Control+Enter');
    await page.keyboard.press('Control+Enter');
    await until(() => bridge.hidden === 1);
    assert.deepEqual(bridge.callsOf('capture_append').map((c) => c.args), [{ text: '随记 one\n  two ' }]);
    assert.equal(await area.inputValue(), '');
    // The blur the hiding causes is swallowed; the next one with nothing typed sends nothing.
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    assert.equal(bridge.callsOf('capture_append').length, 1);
  } finally {
    await app.close();
  }
});

test('a failed save keeps the text, says why, and the next blur sends it again', async () => {
  let fail = true;
  const bridge = new FakeBridge({ label: 'capture' }).answer('capture_append', ({ text }) => {
    if (fail) throw '阅读库不可用：无法确定用户主目录';
    return { capture: capture('r1', text), captures: [] };
  });
  const app = await captureWindow(bridge);
  try {
    const { page } = app;
    await page.locator('#capture-window-text').fill('keep me');
    await page.getByRole('button', { name: /存入随记/ }).click();
    const alert = page.getByRole('alert');
    await alert.waitFor();
    assert.match(await alert.textContent(), /没有保存，原文仍在。.*阅读库不可用：无法确定用户主目录/);
    assert.equal(await page.locator('#capture-window-text').inputValue(), 'keep me');
    assert.equal(bridge.hidden, 0);
    fail = false;
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await until(() => bridge.hidden === 1);
    assert.equal(bridge.callsOf('capture_append').length, 2);
  } finally {
    await app.close();
  }
});

test('Escape throws the text away, sends nothing and leaves an empty sheet; blank text cannot be saved', async () => {
  const bridge = new FakeBridge({ label: 'capture' }).answer('capture_append', () => ({ capture: capture('r1', 'x'), captures: [] }));
  const app = await captureWindow(bridge);
  try {
    const { page } = app;
    const area = page.locator('#capture-window-text');
    await area.fill('   \n  ');
    await page.keyboard.press('Control+Enter');
    await area.fill('drop me');
    await page.keyboard.press('Escape');
    await until(() => bridge.hidden === 1);
    assert.equal(await area.inputValue(), '');
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    assert.equal(bridge.callsOf('capture_append').length, 0);
  } finally {
    await app.close();
  }
});

// ---- the sorting view ------------------------------------------------------------------------

async function openSorting(snapshot, captures, script = (bridge) => bridge) {
  const bridge = script(desktopWithProject(snapshot).answer('project_snapshot', snapshot).answer('capture_list', captures));
  const app = await openApp(shared.browser, shared.server.url, { transport: bridge });
  const { page } = app;
  await page.locator('.sidebar__nav').getByRole('button', { name: '收件箱', exact: false }).click();
  await page.getByRole('button', { name: /随记分拣/ }).first().click();
  await page.getByRole('heading', { name: '随记，不急着承诺' }).waitFor();
  return { app, bridge, page };
}

test('a capture is sorted into the chosen column of the selected source and leaves the list', async () => {
  const snapshot = { ...fixture('project-snapshot.json'), selected_source: '/home/dev/app/VORN.md' };
  const captures = [capture('r1', 'first thought'), capture('r2', 'second thought')];
  const { app, bridge, page } = await openSorting(snapshot, captures, (b) =>
    b.answer('capture_triage', (args) => ({
      result: { status: 'completed', task_id: 'n3w1d0' },
      snapshot: { status: 'available', value: snapshot },
      captures: { status: 'available', value: captures.filter((c) => c.id !== args.id) },
    })),
  );
  try {
    await page.locator('.capture-item').nth(1).waitFor();
    assert.equal(await page.locator('.capture-sorting__meta').textContent(), '2 条 Capture · 个人收件箱');
    assert.equal(await page.locator('.capture-ledger__rule').textContent(), 'CAPTURE LEDGERTRIAGE → 4 COLUMNS');
    const first = page.locator('.capture-item').first();
    // The picker starts at the first column that is not done; the list offers the source's three.
    const picker = first.getByRole('button', { name: '选择目标列' });
    assert.equal(await picker.textContent(), 'Vorn');
    await picker.click();
    const options = page.getByRole('listbox', { name: '选择目标列' }).getByRole('option');
    await options.first().waitFor();
    assert.deepEqual(await options.allTextContents(), ['Vorn', 'Doing', 'Done']);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    assert.equal(await picker.textContent(), 'Doing');
    await first.getByRole('button', { name: '分拣为任务' }).click();
    await until(() => bridge.callsOf('capture_triage').length === 1);
    assert.deepEqual(bridge.callsOf('capture_triage')[0].args, {
      id: 'r1',
      column: 'doing',
      sourcePath: '/home/dev/app/VORN.md',
      projectPath: '/home/dev/app',
    });
    await until(async () => (await page.locator('.capture-item').count()) === 1);
    assert.equal(await page.locator('.capture-item__text').textContent(), 'second thought');
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});

/** The project fixture with its read-only source made writable: two writable sources. */
function twoWritable() {
  const snapshot = fixture('project-snapshot.json');
  return { ...snapshot, sources: snapshot.sources.map((s) => (s.path === '/home/dev/app/ro/VORN.md' ? { ...s, writable: true } : s)) };
}

test('with no source selected, a capture is sorted into the only writable source', async () => {
  const snapshot = fixture('project-snapshot.json');
  const captures = [capture('r1', 'first thought')];
  const { app, bridge, page } = await openSorting(snapshot, captures, (b) =>
    b.answer('capture_triage', () => ({
      result: { status: 'completed', task_id: 'n3w1d0' },
      snapshot: { status: 'available', value: snapshot },
      captures: { status: 'available', value: [] },
    })),
  );
  try {
    const first = page.locator('.capture-item').first();
    assert.equal(await first.getByRole('button', { name: '选择目标列' }).textContent(), 'Vorn');
    assert.equal(await page.getByText('分拣依赖单个可写来源，请先在「任务来源」选择已管理文件。个人随记仍可记录。').count(), 0);
    await first.getByRole('button', { name: '分拣为任务' }).click();
    await until(() => bridge.callsOf('capture_triage').length === 1);
    assert.deepEqual(bridge.callsOf('capture_triage')[0].args, { id: 'r1', column: 'todo', sourcePath: '/home/dev/app/VORN.md', projectPath: '/home/dev/app' });
    await page.getByText('随记已经清空').waitFor();
    // the views still show every source
    assert.equal(bridge.callsOf('project_snapshot').length, 0);
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});

test('a retained triage shows the partial box; delete asks first; all of two writable sources offer no column', async () => {
  const snapshot = twoWritable();
  const captures = [capture('r1', 'only thought')];
  const { app, bridge, page } = await openSorting(snapshot, captures, (b) => b.answer('capture_delete', []));
  try {
    await page.getByText('分拣依赖单个可写来源，请先在「任务来源」选择已管理文件。个人随记仍可记录。').waitFor();
    const item = page.locator('.capture-item').first();
    assert.equal(await item.getByRole('button', { name: '选择目标列' }).isDisabled(), true);
    assert.equal(await item.getByRole('button', { name: '分拣为任务' }).isDisabled(), true);
    page.once('dialog', (dialog) => void dialog.dismiss());
    await item.getByRole('button', { name: '删除 Capture：only thought' }).click();
    assert.equal(bridge.callsOf('capture_delete').length, 0);
    page.once('dialog', (dialog) => {
      assert.equal(dialog.message(), '删除这条随记？删除后不可恢复。');
      void dialog.accept();
    });
    await item.getByRole('button', { name: '删除 Capture：only thought' }).click();
    await until(() => bridge.callsOf('capture_delete').length === 1);
    await page.getByText('随记已经清空').waitFor();
  } finally {
    await app.close();
  }
});

test('a capture added inline with Ctrl+Enter is saved as typed; blank text is not', async () => {
  const snapshot = { ...fixture('project-snapshot.json'), selected_source: '/home/dev/app/VORN.md' };
  const { app, bridge, page } = await openSorting(snapshot, [], (b) =>
    b.answer('capture_append', ({ text }) => ({ capture: capture('r9', text), captures: [capture('r9', text)] })),
  );
  try {
    const area = page.getByLabel('记下一件还没想清楚的事');
    await area.fill('   ');
    await area.press('Control+Enter');
    await area.fill(' new idea ');
    await area.press('Control+Enter');
    await until(() => bridge.callsOf('capture_append').length === 1);
    assert.deepEqual(bridge.callsOf('capture_append')[0].args, { text: ' new idea ' });
    await until(async () => (await area.inputValue()) === '');
    await page.locator('.capture-item').first().waitFor();
  } finally {
    await app.close();
  }
});

// ---- the scan panel --------------------------------------------------------------------------

const scanAnswer = (rewrite = null) => ({
  report: {
    loose_checkboxes: [{ path: 'notes.md', line: 3, text: 'write docs', completed: false }],
    code_comments: [{ path: 'src/a.ts', line: 7, marker: 'FIXME', text: 'fix url' }],
    stats: { files_scanned: 12, files_skipped: 2, duplicates_filtered: 1 },
  },
  rewrite,
});

test('a scan lists its findings and an import is written only after the diff is confirmed', async () => {
  const snapshot = { ...fixture('project-snapshot.json'), selected_source: '/home/dev/app/VORN.md' };
  const rewrite = {
    diff: { hunks: [{ left_line: null, right_line: 9, kind: 'added', text: '- [ ] write docs <!--t:abcdef--> #scan-md' }], added: 1, removed: 0 },
    proposed: 'new text',
    base_hash: '30406ea523c53def',
  };
  const bridge = desktopWithProject(snapshot)
    .answer('project_snapshot', snapshot)
    .answer('alignment_prompt', 'prompt')
    .answer('history_list', [])
    .answer('scan_repository', (args) => scanAnswer(args.importInto ? rewrite : null))
    .answer('apply_rewrite', snapshot);
  const app = await openApp(shared.browser, shared.server.url, { transport: bridge });
  try {
    const { page } = app;
    await page.locator('.sidebar__nav').getByRole('button', { name: '扫描与历史', exact: false }).click();
    const importButton = page.getByRole('button', { name: '预览导入' });
    assert.equal(await importButton.isDisabled(), true);
    await page.getByRole('button', { name: '扫描', exact: true }).click();
    await page.locator('.scan-summary').waitFor();
    assert.equal(await page.locator('.scan-summary').textContent(), '扫描 12 个文件，跳过 2 个， 已跟踪而过滤 1 条 — 发现 2 条');
    assert.deepEqual(await page.locator('.scan-findings li').allTextContents(), ['md notes.md:3 write docs', 'fixme src/a.ts:7 fix url']);
    assert.deepEqual(bridge.callsOf('scan_repository')[0].args, {
      markdown: true,
      comments: true,
      importInto: null,
      sourcePath: '/home/dev/app/VORN.md',
    });

    await importButton.click();
    await page.getByRole('heading', { name: '导入扫描结果' }).waitFor();
    assert.equal(bridge.callsOf('scan_repository')[1].args.importInto, snapshot.columns[0].local_id ?? snapshot.columns[0].id);
    assert.equal(await page.getByRole('button', { name: '刷新历史' }).count(), 0);
    assert.equal(bridge.callsOf('apply_rewrite').length, 0);
    await page.getByRole('button', { name: '确认并写入' }).click();
    await until(() => bridge.callsOf('apply_rewrite').length === 1);
    assert.deepEqual(bridge.callsOf('apply_rewrite')[0].args, {
      proposed: 'new text',
      baseHash: '30406ea523c53def',
      op: 'scan-import',
      sourcePath: '/home/dev/app/VORN.md',
      projectPath: snapshot.project_path,
    });
    await page.getByRole('button', { name: '刷新历史' }).waitFor();

    // Both options off: nothing to scan.
    await page.getByLabel('其他 Markdown 里的 checkbox').uncheck();
    await page.getByLabel('代码注释 VORN / FIXME').uncheck();
    assert.equal(await page.getByRole('button', { name: '扫描', exact: true }).isDisabled(), true);
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});
