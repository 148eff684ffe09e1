// A long lane: a write, or a change from outside, redraws only the cards it
// touched. Every other card keeps its element, and with it an open form, a
// draft and the focus, wherever the change falls in the list.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openApp, sharedBrowser, until } from './harness.mjs';
import { A, BoardBridge, cid, oneSourceBoard, task } from './board-support.mjs';

const shared = sharedBrowser();

const id = (n) => `t${String(n).padStart(3, '0')}`;

/** 100 open tasks in one lane and a few done ones. */
function longLane() {
  const tasks = [];
  for (let i = 0; i < 104; i += 1) {
    const done = i >= 100;
    tasks.push(task({ id: id(i), body: `step ${i}`, column: done ? 'done' : 'todo', completed: done }));
  }
  return oneSourceBoard(tasks);
}

const cardOf = (page, n) => page.locator(`.task-card[data-task-id="${cid(A, id(n)).replace(/"/g, '\\"')}"]`);

/** Tags every card element, so a later check can tell a kept element from a new one. */
const tagCards = (page) => page.evaluate(() => document.querySelectorAll('.task-card').forEach((el) => (el.__kept = true)));

/** The IDs of the cards whose element is new since `tagCards`. */
const newCards = (page) => page.evaluate(() => [...document.querySelectorAll('.task-card')].filter((el) => !el.__kept).map((el) => el.dataset.taskId));

test('writes and outside changes anywhere in a long lane leave the other cards, their forms and the focus alone', async () => {
  const bridge = new BoardBridge(longLane());
  const app = await openApp(shared.browser, shared.server.url, {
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

/** Sends the bridge's board, changed by `edit`, as a change made outside the app. */
async function outside(bridge, edit) {
  edit(bridge.board.tasks);
  bridge.revision += 1;
  bridge.board.revision = `r${bridge.revision}`;
  await bridge.emit('desktop://snapshot-changed', structuredClone(bridge.board));
}

/** Takes the lines of tasks `ns` out and puts them back, in that order, right after the line of task `after` (null: at the top). */
const moveLines = (ns, after) => (tasks) => {
  const moved = ns.map((n) => tasks.splice(tasks.findIndex((t) => t.id === id(n)), 1)[0]);
  tasks.splice(after === null ? 0 : tasks.findIndex((t) => t.id === id(after)) + 1, 0, ...moved);
};

/** Where the focus is: the task of the card it is in (or the editor's), and the element. */
const focusState = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    const card = el?.closest('.task-card');
    return {
      card: card?.dataset.taskId ?? null,
      onCard: el === card,
      label: el?.getAttribute('aria-label') ?? null,
      caret: el instanceof HTMLTextAreaElement || (el instanceof HTMLInputElement && el.type === 'text') ? el.selectionStart : null,
    };
  });

test('an open editor, open forms and the focus live through an outside move that rebuilds their cards', async () => {
  const bridge = new BoardBridge(longLane());
  const app = await openApp(shared.browser, shared.server.url, { transport: bridge, reducedMotion: 'reduce' });
  const { page } = app;
  try {
    await cardOf(page, 99).waitFor();
    const partial = page.getByRole('form', { name: '记录“step 10”的部分完成' });
    const failed = page.getByRole('form', { name: '记录“step 12”的失败' });
    const editor = page.getByRole('dialog', { name: '编辑任务正文' });
    const draft = editor.getByRole('textbox', { name: '任务正文 Markdown' });

    await cardOf(page, 10).getByRole('button', { name: '部分完成“step 10”' }).click();
    await partial.getByRole('spinbutton', { name: '完成比例数值' }).fill('30');
    await partial.getByRole('textbox', { name: '进度说明' }).fill('half way');
    await cardOf(page, 12).getByRole('button', { name: '记录“step 12”的失败' }).click();
    await failed.getByRole('textbox', { name: '失败原因' }).fill('flaky disk');
    await cardOf(page, 5).locator('.task-card__body').click();
    await draft.fill('step 5 reworded');

    const moved = [5, 10, 12, 15];
    // each round puts the focus somewhere else, then the file's lines move to another part of the lane
    const rounds = [
      { focus: () => cardOf(page, 15).focus(), after: 80, expect: { card: cid(A, id(15)), onCard: true, label: '未完成 Project Task：step 15', caret: null } },
      {
        focus: async () => {
          const note = partial.getByRole('textbox', { name: '进度说明' });
          await note.focus();
          await note.evaluate((el) => el.setSelectionRange(4, 4));
        },
        after: null,
        expect: { card: cid(A, id(10)), onCard: false, label: '进度说明', caret: 4 },
      },
      {
        focus: async () => {
          await draft.focus();
          await draft.evaluate((el) => el.setSelectionRange(6, 6));
        },
        after: 60,
        expect: { card: null, onCard: false, label: '任务正文 Markdown', caret: 6 },
      },
      { focus: () => cardOf(page, 12).locator('.task-check').focus(), after: 20, expect: { card: cid(A, id(12)), onCard: false, label: '完成“step 12”', caret: null } },
      // an open menu is not rebuilt: the focus goes back to the button that opened it
      {
        focus: async () => {
          await cardOf(page, 15).getByRole('button', { name: '打开“step 15”的任务菜单' }).click();
          await page.getByRole('menu').first().waitFor();
        },
        after: 90,
        expect: { card: cid(A, id(15)), onCard: false, label: '打开“step 15”的任务菜单', caret: null },
      },
    ];
    for (const round of rounds) {
      await round.focus();
      await tagCards(page);
      await outside(bridge, moveLines(moved, round.after));
      await until(async () => (await newCards(page)).length > 0, 10000);
      // the move did rebuild these cards: they changed group
      const rebuilt = await newCards(page);
      for (const n of moved) assert.ok(rebuilt.includes(cid(A, id(n))), `${id(n)} rebuilt after ${round.after}`);
      const order = await page.locator('.vorn-lane .task-card').evaluateAll((els) => els.map((el) => el.dataset.taskId));
      assert.deepEqual(order, bridge.board.tasks.filter((t) => !t.completed).map((t) => cid(A, t.id)));

      assert.deepEqual(await focusState(page), round.expect, `after ${round.after}`);
      assert.equal(await editor.count(), 1);
      assert.equal(await draft.inputValue(), 'step 5 reworded');
      assert.equal(await partial.getByRole('spinbutton', { name: '完成比例数值' }).inputValue(), '30');
      assert.equal(await partial.getByRole('textbox', { name: '进度说明' }).inputValue(), 'half way');
      assert.equal(await failed.getByRole('textbox', { name: '失败原因' }).inputValue(), 'flaky disk');
      assert.equal(await page.locator('form.outcome-inline').count(), 2);
    }

    // the kept draft is what gets saved, and the kept forms still write
    await editor.getByRole('button', { name: '保存' }).click();
    await until(() => bridge.writes.length === 1, 10000);
    assert.deepEqual(bridge.writes[0].intent, { type: 'set_body', id: id(5), body: 'step 5 reworded' });
    await editor.waitFor({ state: 'detached' });
    await partial.getByRole('button', { name: '记录', exact: true }).click();
    await until(() => bridge.writes.length === 2, 10000);
    assert.deepEqual(bridge.writes[1].intent, { type: 'set_partial', id: id(10), percent: 30, note: 'half way' });
    await partial.waitFor({ state: 'detached' });
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});

test('a rebuilt card forgets what was closed, went away or lost its focus long before, and an untouched draft follows the new body', async () => {
  const bridge = new BoardBridge(longLane());
  const app = await openApp(shared.browser, shared.server.url, { transport: bridge, reducedMotion: 'reduce' });
  const { page } = app;
  try {
    await cardOf(page, 99).waitFor();
    const editor = page.getByRole('dialog', { name: '编辑任务正文' });
    const draft = editor.getByRole('textbox', { name: '任务正文 Markdown' });

    // a form closed with Escape, and one whose task left the file and came back
    await cardOf(page, 3).getByRole('button', { name: '部分完成“step 3”' }).click();
    await page.getByRole('form', { name: '记录“step 3”的部分完成' }).getByRole('textbox', { name: '进度说明' }).fill('typed');
    await page.keyboard.press('Escape');
    await cardOf(page, 7).getByRole('button', { name: '记录“step 7”的失败' }).click();
    await page.getByRole('form', { name: '记录“step 7”的失败' }).getByRole('textbox', { name: '失败原因' }).fill('gone');
    let line7;
    await outside(bridge, (tasks) => (line7 = tasks.splice(tasks.findIndex((t) => t.id === id(7)), 1)[0]));
    await cardOf(page, 7).waitFor({ state: 'detached' });
    await outside(bridge, (tasks) => tasks.splice(60, 0, line7));
    await cardOf(page, 7).waitFor();

    // an editor opened and left as it was, while the file renames the task and moves it
    await cardOf(page, 5).locator('.task-card__body').click();
    await tagCards(page);
    await outside(bridge, (tasks) => {
      moveLines([3, 5], 80)(tasks);
      tasks.find((t) => t.id === id(5)).body = 'step 5 renamed';
    });
    await until(async () => (await newCards(page)).length > 0, 10000);
    const rebuilt = await newCards(page);
    for (const n of [3, 5]) assert.ok(rebuilt.includes(cid(A, id(n))), `${id(n)} rebuilt`);
    assert.equal(await draft.inputValue(), 'step 5 renamed');
    assert.equal(await page.locator('form.outcome-inline').count(), 0);

    // closed with Escape: the next rebuild does not bring it back
    await draft.press('Escape');
    await editor.waitFor({ state: 'detached' });
    await tagCards(page);
    await outside(bridge, moveLines([5], null));
    await until(async () => (await newCards(page)).length > 0, 10000);
    await page.waitForTimeout(100);
    assert.equal(await editor.count(), 0);

    // a focused card that goes where no card is shown (past the focus lane's limit of one)
    // does not take the focus back when it is shown later
    await cardOf(page, 41).focus();
    await outside(bridge, (tasks) => tasks.filter((t) => t.id === id(40) || t.id === id(41)).forEach((t) => (t.column = 'doing')));
    await cardOf(page, 41).waitFor({ state: 'detached' });
    await page.locator('.focus-lane').getByRole('button', { name: '增加同时显示数' }).click();
    await cardOf(page, 41).waitFor();
    await page.waitForTimeout(100);
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), '增加同时显示数');
    assert.deepEqual(bridge.writes, []);
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});
