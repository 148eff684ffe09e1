import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import single from '../fixtures/single-snapshot.json';
import aiList from '../fixtures/ai-list.json';
import type { BackendImpl } from './desktop';
import { DesktopBridgeError, HttpError } from './errors';
import { ALIGNMENT_PROMPT_FAILED, RESTORE_NEEDS_VERSION, createHttpBackend, type HttpCapabilities } from './http';
import { backend, chooseBackend, resetBackendForTesting } from './index';
import { rejectionOf } from '../test-support/rejection';

// A stand-in project service on the loopback interface: it records every
// request and answers each path (without its query) from `answers`.
interface Seen {
  method: string;
  url: string;
  body: unknown;
  type: string | undefined;
}
let server: Server;
let origin = '';
const seen: Seen[] = [];
const answers = new Map<string, { status?: number; body: unknown; raw?: boolean }>();

beforeAll(async () => {
  server = createServer((req, res) => {
    let text = '';
    req.on('data', (chunk: Buffer) => (text += chunk.toString('utf8')));
    req.on('end', () => {
      seen.push({ method: req.method ?? '', url: req.url ?? '', body: text === '' ? undefined : JSON.parse(text), type: req.headers['content-type'] });
      const path = new URL(req.url ?? '/', 'http://x').pathname;
      const answer = answers.get(path) ?? { status: 404, body: { error: `no route ${path}` } };
      res.writeHead(answer.status ?? 200, { 'Content-Type': answer.raw ? 'text/plain' : 'application/json' });
      res.end(answer.raw ? String(answer.body) : JSON.stringify(answer.body));
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});
afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));
afterEach(() => {
  seen.length = 0;
  answers.clear();
  resetBackendForTesting();
});

const api = (capabilities: HttpCapabilities = { writable: true, project: null }) =>
  createHttpBackend((url, init) => fetch(url, init), `${origin}/api/v1`, capabilities);

const record = aiList.records[0]!;
const multi = { ...single, sources: [], selected_source: null };
const preview = { diff: { added: 0, removed: 0, hunks: [] }, proposed: 'x', base_hash: 'h1' };
const report = { loose_checkboxes: [{ path: 'a.md', line: 1, text: 't', completed: false }], code_comments: [], stats: {} };

describe('each call is one request of the service', () => {
  const evidence = { from: 'a1', to: 'b2' };
  const cases: [string, (b: BackendImpl) => Promise<unknown>, string, string, unknown][] = [
    ['snapshot', (b) => b.snapshot(), 'GET', '/api/v1/snapshot', undefined],
    [
      'snapshot of a source, read loosely',
      (b) => b.snapshot('/p/docs/a b.md', ['/p/x.md', '/p/y&z.md']),
      'GET',
      '/api/v1/snapshot?source=%2Fp%2Fdocs%2Fa%20b.md&loose=%2Fp%2Fx.md%0A%2Fp%2Fy%26z.md',
      undefined,
    ],
    ['add_task', (b) => b.mutate({ type: 'add_task', body: 'b', column: 'todo' }), 'POST', '/api/v1/tasks', { body: 'b', column: 'todo' }],
    [
      'set_completed with note and evidence',
      (b) => b.mutate({ type: 'set_completed', id: 'abc123', completed: true, note: 'n', evidence }),
      'POST',
      '/api/v1/tasks/abc123/completed',
      { completed: true, note: 'n', evidence },
    ],
    ['set_completed bare', (b) => b.mutate({ type: 'set_completed', id: 'abc123', completed: false }), 'POST', '/api/v1/tasks/abc123/completed', { completed: false }],
    ['set_partial', (b) => b.mutate({ type: 'set_partial', id: 'abc123', percent: 40, note: 'n' }), 'POST', '/api/v1/tasks/abc123/progress', { percent: 40, note: 'n' }],
    ['set_failed', (b) => b.mutate({ type: 'set_failed', id: 'abc123', note: 'n' }), 'POST', '/api/v1/tasks/abc123/fail', { note: 'n' }],
    ['set_body', (b) => b.mutate({ type: 'set_body', id: 'abc123', body: 'x' }), 'POST', '/api/v1/tasks/abc123/body', { body: 'x' }],
    ['set_priority without scope', (b) => b.mutate({ type: 'set_priority', id: 'abc123', priority: 2 }), 'POST', '/api/v1/tasks/abc123/priority', { priority: 2, scope: 'task' }],
    [
      'move_task into done',
      (b) => b.mutate({ type: 'move_task', id: 'abc123', column: 'done', target: { type: 'column_start' }, note: 'n' }),
      'POST',
      '/api/v1/tasks/abc123/move',
      { column: 'done', note: 'n' },
    ],
    [
      'an ID that would reshape the path',
      (b) => b.mutate({ type: 'set_body', id: '../../sources/adopt?x=1#', body: 'x' }),
      'POST',
      '/api/v1/tasks/..%2F..%2Fsources%2Fadopt%3Fx%3D1%23/body',
      { body: 'x' },
    ],
    [
      'a multi-source write',
      (b) => b.mutate({ type: 'set_body', id: 'abc123', body: 'x' }, '/p/a.md', true, '/p'),
      'POST',
      '/api/v1/mutate',
      { source_path: '/p/a.md', intent: { type: 'set_body', id: 'abc123', body: 'x' } },
    ],
    ['contract check', (b) => b.contractCheck(), 'GET', '/api/v1/contract-check', undefined],
    ['history', (b) => b.historyList('/p/a.md'), 'GET', '/api/v1/history?source=%2Fp%2Fa.md', undefined],
    ['history diff', (b) => b.historyPreview(7, null), 'GET', '/api/v1/history/7/diff', undefined],
    [
      'restore',
      (b) => b.applyRewrite({ proposed: 'x', base_hash: 'h1' }, 'restore', '/p/a.md', null, 7),
      'POST',
      '/api/v1/history/7/restore?source=%2Fp%2Fa.md',
      { column: null, source_path: '/p/a.md', confirm_base_hash: 'h1' },
    ],
    [
      'scan import confirmed',
      (b) => b.applyRewrite({ proposed: 'x', base_hash: 'h2' }, 'scan-import', null, 'todo'),
      'POST',
      '/api/v1/scan/import',
      { column: 'todo', source_path: null, confirm_base_hash: 'h2' },
    ],
    ['adopt preview', (b) => b.previewAdopt('/p/b.md', true), 'POST', '/api/v1/sources/adopt/preview', { source_path: '/p/b.md', loose: true }],
    [
      'adopt',
      (b) => b.applyAdopt('/p/b.md', 'h3', '/p', false),
      'POST',
      '/api/v1/sources/adopt',
      { source_path: '/p/b.md', base_hash: 'h3', loose: false },
    ],
    ['AI list', (b) => b.aiList(), 'GET', '/api/v1/ai/sessions?all=1', undefined],
    ['AI list of a workspace', (b) => b.aiList('/w s'), 'GET', '/api/v1/ai/sessions?all=1&workspace=%2Fw%20s', undefined],
    [
      'AI ack with a digest',
      (b) => b.aiAck('claude', 's/1?', 'd1'),
      'POST',
      '/api/v1/ai/sessions/claude/s%2F1%3F/ack',
      { confirm_digest: 'd1' },
    ],
    ['AI ack without one', (b) => b.aiAck('a b', 's1'), 'POST', '/api/v1/ai/sessions/a%20b/s1/ack', {}],
    ['AI remove', (b) => b.aiRemove('claude', 's1'), 'POST', '/api/v1/ai/sessions/claude/s1/remove', {}],
    ['AI link', (b) => b.aiLink('claude', 's1', 'abc123'), 'POST', '/api/v1/ai/sessions/claude/s1/link', { task_id: 'abc123' }],
    [
      'AI to task',
      (b) => b.aiToTask('claude', 's1', 'todo', '/p/a.md', '/p'),
      'POST',
      '/api/v1/ai/sessions/claude/s1/to-task',
      { column: 'todo', source_path: '/p/a.md' },
    ],
  ];

  it.each(cases)('%s', async (_name, call, method, url, body) => {
    for (const path of ['/api/v1/snapshot', '/api/v1/mutate', '/api/v1/history/7/restore', '/api/v1/scan/import', '/api/v1/sources/adopt']) {
      answers.set(path, { body: path === '/api/v1/mutate' ? multi : single });
    }
    for (const path of ['/api/v1/tasks', '/api/v1/tasks/abc123/completed', '/api/v1/tasks/abc123/progress', '/api/v1/tasks/abc123/fail']) {
      answers.set(path, { body: single });
    }
    for (const action of ['body', 'priority', 'move']) answers.set(`/api/v1/tasks/abc123/${action}`, { body: single });
    answers.set('/api/v1/tasks/..%2F..%2Fsources%2Fadopt%3Fx%3D1%23/body', { body: single });
    answers.set('/api/v1/ai/sessions', { body: aiList });
    for (const path of ['/api/v1/ai/sessions/claude/s%2F1%3F/ack', '/api/v1/ai/sessions/a%20b/s1/ack', '/api/v1/ai/sessions/claude/s1/remove', '/api/v1/ai/sessions/claude/s1/link']) {
      answers.set(path, { body: record });
    }
    answers.set('/api/v1/ai/sessions/claude/s1/to-task', { body: { task_id: '', record, snapshot: single } });
    for (const path of ['/api/v1/contract-check', '/api/v1/history', '/api/v1/history/7/diff', '/api/v1/sources/adopt/preview']) {
      answers.set(path, { body: preview });
    }
    await call(api());
    expect(seen).toHaveLength(1);
    expect(seen[0]).toMatchObject({ method, url, body });
    expect(seen[0]!.type).toBe(body === undefined ? undefined : 'application/json');
  });
});

describe('the answers pass the same checks as the desktop', () => {
  it('normalises a snapshot, and refuses an incomplete one', async () => {
    answers.set('/api/v1/snapshot', { body: single });
    const snapshot = await api().snapshot();
    expect(snapshot.tasks[0]!.evidence_availability.status).toBe('unavailable');
    answers.set('/api/v1/snapshot', { body: { project_path: '/p' } });
    expect((await rejectionOf(api().snapshot())).message).toBe('桌面后端返回的 Snapshot 不完整');
  });

  it('AI to task does not require the service to name the task, but does require a full snapshot', async () => {
    answers.set('/api/v1/ai/sessions/claude/s1/to-task', { body: { record, snapshot: single } });
    const result = await api().aiToTask('claude', 's1', null, null, null);
    expect(result.snapshot?.project_path).toBe(single.project_path);
    answers.set('/api/v1/ai/sessions/claude/s1/to-task', { body: { task_id: 't', record, snapshot: { status: 'available', value: single } } });
    expect((await rejectionOf(api().aiToTask('claude', 's1', null, null, null))).message).toBe('桌面后端返回的 Snapshot 不完整');
  });

  it('reports a failed answer by its error field, else by its status', async () => {
    answers.set('/api/v1/tasks/x1/fail', { status: 500, body: { error: 'task not found: x1' } });
    const failed = await rejectionOf(api().mutate({ type: 'set_failed', id: 'x1', note: 'n' }));
    expect(failed).toBeInstanceOf(HttpError);
    expect([failed.message, (failed as HttpError).status]).toEqual(['task not found: x1', 500]);
    answers.set('/api/v1/history', { status: 502, body: '<html>bad gateway</html>', raw: true });
    expect((await rejectionOf(api().historyList())).message).toBe('请求失败（HTTP 502）');
  });

  it('reads the alignment prompt as text; a failure has its own text', async () => {
    answers.set('/api/v1/align/prompt', { body: '# 对齐\n请核对', raw: true });
    expect(await api().alignmentPrompt('/p/a.md')).toBe('# 对齐\n请核对');
    expect(seen[0]!.url).toBe('/api/v1/align/prompt?source=%2Fp%2Fa.md');
    answers.set('/api/v1/align/prompt', { status: 500, body: { error: 'boom' } });
    expect((await rejectionOf(api().alignmentPrompt())).message).toBe(ALIGNMENT_PROMPT_FAILED);
  });

  it('scans, and asks for the import preview only when something was found', async () => {
    answers.set('/api/v1/scan', { body: report });
    answers.set('/api/v1/scan/import', { body: preview });
    expect(await api().scanRepository(true, false, 'todo', '/p/a.md')).toEqual({ report, rewrite: preview });
    expect(seen.map((s) => [s.method, s.url, s.body])).toEqual([
      ['GET', '/api/v1/scan?markdown=true&comments=false&source=%2Fp%2Fa.md', undefined],
      ['POST', '/api/v1/scan/import?source=%2Fp%2Fa.md', { column: 'todo', markdown: true, comments: false, source_path: '/p/a.md' }],
    ]);
    seen.length = 0;
    answers.set('/api/v1/scan', { body: { loose_checkboxes: [], code_comments: [], stats: {} } });
    expect(await api().scanRepository(true, true, 'todo')).toMatchObject({ rewrite: null });
    expect(await api().scanRepository(true, true)).toMatchObject({ rewrite: null });
    expect(seen).toHaveLength(2);
  });

  it('a restore without a version is refused before any request', async () => {
    expect((await rejectionOf(api().applyRewrite({ proposed: '', base_hash: 'h' }, 'restore'))).message).toBe(RESTORE_NEEDS_VERSION);
    expect(seen).toEqual([]);
  });

  it('has no captures, no events and no global shortcut', async () => {
    const b = api();
    expect(await b.captureList()).toEqual([]);
    for (const call of [b.captureAppend('x'), b.captureDelete('i'), b.captureTriage('i', 'c', null, null)]) {
      expect((await rejectionOf(call)).message).toBe('HTTP 项目服务不开放个人随记，请使用桌面版。');
    }
    expect(await b.status()).toEqual({ startup_ms: null, shortcut_status: { status: 'error', message: '浏览器不提供全局快捷键，请使用桌面版。' } });
    expect(seen).toEqual([]);
  });
});

describe('a read-only service', () => {
  const readOnly = { writable: false, project: 'solo' };
  it.each<[string, (b: BackendImpl) => Promise<unknown>, string]>([
    ['mutate', (b) => b.mutate({ type: 'add_task', body: 'x', column: null }), '服务端处于只读模式，无法修改任务'],
    ['aiAck', (b) => b.aiAck('claude', 's1'), '服务端处于只读模式，无法标记会话'],
    ['aiRemove', (b) => b.aiRemove('claude', 's1'), '服务端处于只读模式，无法移除会话'],
    ['aiLink', (b) => b.aiLink('claude', 's1', 'abc123'), '服务端处于只读模式，无法关联任务'],
    ['aiToTask', (b) => b.aiToTask('claude', 's1', null, null, null), '服务端处于只读模式，无法创建任务'],
  ])('refuses %s without a request', async (_name, call, text) => {
    const error = await rejectionOf(call(api(readOnly)));
    expect(error).toBeInstanceOf(DesktopBridgeError);
    expect(error.message).toBe(text);
    expect(seen).toEqual([]);
  });

  it('still reads', async () => {
    answers.set('/api/v1/snapshot', { body: single });
    expect((await api(readOnly).snapshot()).revision).toBe(single.revision);
  });
});

describe('column set-up through the chosen backend', () => {
  const env = () => ({ bridge: null, location: { protocol: 'http:', search: '', origin }, fetch: (url: string, init?: RequestInit) => fetch(url, init) });

  it('asks with both parameters encoded, checks the options, and turns a 409 into a conflict whatever its text', async () => {
    answers.set('/api/v1/health', { body: { ok: true } });
    expect(await chooseBackend(env())).toBe('http');
    const options = { source_path: '/p/a b.md', base_hash: 'h', configured: false, headings: [{ name: 'Todo', line: 3, selectable: true, reason: null }] };
    answers.set('/api/v1/sources/columns', { body: options });
    expect(await backend.columnSetupOptions('/p/a b.md', '/p')).toEqual(options);
    expect(seen.at(-1)!.url).toBe('/api/v1/sources/columns?source=%2Fp%2Fa%20b.md&expected_project_path=%2Fp');
    answers.set('/api/v1/sources/columns', { status: 409, body: { error: 'please reload' } });
    const setup = { source_path: '/p/a b.md', base_hash: 'h', selection: { mode: 'defaults' as const }, columns: [], proposed: '', diff: { added: 0, removed: 0, hunks: [] } };
    const conflict = await rejectionOf(backend.applyColumns(setup, '/p'));
    expect(conflict).toBeInstanceOf(DesktopBridgeError);
    expect((conflict as DesktopBridgeError).kind).toBe('conflict');
    expect(seen.at(-1)!.body).toEqual({ source_path: '/p/a b.md', base_hash: 'h', selection: { mode: 'defaults' }, expected_project_path: '/p' });
  });

  it('a mismatching options answer fails with the fixed text', async () => {
    answers.set('/api/v1/health', { body: { ok: true } });
    await chooseBackend(env());
    answers.set('/api/v1/sources/columns', { body: { source_path: '/other', base_hash: 'h', configured: false, headings: [] } });
    expect((await rejectionOf(backend.columnSetupOptions('/p/a.md', '/p'))).message).toBe('任务列选项不完整或来源不一致，请重新读取。');
  });
});
