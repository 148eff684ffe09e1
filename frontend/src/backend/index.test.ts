import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { FakeBridge } from '../test-support/fake-bridge';
import { rejectionOf } from '../test-support/rejection';
import { HttpError } from './errors';
import { httpRequest, probeService, serviceBase } from './http';
import { backend, backendMode, chooseBackend, isReadOnlyService, resetBackendForTesting } from './index';

// A small service on the loopback interface answering by path.
let server: Server;
let origin = '';
const routes = new Map<string, { status: number; body: string }>();

beforeAll(async () => {
  server = createServer((req, res) => {
    const route = routes.get(req.url ?? '') ?? { status: 404, body: '' };
    res.writeHead(route.status, { 'Content-Type': 'application/json' });
    res.end(route.body);
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});
afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));
afterEach(() => {
  routes.clear();
  resetBackendForTesting();
});

const env = (over: Partial<Parameters<typeof chooseBackend>[0]> = {}) => ({
  bridge: null,
  location: { protocol: 'http:', search: '', origin },
  fetch: (url: string, init?: RequestInit) => fetch(url, init),
  ...over,
});

describe('choosing the backend', () => {
  it('is desktop whenever the shell bridge is present', async () => {
    expect(await chooseBackend(env({ bridge: new FakeBridge() }))).toBe('desktop');
    expect(backendMode()).toBe('desktop');
  });

  it('is http when the health check passes, read-only when the service says so', async () => {
    routes.set('/api/v1/health', { status: 200, body: JSON.stringify({ ok: true, read_only: true, project: { root: '/p' } }) });
    expect(await chooseBackend(env())).toBe('http');
    expect(isReadOnlyService()).toBe(true);
    expect((await rejectionOf(backend.previewColumns('/s', { mode: 'defaults' }, '/p'))).message).toBe('服务端只读，不能配置任务列。');
    expect((await rejectionOf(backend.applyAdopt('/s', 'h', '/p', false))).message).toBe('服务端只读，不能接管文件');
  });

  it('takes the service address from the api parameter without its trailing slash', async () => {
    routes.set('/svc/health', { status: 200, body: JSON.stringify({ ok: true }) });
    expect(await chooseBackend(env({ location: { protocol: 'http:', search: `?api=${encodeURIComponent(`${origin}/svc/`)}`, origin: 'http://elsewhere.invalid' } }))).toBe('http');
    expect(isReadOnlyService()).toBe(false);
  });

  it.each([
    ['a failing health check', { status: 503, body: '' }],
    ['ok not exactly true', { status: 200, body: JSON.stringify({ ok: 'yes' }) }],
    ['an unreadable body', { status: 200, body: 'not json' }],
  ])('is mock after %s', async (_name, route) => {
    routes.set('/api/v1/health', route);
    expect(await chooseBackend(env())).toBe('mock');
  });

  it('is mock for a page that is not served over http', async () => {
    expect(await chooseBackend(env({ location: { protocol: 'file:', search: '', origin: 'null' } }))).toBe('mock');
  });

  it('is mock when the service cannot be reached', async () => {
    const closed = createServer();
    await new Promise<void>((resolve) => closed.listen(0, '127.0.0.1', resolve));
    const port = (closed.address() as AddressInfo).port;
    await new Promise<void>((resolve) => closed.close(() => resolve()));
    expect(await probeService((url) => fetch(url), `http://127.0.0.1:${port}/api/v1`)).toBeNull();
  });
});

describe('HTTP requests', () => {
  const request = (path: string) => httpRequest((url, init) => fetch(url, init), origin, path);

  it('shows the error field of a failed answer, else the status', async () => {
    routes.set('/a', { status: 500, body: JSON.stringify({ error: 'task not found: x' }) });
    routes.set('/b', { status: 500, body: '' });
    const withField = await rejectionOf(request('/a'));
    expect(withField).toBeInstanceOf(HttpError);
    expect(withField.message).toBe('task not found: x');
    expect((withField as HttpError).status).toBe(500);
    expect((await rejectionOf(request('/b'))).message).toBe('请求失败（HTTP 500）');
  });

  it('reads an empty answer as null', async () => {
    routes.set('/empty', { status: 200, body: '' });
    expect(await request('/empty')).toBeNull();
  });

  const page = 'https://board.example';
  it.each([
    ['no parameter', '', `${page}/api/v1`],
    ['the page origin, one trailing slash removed', `?api=${page}/svc//`, `${page}/svc/`],
    ['127.0.0.1', '?api=http://127.0.0.1:3017/api/v1/', 'http://127.0.0.1:3017/api/v1'],
    ['another 127/8 address', '?api=http://127.8.9.10:3017/api/v1', 'http://127.8.9.10:3017/api/v1'],
    ['localhost', '?api=http://localhost:3017/api/v1', 'http://localhost:3017/api/v1'],
    ['[::1]', '?api=http://[::1]:3017/api/v1', 'http://[::1]:3017/api/v1'],
    ['another site (ignored)', '?api=https://evil.example/api/v1', `${page}/api/v1`],
    ['a look-alike host (ignored)', '?api=http://127.0.0.1.evil.example/api/v1', `${page}/api/v1`],
    ['user info (ignored)', `?api=${encodeURIComponent('http://x@127.0.0.1:3017/api/v1')}`, `${page}/api/v1`],
    ['the page host over another scheme (ignored)', '?api=http://board.example/api/v1', `${page}/api/v1`],
    ['a path of the page origin', '?api=/api/v2/', '/api/v2'],
    ['a protocol-relative address of another site (ignored)', '?api=//evil.example/api/v1', `${page}/api/v1`],
    ['not a URL (ignored)', '?api=http://[nope', `${page}/api/v1`],
    ['another scheme (ignored)', '?api=file:///tmp/x', `${page}/api/v1`],
  ])('takes the service base from %s', (_name, search, base) => {
    expect(serviceBase({ search, origin: page })).toBe(base);
  });
});

describe('a health check that never answers', () => {
  let hanging: Server;
  let hangingOrigin = '';
  const held: import('node:http').ServerResponse[] = [];
  beforeAll(async () => {
    // accepts the request, sends nothing back
    hanging = createServer((_req, res) => void held.push(res));
    await new Promise<void>((resolve) => hanging.listen(0, '127.0.0.1', resolve));
    hangingOrigin = `http://127.0.0.1:${(hanging.address() as AddressInfo).port}`;
  });
  afterAll(async () => {
    for (const res of held) res.destroy();
    hanging.closeAllConnections();
    await new Promise<void>((resolve) => hanging.close(() => resolve()));
  });

  it('counts as no service once the time-out passed', async () => {
    expect(await probeService((url, init) => fetch(url, init), `${hangingOrigin}/api/v1`, 200)).toBeNull();
  });

  it('counts as no service when the headers came but the body never ends', async () => {
    const slow = createServer((_req, res) => {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.write('{"ok":');
      held.push(res);
    });
    await new Promise<void>((resolve) => slow.listen(0, '127.0.0.1', resolve));
    const port = (slow.address() as AddressInfo).port;
    try {
      expect(await probeService((url, init) => fetch(url, init), `http://127.0.0.1:${port}/api/v1`, 200)).toBeNull();
    } finally {
      for (const res of held) res.destroy();
      slow.closeAllConnections();
      await new Promise<void>((resolve) => slow.close(() => resolve()));
    }
  });
});
