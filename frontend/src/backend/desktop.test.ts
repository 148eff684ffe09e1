import { describe, expect, it } from 'vitest';
import projectFixture from '../fixtures/project-snapshot.json';
import aiListFixture from '../fixtures/ai-list.json';
import { FakeBridge } from '../test-support/fake-bridge';
import { createDesktopBackend } from './desktop';
import { DesktopBridgeError } from './errors';
import type { SnapshotEvent } from './types';

const snapshot = projectFixture;
const record = aiListFixture.records[1];

async function rejection(promise: Promise<unknown>): Promise<DesktopBridgeError> {
  try {
    await promise;
  } catch (error) {
    expect(error).toBeInstanceOf(DesktopBridgeError);
    return error as DesktopBridgeError;
  }
  throw new Error('expected a rejection');
}

describe('desktop backend commands', () => {
  it('reads the snapshot with `snapshot` when nothing is selected, else `project_snapshot`', async () => {
    const bridge = new FakeBridge().answer('snapshot', { value: snapshot }).answer('project_snapshot', { value: snapshot });
    const backend = createDesktopBackend(bridge);
    await backend.snapshot();
    await backend.snapshot(null, []);
    await backend.snapshot('/home/dev/app/VORN.md');
    await backend.snapshot(null, ['/home/dev/app/notes.md']);
    expect(bridge.calls).toEqual([
      { cmd: 'snapshot', args: {} },
      { cmd: 'snapshot', args: {} },
      { cmd: 'project_snapshot', args: { sourcePath: '/home/dev/app/VORN.md', looseSources: [] } },
      { cmd: 'project_snapshot', args: { sourcePath: null, looseSources: ['/home/dev/app/notes.md'] } },
    ]);
  });

  it('writes with `mutate` for a single file and `project_mutate` with a source or several sources', async () => {
    const bridge = new FakeBridge().answer('mutate', { value: snapshot }).answer('project_mutate', { value: snapshot });
    const backend = createDesktopBackend(bridge);
    const intent = { type: 'set_completed', id: 'a1b2c3', completed: true };
    await backend.mutate(intent);
    await backend.mutate(intent, null, true, '/home/dev/app');
    await backend.mutate(intent, '/home/dev/app/VORN.md', false, '/home/dev/app');
    expect(bridge.calls.map((c) => [c.cmd, c.args])).toEqual([
      ['mutate', { intent }],
      ['project_mutate', { sourcePath: null, intent, projectPath: '/home/dev/app' }],
      ['project_mutate', { sourcePath: '/home/dev/app/VORN.md', intent, projectPath: '/home/dev/app' }],
    ]);
  });

  it('passes a command rejection on unchanged with its kind', async () => {
    const text = 'optimistic lock failed: file changed since it was read; rebase required';
    const backend = createDesktopBackend(new FakeBridge().answer('mutate', { error: text }));
    const error = await rejection(backend.mutate({ type: 'set_body', id: 'x', body: 'y' }));
    expect(error.message).toBe(text);
    expect(error.kind).toBe('conflict');
  });

  it('fails a malformed result with the fixed text', async () => {
    const backend = createDesktopBackend(
      new FakeBridge()
        .answer('open_project', { value: { project_path: '/p' } })
        .answer('desktop_status', { value: { shortcut_status: { status: 'pending' } } })
        .answer('capture_list', { value: { captures: [] } })
        .answer('capture_delete', { value: null }),
    );
    expect((await rejection(backend.openProject('/p'))).message).toBe('桌面后端返回的 Snapshot 不完整');
    expect((await rejection(backend.status())).message).toBe('desktop_status.startup_ms 格式无效');
    expect((await rejection(backend.captureList())).message).toBe('capture_list 没有返回 Capture 列表');
    expect((await rejection(backend.captureDelete('r1'))).message).toBe('capture_delete 没有返回 authoritative Capture 列表');
  });

  it('opens the folder dialog and opens nothing when it is cancelled', async () => {
    const bridge = new FakeBridge().answer('open_project', { value: snapshot }).answer('create_vorn_md', { value: snapshot });
    const backend = createDesktopBackend(bridge);
    expect(await backend.chooseAndOpenProject()).toBeNull();
    bridge.dialogAnswer = '/home/dev/app';
    expect((await backend.chooseAndOpenProject())?.project_path).toBe('/home/dev/app');
    bridge.dialogAnswer = ['/home/dev/new'];
    await backend.chooseAndCreateProject();
    expect(bridge.dialogs).toEqual([
      { directory: true, multiple: false, title: '选择项目根目录' },
      { directory: true, multiple: false, title: '选择项目根目录' },
      { directory: true, multiple: false, title: '选择要创建 VORN.md 的目录（将写入 VORN.md）' },
    ]);
    expect(bridge.calls).toEqual([
      { cmd: 'open_project', args: { path: '/home/dev/app' } },
      { cmd: 'create_vorn_md', args: { dir: '/home/dev/new' } },
    ]);
  });

  it('sends the rewrite fields apply_rewrite expects', async () => {
    const bridge = new FakeBridge().answer('apply_rewrite', { value: snapshot });
    await createDesktopBackend(bridge).applyRewrite({ proposed: 'text', base_hash: 'h' }, 'scan-import', '/s', 'todo', 3, '/home/dev/app');
    expect(bridge.calls[0]).toEqual({
      cmd: 'apply_rewrite',
      args: { proposed: 'text', baseHash: 'h', op: 'scan-import', sourcePath: '/s', projectPath: '/home/dev/app' },
    });
  });

  it('refuses to open anything but web links and sends nothing then', async () => {
    const bridge = new FakeBridge().answer('open_external', { value: null }).answer('open_session_window', { value: null });
    const backend = createDesktopBackend(bridge);
    for (const url of ['ftp://example.com/a', '/home/dev/app/VORN.md', 'HTTPS://example.com', 'javascript:alert(1)']) {
      expect((await rejection(backend.openExternal(url))).message).toBe('只能打开 http/https 链接');
    }
    expect(bridge.calls).toEqual([]);
    await backend.openSession('https://agents.example/s-1', 'reuse');
    await backend.openSession('https://agents.example/s-1', 'new-tab');
    expect(bridge.calls.map((c) => c.cmd)).toEqual(['open_session_window', 'open_external']);
  });
});

describe('capture_triage answers', () => {
  const triage = (answer: unknown) => createDesktopBackend(new FakeBridge().answer('capture_triage', { value: answer })).captureTriage('r1', 'todo', null, '/p');

  it('reads a full answer', async () => {
    const result = await triage({
      result: { status: 'completed', task_id: 'n3w1d0' },
      snapshot: { status: 'available', value: snapshot },
      captures: { status: 'available', value: [{ id: 'r2', created_at: '1767225600000', text: 'later' }] },
    });
    expect(result.status).toBe('completed');
    expect(result.snapshot?.revision).toBe(snapshot.revision);
    expect(result.captures).toEqual([{ id: 'r2', created_at: '1767225600000', text: 'later' }]);
    expect(result.snapshot_error).toBeNull();
  });

  it('succeeds with an unavailable snapshot and reports why', async () => {
    const result = await triage({
      result: { status: 'completed', task_id: 'n3w1d0' },
      snapshot: { status: 'unavailable' },
      captures: { status: 'unavailable', message: '阅读库不可用' },
    });
    expect(result.snapshot).toBeNull();
    expect(result.snapshot_error).toBe('后端结果暂时不可用');
    expect(result.captures_error).toBe('阅读库不可用');
  });

  it.each([
    [{ result: { status: 'completed' } }, 'capture_triage.result 缺少 task_id'],
    [{ result: { status: 'done', task_id: 'n3w1d0' } }, 'capture_triage.result.status 格式无效'],
    [
      {
        result: { status: 'task_created_capture_retained', task_id: 'n3w1d0' },
        snapshot: { status: 'unavailable', message: 'x' },
        captures: { status: 'unavailable', message: 'y' },
      },
      'capture_triage partial result 缺少 message',
    ],
    [
      { result: { status: 'completed', task_id: 'n3w1d0' }, snapshot: { status: 'unavailable', message: 'x' }, captures: { status: 'available', value: {} } },
      'capture_triage 返回的 Capture 列表无效',
    ],
  ])('refuses %j', async (answer, message) => {
    expect((await rejection(triage(answer))).message).toBe(message);
  });
});

describe('ai_to_task answers', () => {
  it('requires the task ID and reads the snapshot envelope', async () => {
    const run = (answer: unknown) =>
      createDesktopBackend(new FakeBridge().answer('ai_to_task', { value: answer })).aiToTask('codex', 's-2', null, null, '/p');
    expect((await rejection(run({ record, snapshot: { status: 'available', value: snapshot } }))).message).toBe('ai_to_task 缺少 task_id');
    const result = await run({ task_id: 'n3w1d0', record, snapshot: { status: 'unavailable', message: 'no project is open' } });
    expect(result).toMatchObject({ task_id: 'n3w1d0', snapshot: null, snapshot_error: 'no project is open' });
    expect(result.record.session_id).toBe('s-2');
  });
});

describe('event subscriptions', () => {
  it('hands over normalised snapshots and converted errors, and stops listening', () => {
    const bridge = new FakeBridge();
    const events: SnapshotEvent[] = [];
    const stop = createDesktopBackend(bridge).subscribe((event) => events.push(event));
    bridge.emit('desktop://snapshot-changed', snapshot);
    bridge.emit('desktop://snapshot-changed', { revision: 'r' });
    bridge.emit('desktop://snapshot-error', 'git conflict marker found on line 3; file is read-only');
    expect(events.map((e) => e.type)).toEqual(['snapshot', 'error', 'error']);
    const [, malformed, watcher] = events as [SnapshotEvent, Extract<SnapshotEvent, { type: 'error' }>, Extract<SnapshotEvent, { type: 'error' }>];
    expect(malformed.error.message).toBe('桌面后端返回的 Snapshot 不完整');
    expect(watcher.error.kind).toBe('parse');
    stop();
    expect(bridge.listenerCount('desktop://snapshot-changed') + bridge.listenerCount('desktop://snapshot-error')).toBe(0);
  });

  it('calls the AI listener on each feed change', () => {
    const bridge = new FakeBridge();
    let calls = 0;
    const stop = createDesktopBackend(bridge).subscribeAi(() => (calls += 1));
    bridge.emit('desktop://ai-changed', null);
    bridge.emit('desktop://ai-changed', null);
    stop();
    bridge.emit('desktop://ai-changed', null);
    expect(calls).toBe(2);
  });
});
