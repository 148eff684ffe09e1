// How long the board takes with a 5,000-task snapshot in Chromium: the first
// load (normalising the snapshot and the first render) and the re-render after
// one write. The times are measured inside the page and reported as test
// diagnostics; they are not asserted (a shared machine's timing is no test).

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openApp, sharedBrowser, until } from './harness.mjs';
import { A, BoardBridge, cid, oneSourceBoard, task } from './board-support.mjs';

const shared = sharedBrowser();

const TASKS = 5000;

/** A project of 5,000 tasks: 3,000 to do, 40 in progress, the rest done; tags, priorities, Markdown, due dates. */
function bigBoard() {
  const tasks = [];
  for (let i = 0; i < TASKS; i += 1) {
    const column = i < 3000 ? 'todo' : i < 3040 ? 'doing' : 'done';
    tasks.push(
      task({
        id: `t${String(i).padStart(5, '0')}`,
        body: `Task ${i}: wire the **parser** into \`build_${i}\` and see https://example.com/issue/${i}`,
        column,
        completed: column === 'done',
        priority: (i % 5) || null,
        tags: i % 3 === 0 ? ['core', `area${i % 7}`] : [],
        due: i % 11 === 0 ? `2026-09-${String((i % 27) + 1).padStart(2, '0')}` : null,
        progress: column === 'doing' && i % 2 === 0 ? 30 : null,
        note: i % 13 === 0 ? 'needs review' : null,
        indent_level: i % 10 === 9 ? 1 : 0,
      }),
    );
  }
  return oneSourceBoard(tasks, {
    overdue: tasks.filter((_, i) => i % 97 === 0 && i < 3000),
    today: tasks.filter((_, i) => i % 89 === 0 && i < 3000),
    upcoming: [],
    next: [],
  });
}

// Records, inside the page, when the snapshot answers arrive and when the
// document last changed (a mutation observer runs right after each commit).
function instrument() {
  window.__answers = [];
  window.__mutations = [];
  let bridge;
  Object.defineProperty(window, '__ORLIX__', {
    configurable: true,
    get: () => bridge,
    set(value) {
      bridge = Object.freeze({
        ...value,
        invoke: (cmd, args) =>
          value.invoke(cmd, args).then((result) => {
            window.__answers.push({ cmd, at: performance.now() });
            return result;
          }),
      });
    },
  });
  new MutationObserver(() => {
    const at = performance.now();
    void document.documentElement.offsetHeight; // style and layout of what was committed
    window.__cards = document.getElementsByClassName('task-card').length;
    window.__mutations.push({ at, laidOut: performance.now(), cards: window.__cards });
  }).observe(document, { childList: true, subtree: true, attributes: true, characterData: true });
}

function timed(b) {
  return {
    newContext: async (options) => {
      const context = await b.newContext(options);
      await context.addInitScript(instrument);
      return context;
    },
  };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ms = (v) => `${v.toFixed(1)} ms`;

test('a 5,000-task board: first load and the re-render after one write', async (t) => {
  const board = bigBoard();
  const firstRender = [];
  const firstLayout = [];
  const afterWrite = [];
  for (let round = 0; round < 3; round += 1) {
    const bridge = new BoardBridge(board);
    const app = await openApp(timed(shared.browser), shared.server.url, {
      transport: bridge,
      reducedMotion: 'reduce',
      storage: { 'vorn.app-settings.v1': JSON.stringify({ confirmCompletion: false }) },
    });
    const { page } = app;
    try {
      // waiting without selector polling, which would run in the page while it renders
      await page.waitForFunction(() => window.__cards > 0, null, { polling: 250, timeout: 30000 });
      await page.waitForTimeout(300);
      const total = 3000 + 1 + 1960;
      await page.waitForFunction((n) => window.__cards === n, total, { polling: 250, timeout: 30000 });
      await page.waitForTimeout(300);
      const first = await page.evaluate(() => {
        const answer = window.__answers.find((a) => a.cmd === 'snapshot');
        const after = window.__mutations.filter((m) => m.at > answer.at);
        const shown = after.find((m) => m.cards > 0);
        const last = after.at(-1);
        return { first: shown.laidOut - answer.at, all: last.laidOut - answer.at };
      });
      firstRender.push(first.first);
      firstLayout.push(first.all);

      // one write: complete a task of the to-do lane
      const id = cid(A, `t${String(10 + round).padStart(5, '0')}`);
      const marks = await page.evaluate(() => ({ answers: window.__answers.length }));
      await page.locator(`.task-card[data-task-id='${id}'] .task-check`).click();
      await until(() => bridge.writes.length === 1, 10000);
      // the write's answer carries the new board; it is shown without a re-read
      await page.waitForFunction(
        (taskId) => document.querySelector(`.done-region .task-card[data-task-id='${taskId}']`) !== null,
        id,
        { polling: 250, timeout: 30000 },
      );
      await page.waitForTimeout(300);
      assert.equal(await page.locator(`.done-region .task-card[data-task-id='${id}']`).count(), 1);
      const write = await page.evaluate((from) => {
        const answers = window.__answers.slice(from);
        const mutate = answers.find((a) => a.cmd === 'project_mutate');
        const last = window.__mutations.filter((m) => m.at > mutate.at).at(-1);
        return { render: last.laidOut - mutate.at };
      }, marks.answers);
      afterWrite.push(write.render);
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
    }
  }
  t.diagnostic(`first load, normalise + first render with style and layout (median of 3): ${ms(median(firstRender))}; runs ${firstRender.map(ms).join(', ')}`);
  t.diagnostic(`first load, until all ${TASKS} cards are in the page (median of 3): ${ms(median(firstLayout))}; runs ${firstLayout.map(ms).join(', ')}`);
  t.diagnostic(`after one write, normalise + re-render of the write's snapshot, style and layout included (median of 3): ${ms(median(afterWrite))}; runs ${afterWrite.map(ms).join(', ')}`);
});
