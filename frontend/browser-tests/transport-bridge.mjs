// A transport for the browser harness that forwards the page's desktop calls
// to the real command layer: the test-only executable vorn_test_transport
// (desktop/test_transport) serves the application's command dispatcher on
// 127.0.0.1 (POST /invoke {cmd, args}; GET /events as an event stream).
// Events it streams are delivered to the page's listeners in order.

import { spawn } from 'node:child_process';
import { existsSync, readdirSync, statSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const RELATIVE = join('desktop', 'test_transport', 'vorn_test_transport');

/**
 * The transport executable: $VORN_TEST_TRANSPORT, else the one of the main
 * build folder, else the newest of the other build folders; null when none
 * was built.
 */
export function findTransport() {
  const given = process.env.VORN_TEST_TRANSPORT;
  if (given) return existsSync(given) ? given : null;
  const main = join(ROOT, 'build', RELATIVE);
  if (existsSync(main)) return main;
  const built = readdirSync(ROOT)
    .filter((name) => name.startsWith('build-'))
    .map((name) => join(ROOT, name, RELATIVE))
    .filter((path) => existsSync(path))
    .sort((a, b) => statSync(b).mtimeMs - statSync(a).mtimeMs);
  return built[0] ?? null;
}

/** Splits an event stream into records of { event, data }. */
export function* sseRecords(buffer) {
  let rest = buffer.text;
  for (;;) {
    const end = rest.indexOf('\n\n');
    if (end < 0) break;
    const block = rest.slice(0, end);
    rest = rest.slice(end + 2);
    let event = 'message';
    const data = [];
    for (const line of block.split('\n')) {
      if (line.startsWith(':')) continue;
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      const value = colon < 0 ? '' : line.slice(colon + 1).replace(/^ /, '');
      if (field === 'event') event = value;
      else if (field === 'data') data.push(value);
    }
    if (data.length > 0) yield { event, data: data.join('\n') };
  }
  buffer.text = rest;
}

export class TransportBridge {
  /** `env` is added to the executable's environment (HOME, VORN_*, TZ). */
  constructor(executable, env = {}) {
    this.executable = executable;
    this.env = env;
    this.label = 'main';
    this.page = null;
    this.calls = [];
    this.events = [];
    this.dialogAnswer = null;
    this.dialogs = [];
    this.child = null;
    this.port = 0;
    this.abort = new AbortController();
    this.pumping = null;
  }

  async start() {
    this.child = spawn(this.executable, [], {
      env: { ...process.env, ...this.env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.stderr = '';
    this.child.stderr.on('data', (chunk) => {
      this.stderr += chunk;
    });
    const exited = new Promise((_, reject) =>
      this.child.once('exit', (code) => reject(new Error(`vorn_test_transport exited (${code}): ${this.stderr}`))),
    );
    exited.catch(() => {});
    const line = await Promise.race([new Promise((done) => createInterface({ input: this.child.stdout }).once('line', done)), exited]);
    this.port = Number(line);
    if (!Number.isInteger(this.port) || this.port <= 0) throw new Error(`vorn_test_transport printed no port: ${line}`);
    this.pumping = this.pumpEvents();
    return this;
  }

  get base() {
    return `http://127.0.0.1:${this.port}`;
  }

  /** Calls a command as the page would; resolves with { ok, value } or { ok: false, error }. */
  async call(cmd, args = {}) {
    const response = await fetch(`${this.base}/invoke`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ cmd, args }),
    });
    const text = await response.text();
    const value = text === '' ? null : JSON.parse(text);
    return response.status === 200 ? { ok: true, value } : { ok: false, error: typeof value === 'string' ? value : text };
  }

  /** A command called from outside the page (another client of the same desktop side). */
  async invoke(cmd, args = {}) {
    const answer = await this.call(cmd, args);
    if (!answer.ok) throw new Error(`${cmd}: ${answer.error}`);
    return answer.value;
  }

  async handle(message) {
    if (message.kind === 'hide') return { ok: true, value: null };
    if (message.kind === 'plugin') {
      this.dialogs.push(message.args);
      return { ok: true, value: this.dialogAnswer };
    }
    this.calls.push({ cmd: message.cmd, args: message.args });
    return this.call(message.cmd, message.args);
  }

  callsOf(cmd) {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  async pumpEvents() {
    const buffer = { text: '' };
    try {
      const response = await fetch(`${this.base}/events`, { signal: this.abort.signal });
      const decoder = new TextDecoder();
      for await (const chunk of response.body) {
        buffer.text += decoder.decode(chunk, { stream: true });
        for (const record of sseRecords(buffer)) {
          this.events.push(record);
          if (this.page) {
            await this.page
              .evaluate(([name, text]) => window.__ORLIX_DISPATCH__?.(name, text), [record.event, record.data])
              .catch(() => {});
          }
        }
      }
    } catch (error) {
      if (!this.abort.signal.aborted) throw error;
    }
  }

  /** Ends the stream and the executable (which this bridge started). */
  async stop() {
    this.abort.abort();
    await this.pumping?.catch(() => {});
    if (!this.child || this.child.exitCode !== null) return;
    const exit = new Promise((done) => this.child.once('exit', done));
    await fetch(`${this.base}/shutdown`, { method: 'POST' }).catch(() => {});
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 3000);
    await exit;
    clearTimeout(timer);
  }
}
