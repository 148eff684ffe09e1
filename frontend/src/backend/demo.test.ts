import { afterEach, describe, expect, it, vi } from 'vitest';
import type { BackendImpl, DesktopIntent } from './desktop';
import { DEMO_PROJECT } from './demo-board';
import { createDemoBackend } from './demo';
import { libraryNotes } from './demo-notes';
import { memoryReadingCalls } from '../reading/api';
import type { Snapshot, SnapshotEvent, Task } from './types';
import { rejectionOf } from '../test-support/rejection';

/** A demo reading library of its own, on a clock that moves a second per reading. */
const libraryOf = () => {
  let clock = 1_700_000_000_000;
  return memoryReadingCalls(() => (clock += 1000));
};
const demo = (search = '') => {
  const library = libraryOf();
  return createDemoBackend({ search, now: () => 1_800_000_000_000, notes: libraryNotes(async () => library) });
};

const ids = (tasks: readonly Task[]) => tasks.map((t) => t.id);
const taskOf = (snapshot: Snapshot, id: string) => snapshot.tasks.find((t) => t.id === id)!;
const inColumn = (snapshot: Snapshot, column: string) => ids(snapshot.tasks.filter((t) => t.column === column));

describe('the demo project', () => {
  it('is a four-column board with a fixed today', async () => {
    const snapshot = await demo().snapshot();
    expect(snapshot.project_path).toBe(DEMO_PROJECT);
    expect(snapshot.revision).toBe('mock-0000');
    expect(snapshot.completion_policy).toBe('normal');
    expect(snapshot.columns.map((c) => [c.name, c.done])).toEqual([
      ['待梳理', false],
      ['正在推进', false],
      ['等待验证', false],
      ['已完成', true],
    ]);
    expect(snapshot.sources).toBeUndefined();
    // today 2026-08-31; the week ends 2026-09-07; a task due 2026-09-12 is in no bucket
    expect(ids(snapshot.today.overdue)).toEqual(['fn3cite']);
    expect(ids(snapshot.today.today)).toEqual(['fn5foto']);
    expect(ids(snapshot.today.upcoming)).toEqual(['fn1tags']);
    expect(ids(snapshot.today.next)).toEqual(['fn2tape', 'fn4page']);
    // one task, one object
    expect(snapshot.today.overdue[0]).toBe(taskOf(snapshot, 'fn3cite'));
    expect(taskOf(snapshot, 'fn7maps').evidence_availability).toEqual({ status: 'available', from: '4f2a9c1', to: 'b7e03d8' });
  });

  it.each([
    ['mock=empty', '?mock=empty', (s: Snapshot) => expect(s.tasks).toEqual([])],
    ['policy=strict', '?policy=strict', (s: Snapshot) => expect(s.completion_policy).toBe('strict')],
  ])('%s', async (_name, search, check) => {
    check(await demo(search).snapshot());
  });

  it.each([
    ['?mock=no-project', 'no project is open', 'no_project'],
    ['?mock=load-error', 'frontmatter parse failed near vorn-spec', 'parse'],
  ])('%s fails reading and writing alike', async (search, text, kind) => {
    const b = demo(search);
    for (const call of [b.snapshot(), b.mutate({ type: 'add_task', body: 'x', column: null })]) {
      const error = await rejectionOf(call);
      expect([error.message, (error as { kind?: string }).kind]).toEqual([text, kind]);
    }
  });
});

describe('every intent applies to the demo board', () => {
  const cases: [string, DesktopIntent, (s: Snapshot) => void][] = [
    [
      'add_task at the end of its column',
      { type: 'add_task', body: '新任务', column: 'verify' },
      (s) => {
        const added = s.tasks.find((t) => t.body === '新任务')!;
        expect(added.column).toBe('verify');
        expect(inColumn(s, 'verify').at(-1)).toBe(added.id);
        expect(added.id).toMatch(/^[0-9a-z]{6,}$/);
      },
    ],
    ['add_task without a column', { type: 'add_task', body: '无列', column: null }, (s) => expect(s.tasks.at(-1)).toMatchObject({ body: '无列', column: null })],
    [
      'set_completed true clears partial and failed marks',
      { type: 'set_completed', id: 'fn3cite', completed: true, note: '完成', evidence: { from: 'a1', to: 'b2' } },
      (s) => {
        expect(taskOf(s, 'fn3cite')).toMatchObject({ completed: true, progress: null, failed_on: null, note: '完成', evidence: 'a1..b2', column: 'doing' });
        expect(ids(s.today.overdue)).toEqual([]);
      },
    ],
    ['set_completed false', { type: 'set_completed', id: 'fn8week', completed: false }, (s) => expect(taskOf(s, 'fn8week').completed).toBe(false)],
    ['set_partial', { type: 'set_partial', id: 'fn2tape', percent: 60, note: '转了一半' }, (s) => expect(taskOf(s, 'fn2tape')).toMatchObject({ progress: 60, note: '转了一半' })],
    ['set_failed dates the failure today', { type: 'set_failed', id: 'fn2tape', note: '录音损坏' }, (s) => expect(taskOf(s, 'fn2tape')).toMatchObject({ failed_on: '2026-08-31', note: '录音损坏' })],
    ['set_body trims', { type: 'set_body', id: 'fn2tape', body: '  转写录音  ' }, (s) => expect(taskOf(s, 'fn2tape').body).toBe('转写录音')],
    ['set_priority of one task', { type: 'set_priority', id: 'fn3cite', priority: 4, scope: 'task' }, (s) => expect([taskOf(s, 'fn3cite').priority, taskOf(s, 'fn4page').priority]).toEqual([4, null])],
    ['set_priority of a subtree', { type: 'set_priority', id: 'fn3cite', priority: 2, scope: 'subtree' }, (s) => expect([taskOf(s, 'fn3cite').priority, taskOf(s, 'fn4page').priority]).toEqual([2, 2])],
    ['set_priority cleared', { type: 'set_priority', id: 'fn1tags', priority: null, scope: 'task' }, (s) => expect(taskOf(s, 'fn1tags').priority).toBeNull()],
    [
      'move_task to a column start carries the subtree',
      { type: 'move_task', id: 'fn3cite', column: 'triage', target: { type: 'column_start' } },
      (s) => expect(inColumn(s, 'triage')).toEqual(['fn3cite', 'fn4page', 'fn1tags', 'fn2tape']),
    ],
    ['move_task to a column end', { type: 'move_task', id: 'fn1tags', column: 'doing', target: { type: 'column_end' } }, (s) => expect(inColumn(s, 'doing')).toEqual(['fn3cite', 'fn4page', 'fn5foto', 'fn1tags'])],
    ['move_task before a task', { type: 'move_task', id: 'fn2tape', column: 'triage', target: { type: 'before', task_id: 'fn1tags' } }, (s) => expect(inColumn(s, 'triage')).toEqual(['fn2tape', 'fn1tags'])],
    [
      'move_task after a task goes past its subtree',
      { type: 'move_task', id: 'fn5foto', column: 'doing', target: { type: 'after', task_id: 'fn3cite' } },
      (s) => expect(inColumn(s, 'doing')).toEqual(['fn3cite', 'fn4page', 'fn5foto']),
    ],
    [
      'move_task into done checks the task and keeps the completion note',
      { type: 'move_task', id: 'fn5foto', column: 'done', target: { type: 'column_end' }, note: '换了网盘', evidence: { from: 'c3', to: 'd4' } },
      (s) => expect(taskOf(s, 'fn5foto')).toMatchObject({ completed: true, failed_on: null, note: '换了网盘', evidence: 'c3..d4', column: 'done' }),
    ],
    [
      'move_task out of done unchecks it',
      { type: 'move_task', id: 'fn7maps', column: 'verify', target: { type: 'column_start' } },
      (s) => expect(taskOf(s, 'fn7maps')).toMatchObject({ completed: false, column: 'verify' }),
    ],
  ];

  it.each(cases)('%s', async (_name, intent, check) => {
    const b = demo();
    const snapshot = await b.mutate(intent);
    expect(snapshot.revision).toBe('mock-0001');
    check(snapshot);
    // the write is kept
    check(await b.snapshot());
  });

  const refusals: [string, string, DesktopIntent, string][] = [
    ['', 'a blank new task', { type: 'add_task', body: '  ', column: null }, 'operation would create an invalid task line: task body cannot be empty'],
    ['', 'an unknown column', { type: 'add_task', body: 'x', column: 'nope' }, 'column not found: nope'],
    ['', 'an unknown task', { type: 'set_body', id: 'zzzzzz', body: 'x' }, 'task not found: zzzzzz'],
    ['?policy=strict', 'a strict completion without a note', { type: 'set_completed', id: 'fn2tape', completed: true }, 'operation would create an invalid task line: strict completion requires a note for done'],
    ['', 'a blank completion note', { type: 'set_completed', id: 'fn2tape', completed: true, note: ' ' }, 'operation would create an invalid task line: note text is empty'],
    ['', 'progress 100', { type: 'set_partial', id: 'fn2tape', percent: 100, note: 'n' }, 'operation would create an invalid task line: progress must be between 1 and 99'],
    ['', 'progress 0', { type: 'set_partial', id: 'fn2tape', percent: 0, note: 'n' }, 'operation would create an invalid task line: progress must be between 1 and 99'],
    ['', 'a partial without a note', { type: 'set_partial', id: 'fn2tape', percent: 5, note: '' }, 'operation would create an invalid task line: partial completion requires a note'],
    ['', 'a failure without a note', { type: 'set_failed', id: 'fn2tape', note: ' ' }, 'operation would create an invalid task line: failed attempt requires a note'],
    ['', 'a two-line body', { type: 'set_body', id: 'fn2tape', body: 'a\nb' }, 'operation would create an invalid task line: task body must remain on one line'],
    ['', 'a body with a comment marker', { type: 'set_body', id: 'fn2tape', body: 'a <!--t:abcdef-->' }, 'operation would create an invalid task line: task body must not contain HTML comment markers'],
    ['', 'priority 5', { type: 'set_priority', id: 'fn2tape', priority: 5, scope: 'task' }, 'operation would create an invalid task line: priority must be between 1 and 4'],
    ['', 'a partial task into done without a note', { type: 'move_task', id: 'fn3cite', column: 'done', target: { type: 'column_end' } }, 'operation would create an invalid task line: task has partial or failed state; record the outcome instead of moving into Done'],
    ['?policy=strict', 'a strict move into done without a note', { type: 'move_task', id: 'fn2tape', column: 'done', target: { type: 'column_end' } }, 'operation would create an invalid task line: strict completion requires a note for done; record the outcome instead of moving into Done'],
    ['', 'completion details into an open column', { type: 'move_task', id: 'fn2tape', column: 'doing', target: { type: 'column_end' }, note: 'n' }, 'operation would create an invalid task line: completion details require a done destination'],
    ['', 'an anchor of another column', { type: 'move_task', id: 'fn2tape', column: 'doing', target: { type: 'before', task_id: 'fn1tags' } }, 'operation would create an invalid task line: move target fn1tags does not belong to column doing'],
    ['', 'an anchor inside the moved subtree', { type: 'move_task', id: 'fn3cite', column: 'doing', target: { type: 'after', task_id: 'fn4page' } }, 'operation would create an invalid task line: move target belongs to the task subtree'],
    ['', 'an unknown destination', { type: 'move_task', id: 'fn2tape', column: 'nope', target: { type: 'column_end' } }, 'column not found: nope'],
  ];

  it.each(refusals)('%srefuses %s and changes nothing', async (search, _name, intent, text) => {
    const b = demo(search);
    const before = await b.snapshot();
    expect((await rejectionOf(b.mutate(intent))).message).toBe(text);
    expect(await b.snapshot()).toEqual(before);
  });

  it('a blank note is dropped from a move into an open column', async () => {
    const s = await demo().mutate({ type: 'move_task', id: 'fn2tape', column: 'doing', target: { type: 'column_end' }, note: '  ' });
    expect(taskOf(s, 'fn2tape')).toMatchObject({ column: 'doing', note: null });
  });
});

describe('demo listeners', () => {
  afterEach(() => vi.useRealTimers());

  it('hear of a write 24 ms later, and no more once they stop', async () => {
    vi.useFakeTimers();
    const b = demo();
    const events: SnapshotEvent[] = [];
    const stop = b.subscribe((e) => events.push(e));
    let aiCalls = 0;
    b.subscribeAi(() => (aiCalls += 1));
    await b.mutate({ type: 'set_body', id: 'fn2tape', body: '新' });
    vi.advanceTimersByTime(23);
    expect(events).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(events).toHaveLength(1);
    expect(events[0]!.type === 'snapshot' && events[0]!.snapshot.revision).toBe('mock-0001');
    await b.aiRemove('claude', 'demo-map');
    vi.advanceTimersByTime(24);
    expect(aiCalls).toBe(1);
    stop();
    await b.mutate({ type: 'set_body', id: 'fn2tape', body: '再' });
    vi.advanceTimersByTime(100);
    expect(events).toHaveLength(1);
  });
});

describe('demo captures are the demo reading library\'s notes', () => {
  it('lists, adds, deletes and sorts a note into a task, which stays in the library marked as sorted', async () => {
    const library = libraryOf();
    const b = createDemoBackend({ notes: libraryNotes(async () => library) });
    expect(await b.captureList()).toEqual([]);
    expect((await rejectionOf(b.captureAppend('   '))).message).toBe('随记内容为空');
    const { capture } = await b.captureAppend('先记一笔');
    expect(capture).toMatchObject({ id: 'rnote1', text: '先记一笔' });
    const { captures } = await b.captureAppend('地图图例改成\n两列排版');
    expect(captures.map((c) => [c.id, c.text])).toEqual([
      ['rnote2', '地图图例改成\n两列排版'],
      ['rnote1', '先记一笔'],
    ]);
    expect((await b.captureDelete('rnote1')).map((c) => c.id)).toEqual(['rnote2']);
    expect((await rejectionOf(b.captureDelete('rnote1'))).message).toBe('阅读记录不存在: rnote1');
    // an article of the library is no capture: neither deleted nor sorted through here
    expect((await rejectionOf(b.captureDelete('rmock1'))).message).toBe('阅读记录不存在: rmock1');
    expect((await rejectionOf(b.captureTriage('rmock1', 'triage', null, null))).message).toBe('阅读记录不存在: rmock1');
    expect((await library.list()).map((a) => a.id)).toContain('rmock1');

    const triaged = await b.captureTriage('rnote2', 'triage', null, DEMO_PROJECT);
    expect(triaged.status).toBe('completed');
    expect(taskOf(triaged.snapshot!, triaged.task_id)).toMatchObject({ body: '地图图例改成 两列排版', column: 'triage' });
    expect(triaged.captures).toEqual([]);
    expect((await library.get('rnote2')).context.saved_reason).toBe('triaged → 待梳理');
  });

  it('a note sorted without a column is labelled 已分拣; a note the board refuses stays unsorted', async () => {
    const library = libraryOf();
    const b = createDemoBackend({ notes: libraryNotes(async () => library) });
    await b.captureAppend('无列的随记');
    await b.captureAppend('放进不存在的列');
    expect((await rejectionOf(b.captureTriage('rnote2', 'nope', null, null))).message).toBe('column not found: nope');
    await b.captureTriage('rnote1', '', null, null);
    expect((await library.get('rnote1')).context.saved_reason).toBe('triaged → 已分拣');
    expect((await b.captureList()).map((c) => c.id)).toEqual(['rnote2']);
  });
});

describe('the demo AI feed', () => {
  it.each([
    ['', true, 5],
    ['?ai=none', false, 0],
    ['?ai=empty', true, 0],
  ])('%s: connected %s with %i records', async (search, connected, count) => {
    const list = await demo(search).aiList();
    expect([list.connected, list.records.length]).toEqual([connected, count]);
  });

  it.each([
    [null, '此记录需要参数摘要确认；请先查看最新参数'],
    ['  ', '此记录需要参数摘要确认；请先查看最新参数'],
    ['d3m0f1e1e', '参数摘要不匹配；记录参数已变化，旧审批失效'],
  ])('an acknowledgement with digest %j is refused', async (digest, text) => {
    const b = demo();
    expect((await rejectionOf(b.aiAck('claude', 'demo-migrate', digest))).message).toBe(text);
    expect((await b.aiList()).records[0]!.acked_at).toBeNull();
  });

  it('acknowledges with the digest (case and spaces aside), hides, links and makes a task', async () => {
    const b = demo();
    expect((await b.aiAck('claude', 'demo-migrate', ' D3M0F1E1D ')).acked_at).toBe(1_800_000_000_000);
    expect((await b.aiAck('codex', 'demo-cite')).acked_at).toBe(1_800_000_000_000);
    expect((await b.aiRemove('claude', 'demo-map')).hidden).toBe(true);
    expect((await b.aiLink('codex', 'demo-upload', ' fn5foto ')).task_id).toBe('fn5foto');
    const made = await b.aiToTask('claude', 'demo-weekly', 'doing', null, DEMO_PROJECT);
    expect(made.record.task_id).toBe(made.task_id);
    expect(taskOf(made.snapshot!, made.task_id)).toMatchObject({ body: '整理第 34 周周报', column: 'doing' });
    const list = (await b.aiList()).records;
    expect(list.find((r) => r.session_id === 'demo-map')!.hidden).toBe(true);
    expect((await rejectionOf(b.aiAck('claude', 'gone'))).message).toBe('ai session not found: claude/gone');
  });
});

describe('fixed demo answers', () => {
  it('history, scan, contract and the refusals of real files', async () => {
    const b = demo();
    const history = (await b.historyList()) as { version: number }[];
    expect(history.map((e) => e.version)).toEqual([3, 2, 1]);
    expect(await b.historyPreview(3)).toMatchObject({ base_hash: expect.any(String), proposed: expect.any(String) });
    expect(await b.contractCheck()).toEqual({
      contract_path: null,
      enforcement: 'guided',
      findings: [
        {
          rule: 'OPC001',
          severity: 'error',
          message: 'no project contract found; expected .orlix/project.yaml under the project root',
          path: '.orlix/project.yaml',
        },
      ],
    });
    expect(await b.scanRepository(true, true)).toMatchObject({ rewrite: null });
    expect(await b.scanRepository(true, true, 'triage')).toMatchObject({ rewrite: { base_hash: expect.any(String) } });
    expect((await b.applyRewrite({ proposed: '', base_hash: 'x' }, 'restore', null, null, 3)).project_path).toBe(DEMO_PROJECT);
    expect(await b.status()).toEqual({ startup_ms: 86, shortcut_status: { status: 'registered' } });
    for (const call of [b.previewAdopt('/a.md', false), b.applyAdopt('/a.md', 'h', null, false)]) {
      expect((await rejectionOf(call)).message).toBe('演示模式不能接管真实文件。');
    }
    const setup = { source_path: '/a.md', base_hash: 'h', selection: { mode: 'defaults' as const }, columns: [], proposed: '', diff: { added: 0, removed: 0, hunks: [] } };
    for (const call of [b.columnSetupOptions('/a.md', '/'), b.previewColumns('/a.md', { mode: 'defaults' }, '/'), b.applyColumns(setup, '/')]) {
      expect((await rejectionOf(call)).message).toBe('演示模式不支持配置任务列，请连接真实项目服务或使用桌面版。');
    }
    for (const call of [b.openProject('/x'), b.chooseAndOpenProject()]) {
      expect((await rejectionOf(call)).message).toBe('浏览器不能打开本机目录，请使用桌面端或连接目标仓库的 vorn serve 项目服务。');
    }
  });

  it('never calls out', async () => {
    const fetchSpy = vi.fn(() => Promise.reject(new Error('no network in demo mode')));
    vi.stubGlobal('fetch', fetchSpy);
    try {
      const b: BackendImpl = demo();
      await b.snapshot();
      await b.mutate({ type: 'add_task', body: 'x', column: 'triage' });
      await b.scanRepository(true, true, 'triage');
      await b.contractCheck();
      await b.historyList();
      await b.alignmentPrompt();
      await b.aiList();
      await b.captureList();
      expect(fetchSpy).not.toHaveBeenCalled();
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
