// How long a board write takes from the user's intent to the updated board,
// against the real desktop side (vorn_test_transport) on task files of 100
// and 2,000 tasks. Each round ticks one open task; the page records when the
// click happened, when each command was sent and answered, when the
// watcher's events arrived, and when the ticked card first showed in the done
// region (a mutation observer runs right after each commit). The test
// asserts that the board and the file change; the times are reported as
// diagnostics, not asserted (a shared machine's timing is no test). Skipped
// when the transport executable has not been built.

import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { openApp, sharedBrowser, until } from './harness.mjs';
import { TransportBridge, findTransport } from './transport-bridge.mjs';

const executable = findTransport();
const ROUNDS = 5;

const shared = sharedBrowser(undefined, { enabled: Boolean(executable) });

const pad = (i) => String(i).padStart(5, '0');

/** A task file of `count` tasks: most to do, some in progress, a tenth done. */
function taskFile(count) {
  const todo = [];
  const doing = [];
  const done = [];
  for (let i = 0; i < count; i += 1) {
    const line = `Task ${i}: wire the **parser** into \`build_${i}\`${i % 3 === 0 ? ' #core' : ''}${i % 5 ? ` !${i % 5}` : ''} <!--t:w${pad(i)}-->`;
    if (i % 10 === 9) done.push(`- [x] ${line}`);
    else if (i % 25 === 1) doing.push(`- [ ] ${line}`);
    else todo.push(`- [ ] ${line}`);
  }
  return [
    '---',
    'vorn-spec: 1',
    'columns:',
    '  - {id: todo, name: Todo}',
    '  - {id: doing, name: Doing}',
    '  - {id: done, name: Done, type: done}',
    '---',
    '',
    '# Tasks',
    '',
    '## Todo',
    '',
    ...todo,
    '',
    '## Doing',
    '',
    ...doing,
    '',
    '## Done',
    '',
    ...done,
    '',
  ].join('\n');
}

// Records, inside the page, every command with its send and answer times,
// every desktop event as it is delivered, the click that expresses the
// intent, and the first commit that shows the watched selector.
function instrument() {
  window.__trace = { calls: [], events: [], intentAt: 0, watch: null, shownAt: 0 };
  const trace = window.__trace;
  let bridge;
  Object.defineProperty(window, '__ORLIX__', {
    configurable: true,
    get: () => bridge,
    set(value) {
      bridge = Object.freeze({
        ...value,
        invoke: (cmd, args) => {
          const call = { cmd, sent: performance.now(), answered: 0 };
          trace.calls.push(call);
          return value.invoke(cmd, args).then((result) => {
            call.answered = performance.now();
            return result;
          });
        },
      });
    },
  });
  let dispatch;
  Object.defineProperty(window, '__ORLIX_DISPATCH__', {
    configurable: true,
    get: () =>
      dispatch &&
      ((name, text) => {
        trace.events.push({ name, at: performance.now() });
        return dispatch(name, text);
      }),
    set(value) {
      dispatch = value;
    },
  });
  window.addEventListener('pointerdown', () => (trace.intentAt = performance.now()), true);
  new MutationObserver(() => {
    if (!trace.watch || trace.shownAt) return;
    if (document.querySelector(trace.watch)) trace.shownAt = performance.now();
  }).observe(document, { childList: true, subtree: true, attributes: true });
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

for (const count of [100, 2000]) {
  test(`a write on a ${count}-task file: from the intent to the updated board`, { skip: executable ? false : 'vorn_test_transport is not built' }, async (t) => {
    const root = realpathSync(mkdtempSync(join(tmpdir(), 'orlix-write-latency-')));
    const home = join(root, 'home');
    const project = join(root, 'project');
    mkdirSync(home);
    mkdirSync(project);
    const vorn = join(project, 'VORN.md');
    writeFileSync(vorn, taskFile(count));

    const bridge = await new TransportBridge(executable, { HOME: home, TZ: 'UTC', VORN_AI_STORE: join(home, 'ai.json') }).start();
    let app;
    const toBoard = [];
    const toAnswer = [];
    const answerToBoard = [];
    const afterBoard = [];
    try {
      app = await openApp(timed(shared.browser), shared.server.url, {
        transport: bridge,
        reducedMotion: 'reduce',
        storage: { 'vorn.app-settings.v1': JSON.stringify({ confirmCompletion: false }) },
      });
      const { page } = app;
      await page.getByRole('heading', { name: '选择项目目录' }).waitFor();
      bridge.dialogAnswer = project;
      await page.locator('.project-empty').getByRole('button', { name: '选择项目', exact: true }).click();
      await page.locator('.task-card').first().waitFor({ timeout: 30000 });

      for (let round = 0; round < ROUNDS; round += 1) {
        const local = `w${pad(round * 10 + 2)}`;
        const card = `.task-card[data-task-id='${JSON.stringify(['VORN.md', local])}']`;
        const shown = `.done-region ${card}`;
        // the watcher of the previous write has had its say
        await page.waitForTimeout(600);
        const from = await page.evaluate((watch) => {
          window.__trace.watch = watch;
          window.__trace.shownAt = 0;
          return { calls: window.__trace.calls.length, events: window.__trace.events.length };
        }, shown);
        await page.locator(`${card} .task-check`).click();
        await page.waitForFunction(() => window.__trace.shownAt > 0, null, { polling: 50, timeout: 30000 });
        // the file holds the tick and the board stays updated once the watcher's event is through
        await until(() => readFileSync(vorn, 'utf8').includes(`- [x] Task ${round * 10 + 2}:`), 10000);
        await page.waitForTimeout(600);
        assert.equal(await page.locator(shown).count(), 1, `round ${round}: the ticked card is done`);
        const trace = await page.evaluate((f) => {
          const tr = window.__trace;
          return { intentAt: tr.intentAt, shownAt: tr.shownAt, calls: tr.calls.slice(f.calls), events: tr.events.slice(f.events) };
        }, from);
        const write = trace.calls.find((c) => c.cmd === 'project_mutate');
        assert.ok(write, `round ${round}: one project_mutate`);
        toBoard.push(trace.shownAt - trace.intentAt);
        toAnswer.push(write.answered - trace.intentAt);
        answerToBoard.push(trace.shownAt - write.answered);
        const later = [
          ...trace.calls.filter((c) => c !== write).map((c) => `${c.cmd} sent +${ms(c.sent - trace.intentAt)} answered +${ms(c.answered - trace.intentAt)}`),
          ...trace.events.map((e) => `${e.name} +${ms(e.at - trace.intentAt)}`),
        ];
        afterBoard.push(later.join('; ') || 'nothing');
      }
      assert.deepEqual(app.errors, []);
    } finally {
      await app?.close();
      await bridge.stop();
      rmSync(root, { recursive: true, force: true });
    }
    t.diagnostic(`${count} tasks, intent to updated board (median of ${ROUNDS}): ${ms(median(toBoard))}; runs ${toBoard.map(ms).join(', ')}`);
    t.diagnostic(`${count} tasks, intent to the write's answer (median): ${ms(median(toAnswer))}; answer to updated board (median): ${ms(median(answerToBoard))}`);
    t.diagnostic(`${count} tasks, what else followed the intent (last round): ${afterBoard.at(-1)}`);
  });
}
