// How long a board write takes from the user's intent to the updated board,
// against the real desktop side (vorn_test_transport) on task files of 100
// and 2,000 tasks. Each round ticks one open task and follows it on one clock
// (milliseconds since 1970, in the page and in the bridge): the click, the
// command leaving the page, the bridge receiving it, the desktop side's answer
// (with the command's own share, from the transport's Server-Timing), the
// answer reaching the page, the commit that shows the ticked card in the done
// region (a mutation observer runs right after each commit), the first frame
// after it, and the watcher's events. The last round also runs under
// Chromium's performance trace, which splits the page's own work into script,
// style and layout, and paint. The test asserts that the board and the file
// change; the times are reported as diagnostics, not asserted (a shared
// machine's timing is no test). Skipped when the transport executable has not
// been built.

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
// intent, the first commit that shows the watched selector and the frame that
// follows it.
function instrument() {
  const at = () => performance.timeOrigin + performance.now();
  window.__trace = { calls: [], events: [], intentAt: 0, watch: null, shownAt: 0, paintAt: 0 };
  const trace = window.__trace;
  let bridge;
  Object.defineProperty(window, '__ORLIX__', {
    configurable: true,
    get: () => bridge,
    set(value) {
      bridge = Object.freeze({
        ...value,
        invoke: (cmd, args) => {
          const call = { cmd, sent: at(), answered: 0 };
          trace.calls.push(call);
          return value.invoke(cmd, args).then((result) => {
            call.answered = at();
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
        trace.events.push({ name, at: at() });
        return dispatch(name, text);
      }),
    set(value) {
      dispatch = value;
    },
  });
  // the intent is the click the board acts on
  window.addEventListener(
    'click',
    () => {
      trace.intentAt = at();
      performance.mark('write-intent');
    },
    true,
  );
  new MutationObserver(() => {
    if (!trace.watch || trace.shownAt) return;
    if (!document.querySelector(trace.watch)) return;
    trace.shownAt = at();
    // the frame that carries the commit is drawn after the next animation frame callback
    requestAnimationFrame(() => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => {
        trace.paintAt = at();
        performance.mark('write-painted');
      };
      channel.port2.postMessage(null);
    });
  }).observe(document, { childList: true, subtree: true, attributes: true });
}

/**
 * The page's main-thread work between the two marks of a Chromium trace, in
 * ms: script (with the layouts it forced), style and layout, paint (pre-paint,
 * paint, layers, commit to the compositor), and the longest task.
 */
function traceBreakdown(json) {
  const events = JSON.parse(json).traceEvents;
  const mark = (name) => events.find((e) => e.name === name && e.cat.includes('blink.user_timing'));
  const from = mark('write-intent');
  const to = mark('write-painted');
  if (!from || !to) return null;
  const main = events.filter((e) => e.pid === from.pid && e.tid === from.tid && e.ph === 'X' && e.ts >= from.ts && e.ts <= to.ts);
  const topLevel = main.filter((e) => e.name === 'RunTask' || e.name === 'ThreadControllerImpl::RunTask');
  const sum = (names) =>
    main.filter((e) => names.includes(e.name) && !main.some((o) => o !== e && names.includes(o.name) && o.ts <= e.ts && o.ts + o.dur >= e.ts + e.dur && o.dur > e.dur)).reduce((t, e) => t + e.dur, 0) / 1000;
  return {
    script: sum(['FunctionCall', 'EvaluateScript', 'v8.run', 'RunMicrotasks', 'EventDispatch', 'TimerFire', 'FireAnimationFrame']),
    style: sum(['UpdateLayoutTree', 'Layout']),
    paint: sum(['PrePaint', 'Paint', 'Layerize', 'UpdateLayer', 'Commit', 'PaintImage']),
    longest: Math.max(0, ...topLevel.map((e) => e.dur)) / 1000,
    span: (to.ts - from.ts) / 1000,
  };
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
const spread = (values) => `median ${ms(median(values))}, ${ms(Math.min(...values))} to ${ms(Math.max(...values))}`;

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
    const rounds = [];
    let breakdown = null;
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
        const traced = round === ROUNDS - 1;
        const local = `w${pad(round * 10 + 2)}`;
        const card = `.task-card[data-task-id='${JSON.stringify(['VORN.md', local])}']`;
        const shown = `.done-region ${card}`;
        // The pointer is on the box before the clock starts, as a user's is:
        // scrolling the card into view (which renders the cards newly shown)
        // and hovering it belong to finding the task, not to the write.
        await page.locator(`${card} .task-check`).hover();
        // the watcher of the previous write has had its say
        await page.waitForTimeout(600);
        const from = await page.evaluate((watch) => {
          Object.assign(window.__trace, { watch, shownAt: 0, paintAt: 0 });
          return { calls: window.__trace.calls.length, events: window.__trace.events.length };
        }, shown);
        const bridgeFrom = bridge.calls.length;
        if (traced) await shared.browser.startTracing(page, { categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'blink.user_timing'] });
        await page.locator(`${card} .task-check`).click();
        await page.waitForFunction(() => window.__trace.paintAt > 0, null, { polling: 50, timeout: 30000 });
        if (traced) breakdown = traceBreakdown((await shared.browser.stopTracing()).toString('utf8'));
        // the file holds the tick and the board stays updated once the watcher's event is through
        await until(() => readFileSync(vorn, 'utf8').includes(`- [x] Task ${round * 10 + 2}:`), 10000);
        await page.waitForTimeout(600);
        assert.equal(await page.locator(shown).count(), 1, `round ${round}: the ticked card is done`);
        const trace = await page.evaluate((f) => {
          const tr = window.__trace;
          return { ...tr, calls: tr.calls.slice(f.calls), events: tr.events.slice(f.events) };
        }, from);
        const write = trace.calls.find((c) => c.cmd === 'project_mutate');
        const carried = bridge.calls.slice(bridgeFrom).find((c) => c.cmd === 'project_mutate');
        assert.ok(write && carried, `round ${round}: one project_mutate`);
        const since = (v) => v - trace.intentAt;
        rounds.push({
          board: since(trace.paintAt),
          commit: since(trace.shownAt),
          sent: since(write.sent),
          toBridge: carried.received - write.sent,
          backend: carried.dispatchMs,
          transport: carried.answered - carried.received - carried.dispatchMs,
          toPage: write.answered - carried.answered,
          render: trace.shownAt - write.answered,
          frame: trace.paintAt - trace.shownAt,
          after: [
            ...trace.calls.filter((c) => c !== write).map((c) => `${c.cmd} sent +${ms(since(c.sent))} answered +${ms(since(c.answered))}`),
            ...trace.events.map((e) => `${e.name} +${ms(since(e.at))}`),
          ],
        });
      }
      assert.deepEqual(app.errors, []);
    } finally {
      await app?.close();
      await bridge.stop();
      rmSync(root, { recursive: true, force: true });
    }
    const of = (key) => rounds.map((r) => r[key]);
    const mid = (key) => ms(median(of(key)));
    t.diagnostic(`${count} tasks, intent to updated board (first frame after the commit; ${ROUNDS} rounds): ${spread(of('board'))}; runs ${of('board').map(ms).join(', ')}`);
    t.diagnostic(`${count} tasks, intent to the commit: ${spread(of('commit'))}`);
    t.diagnostic(
      `${count} tasks, medians: intent to send ${mid('sent')}; page to bridge ${mid('toBridge')}; command ${mid('backend')}; ` +
        `transport ${mid('transport')}; answer to page ${mid('toPage')}; answer to commit ${mid('render')}; commit to frame ${mid('frame')}`,
    );
    if (breakdown) {
      t.diagnostic(
        `${count} tasks, page's main thread from intent to frame (trace, last round, ${ms(breakdown.span)}): script ${ms(breakdown.script)}, ` +
          `style and layout ${ms(breakdown.style)}, paint ${ms(breakdown.paint)}, longest task ${ms(breakdown.longest)}`,
      );
    }
    t.diagnostic(`${count} tasks, what else followed the intent (last round): ${rounds.at(-1).after.join('; ') || 'nothing'}`);
  });
}
