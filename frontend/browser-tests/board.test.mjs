import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { openApp, sharedBrowser, until } from './harness.mjs';
import { A, B, BoardBridge, cid, twoSourceBoard } from './board-support.mjs';

const shared = sharedBrowser();

/** Opens the app on a board; confirmation of completions is off unless asked for. */
async function openBoard(bridge, { confirm = false, storage = {} } = {}) {
  const app = await openApp(shared.browser, shared.server.url, {
    transport: bridge,
    reducedMotion: 'reduce',
    storage: { 'vorn.app-settings.v1': JSON.stringify({ confirmCompletion: confirm }), ...storage },
  });
  await app.page.locator('.goal-view').waitFor();
  return app;
}

const cardOf = (page, id) => page.locator(`.task-card[data-task-id="${id.replace(/"/g, '\\"')}"]`);

describe('task card and menu by keyboard', () => {
  test('digits set the priority, Enter opens the editor, Shift+F10 opens the menu', async () => {
    const bridge = new BoardBridge(twoSourceBoard());
    const app = await openBoard(bridge);
    const { page } = app;
    try {
      const card = cardOf(page, cid(A, 't1'));
      await card.focus();
      await page.keyboard.press('5');
      await page.keyboard.press('0');
      await until(() => bridge.writes.length === 1);
      assert.deepEqual(bridge.writes[0], { sourcePath: A, intent: { type: 'set_priority', id: 't1', priority: null, scope: 'task' } });
      assert.deepEqual(bridge.callsOf('project_mutate')[0].args.projectPath, '/p');
      await card.locator('.priority').waitFor({ state: 'detached' });

      await card.focus();
      await page.keyboard.press('Enter');
      const editor = page.getByRole('dialog', { name: '编辑任务正文' });
      await editor.waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), '任务正文 Markdown');
      await page.keyboard.press('Escape');
      await editor.waitFor({ state: 'detached' });
      assert.equal(await page.evaluate(() => document.activeElement?.dataset.taskId), cid(A, 't1'));

      // the menu: first entry focused, arrows wrap, submenus by Arrow Right / Left
      await page.keyboard.press('Shift+F10');
      const menu = page.getByRole('menu', { name: '“write the parser”的任务菜单' });
      await menu.waitFor();
      const focused = () => page.evaluate(() => document.activeElement?.textContent?.trim());
      assert.equal(await focused(), '开始处理（Doing）');
      await page.keyboard.press('ArrowUp');
      assert.equal(await focused(), '移动到…›');
      await page.keyboard.press('ArrowDown');
      assert.equal(await focused(), '开始处理（Doing）');
      await page.keyboard.press('End');
      await page.keyboard.press('ArrowUp');
      assert.equal(await focused(), '优先级…›');
      await page.keyboard.press('ArrowRight');
      const priorities = page.getByRole('menu', { name: '设置优先级' });
      await priorities.waitFor();
      assert.equal(await focused(), '!1 最高1');
      await page.keyboard.press('ArrowLeft');
      await priorities.waitFor({ state: 'detached' });
      assert.equal(await focused(), '优先级…›');
      await page.keyboard.press('Escape');
      await menu.waitFor({ state: 'detached' });
      assert.equal(await page.evaluate(() => document.activeElement?.dataset.taskId), cid(A, 't1'));

      // a move from the submenu goes to the start of that column
      await page.keyboard.press('Shift+F10');
      await menu.waitFor();
      await page.keyboard.press('End');
      await page.keyboard.press('ArrowRight');
      const moves = page.getByRole('menu', { name: '移动到列' });
      await moves.waitFor();
      assert.deepEqual(await moves.getByRole('menuitem').allTextContents(), ['Todo当前', 'Doing', 'Done']);
      assert.equal(await focused(), 'Doing');
      await page.keyboard.press('Enter');
      await until(() => bridge.writes.length === 2);
      assert.deepEqual(bridge.writes[1].intent, { type: 'move_task', id: 't1', column: 'doing', target: { type: 'column_start' } });
      await page.locator('.focus-lane').locator(`[data-task-id='${cid(A, 't1')}']`).waitFor();
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
    }
  });

  test('the partial form records progress; a busy card ignores keys', async () => {
    const bridge = new BoardBridge(twoSourceBoard());
    let release;
    bridge.answer('project_mutate', ({ sourcePath, intent }) => new Promise((resolve) => (release = () => resolve(bridge.apply(sourcePath, intent)))));
    const app = await openBoard(bridge);
    const { page } = app;
    try {
      const card = cardOf(page, cid(A, 't1'));
      await card.getByRole('button', { name: '部分完成“write the parser”' }).click();
      const form = page.getByRole('form', { name: '记录“write the parser”的部分完成' });
      await form.getByRole('spinbutton', { name: '完成比例数值' }).fill('30');
      assert.equal(await form.getByRole('button', { name: '记录', exact: true }).isDisabled(), true);
      await form.getByRole('textbox', { name: '进度说明' }).fill('lexer done');
      await page.keyboard.press('Enter');
      await until(() => bridge.callsOf('project_mutate').length === 1);
      await card.locator('.task-card__busy').waitFor();
      await card.focus();
      await page.keyboard.press('3');
      release();
      await form.waitFor({ state: 'detached' });
      await card.getByLabel('已完成 30%').waitFor();
      assert.equal(bridge.callsOf('project_mutate').length, 1);
      assert.deepEqual(bridge.writes[0].intent, { type: 'set_partial', id: 't1', percent: 30, note: 'lexer done' });
    } finally {
      await app.close();
    }
  });
});

describe('body editor', () => {
  test('Enter while an input method composes does not save', async () => {
    const bridge = new BoardBridge(twoSourceBoard());
    const app = await openBoard(bridge);
    const { page } = app;
    try {
      await cardOf(page, cid(A, 't1')).locator('.task-card__body').click();
      const field = page.getByRole('textbox', { name: '任务正文 Markdown' });
      await field.waitFor();
      await page.evaluate(() => {
        window.__enters = [];
        document.addEventListener('keydown', (e) => e.key === 'Enter' && window.__enters.push(e.isComposing), true);
      });
      const cdp = await page.context().newCDPSession(page);
      await cdp.send('Input.imeSetComposition', { text: 'zhong', selectionStart: 5, selectionEnd: 5 });
      await page.keyboard.press('Enter');
      await cdp.send('Input.insertText', { text: '中' });
      await page.waitForTimeout(100);
      assert.deepEqual(await page.evaluate(() => window.__enters), [true]);
      assert.equal(bridge.writes.length, 0);
      assert.equal(await field.isVisible(), true);
      await field.fill('write the **parser** 中文');
      await page.keyboard.press('Enter');
      await until(() => bridge.writes.length === 1);
      assert.deepEqual(bridge.writes[0].intent, { type: 'set_body', id: 't1', body: 'write the **parser** 中文' });
      await field.waitFor({ state: 'detached' });
    } finally {
      await app.close();
    }
  });

  test('a pasted two-line body becomes one line; a stray click keeps an unsaved edit', async () => {
    const bridge = new BoardBridge(twoSourceBoard());
    const app = await openBoard(bridge);
    const { page } = app;
    try {
      const card = cardOf(page, cid(A, 't1'));
      await card.locator('.task-card__body').click();
      const field = page.getByRole('textbox', { name: '任务正文 Markdown' });
      await field.selectText();
      await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
      await page.evaluate(() => navigator.clipboard.writeText('first line  \r\n  second line'));
      await page.keyboard.press('Control+V');
      assert.equal(await field.inputValue(), 'first line second line');
      await page.getByRole('region', { name: '渲染预览' }).waitFor();
      await page.locator('.goal-heading h1').click();
      assert.equal(await field.isVisible(), true, 'an unsaved edit survives a stray click');
      await page.getByRole('button', { name: '保存' }).click();
      await until(() => bridge.writes.length === 1);
      assert.deepEqual(bridge.writes[0].intent, { type: 'set_body', id: 't1', body: 'first line second line' });
      await card.locator('.task-card__body', { hasText: 'first line second line' }).waitFor();

      await card.locator('.task-card__body').click();
      await field.waitFor();
      await page.locator('.goal-heading h1').click();
      await field.waitFor({ state: 'detached' });
    } finally {
      await app.close();
    }
  });
});

describe('moving and completing', () => {
  test('a task dropped on the done region goes to the done column of its own source', async () => {
    const bridge = new BoardBridge(twoSourceBoard());
    const app = await openBoard(bridge);
    const { page } = app;
    try {
      await cardOf(page, cid(B, 'u1')).dragTo(page.locator('.done-region'));
      await until(() => bridge.writes.length === 1);
      assert.deepEqual(bridge.writes[0], {
        sourcePath: B,
        intent: { type: 'move_task', id: 'u1', column: 'shipped', target: { type: 'column_start' } },
      });
      const live = page.locator('.goal-view [aria-live="polite"]');
      await live.filter({ hasText: '“other file task”已移动到Shipped顶部' }).waitFor();
      await page.locator('.done-region').locator(`[data-task-id='${cid(B, 'u1')}']`).waitFor();
      await until(() => page.evaluate((id) => document.activeElement?.dataset.taskId === id, cid(B, 'u1')));
      // dropping a task on its own column writes nothing
      await cardOf(page, cid(A, 't1')).dragTo(page.locator('.vorn-lane', { hasText: 'Todo' }).first());
      await live.filter({ hasText: '“write the parser”仍在Todo' }).waitFor();
      assert.equal(bridge.writes.length, 1);
    } finally {
      await app.close();
    }
  });

  test('a strict source asks for the outcome and requires a note', async () => {
    const bridge = new BoardBridge(twoSourceBoard({ policyA: 'strict' }));
    const app = await openBoard(bridge, { confirm: true });
    const { page } = app;
    try {
      await page.getByRole('button', { name: '完成“write the parser”', exact: true }).click();
      const dialog = page.getByRole('dialog', { name: '确认任务结局' });
      await dialog.waitFor();
      const confirm = dialog.getByRole('button', { name: '确认完成' });
      assert.equal(await confirm.isDisabled(), true);
      assert.equal(await page.evaluate(() => document.activeElement?.tagName), 'TEXTAREA');
      await page.keyboard.type('   ');
      assert.equal(await confirm.isDisabled(), true);
      await page.keyboard.type('parser merged');
      await confirm.click();
      await dialog.waitFor({ state: 'detached' });
      assert.deepEqual(bridge.writes[0].intent, { type: 'set_completed', id: 't1', completed: true, note: 'parser merged' });
      // the other source is normal: the confirmation asks, Enter completes
      await page.getByRole('button', { name: '完成“other file task”', exact: true }).click();
      const question = page.getByRole('dialog', { name: '标为完成？' });
      await question.waitFor();
      await page.keyboard.press('Enter');
      await question.waitFor({ state: 'detached' });
      assert.deepEqual(bridge.writes[1], { sourcePath: B, intent: { type: 'set_completed', id: 'u1', completed: true } });
    } finally {
      await app.close();
    }
  });

  test('a 40 % task moved to done opens the outcome dialog at 40 and a partial outcome keeps it in place', async () => {
    const bridge = new BoardBridge(twoSourceBoard());
    const app = await openBoard(bridge);
    const { page } = app;
    try {
      const card = cardOf(page, cid(A, 't2'));
      await card.getByRole('button', { name: '打开“ship it”的任务菜单' }).click();
      await page.getByRole('menuitem', { name: '标为完成（Done）' }).click();
      const dialog = page.getByRole('dialog', { name: '确认任务结局' });
      await dialog.waitFor();
      await dialog.getByText('部分完成', { exact: true }).click();
      assert.equal(await dialog.getByRole('spinbutton').inputValue(), '40');
      assert.equal(await dialog.getByRole('checkbox').count(), 0);
      await dialog.getByText('物证不可用').waitFor();
      await dialog.getByRole('textbox').fill('tests still red');
      await dialog.getByRole('spinbutton').fill('60');
      await dialog.getByRole('button', { name: '确认部分完成' }).click();
      await dialog.waitFor({ state: 'detached' });
      assert.deepEqual(bridge.writes.map((w) => w.intent), [{ type: 'set_partial', id: 't2', percent: 60, note: 'tests still red' }]);
      await page.locator('.focus-lane').locator(`[data-task-id='${cid(A, 't2')}']`).getByText('◐ 60%').waitFor();
    } finally {
      await app.close();
    }
  });

  test('a dialog closes when the source switches', async () => {
    const board = twoSourceBoard({ policyA: 'strict' });
    const bridge = new BoardBridge(board);
    bridge.answer('project_snapshot', ({ sourcePath }) => ({ ...structuredClone(bridge.board), selected_source: sourcePath }));
    const app = await openBoard(bridge);
    const { page } = app;
    try {
      await page.getByRole('button', { name: '完成“write the parser”', exact: true }).click();
      await page.getByRole('dialog', { name: '确认任务结局' }).waitFor();
      await bridge.emit('desktop://snapshot-changed', board);
      await page.waitForTimeout(100);
      assert.equal(await page.getByRole('dialog', { name: '确认任务结局' }).count(), 1, 'an event of the same project keeps it');
      // switching the selected source is what the source bar does; drive it through a fresh snapshot of B
      // (the change event carries the new selection, as the desktop's does)
      bridge.answer('snapshot', () => ({ ...structuredClone(bridge.board), selected_source: B }));
      await bridge.emit('desktop://snapshot-changed', { ...structuredClone(board), selected_source: B });
      await page.getByRole('dialog', { name: '确认任务结局' }).waitFor({ state: 'detached' });
    } finally {
      await app.close();
    }
  });
});

describe('board regions', () => {
  test('focus limit, queue, due filter chips and collapsed regions', async () => {
    const tasks = [
      ...['f1', 'f2', 'f3'].map((id) => ({ id, body: `focus ${id}`, column: 'doing' })),
      { id: 'a1', body: 'due today', column: 'todo' },
      { id: 'a2', body: 'someday', column: 'todo' },
      { id: 'z1', body: 'checked but still in todo', column: 'todo', completed: true },
    ];
    const board = twoSourceBoard({ tasks });
    board.today.today = [board.tasks.find((t) => t.id === 'a1')];
    const bridge = new BoardBridge(board);
    const app = await openBoard(bridge);
    const { page } = app;
    try {
      await page.locator('.goal-heading__meta', { hasText: '6 项 Project Task·3 项推进中' }).waitFor();
      assert.equal(await page.locator('.focus-grid').getAttribute('data-count'), '1');
      await page.getByText('「推进中」还有 2 项未展开').waitFor();
      const more = page.getByRole('button', { name: '增加同时显示数' });
      await more.click();
      assert.equal(await page.locator('.focus-grid').getAttribute('data-count'), '2');
      assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('vorn.goal-layout.v1'))).focusLimit, 2);
      await page.getByRole('button', { name: '提到最前' }).click();
      await until(() => bridge.writes.length === 1);
      assert.deepEqual(bridge.writes[0].intent, { type: 'move_task', id: 'f3', column: 'doing', target: { type: 'column_start' } });

      const chips = page.getByRole('group', { name: '按截止日期筛选队列' });
      assert.equal(await chips.getByRole('button', { name: '逾期 0' }).isDisabled(), true);
      await chips.getByRole('button', { name: '今天 1' }).click();
      await page.getByText('筛选：今天').waitFor();
      assert.equal(await page.locator('.vorn-region .task-card').count(), 1);
      assert.equal(await page.locator('.focus-lane .task-card').count(), 2);
      await page.getByText('仍在「Todo」，拖动或打开菜单归档到「已完成」').waitFor();

      await page.getByRole('button', { name: '收起待办' }).click();
      assert.match(await page.locator('.goal-layout').getAttribute('class'), /is-vorn-collapsed/);
      assert.equal(await page.locator('#goal-vorn-region').isHidden(), true);
    } finally {
      await app.close();
    }
  });

  test('an empty managed source offers loose parsing', async () => {
    const board = twoSourceBoard({ tasks: [] });
    board.sources = board.sources.map((s) => ({ ...s, task_count: 0, loose_candidates: s.path === B ? 4 : 0 }));
    const bridge = new BoardBridge(board);
    const app = await openBoard(bridge);
    const { page } = app;
    try {
      await page.getByText('文件已读取，其中没有复选框').waitFor();
      await page.getByText(`不过「${B}」里有「- 」列表项（4 行）。`).waitFor();
      await page.getByRole('button', { name: '启用宽松解析' }).click();
      await until(() => bridge.callsOf('project_snapshot').some((c) => c.args.looseSources.includes(B)));
      assert.equal(await page.evaluate(() => localStorage.getItem('vorn.loose-sources.v1:/p')), JSON.stringify([B]));
    } finally {
      await app.close();
    }
  });
});

test('the outcome dialog keeps its evidence row inside the dialog, at 1180 and 700 px', async () => {
  const from = '4f0c2a1be9d37c6a8e5b21f3d0c9a7b6e1f2d3c4';
  const to = 'a9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b3a2f1e0';
  const board = twoSourceBoard({
    policyA: 'strict',
    tasks: [
      { id: 't1', body: 'write the parser', column: 'todo', evidence_availability: { status: 'available', from, to } },
      {
        id: 't2',
        body: 'ship it',
        column: 'doing',
        evidence_availability: { status: 'unavailable', reason: 'git rev-parse HEAD failed: fatal: not a git repository (or any of the parent directories): .git' },
      },
    ],
  });
  for (const width of [1180, 700]) {
    const app = await openApp(shared.browser, shared.server.url, {
      transport: new BoardBridge(board),
      reducedMotion: 'reduce',
      viewport: { width, height: 780 },
    });
    const { page } = app;
    try {
      for (const [body, text] of [
        ['write the parser', `${from}..${to}`],
        ['ship it', 'git rev-parse HEAD failed'],
      ]) {
        await page.getByRole('button', { name: `完成“${body}”`, exact: true }).click();
        const dialog = page.getByRole('dialog', { name: '确认任务结局' });
        await dialog.getByText(text, { exact: false }).waitFor();
        const layout = await dialog.evaluate((node) => {
          const row = node.querySelector('.outcome-dialog__evidence');
          const label = row.querySelector('span').getBoundingClientRect();
          const box = node.getBoundingClientRect();
          const parts = [...row.children].map((c) => c.getBoundingClientRect());
          return {
            labelLines: Math.round(label.height / parseFloat(getComputedStyle(row).lineHeight)),
            inside: parts.every((r) => r.left >= box.left && r.right <= box.right + 0.5),
            scrolls: node.scrollWidth > node.clientWidth,
          };
        });
        assert.deepEqual(layout, { labelLines: 1, inside: true, scrolls: false }, `${body} at ${width} px`);
        await dialog.getByRole('button', { name: '取消' }).click();
        await dialog.waitFor({ state: 'detached' });
      }
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
    }
  }
});
