// A transport for the browser harness that forwards the page's desktop calls
// to the real command layer: the test-only executable vorn_test_transport
// (desktop/test_transport) serves the application's command dispatcher on
// 127.0.0.1 (POST /invoke {cmd, args}; GET /events as an event stream).
// Events it streams are delivered to the page's listeners in order.
//
// The page reaches this process over a channel of its own (`pageChannel`): a
// loopback HTTP server, behind a random token, that takes the page's messages
// as text and answers with the command's JSON streamed into the reply
// envelope as it came, and streams the events to the page. A snapshot of thousands of
// tasks is a megabyte or more of JSON: carried as an evaluated script through
// the browser's debugging protocol it took longer than the command itself;
// here it is parsed once, by the page, as the desktop's webview does.

import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, readdirSync, statSync } from 'node:fs';
import { Agent, createServer, request as httpRequest } from 'node:http';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

/** Milliseconds since 1970 with a fraction: comparable with the page's `performance.timeOrigin + performance.now()`. */
export const now = () => performance.timeOrigin + performance.now();

// The transport's HTTP library compresses an answer whenever the client
// accepts it, as fetch says it does: brotli over a snapshot of a megabyte
// cost tens of milliseconds per answer on loopback.
const IDENTITY = 'identity';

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

/** The whole of a response's body as text. */
async function readText(stream) {
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk);
  return Buffer.concat(chunks).toString('utf8');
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
    this.channel = null;
    this.streams = new Set();
    this.agent = new Agent({ keepAlive: true });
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

  /**
   * POSTs a command to the transport; resolves with the response (status,
   * headers, and the body as an async iterable of buffers), its body unread.
   * Plain node:http with a kept-alive connection: fetch's web streams took
   * several times as long to pass a large answer on.
   */
  request(cmd, args = {}) {
    const body = JSON.stringify({ cmd, args });
    return new Promise((done, fail) => {
      const req = httpRequest(`${this.base}/invoke`, {
        method: 'POST',
        agent: this.agent,
        headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body), 'Accept-Encoding': IDENTITY },
      });
      req.on('response', (response) => {
        done({ status: response.statusCode, timing: response.headers['server-timing'] ?? '', body: response, text: () => readText(response) });
      });
      req.on('error', fail);
      req.end(body);
    });
  }

  /** Calls a command as the page would; resolves with { ok, value } or { ok: false, error }. */
  async call(cmd, args = {}) {
    const response = await this.request(cmd, args);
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

  /**
   * `handle` for the page's channel: writes the reply envelope to `res`. A
   * command's answer streams through as the bytes it came as, never parsed
   * and written again here. The call's record gets the time the whole answer
   * was through (`answered`, as `now()`) and the command's own share of it
   * (`dispatchMs`, from the transport's Server-Timing).
   */
  async relay(message, res, headers) {
    if (message.kind !== 'invoke') {
      res.writeHead(200, headers).end(JSON.stringify(await this.handle(message)));
      return;
    }
    const record = { cmd: message.cmd, args: message.args, received: now() };
    this.calls.push(record);
    const response = await this.request(message.cmd, message.args);
    record.dispatchMs = Number(/dispatch;dur=([\d.]+)/.exec(response.timing)?.[1] ?? NaN);
    if (response.status !== 200) {
      const text = await response.text();
      const value = text === '' ? null : JSON.parse(text);
      record.answered = now();
      res.writeHead(200, headers).end(JSON.stringify({ ok: false, error: typeof value === 'string' ? value : text }));
      return;
    }
    res.writeHead(200, headers);
    res.write('{"ok":true,"value":');
    let empty = true;
    for await (const chunk of response.body) {
      empty &&= chunk.length === 0;
      res.write(chunk);
    }
    record.answered = now();
    res.end(empty ? 'null}' : '}');
  }

  callsOf(cmd) {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  /**
   * The page's own way in (see the top of this file), started on first use:
   * its base URL. POST {base}/post takes one message as text and answers with
   * the reply envelope; GET {base}/events is an event stream in which each
   * message's data is the event's name, a line feed and its payload. Only
   * loopback peers that know the token are served.
   */
  async pageChannel() {
    if (this.channel) return this.channel.base;
    const token = randomBytes(16).toString('hex');
    const server = createServer((req, res) => this.serveChannel(token, req, res));
    await new Promise((done) => server.listen(0, '127.0.0.1', done));
    this.channel = { server, base: `http://127.0.0.1:${server.address().port}/${token}` };
    return this.channel.base;
  }

  serveChannel(token, req, res) {
    const peer = req.socket.remoteAddress ?? '';
    const origin = req.headers.origin ?? '';
    const path = new URL(req.url, 'http://x').pathname;
    if (!(peer.startsWith('127.') || peer === '::1' || peer === '::ffff:127.0.0.1') || !/^http:\/\/(127\.0\.0\.1|localhost)(:\d+)?$/.test(origin)) {
      res.writeHead(403).end();
      return;
    }
    const cors = { 'Access-Control-Allow-Origin': origin, 'Cache-Control': 'no-store' };
    if (req.method === 'POST' && path === `/${token}/post`) {
      const chunks = [];
      req.on('data', (chunk) => chunks.push(chunk));
      req.on('end', () => {
        const headers = { ...cors, 'Content-Type': 'application/json' };
        this.relay(JSON.parse(Buffer.concat(chunks).toString('utf8')), res, headers).catch((error) => {
          if (res.headersSent) res.destroy(error);
          else res.writeHead(200, headers).end(JSON.stringify({ ok: false, error: String(error?.message ?? error) }));
        });
      });
      return;
    }
    if (req.method === 'GET' && path === `/${token}/events`) {
      res.writeHead(200, { ...cors, 'Content-Type': 'text/event-stream' });
      res.write(':\n\n');
      this.streams.add(res);
      res.on('close', () => this.streams.delete(res));
      return;
    }
    res.writeHead(404, cors).end();
  }

  async pumpEvents() {
    const buffer = { text: '' };
    try {
      const response = await fetch(`${this.base}/events`, { headers: { 'Accept-Encoding': IDENTITY }, signal: this.abort.signal });
      const decoder = new TextDecoder();
      for await (const chunk of response.body) {
        buffer.text += decoder.decode(chunk, { stream: true });
        for (const record of sseRecords(buffer)) {
          this.events.push(record);
          if (this.streams.size > 0) {
            const lines = `${record.event}\n${record.data}`.split('\n');
            const message = `${lines.map((line) => `data: ${line}`).join('\n')}\n\n`;
            for (const stream of this.streams) stream.write(message);
          } else if (this.page && !this.channel) {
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
    for (const stream of this.streams) stream.end();
    this.streams.clear();
    if (this.channel) {
      this.channel.server.closeAllConnections();
      await new Promise((done) => this.channel.server.close(done));
    }
    this.agent.destroy();
    if (!this.child || this.child.exitCode !== null) return;
    const exit = new Promise((done) => this.child.once('exit', done));
    await fetch(`${this.base}/shutdown`, { method: 'POST' }).catch(() => {});
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 3000);
    await exit;
    clearTimeout(timer);
  }
}
