// The quadrant view against a fake desktop that keeps a board: groups in
// their tiers, whole-group moves by drag and by key, the due filter, the
// empty view and the narrow window.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { A, BoardBridge, oneSourceBoard, task } from './board-support.mjs';
import { openApp, sharedBrowser, until } from './harness.mjs';

const shared = sharedBrowser();

function board() {
  return oneSourceBoard(
    [
      { id: 'p', body: 'parent at two', column: 'todo', priority: 2 },
      { id: 'c1', body: 'first child', column: 'todo', indent_level: 1, priority: 3, tags: ['ui'] },
      { id: 'c2', body: 'second child', column: 'todo', indent_level: 1, priority: 3, note: 'see the log' },
      { id: 'u', body: 'uniform one', column: 'todo', priority: 1 },
      { id: 'w', body: 'working on it', column: 'doing' },
      { id: 'x', body: 'loose end', column: 'todo', due: '2030-01-02' },
      { id: 'd', body: 'finished', column: 'done', completed: true },
    ].map(task),
    { overdue: [task({ id: 'c2', body: 'second child', column: 'todo' })], today: [], upcoming: [], next: [] },
  );
}

async function openQuadrant(bridge, viewport) {
  const app = await openApp(shared.browser, shared.server.url, { transport: bridge, viewport, reducedMotion: 'reduce' });
  if (viewport) {
    // a narrow window reaches the view through 我的 → 更多视图
    await app.page.locator('.mobile-tab[data-view="settings"]').click();
    await app.page.getByRole('region', { name: '更多视图' }).getByRole('button', { name: '象限' }).click();
  } else {
    await app.page.locator('.sidebar__nav').getByRole('button', { name: /象限/ }).click();
  }
  await app.page.getByRole('heading', { name: '优先级象限' }).waitFor();
  return app;
}

const cell = (page, tier) => page.locator(`[data-tier="${tier}"]`);
const rootCard = (page, text) => page.locator('.quadrant-group > .task-card', { hasText: text });

test('groups sit in their tiers with their subtasks; a drag moves a whole group', async () => {
  const bridge = new BoardBridge(board());
  const app = await openQuadrant(bridge);
  const { page } = app;
  try {
    assert.equal(await page.locator('.quadrant-heading__meta').textContent(), '4 个任务组·6 项未完成·2 组未定级');
    assert.equal(await cell(page, '2').locator('.quadrant-cell__count').textContent(), '1 组');
    assert.equal(await cell(page, '2').locator('.quadrant-group__summary').textContent(), '2 个子任务 · 整组改档 · 组内原优先级不同');
    const subtasks = page.getByRole('list', { name: '“parent at two”的子任务' });
    assert.deepEqual(await subtasks.locator('.quadrant-subtask__priority').allTextContents(), ['!3', '!3']);
    await subtasks.getByText('↳ see the log').waitFor();
    await subtasks.getByText('#ui').waitFor();
    assert.equal(await cell(page, '3').locator('.quadrant-cell__empty').textContent(), '拖到这里标为 !3');
    // the tray: the group in focus first, then by due date
    assert.deepEqual(await cell(page, 'tray').locator('.quadrant-group > .task-card .task-card__body').allTextContents(), [
      'working on it',
      'loose end',
    ]);
    await cell(page, 'tray').getByText('推进中').waitFor();
    assert.equal(await page.locator('.sidebar__nav').getByRole('button', { name: /象限/ }).locator('.count-pill').textContent(), '2');

    // a uniform group dropped on its own tier writes nothing
    await rootCard(page, 'uniform one').dragTo(cell(page, '1'));
    await page.waitForTimeout(150);
    assert.equal(bridge.writes.length, 0);

    // the mixed group dropped on its own tier is rewritten as a whole
    await rootCard(page, 'parent at two').dragTo(cell(page, '2'));
    await until(() => bridge.writes.length === 1);
    assert.deepEqual(bridge.writes[0], { sourcePath: A, intent: { type: 'set_priority', id: 'p', priority: 2, scope: 'subtree' } });
    await page.getByRole('status').filter({ hasText: '“parent at two”整组已移到!2' }).waitFor();

    // an unranked group dragged onto !4
    await rootCard(page, 'loose end').dragTo(cell(page, '4'));
    await until(() => bridge.writes.length === 2);
    assert.deepEqual(bridge.writes[1].intent, { type: 'set_priority', id: 'x', priority: 4, scope: 'subtree' });
    await rootCard(page, 'loose end').and(cell(page, '4').locator('.task-card')).waitFor();
    assert.equal(await cell(page, 'tray').locator('strong').textContent(), '未定级 1');
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});

test('a priority key on a group card moves the group; the due filter narrows the cells', async () => {
  const bridge = new BoardBridge(board());
  const app = await openQuadrant(bridge);
  const { page } = app;
  try {
    await rootCard(page, 'uniform one').focus();
    await page.keyboard.press('0');
    await until(() => bridge.writes.length === 1);
    assert.deepEqual(bridge.writes[0].intent, { type: 'set_priority', id: 'u', priority: null, scope: 'subtree' });
    await rootCard(page, 'uniform one').and(cell(page, 'tray').locator('.task-card')).waitFor();

    const chips = page.getByRole('group', { name: '按截止日期筛选象限' });
    assert.equal(await chips.getByRole('button', { name: /今天/ }).isDisabled(), true);
    await chips.getByRole('button', { name: /逾期/ }).click();
    // only the group whose subtask is overdue stays
    assert.equal(await page.locator('.quadrant-group').count(), 1);
    await rootCard(page, 'parent at two').waitFor();
    assert.equal(await cell(page, '1').locator('.quadrant-cell__empty').textContent(), '当前筛选下没有任务');
    assert.equal(await cell(page, 'tray').locator('strong').textContent(), '未定级 3');
  } finally {
    await app.close();
  }
});

test('the empty project and the narrow window', async () => {
  const empty = new BoardBridge(oneSourceBoard([]));
  let app = await openQuadrant(empty);
  try {
    await app.page.getByText('从顶部快速新增第一项，再把它拖进一个优先级档位。').waitFor();
    await app.page.getByText('VORN.md 已连接').waitFor();
  } finally {
    await app.close();
  }

  const bridge = new BoardBridge(board());
  app = await openQuadrant(bridge, { width: 700, height: 800 });
  const { page } = app;
  try {
    const one = await cell(page, '1').boundingBox();
    const two = await cell(page, '2').boundingBox();
    assert.ok(two.y > one.y + one.height - 1, 'one cell per row');
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= 700, `no horizontal overflow (${width})`);
    await rootCard(page, 'working on it').getByRole('button', { name: '完成“working on it”', exact: true }).click();
    await page.getByRole('dialog', { name: '标为完成？' }).waitFor();
  } finally {
    await app.close();
  }
});

test('a group that vanishes while dragged cancels the drag', async () => {
  const bridge = new BoardBridge(board());
  const app = await openQuadrant(bridge);
  const { page } = app;
  try {
    const handle = await page.evaluateHandle(() => new DataTransfer());
    await rootCard(page, 'loose end').dispatchEvent('dragstart', { dataTransfer: handle });
    bridge.board.tasks = bridge.board.tasks.filter((t) => t.id !== 'x');
    bridge.board.revision = 'r9';
    await bridge.emit('desktop://snapshot-changed', bridge.board);
    await page.getByRole('status').filter({ hasText: '任务已在外部更新，本次拖动已取消' }).waitFor();
    assert.equal(await page.locator('.quadrant-view.is-dragging').count(), 0);
    assert.equal(bridge.writes.length, 0);
  } finally {
    await app.close();
  }
});
