// A long lane: a write, or a change from outside, redraws only the cards it
// touched. Every other card keeps its element, and with it an open form, a
// draft and the focus, wherever the change falls in the list.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, openApp, startServer, until } from './harness.mjs';
import { A, BoardBridge, cid, source, task } from './board-support.mjs';

let browser;
let server;
before(async () => {
  browser = await launchBrowser();
  server = await startServer();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

const id = (n) => `t${String(n).padStart(3, '0')}`;

/** 100 open tasks in one lane and a few done ones. */
function longLane() {
  const tasks = [];
  for (let i = 0; i < 104; i += 1) {
    const done = i >= 100;
    tasks.push(task({ id: id(i), body: `step ${i}`, column: done ? 'done' : 'todo', completed: done }));
  }
  return {
    project_path: '/p',
    revision: 'r1',
    completion_policy: 'normal',
    columns: [
      { id: 'todo', name: 'Todo', done: false, source_path: A },
      { id: 'doing', name: 'Doing', done: false, source_path: A },
      { id: 'done', name: 'Done', done: true, source_path: A },
    ],
    tasks,
    today: { overdue: [], today: [], upcoming: [], next: [] },
    sources: [source(A, { task_count: tasks.length })],
    selected_source: null,
    warnings: [],
  };
}

const cardOf = (page, n) => page.locator(`.task-card[data-task-id="${cid(A, id(n)).replace(/"/g, '\\"')}"]`);

/** Tags every card element, so a later check can tell a kept element from a new one. */
const tagCards = (page) => page.evaluate(() => document.querySelectorAll('.task-card').forEach((el) => (el.__kept = true)));

/** The IDs of the cards whose element is new since `tagCards`. */
const newCards = (page) => page.evaluate(() => [...document.querySelectorAll('.task-card')].filter((el) => !el.__kept).map((el) => el.dataset.taskId));

test('writes and outside changes anywhere in a long lane leave the other cards, their forms and the focus alone', async () => {
  const bridge = new BoardBridge(longLane());
  const app = await openApp(browser, server.url, {
    transport: bridge,
    reducedMotion: 'reduce',
    storage: { 'vorn.app-settings.v1': JSON.stringify({ confirmCompletion: false }) },
  });
  const { page } = app;
  try {
    await cardOf(page, 99).waitFor();
    // a draft in the partial form of a card far down the lane
    await cardOf(page, 60).getByRole('button', { name: '部分完成“step 60”' }).click();
    const form = page.getByRole('form', { name: '记录“step 60”的部分完成' });
    await form.getByRole('textbox', { name: '进度说明' }).fill('half way');
    await tagCards(page);

    // complete tasks at the top, in the middle and at the end of the lane
    const done = page.locator('.done-region');
    for (const [k, n] of [0, 24, 25, 47, 48, 99].entries()) {
      await cardOf(page, n).locator('.task-check').click();
      await until(() => bridge.writes.length === k + 1, 10000);
      await done.locator(`.task-card[data-task-id="${cid(A, id(n)).replace(/"/g, '\\"')}"]`).waitFor();
      assert.deepEqual(await newCards(page), [cid(A, id(n))]);
      await tagCards(page);
    }
    assert.equal(await form.getByRole('textbox', { name: '进度说明' }).inputValue(), 'half way');

    // a card keeps the focus while the file changes around it
    await cardOf(page, 70).focus();
    const outside = async (edit) => {
      edit(bridge.board.tasks);
      bridge.board.revision = `r${(bridge.revision += 1)}`;
      await bridge.emit('desktop://snapshot-changed', structuredClone(bridge.board));
    };
    await outside((tasks) => tasks.splice(tasks.findIndex((t) => t.id === id(30)), 1));
    await cardOf(page, 30).waitFor({ state: 'detached' });
    await outside((tasks) => tasks.splice(tasks.findIndex((t) => t.id === id(50)), 0, task({ id: 'n1', body: 'inserted', column: 'todo' })));
    await page.locator(`.task-card[data-task-id="${cid(A, 'n1').replace(/"/g, '\\"')}"]`).waitFor();
    await outside((tasks) => tasks.unshift(task({ id: 'n2', body: 'on top', column: 'todo' })));
    await page.locator(`.task-card[data-task-id="${cid(A, 'n2').replace(/"/g, '\\"')}"]`).waitFor();
    assert.deepEqual((await newCards(page)).sort(), [cid(A, 'n1'), cid(A, 'n2')].sort());
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.taskId), cid(A, id(70)));
    assert.equal(await form.getByRole('textbox', { name: '进度说明' }).inputValue(), 'half way');

    // the lane still reads in file order
    const order = await page.locator('.vorn-lane .task-card').evaluateAll((els) => els.map((el) => el.dataset.taskId));
    const expected = bridge.board.tasks.filter((t) => !t.completed).map((t) => cid(A, t.id));
    assert.deepEqual(order, expected);
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});
