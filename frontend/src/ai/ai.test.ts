import { describe, expect, it } from 'vitest';
import type { AiList, AiRecord, AiToTaskResult, Snapshot } from '../backend/types';
import { DesktopBridgeError } from '../backend/errors';
import { FeedController, SNAPSHOT_LATE, type FeedBackend } from './feed';
import { changedFiles, conversionTarget, inProject, projectDirectory, sections, shownState, canMark, stateCounts, DEFAULT_VISIBLE } from './model';

function record(patch: Partial<AiRecord> = {}): AiRecord {
  return {
    source: 'zeb',
    session_id: 's',
    workspace: '/work/app',
    state: 'unread',
    outcome: null,
    title: 'T',
    question: null,
    reply: null,
    reply_truncated: false,
    changed_files: [],
    changed_file_count: 0,
    open_url: null,
    event_at: 1,
    received_at: 2,
    acked_at: null,
    hidden: false,
    task_id: null,
    action: null,
    params: null,
    params_digest: null,
    ...patch,
  };
}

const deferred = <T,>() => {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
};
const flush = () => new Promise((r) => setTimeout(r, 0));

describe('AI feed model', () => {
  it('shows an acknowledged attention record as seen and offers no marking', () => {
    const acked = record({ state: 'unread', acked_at: 5 });
    expect(shownState(acked)).toBe('seen');
    expect(canMark(acked)).toBe(false);
    expect(stateCounts([acked]).seen).toBe(1);
    expect(shownState(record({ state: 'running', acked_at: 5 }))).toBe('running');
    expect(canMark(record({ state: 'waiting' }))).toBe(true);
    expect(canMark(record({ state: 'running' }))).toBe(false);
  });

  it.each([
    ['/work/app', '/work/app/sub', true],
    ['/work/app', '/work/app', true],
    ['/work/app', '/work/application', false],
    ['C:\\work\\app\\VORN.md', 'C:\\work\\app\\x', true],
    ['/work/app/vorn.MD', '/work/app/', true],
    ['/work/app///', '/work/app/sub', true],
  ])('project %s holds workspace %s: %s', (project, workspace, expected) => {
    expect(inProject(record({ workspace }), projectDirectory(project))).toBe(expected);
  });

  it('groups visible shown states in section order, newest first; handled hidden by default', () => {
    const list = [
      record({ session_id: 'a', state: 'unread', event_at: 1 }),
      record({ session_id: 'b', state: 'waiting', event_at: 1 }),
      record({ session_id: 'c', state: 'unread', event_at: 9 }),
      record({ session_id: 'd', state: 'handled' }),
    ];
    const visible = new Set(DEFAULT_VISIBLE);
    expect(sections(list, visible).map((s) => [s.state, s.records.map((r) => r.session_id)])).toEqual([
      ['waiting', ['b']],
      ['unread', ['c', 'a']],
    ]);
    visible.add('handled');
    expect(sections(list, visible).map((s) => s.state)).toEqual(['waiting', 'unread', 'handled']);
  });

  it('lists three changed files and the rest, relative to the workspace', () => {
    const files = changedFiles(
      record({ workspace: '/w/app', changed_files: ['/w/app/src/a.ts', '/other/b.ts', 'rel/c.ts', 'd', 'e'], changed_file_count: 9 }),
    );
    expect(files.count).toBe(9);
    expect(files.shown.map((f) => f.label)).toEqual(['src/a.ts', 'b.ts', 'rel/c.ts']);
    expect(files.rest).toBe(6);
  });

  it('picks the conversion target', () => {
    const single = { columns: [{ id: 'done', name: 'D', done: true }, { id: 'todo', name: 'T', done: false }] } as Snapshot;
    expect(conversionTarget(single, null)).toEqual({ column: 'todo', sourcePath: null });
    expect(conversionTarget({ columns: [] } as unknown as Snapshot, null)).toBeNull();
    expect(conversionTarget(null, null)).toBeNull();
    const multi = {
      columns: [
        { id: 'a.md::todo', local_id: 'todo', name: 'T', done: false, source_path: 'a.md' },
        { id: 'b.md::done', local_id: 'done', name: 'D', done: true, source_path: 'b.md' },
        { id: 'b.md::doing', local_id: 'doing', name: 'G', done: false, source_path: 'b.md' },
      ],
      sources: [
        { path: 'ro.md', status: 'managed', writable: false },
        { path: 'a.md', status: 'managed', writable: true },
        { path: 'b.md', status: 'managed', writable: true },
      ],
      selected_source: 'b.md',
    } as unknown as Snapshot;
    expect(conversionTarget(multi, null)).toEqual({ column: 'doing', sourcePath: 'b.md' });
    expect(conversionTarget(multi, 'a.md')).toEqual({ column: 'todo', sourcePath: 'a.md' });
    expect(conversionTarget(multi, 'ro.md')).toEqual({ column: 'doing', sourcePath: 'b.md' });
    expect(conversionTarget({ ...multi, selected_source: null }, null)).toEqual({ column: 'todo', sourcePath: 'a.md' });
  });
});

class FakeFeed implements FeedBackend {
  calls: unknown[][] = [];
  lists: ReturnType<typeof deferred<AiList>>[] = [];
  listener: (() => void) | null = null;
  ackAnswer: () => Promise<AiRecord> = async () => record();
  toTaskAnswer: () => Promise<AiToTaskResult> = async () => ({ task_id: 'x', record: record(), snapshot: null, snapshot_error: 'e' });
  aiList(workspace?: string | null) {
    this.calls.push(['aiList', workspace]);
    const d = deferred<AiList>();
    this.lists.push(d);
    return d.promise;
  }
  aiAck(source: string, session: string, digest?: string | null) {
    this.calls.push(['aiAck', source, session, digest]);
    return this.ackAnswer();
  }
  async aiRemove(source: string, session: string) {
    this.calls.push(['aiRemove', source, session]);
    return record({ hidden: true });
  }
  aiToTask(source: string, session: string, column: string | null, sourcePath: string | null, projectPath: string | null) {
    this.calls.push(['aiToTask', source, session, column, sourcePath, projectPath]);
    return this.toTaskAnswer();
  }
  async openSession(url: string, mode: string) {
    this.calls.push(['openSession', url, mode]);
  }
  subscribeAi(listener: () => void) {
    this.listener = listener;
    return () => {
      this.listener = null;
    };
  }
}

describe('feed controller', () => {
  function make() {
    const backend = new FakeFeed();
    const applied: Snapshot[] = [];
    const feed = new FeedController({ backend, applySnapshot: (s) => applied.push(s), openMode: () => 'new-tab' });
    return { backend, applied, feed };
  }

  it('loads, reloads on the event, and drops an older answer', async () => {
    const { backend, feed } = make();
    feed.start();
    expect(feed.getState().loading).toBe(true);
    backend.listener?.();
    backend.lists[1]?.resolve({ records: [record({ session_id: 'new' })], connected: true });
    await flush();
    backend.lists[0]?.resolve({ records: [record({ session_id: 'old' })], connected: false });
    await flush();
    expect(feed.getState().records.map((r) => r.session_id)).toEqual(['new']);
    expect(feed.getState().connected).toBe(true);
    expect(feed.getState().loading).toBe(false);
    feed.stop();
    expect(backend.listener).toBeNull();
  });

  it('scopes to the project, hides hidden records and counts attention in scope', async () => {
    const { backend, feed } = make();
    feed.setProjectDir('/work/app');
    void feed.refresh();
    backend.lists[0]?.resolve({
      records: [
        record({ session_id: 'in', state: 'waiting' }),
        record({ session_id: 'out', workspace: '/work/other', state: 'failed' }),
        record({ session_id: 'gone', hidden: true }),
      ],
      connected: true,
    });
    await flush();
    expect(feed.getState().records.map((r) => r.session_id)).toEqual(['in']);
    expect(feed.getState().totalVisible).toBe(2);
    expect(feed.getState().attention).toBe(1);
    feed.setScope('all');
    expect(feed.getState().attention).toBe(2);
    feed.setProjectDir(null);
    feed.setScope('project');
    expect(feed.getState().canScope).toBe(false);
    expect(feed.getState().records.length).toBe(2);
  });

  it('acknowledges with the record digest and shows a refusal as the error', async () => {
    const { backend, feed } = make();
    const gated = record({ params_digest: 'AB12', state: 'waiting' });
    backend.ackAnswer = () => Promise.reject(new DesktopBridgeError('参数摘要不匹配（期望 CD34）；记录参数已变化，旧审批失效，请查看最新参数后重新确认'));
    expect(await feed.ack(gated)).toBeNull();
    expect(backend.calls[0]).toEqual(['aiAck', 'zeb', 's', 'AB12']);
    expect(feed.getState().error).toContain('参数摘要不匹配');
    expect(feed.getState().busy.size).toBe(0);
    backend.ackAnswer = async () => record({ acked_at: 9 });
    expect(await feed.ack(record())).not.toBeNull();
    expect(backend.calls[1]).toEqual(['aiAck', 'zeb', 's', null]);
    expect(feed.getState().error).toBeNull();
  });

  it('turns a record into a task, hands the snapshot on, or says the list is late', async () => {
    const { backend, feed, applied } = make();
    const snapshot = { project_path: '/p' } as Snapshot;
    backend.toTaskAnswer = async () => ({ task_id: 'abcdef', record: record({ task_id: 'abcdef' }), snapshot, snapshot_error: null });
    await feed.toTask(record(), { column: 'todo', sourcePath: null }, '/p');
    expect(backend.calls[0]).toEqual(['aiToTask', 'zeb', 's', 'todo', null, '/p']);
    expect(applied).toEqual([snapshot]);
    backend.toTaskAnswer = async () => ({ task_id: 'abcdef', record: record(), snapshot: null, snapshot_error: 'parse failed' });
    await feed.toTask(record(), { column: 'todo', sourcePath: null }, '/p');
    expect(feed.getState().error).toBe(SNAPSHOT_LATE('parse failed'));
    expect(SNAPSHOT_LATE('x')).toBe('任务已创建，但列表刷新未完成：x');
  });

  it('opens only records with a link, by the open mode, under the open busy key', async () => {
    const { backend, feed } = make();
    expect(await feed.open(record())).toBe(false);
    const opening = feed.open(record({ open_url: 'https://h.test/s' }));
    expect(feed.getState().busy.has('open:zeb/s')).toBe(true);
    expect(await opening).toBe(true);
    expect(backend.calls).toEqual([['openSession', 'https://h.test/s', 'new-tab']]);
  });
});
