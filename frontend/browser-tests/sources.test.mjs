// The task-source strip and batch adoption against a fake bridge: every ticked
// file is previewed first, only previewed files are written, each with its
// preview's fingerprint and loose flag, and the first refusal stops the run.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { FakeBridge, enrolledStorage, openApp, sharedBrowser, until } from './harness.mjs';
import { source, task } from './board-support.mjs';

const shared = sharedBrowser();

const W = '/p/w.md';
const X = '/p/x.md';
const Y = '/p/y.md';
const Z = '/p/z.md';

function project(managed = []) {
  const status = (path) => (managed.includes(path) ? {} : { status: 'unmanaged', writable: false });
  return {
    project_path: '/p',
    revision: 'r1',
    completion_policy: 'normal',
    columns: [{ id: 'todo', name: 'Todo', done: false, source_path: '/p/a.md' }],
    tasks: [task({ id: 't1', body: 'managed task', column: 'todo', source_path: '/p/a.md' })],
    today: { overdue: [], today: [], upcoming: [], next: [] },
    sources: [source('/p/a.md'), ...[W, X, Y, Z].map((p) => source(p, { ...status(p), task_count: 2 }))],
    selected_source: null,
    warnings: ['跳过了 node_modules/VORN.md'],
  };
}

const diff = {
  hunks: [
    { kind: 'added', text: '---', left_line: null, right_line: 1 },
    { kind: 'context', text: '- [ ] a', left_line: 1, right_line: 2 },
  ],
  added: 1,
  removed: 0,
};

test('batch adoption writes only previewed files with their fingerprints and stops at the first refusal', async () => {
  const board = project();
  const bridge = new FakeBridge()
    .answer('desktop_status', { startup_ms: 1, shortcut_status: { status: 'registered' } })
    .answer('credential_get', null)
    .answer('snapshot', board)
    .answer('project_snapshot', (args) => ({
      ...board,
      sources: board.sources.map((s) => (args.looseSources.includes(s.path) ? { ...s, loose: true } : s)),
    }))
    // w.md's answer names another file: that row cannot be previewed and is skipped
    .answer('preview_adopt', (args) => ({
      source_path: args.sourcePath === W ? X : args.sourcePath,
      base_hash: `h-${args.sourcePath}`,
      diff,
      proposed: 'x',
    }))
    .answer('apply_adopt', (args) => {
      if (args.sourcePath === Y) throw 'optimistic lock failed: file changed since it was read; rebase required';
      return project([X]);
    });
  const app = await openApp(shared.browser, shared.server.url, {
    transport: bridge,
    storage: { ...enrolledStorage(board), 'vorn.loose-sources.v1:/p': JSON.stringify([X]) },
  });
  try {
    const { page } = app;
    const strip = page.getByRole('region', { name: '项目任务来源' });
    await strip.getByText('5 个来源 · 4 个只读或待处理').waitFor();
    // a.md is the only writable source: adding and scanning need no choice, and the strip does not ask for one
    assert.equal(await strip.getByText('聚合浏览；新增需明确选择来源，扫描与分拣请先选单文件。').count(), 0);
    assert.deepEqual(await strip.getByRole('combobox', { name: '任务来源' }).locator('option').allTextContents(), [
      '所有来源',
      '/p/a.md · 已管理',
      '/p/w.md · 未接管',
      '/p/x.md · 宽松解析 Beta',
      '/p/y.md · 未接管',
      '/p/z.md · 未接管',
    ]);
    await strip.getByRole('button', { name: '发现提示 1' }).click();
    assert.equal(await page.locator('.source-discovery-hints').textContent(), '跳过了 node_modules/VORN.md');

    await strip.getByRole('button', { name: '接管 4 个未接管…' }).click();
    const dialog = page.getByRole('dialog', { name: '批量接管来源' });
    await dialog.getByText('已选 4 / 4').waitFor();
    await dialog.getByRole('button', { name: '清空' }).click();
    assert.equal(await dialog.getByRole('button', { name: '预览差异（0）' }).isDisabled(), true);
    await dialog.getByRole('button', { name: '全选' }).click();
    await dialog.getByRole('button', { name: '预览差异（4）' }).click();

    await dialog.getByText('已生成 3 个文件的差异，共新增 3 行。1 个文件无法预览，将被跳过。文件若在确认前被外部改动，服务会拒绝写入并停止。').waitFor();
    assert.equal(await dialog.locator(`li[data-path="${W}"]`).textContent(), `${W} 无法预览 预览来源不一致，未写入文件。`);
    assert.deepEqual(
      bridge.callsOf('preview_adopt').map((c) => [c.args.sourcePath, c.args.loose]),
      [
        [W, false],
        [X, true],
        [Y, false],
        [Z, false],
      ],
    );
    await dialog.locator(`li[data-path="${X}"]`).getByRole('button').click();
    assert.deepEqual(await dialog.getByRole('table', { name: '左右对比' }).locator('th').allTextContents(), [X, '接管后']);
    assert.equal(bridge.callsOf('apply_adopt').length, 0, 'previews write nothing');

    await dialog.getByRole('button', { name: '确认接管并写入（3）' }).click();
    await dialog
      .getByText(
        `已接管 1 个文件；在「${Y}」停止：optimistic lock failed: file changed since it was read; rebase required 未接管的文件保持原样，重新预览后可再试。`,
      )
      .waitFor();
    assert.deepEqual(
      bridge.callsOf('apply_adopt').map((c) => [c.args.sourcePath, c.args.baseHash, c.args.loose]),
      [
        [X, `h-${X}`, true],
        [Y, `h-${Y}`, false],
      ],
    );
    const state = (path) => dialog.locator(`li[data-path="${path}"] .batch-adopt__state`).textContent();
    assert.equal(await state(X), '已接管');
    assert.match(await state(Y), /^失败 optimistic lock failed/);
    assert.equal(await state(Z), '+1 行', 'the file after the refusal is left alone');
    await dialog.getByRole('button', { name: '完成' }).click();
    await dialog.waitFor({ state: 'detached' });
    await until(() => bridge.callsOf('apply_adopt').length === 2);
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});

test('a file of plain list items offers loose parsing, which shows them read-only and selects the file', async () => {
  const board = project();
  board.sources = board.sources.map((s) => (s.path === W ? { ...s, task_count: 0, loose_candidates: 5 } : s));
  const answer = (args) => ({
    ...board,
    selected_source: args.sourcePath,
    sources: board.sources.map((s) => (args.looseSources.includes(s.path) ? { ...s, loose: true, task_count: 5 } : s)),
  });
  const bridge = new FakeBridge()
    .answer('desktop_status', { startup_ms: 1, shortcut_status: { status: 'registered' } })
    .answer('credential_get', null)
    .answer('snapshot', board)
    .answer('project_snapshot', answer);
  const app = await openApp(shared.browser, shared.server.url, {
    transport: bridge,
    storage: { ...enrolledStorage(board), 'vorn.selected-source:/p': JSON.stringify(W) },
  });
  try {
    const { page } = app;
    const preview = page.locator('.source-preview');
    await preview.getByText('这个文件里没有复选框，但有 5 个「- 」列表项。').waitFor();
    await preview.getByRole('button', { name: '启用宽松解析' }).click();
    await preview.getByText('宽松解析已开启：把「- 文字」列表项当作任务显示，共 5 项，只读。', { exact: false }).waitFor();
    await preview.getByRole('button', { name: '预览接管差异（转换 5 个列表项）' }).waitFor();
    assert.deepEqual(bridge.callsOf('project_snapshot').at(-1).args, { sourcePath: W, looseSources: [W] });
    assert.equal(await page.evaluate(() => localStorage.getItem('vorn.loose-sources.v1:/p')), JSON.stringify([W]));

    await preview.getByRole('button', { name: '关闭宽松解析' }).click();
    await preview.getByRole('button', { name: '启用宽松解析' }).waitFor();
    assert.deepEqual(bridge.callsOf('project_snapshot').at(-1).args.looseSources, []);
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});
