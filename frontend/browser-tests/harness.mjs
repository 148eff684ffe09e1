// Browser test harness: Debian's chromium (headless, through playwright-core,
// no downloaded browser) against the built dist/ served on 127.0.0.1.
//
// The page talks to the desktop side only through `window.__ORLIX__`. Here a
// stand-in with the same surface is injected before the page loads; every
// call is carried to a *transport* in this process:
//
//   transport.label                       the window label the page sees
//   transport.handle(message) -> Promise<{ ok: true, value } | { ok: false, error }>
//       message: { kind: 'invoke', cmd, args } | { kind: 'hide' }
//              | { kind: 'plugin', plugin: 'dialog', op: 'open', args }
//   transport.pageChannel() -> Promise<base URL>   (optional)
//       a loopback server the page posts its messages to and reads the
//       events from itself, instead of through the browser's debugging
//       protocol (see transport-bridge.mjs)
//
// Mode (a), `FakeBridge` below, answers from per-test scripts and records
// every call. Mode (b) plugs in a transport that forwards the same messages
// to the real command layer (a test build of the desktop side reading JSON
// lines on its standard input); `openApp` takes either.

import { readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

export const DIST = resolve(fileURLToPath(new URL('../dist', import.meta.url)));
export const GALLERY = resolve(fileURLToPath(new URL('../dist-gallery', import.meta.url)));
export const FIXTURES = resolve(fileURLToPath(new URL('../src/fixtures', import.meta.url)));
export const fixture = (name) => JSON.parse(readFileSync(join(FIXTURES, name), 'utf8'));

/** Commands the front end knows of that the desktop does not register yet. */
export const NOT_BUILT_COMMANDS = new Set(
  JSON.parse(readFileSync(fileURLToPath(new URL('../src/backend/not-built-commands.json', import.meta.url)), 'utf8')).names,
);

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.webmanifest': 'application/manifest+json',
  '.json': 'application/json',
};

/**
 * Serves `root` on 127.0.0.1 at a free port. `routes` maps extra paths to
 * { status, body } (for example an HTTP project service's /api/v1/health).
 * `headers` are added to every file served (for example the app's CSP).
 */
export async function startServer(root = DIST, routes = {}, headers = {}) {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const route = routes[path];
    if (route) {
      res.writeHead(route.status ?? 200, { 'Content-Type': 'application/json' });
      res.end(typeof route.body === 'string' ? route.body : JSON.stringify(route.body));
      return;
    }
    const file = normalize(join(root, path === '/' ? 'index.html' : path));
    if (!(file === root || file.startsWith(root + sep))) {
      res.writeHead(403).end();
      return;
    }
    try {
      if (!statSync(file).isFile()) throw new Error('not a file');
      res.writeHead(200, { ...headers, 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' });
      res.end(readFileSync(file));
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((done) => server.close(done)) };
}

/**
 * One chromium and one static server for a whole test file, started before its
 * tests and closed after them. `shared.browser` and `shared.server` are set
 * once the hooks ran. With `enabled` false (every test of the file is
 * skipped) nothing is started.
 */
export function sharedBrowser(root = DIST, { enabled = true } = {}) {
  const shared = { browser: undefined, server: undefined };
  before(async () => {
    // a file whose tests are all skipped starts nothing
    if (!enabled) return;
    shared.browser = await launchBrowser();
    shared.server = await startServer(root);
  });
  after(async () => {
    await shared.browser?.close();
    await shared.server?.close();
  });
  return shared;
}

export const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';

/**
 * Launches headless chromium. Playwright gives every launch a fresh temporary
 * profile (its own --user-data-dir, removed on close); each test then opens
 * its own context, so storage never leaks between tests.
 */
export async function launchBrowser(extraArgs = []) {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    chromiumSandbox: false,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...extraArgs,
    ],
  });
}

/** The page side of the stand-in bridge: the same surface as the shell's. */
function installBridge({ label, channel }) {
  const listeners = new Map();
  const carry = channel
    ? (text) => fetch(`${channel}/post`, { method: 'POST', body: text }).then((response) => response.text())
    : (text) => window.__orlixTransport(text);
  const post = (message) =>
    carry(JSON.stringify(message)).then((reply) => {
      const envelope = JSON.parse(reply);
      if (envelope.ok === true) return envelope.value;
      throw envelope.error;
    });
  const unlisten = (event, handler) => listeners.get(String(event))?.delete(handler);
  const listen = (event, handler) => {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(handler);
    return () => unlisten(name, handler);
  };
  const dispatch = (event, payloadText) => {
    const payload = JSON.parse(payloadText);
    for (const handler of Array.from(listeners.get(event) ?? [])) handler({ event, payload });
  };
  window.__ORLIX__ = Object.freeze({
    label,
    invoke: (cmd, args) => post({ kind: 'invoke', cmd: String(cmd), args: args === undefined ? {} : args }),
    listen,
    unlisten,
    hideWindow: () => post({ kind: 'hide' }),
    openDialog: (options) => post({ kind: 'plugin', plugin: 'dialog', op: 'open', args: options ?? {} }),
    convertFileSrc: (path) => 'asset://localhost/' + encodeURIComponent(String(path)),
  });
  window.__ORLIX_DISPATCH__ = dispatch;
  if (channel) {
    // each message: the event's name, a line feed, its payload
    new EventSource(`${channel}/events`).onmessage = ({ data }) => {
      const cut = data.indexOf('\n');
      window.__ORLIX_DISPATCH__(data.slice(0, cut), data.slice(cut + 1));
    };
  }
}

/**
 * Mode (a): a scripted bridge. `answer(cmd, handler)` sets what a command
 * answers: a function of the arguments (its result is the value; a thrown
 * text or a rejected promise is the rejection) or a plain value. Unscripted
 * commands are rejected as the shell rejects unknown ones, and a command the
 * desktop does not register cannot be scripted.
 */
export class FakeBridge {
  constructor({ label = 'main' } = {}) {
    this.label = label;
    this.calls = [];
    this.answers = new Map();
    this.dialogAnswer = null;
    this.dialogs = [];
    this.hidden = 0;
    this.page = null;
    /** Local storage `openApp` seeds before the page loads (a test's own `storage` wins). */
    this.storage = {};
  }

  answer(cmd, handler) {
    if (NOT_BUILT_COMMANDS.has(cmd)) throw new Error(`the desktop does not register ${cmd}; a fake bridge cannot answer it`);
    this.answers.set(cmd, handler);
    return this;
  }

  callsOf(cmd) {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  async handle(message) {
    if (message.kind === 'hide') {
      this.hidden += 1;
      return { ok: true, value: null };
    }
    if (message.kind === 'plugin') {
      this.dialogs.push(message.args);
      return { ok: true, value: this.dialogAnswer };
    }
    this.calls.push({ cmd: message.cmd, args: message.args });
    if (!this.answers.has(message.cmd)) return { ok: false, error: `Command ${message.cmd} not found` };
    const handler = this.answers.get(message.cmd);
    try {
      const value = typeof handler === 'function' ? await handler(message.args) : handler;
      return { ok: true, value: value === undefined ? null : value };
    } catch (error) {
      return { ok: false, error: typeof error === 'string' ? error : String(error?.message ?? error) };
    }
  }

  /** Delivers an application event to the page's listeners. */
  async emit(event, payload) {
    await this.page.evaluate(([name, text]) => window.__ORLIX_DISPATCH__(name, text), [event, JSON.stringify(payload)]);
  }
}

/**
 * Local storage in which this device already enrolled every source of the
 * snapshot's project, so opening it asks no enrolment question.
 */
export function enrolledStorage(snapshot) {
  if (!Array.isArray(snapshot?.sources)) return {};
  const paths = snapshot.sources.map((s) => s.path);
  return { [`vorn.source-enrollment.v1:${snapshot.project_path}`]: JSON.stringify({ enrolled: paths, seen: paths }) };
}

/**
 * A fake bridge for a main window with an open project (whose sources this
 * device has enrolled), a registered shortcut, no captures waiting and no
 * account signed in.
 */
export function desktopWithProject(snapshot = fixture('project-snapshot.json')) {
  const bridge = new FakeBridge()
    .answer('desktop_status', { startup_ms: 412, shortcut_status: { status: 'registered' } })
    .answer('snapshot', snapshot)
    .answer('credential_get', null)
    .answer('capture_list', [])
    .answer('auth_status', {
      signed_in: false,
      sub: null,
      device_name: null,
      bound_at: null,
      token_expires_at: null,
      pending: false,
      proxy_base: '',
      proxy_enabled: false,
      error: null,
    });
  bridge.storage = enrolledStorage(snapshot);
  return bridge;
}

/**
 * Opens the app in a new context. `transport` is a FakeBridge (mode a), a
 * real command-layer transport (mode b), or null for a plain browser page.
 */
export async function openApp(browser, baseUrl, options = {}) {
  const { transport = null, viewport = { width: 1180, height: 780 }, colorScheme = 'light', reducedMotion = 'no-preference', storage = {}, query = '' } =
    options;
  const context = await browser.newContext({ viewport, colorScheme, reducedMotion });
  const page = await context.newPage();
  const seeded = { ...(transport?.storage ?? {}), ...storage };
  if (Object.keys(seeded).length > 0) {
    await page.addInitScript((items) => {
      if (sessionStorage.getItem('__seeded')) return;
      sessionStorage.setItem('__seeded', '1');
      for (const [key, value] of Object.entries(items)) localStorage.setItem(key, value);
    }, seeded);
  }
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  if (transport) {
    transport.page = page;
    await page.exposeFunction('__orlixTransport', async (text) => JSON.stringify(await transport.handle(JSON.parse(text))));
    await page.addInitScript(installBridge, { label: transport.label, channel: (await transport.pageChannel?.()) ?? null });
  }
  await page.goto(baseUrl + query);
  return { page, context, errors, close: () => context.close() };
}

/** Waits until `predicate` holds, polling (for conditions on the Node side). */
export async function until(predicate, timeout = 5000) {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    if (await predicate()) return;
    await new Promise((done) => setTimeout(done, 20));
  }
  throw new Error('condition not reached');
}
