// The column set-up dialog against a fake bridge: it reads the headings,
// previews the exact edit, and writes only the previewed selection with the
// preview's fingerprint; a refused write asks for a new preview.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { desktopWithProject, openApp, sharedBrowser, until } from './harness.mjs';
import { A, B, cid, source, task } from './board-support.mjs';

const shared = sharedBrowser();

/** A project whose only source is managed and has no columns yet. */
function unfiledBoard() {
  return {
    project_path: '/p',
    revision: 'r1',
    completion_policy: 'normal',
    columns: [],
    tasks: [task({ id: 't1', body: 'write the **parser**' }), task({ id: 't2', body: 'ship it' })],
    today: { overdue: [], today: [], upcoming: [], next: [] },
    sources: [source(A, { task_count: 2 })],
    selected_source: null,
    warnings: [],
  };
}

function withColumns(board) {
  return {
    ...board,
    revision: 'r2',
    columns: [
      { id: 'todo', name: '待办', done: false, source_path: A },
      { id: 'doing', name: '进行中', done: false, source_path: A },
      { id: 'done', name: '已完成', done: true, source_path: A },
    ],
  };
}

const headings = [
  { name: 'Inbox', line: 3, selectable: true, reason: null },
  { name: 'Shipped', line: 8, selectable: true, reason: null },
  { name: 'Notes', line: 12, selectable: false, reason: null },
  { name: 'Log', line: 15, selectable: false, reason: '标题下有非任务内容' },
];

const diff = {
  hunks: [
    { kind: 'context', text: '## Inbox', left_line: 3, right_line: 3 },
    { kind: 'added', text: '## 进行中', left_line: null, right_line: 4 },
  ],
  added: 1,
  removed: 0,
};

function previewOf(args, columns) {
  return { source_path: args.sourcePath, base_hash: 'h-' + args.selection.mode, selection: args.selection, columns, proposed: 'new text', diff };
}

async function openMenu(page, body) {
  const card = page.locator('.task-card').filter({ hasText: body });
  await card.getByRole('button', { name: `打开“${body}”的任务菜单` }).click();
  return page.getByRole('menu', { name: `“${body}”的任务菜单` });
}

test('existing headings: only ticked ones are previewed, the done column is never guessed, and the preview is what gets written', async () => {
  const board = unfiledBoard();
  const bridge = desktopWithProject(board)
    .answer('project_snapshot', board)
    .answer('column_setup_options', (args) => ({ source_path: args.sourcePath, base_hash: 'opt', configured: false, headings }))
    .answer('preview_columns', (args) =>
      previewOf(args, [
        { id: 'inbox', name: 'Inbox', done: false, created: false },
        { id: 'shipped', name: 'Shipped', done: true, created: false },
      ]),
    )
    .answer('apply_columns', () => withColumns(board));
  const app = await openApp(shared.browser, shared.server.url, { transport: bridge });
  try {
    const { page } = app;
    const menu = await openMenu(page, 'ship it');
    await menu.getByRole('menuitem', { name: '配置任务列…' }).click();
    const dialog = page.getByRole('dialog', { name: '配置任务列' });
    await dialog.waitFor();
    await dialog.getByText('只配置此来源的任务列，不移动或重排现有任务，不改变任务勾选状态。确认前不会写入文件。').waitFor();
    assert.deepEqual(bridge.callsOf('column_setup_options')[0].args, { sourcePath: A, expectedProjectPath: '/p' });
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), '取消');

    await dialog.getByRole('radio', { name: '使用现有标题' }).check();
    const previewButton = dialog.getByRole('button', { name: '预览差异' });
    assert.equal(await previewButton.isDisabled(), true, 'nothing chosen yet');
    assert.equal(await dialog.getByRole('checkbox', { name: '使用「Notes」（第 12 行）' }).isDisabled(), true);
    await dialog.getByText('第 12 行 · 无法唯一定位，不能选择。').waitFor();
    await dialog.getByText('第 15 行 · 标题下有非任务内容').waitFor();

    // Shipped is ticked first, but the selection keeps the file's heading order.
    await dialog.getByRole('checkbox', { name: '使用「Shipped」（第 8 行）' }).check();
    await dialog.getByRole('checkbox', { name: '使用「Inbox」（第 3 行）' }).check();
    assert.equal(await dialog.getByRole('checkbox', { name: '将「Shipped」设为完成列' }).isChecked(), false);
    await dialog.getByRole('checkbox', { name: '将「Shipped」设为完成列' }).check();
    await previewButton.click();
    await dialog.getByRole('heading', { name: '差异预览' }).waitFor();
    const selection = { mode: 'existing', headings: [{ name: 'Inbox', done: false }, { name: 'Shipped', done: true }] };
    assert.deepEqual(bridge.callsOf('preview_columns')[0].args, { sourcePath: A, selection, expectedProjectPath: '/p' });
    assert.deepEqual(await dialog.getByRole('list', { name: '将配置的列' }).locator('li').allTextContents(), [
      'Inbox 复用现有标题 · 非完成列',
      'Shipped 复用现有标题 · 完成列',
    ]);
    assert.deepEqual(await dialog.getByRole('table', { name: '左右对比' }).locator('th').allTextContents(), [A, '配置后']);
    await dialog.getByRole('region', { name: '完整差异，可滚动查看' }).waitFor();
    assert.equal(bridge.callsOf('apply_columns').length, 0);

    await dialog.getByRole('button', { name: '确认并写入' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(bridge.callsOf('apply_columns')[0].args, { sourcePath: A, baseHash: 'h-existing', selection, expectedProjectPath: '/p' });
    await page.locator('.task-card').filter({ hasText: 'ship it' }).waitFor();
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});

test('starting a task previews by itself; a write refused as a conflict asks for a new preview', async () => {
  const board = unfiledBoard();
  let refuse = true;
  const bridge = desktopWithProject(board)
    .answer('project_snapshot', board)
    .answer('column_setup_options', (args) => ({ source_path: args.sourcePath, base_hash: 'opt', configured: false, headings: [] }))
    .answer('preview_columns', (args) =>
      previewOf(args, [
        { id: 'todo', name: '待办', done: false, created: true },
        { id: 'doing', name: '进行中', done: false, created: true },
        { id: 'done', name: '已完成', done: true, created: false },
      ]),
    )
    .answer('apply_columns', () => {
      if (refuse) throw 'optimistic lock failed: file changed since it was read; rebase required';
      return withColumns(board);
    });
  const app = await openApp(shared.browser, shared.server.url, { transport: bridge });
  try {
    const { page } = app;
    const menu = await openMenu(page, 'write the parser');
    await menu.getByRole('menuitem', { name: '开始处理' }).click();
    const dialog = page.getByRole('dialog', { name: '创建列并推进任务' });
    await dialog.getByRole('heading', { name: '差异预览' }).waitFor();
    assert.equal(await dialog.getByRole('radio').count(), 0, 'a start task fixes the choice');
    assert.deepEqual(bridge.callsOf('preview_columns')[0].args.selection, { mode: 'defaults_and_start', task_id: 't1' });
    assert.deepEqual(await dialog.getByRole('list', { name: '将配置的列' }).locator('li').allTextContents(), [
      '待办 新建空标题 · 非完成列',
      '进行中 新建标题，移入所选任务 · 非完成列',
      '已完成 复用现有标题 · 完成列',
    ]);
    assert.equal(await dialog.getByRole('button', { name: '返回选择' }).count(), 0);

    await dialog.getByRole('button', { name: '确认并写入' }).click();
    await dialog
      .getByRole('alert')
      .filter({ hasText: '文件已变化，本次配置未写入。optimistic lock failed: file changed since it was read; rebase required 请重新预览差异。' })
      .waitFor();
    assert.equal(await dialog.getByRole('heading', { name: '差异预览' }).count(), 0, 'the refused preview is dropped');
    refuse = false;
    await dialog.getByRole('button', { name: '重新预览差异' }).click();
    await dialog.getByRole('button', { name: '确认并写入' }).click();
    await dialog.waitFor({ state: 'detached' });
    const writes = bridge.callsOf('apply_columns');
    assert.equal(writes.length, 2);
    assert.equal(bridge.callsOf('preview_columns').length, 2);
    assert.equal(writes[1].args.baseHash, 'h-defaults_and_start');
  } finally {
    await app.close();
  }
});

test('an already configured source cannot be previewed; Tab stays in the dialog and Escape gives the focus back', async () => {
  const board = unfiledBoard();
  const bridge = desktopWithProject(board)
    .answer('project_snapshot', board)
    .answer('column_setup_options', (args) => ({ source_path: args.sourcePath, base_hash: 'opt', configured: true, headings }));
  const app = await openApp(shared.browser, shared.server.url, { transport: bridge });
  try {
    const { page } = app;
    const menu = await openMenu(page, 'ship it');
    await menu.getByRole('menuitem', { name: '配置任务列…' }).click();
    const dialog = page.getByRole('dialog', { name: '配置任务列' });
    await dialog.getByText('此来源已定义任务列，不能用初始配置覆盖。请关闭并重新读取项目。').waitFor();
    assert.equal(await dialog.getByRole('button', { name: '预览差异' }).isDisabled(), true);
    assert.equal(await dialog.getByRole('radio', { name: '创建默认状态列（推荐）' }).isDisabled(), true);
    // Only 取消 is enabled: Tab and Shift+Tab keep the focus on it.
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), '取消');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), '取消');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await until(() => page.evaluate((id) => document.activeElement?.closest('[data-task-id]')?.getAttribute('data-task-id') === id, cid(A, 't2')));
    assert.equal(bridge.callsOf('preview_columns').length, 0);
  } finally {
    await app.close();
  }
});

test('a source switch while the dialog is open closes it for good', async () => {
  const board = { ...unfiledBoard(), sources: [source(A, { task_count: 2 }), source(B, { task_count: 0 })] };
  const bridge = desktopWithProject(board)
    .answer('project_snapshot', async (args) => {
      await new Promise((done) => setTimeout(done, 200));
      return { ...board, selected_source: args.sourcePath };
    })
    .answer('column_setup_options', (args) => ({ source_path: args.sourcePath, base_hash: 'opt', configured: false, headings }));
  const app = await openApp(shared.browser, shared.server.url, { transport: bridge });
  try {
    const { page } = app;
    const menu = await openMenu(page, 'ship it');
    await menu.getByRole('menuitem', { name: '配置任务列…' }).click();
    const dialog = page.getByRole('dialog', { name: '配置任务列' });
    await dialog.getByRole('radio', { name: '使用现有标题' }).waitFor();
    // the strip switches to the dialog's own source (here from the script,
    // as the enrolment or another view can while the dialog is open)
    await page.getByRole('combobox', { name: '任务来源' }).selectOption(A);
    await until(() => bridge.callsOf('project_snapshot').length === 1);
    await dialog.waitFor({ state: 'detached' });
    await page.locator('.source-strip select:not(:disabled)').waitFor();
    await new Promise((done) => setTimeout(done, 300));
    assert.equal(await dialog.count(), 0);
    assert.equal(bridge.callsOf('column_setup_options').length, 1);
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});
