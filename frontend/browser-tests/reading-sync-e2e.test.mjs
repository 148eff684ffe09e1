// End to end: two desktop sides (two test transports, each with its own
// reading store) sync through the loopback sync-server double. A link saved
// with its reading context on the first is pushed and shows up on the server;
// the second pulls the server's articles, their picture included, from the
// inbox's sync panel, which shows the run's progress and its result.
// Skipped when the transport or the double has not been built.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, realpathSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { openApp, sharedBrowser, until } from './harness.mjs';
import { TransportBridge, findTransport } from './transport-bridge.mjs';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

/**
 * The double: $VORN_SYNC_DOUBLE, else the one beside the transport given in
 * $VORN_TEST_TRANSPORT, else the newest build folder's.
 */
function findDouble() {
  const given = process.env.VORN_SYNC_DOUBLE;
  if (given) return existsSync(given) ? given : null;
  if (process.env.VORN_TEST_TRANSPORT) {
    const beside = join(dirname(dirname(dirname(process.env.VORN_TEST_TRANSPORT))), 'tests', 'vorn_sync_double');
    if (existsSync(beside)) return beside;
  }
  const built = readdirSync(ROOT)
    .filter((name) => name === 'build' || name.startsWith('build-'))
    .map((name) => join(ROOT, name, 'tests', 'vorn_sync_double'))
    .filter((path) => existsSync(path))
    .sort((a, b) => statSync(b).mtimeMs - statSync(a).mtimeMs);
  return built[0] ?? null;
}

async function startDouble(executable, args) {
  const child = spawn(executable, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const line = await new Promise((done, fail) => {
    createInterface({ input: child.stdout }).once('line', done);
    child.once('exit', (code) => fail(new Error(`vorn_sync_double exited (${code})`)));
  });
  const port = Number(line);
  return { port, base: `http://127.0.0.1:${port}`, stop: () => child.stdin.end() };
}

const transport = findTransport();
const double = findDouble();
const ready = Boolean(transport && double);
const shared = sharedBrowser(undefined, { enabled: ready });
const TOKEN = 'e2e-token';

// The saved link's host is mapped to the double, so the link's background
// parse stays on the loopback interface too (and fails there: the double
// has no such page).
const LINK_HOST = 'links.example';

function desktopEnv(root, name, port) {
  const home = join(root, name);
  mkdirSync(home, { recursive: true });
  return {
    HOME: home,
    TZ: 'UTC',
    VORN_AI_STORE: join(home, 'ai.json'),
    VORN_WORKSPACE_STORE: join(home, 'registry'),
    VORN_READING_STORE: join(home, 'reading'),
    VORN_TEST_RESOLVE: `${LINK_HOST}:${port}:127.0.0.1`,
    VORN_TEST_ALLOW_LOOPBACK: '1',
  };
}

test('a link pushed from one desktop reaches the server; the server articles land on another through the sync panel', { skip: ready ? false : 'vorn_test_transport or vorn_sync_double is not built' }, async () => {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'orlix-sync-e2e-')));
  const server = await startDouble(double, ['--token', TOKEN, '--delay-ms', '400', '--list-delay-ms', '1500']);
  const first = await new TransportBridge(transport, desktopEnv(root, 'first', server.port)).start();
  const second = await new TransportBridge(transport, desktopEnv(root, 'second', server.port)).start();
  let app;
  try {
    // The first desktop saves a link with a reason and syncs.
    const url = `http://${LINK_HOST}:${server.port}/saved-post`;
    const saved = await first.invoke('reading_quick_add', { url });
    await first.invoke('reading_update_context', {
      id: saved.id,
      context: { saved_reason: '下周评审要用', focus_questions: '怎么同步？', revisit_condition: '', personal_notes: '' },
    });
    const report = await first.invoke('reading_sync_now', { base: `  ${server.base}/ `, token: TOKEN });
    assert.equal(report.pushed, 1);
    assert.equal(report.pulled, 2);
    assert.deepEqual(report.errors, []);
    const pushed = await (await fetch(`${server.base}/_test/pushed`)).json();
    assert.equal(pushed.length, 1);
    assert.equal(pushed[0].url, url);
    assert.deepEqual(pushed[0].context, {
      focus_questions: '怎么同步？',
      personal_notes: '',
      revisit_condition: '',
      revisit_type: 'NONE',
      saved_reason: '下周评审要用',
    });

    // The second desktop pulls from its inbox's sync panel.
    app = await openApp(shared.browser, shared.server.url, { transport: second, reducedMotion: 'reduce' });
    const p = app.page;
    await p.getByRole('navigation', { name: '主要视图' }).getByRole('button', { name: /收件箱/ }).click();
    await p.getByTestId('reading-inbox').waitFor();
    const button = p.locator('.inbox-sync');
    assert.equal(await button.textContent(), '同步');
    assert.equal(await button.getAttribute('title'), '与 vorn-sync 服务器双向对账');
    await button.click();
    const panel = p.getByRole('group', { name: '阅读同步' });
    await panel.getByLabel('服务器').fill(server.base);
    await panel.getByLabel('Token').fill(TOKEN);
    // Every status the panel shows is recorded as it is drawn: each article
    // request takes 400 ms, but a page kept busy by other tests may not be
    // looked at by a poll within that time.
    await panel.evaluate((node) => {
      window.__syncStatuses = [];
      const record = () => {
        for (const status of node.querySelectorAll('[role="status"]')) {
          if (window.__syncStatuses.at(-1) !== status.textContent) window.__syncStatuses.push(status.textContent);
        }
      };
      new MutationObserver(record).observe(node, { childList: true, subtree: true, characterData: true });
    });
    await panel.getByRole('button', { name: '立即对账' }).click();

    // The first desktop's link is on the server now; it comes down too. (The
    // list takes 1.5 s, so the automatic mode's catch-up run that follows
    // leaves this result in place for that long.)
    await panel.getByRole('status').filter({ hasText: /^下行 3 · 上行 0$/ }).waitFor({ timeout: 15000 });
    // The run's progress was shown on the way.
    const statuses = await p.evaluate(() => window.__syncStatuses);
    assert.ok(
      statuses.some((text) => /^正在取 1\/3：/.test(text)),
      `statuses shown: ${JSON.stringify(statuses)}; events: ${JSON.stringify(second.events.map((e) => e.event))}`,
    );

    // The list shows what came down; the automatic mode connects afterwards.
    await p.getByText('同步来的第一篇').first().waitFor();
    await p.getByText('同步来的第二篇').first().waitFor();
    await panel.getByText('自动同步已连接').waitFor({ timeout: 15000 });
    // "同步中…" while the catch-up run of the automatic mode goes on, then "已同步".
    await until(async () => (await button.textContent()) === '已同步', 15000);
    await panel.getByRole('button', { name: '断开自动同步' }).click();
    await panel.getByText('自动同步未启用').waitFor();
    assert.deepEqual(await second.invoke('reading_sync_watch_status'), { state: 'idle', retry_in: 0, error: null });

    // The picture was fetched into the second store.
    const list = await second.invoke('reading_list');
    assert.ok(list.some((a) => a.url === url), 'the first desktop\'s link came down');
    const withPicture = list.find((a) => a.url === 'https://news.example.net/one');
    assert.ok(withPicture, JSON.stringify(list.map((a) => a.url)));
    const detail = await second.invoke('reading_get', { id: withPicture.id });
    assert.match(detail.content_html, /src="images\/p1\.png"/);
    await until(() => existsSync(join(detail.image_dir, 'p1.png')));
    assert.deepEqual(app.errors, []);
  } finally {
    await app?.close();
    await first.stop?.();
    await second.stop?.();
    server.stop();
    rmSync(root, { recursive: true, force: true });
  }
});
