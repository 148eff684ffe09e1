import { describe, expect, it } from 'vitest';
import { DesktopBridgeError, HttpError } from '../backend/errors';
import type { CaptureTriageResult, ColumnPreview, Snapshot, SnapshotEvent } from '../backend/types';
import { memoryStorage } from '../settings/storage';
import { A, B, cid, deferred, flush, snapshotOf, twoSources, type RawSnapshotInput } from '../test-support/board-fixtures';
import { createProjectController, type ControllerBackend } from './controller';
import {
  CROSS_SOURCE_COLUMN,
  CROSS_SOURCE_ORDER,
  NEED_WRITABLE_SOURCE,
  SOURCE_READ_ONLY,
  TASK_GONE,
  routeIntent,
  type BoardIntent,
} from './intents';

type Deferred<T> = ReturnType<typeof deferred<T>>;

/** A backend whose answers the test controls; every call is recorded. */
class Scripted {
  calls: { method: string; args: unknown[] }[] = [];
  /** The snapshot answer; a function sees (sourcePath, loose). */
  snapshot: (source: string | null, loose: readonly string[]) => Promise<Snapshot> | Snapshot;
  /** Pending write answers, in the order the writes were sent. */
  writes: Deferred<Snapshot>[] = [];
  listener: ((event: SnapshotEvent) => void) | null = null;
  adopt: (path: string) => Promise<Snapshot> | Snapshot = () => {
    throw new Error('unscripted');
  };
  triage: () => CaptureTriageResult = () => {
    throw new Error('unscripted');
  };
  columns: () => Promise<Snapshot> | Snapshot = () => {
    throw new Error('unscripted');
  };
  open: (projectId: string) => Promise<Snapshot> | Snapshot = () => {
    throw new DesktopBridgeError('unscripted');
  };

  constructor(input: RawSnapshotInput) {
    const shown = snapshotOf(input);
    this.snapshot = () => shown;
  }

  sent(method: string) {
    return this.calls.filter((c) => c.method === method);
  }

  backend(): ControllerBackend {
    const record = (method: string, args: unknown[]) => this.calls.push({ method, args });
    return {
      status: async () => ({ startup_ms: 5, shortcut_status: { status: 'registered' } }),
      snapshot: async (source = null, loose = []) => {
        record('snapshot', [source, [...loose]]);
        return this.snapshot(source ?? null, loose);
      },
      subscribe: (listener) => {
        this.listener = listener;
        return () => {
          this.listener = null;
        };
      },
      mutate: (...args) => {
        record('mutate', args);
        const d = deferred<Snapshot>();
        this.writes.push(d);
        return d.promise;
      },
      captureList: async () => [],
      captureAppend: async (text) => ({ capture: { id: 'c9', created_at: '', text }, captures: [] }),
      captureDelete: async () => [],
      captureTriage: async (...args) => {
        record('captureTriage', args);
        return this.triage();
      },
      chooseAndOpenProject: async () => null,
      chooseAndCreateProject: async () => null,
      openRegisteredProject: async (projectId) => this.open(projectId),
      applyAdopt: async (path, ...rest) => {
        record('applyAdopt', [path, ...rest]);
        return this.adopt(path);
      },
      applyColumns: async (...args) => {
        record('applyColumns', args);
        return this.columns();
      },
    };
  }
}

async function started(input: RawSnapshotInput, storage = memoryStorage()) {
  const script = new Scripted(input);
  const controller = createProjectController(script.backend(), storage);
  await controller.start();
  return { script, controller, storage };
}

const single: RawSnapshotInput = {
  columns: [
    { id: 'todo', name: 'Todo' },
    { id: 'done', name: 'Done', done: true },
  ],
  tasks: [
    { id: 'a', body: 'alpha', column: 'todo' },
    { id: 'b', body: 'beta', column: 'todo' },
  ],
};

describe('the write chain', () => {
  it('sends the second write only after the first one answered', async () => {
    const { script, controller } = await started(single);
    const first = controller.setCompleted('a', true);
    const second = controller.setCompleted('b', true);
    await flush();
    expect(script.sent('mutate')).toHaveLength(1);
    expect(controller.getState().busyKeys).toEqual(new Set(['task:a', 'task:b']));
    script.writes[0]!.resolve(snapshotOf({ ...single, revision: 'r2' }));
    expect(await first).toBe(true);
    await flush();
    expect(script.sent('mutate')).toHaveLength(2);
    expect(script.sent('mutate')[1]!.args[0]).toEqual({ type: 'set_completed', id: 'b', completed: true });
    script.writes[1]!.resolve(snapshotOf({ ...single, revision: 'r3' }));
    expect(await second).toBe(true);
    expect(controller.getState().snapshot?.revision).toBe('r3');
    expect(controller.getState().busyKeys.size).toBe(0);
  });

  it.each([
    ['a single-file project', single, (id: string) => id, false],
    ['a multi-source project, read again after the write', twoSources(), (id: string) => cid(A, id), true],
  ] as const)("shows a write's board with its task no longer busy, in one update (%s)", async (_, input, id, reread) => {
    const { script, controller } = await started(input);
    const task = id(input === single ? 'a' : 't1');
    const done = controller.setCompleted(task, true);
    await flush();
    expect(controller.getState().busyKeys).toEqual(new Set([`task:${task}`]));
    const seen: { revision: string | undefined; busy: boolean }[] = [];
    controller.subscribe(() => {
      const state = controller.getState();
      seen.push({ revision: state.snapshot?.revision, busy: state.busyKeys.has(`task:${task}`) });
    });
    const fresh = input === single ? snapshotOf({ ...single, revision: 'r2' }) : snapshotOf(twoSources({ revision: 'r2' }));
    if (reread) script.snapshot = () => fresh;
    script.writes[0]!.resolve(fresh);
    expect(await done).toBe(true);
    expect(seen).toEqual([{ revision: 'r2', busy: false }]);
    expect(controller.getState().busyKeys.size).toBe(0);
  });

  it('sends a write on an idle chain before a view could draw its busy card', async () => {
    const { script, controller } = await started(single);
    const order: string[] = [];
    // a view redraws in a microtask after it heard of the change, as React does
    controller.subscribe(() => queueMicrotask(() => order.push(`drawn with ${script.sent('mutate').length} sent`)));
    const done = controller.setCompleted('a', true);
    expect(controller.getState().busyKeys).toEqual(new Set(['task:a']));
    await flush();
    expect(order[0]).toBe('drawn with 1 sent');
    script.writes[0]!.resolve(snapshotOf({ ...single, revision: 'r2' }));
    expect(await done).toBe(true);
  });

  it('a failed write does not break the chain and leaves the board as it was', async () => {
    const { script, controller } = await started(single);
    const first = controller.setBody('a', 'alpha 2');
    const second = controller.setBody('b', 'beta 2');
    await flush();
    script.writes[0]!.reject('task not found: a');
    expect(await first).toBe(false);
    expect(controller.getState().banner).toMatchObject({ title: '操作没有完成' });
    await flush();
    script.writes[1]!.resolve(snapshotOf({ ...single, revision: 'r2' }));
    expect(await second).toBe(true);
    expect(controller.getState().banner).toBeNull();
  });

  it('a write queued before a source switch is never sent and answers false without a banner', async () => {
    const { script, controller } = await started(twoSources());
    const slow = controller.setCompleted(cid(A, 't1'), true);
    const queued = controller.setCompleted(cid(A, 't2'), true);
    await flush();
    expect(script.sent('mutate')).toHaveLength(1);
    const switched = controller.selectSource(A);
    script.writes[0]!.resolve(snapshotOf(twoSources({ revision: 'r2' })));
    expect(await slow).toBe(false);
    expect(await queued).toBe(false);
    await switched;
    expect(script.sent('mutate')).toHaveLength(1);
    expect(controller.getState().banner).toBeNull();
    expect(controller.getState().busyKeys.size).toBe(0);
  });

  it('refuses a write while a source switch is in flight', async () => {
    const { script, controller } = await started(twoSources());
    const pending = deferred<Snapshot>();
    script.snapshot = () => pending.promise;
    const switching = controller.selectSource(B);
    expect(controller.getState().sourceBusy).toBe(true);
    expect(await controller.setCompleted(cid(A, 't1'), true)).toBe(false);
    expect(controller.getState().banner?.detail).toBe('来源正在切换，请稍后重试。');
    pending.resolve(snapshotOf(twoSources({ selected: B })));
    await switching;
    expect(controller.getState()).toMatchObject({ sourceBusy: false, banner: null });
    expect(script.sent('mutate')).toHaveLength(0);
  });

  it('a conflict shows its banner and reads the snapshot again', async () => {
    const { script, controller } = await started(single);
    const reads = script.sent('snapshot').length;
    const write = controller.setPriority('a', 1);
    await flush();
    script.snapshot = () => snapshotOf({ ...single, revision: 'outside' });
    script.writes[0]!.reject('optimistic lock failed: file changed since it was read; rebase required');
    expect(await write).toBe(false);
    await flush();
    expect(controller.getState().banner?.title).toBe('文件已在外部更新，请重试');
    expect(script.sent('snapshot')).toHaveLength(reads + 1);
    expect(controller.getState().snapshot?.revision).toBe('outside');
  });

  it.each([
    ['words of no kind', 'stale board, reload first', '操作没有完成', 0],
    ['a conflict in its words', 'conflict: file changed', '文件已在外部更新，请重试', 1],
  ])('a 409 answer of the project service to a board write is judged by its words: %s', async (_name, text, title, rereads) => {
    const { script, controller } = await started(single);
    const reads = script.sent('snapshot').length;
    const write = controller.setBody('a', 'x');
    await flush();
    script.writes[0]!.reject(new HttpError(text, 409));
    expect(await write).toBe(false);
    await flush();
    expect(controller.getState().banner?.title).toBe(title);
    expect(script.sent('snapshot')).toHaveLength(reads + rereads);
  });

  it('a lock time-out only shows the banner', async () => {
    const { script, controller } = await started(single);
    const reads = script.sent('snapshot').length;
    const write = controller.setFailed('a', 'flaky');
    await flush();
    script.writes[0]!.reject('timed out after 2000ms waiting for advisory lock /p/.VORN.md.lock');
    expect(await write).toBe(false);
    expect(controller.getState().banner?.title).toBe('项目文件暂时繁忙');
    expect(script.sent('snapshot')).toHaveLength(reads);
  });
});

describe('sending intents', () => {
  it('a single-file write goes through mutate with the plain intent', async () => {
    const { script, controller } = await started(single);
    const write = controller.moveTask('a', 'done', { note: 'shipped', evidence: { from: 'a1', to: 'b2' } });
    await flush();
    expect(script.sent('mutate')[0]!.args).toEqual([
      { type: 'move_task', id: 'a', column: 'done', target: { type: 'column_start' }, note: 'shipped', evidence: { from: 'a1', to: 'b2' } },
      null,
      false,
      null,
    ]);
    script.writes[0]!.resolve(snapshotOf({ ...single, revision: 'r2' }));
    expect(await write).toBe(true);
  });

  it('a multi-source write goes to its source and the project is read again with the current choices', async () => {
    const storage = memoryStorage({ 'vorn.loose-sources.v1:/p': JSON.stringify(['/p/notes.md']) });
    const { script, controller } = await started(twoSources(), storage);
    const write = controller.moveTask(cid(A, 't1'), cid(A, 'doing'));
    await flush();
    expect(script.sent('mutate')[0]!.args).toEqual([
      { type: 'move_task', id: 't1', column: 'doing', target: { type: 'column_start' } },
      A,
      true,
      '/p',
    ]);
    const reads = script.sent('snapshot').length;
    script.snapshot = () => snapshotOf(twoSources({ revision: 'r2' }));
    // the write's own answer describes one source only; it is not shown
    script.writes[0]!.resolve(snapshotOf({ ...twoSources(), revision: 'only-a' }));
    expect(await write).toBe(true);
    expect(script.sent('snapshot').slice(reads).map((c) => c.args)).toEqual([[null, ['/p/notes.md']]]);
    expect(controller.getState().snapshot?.revision).toBe('r2');
  });

  it('a multi-source write shown with no selection and no loose list is not read again', async () => {
    const { script, controller } = await started(twoSources());
    const write = controller.moveTask(cid(A, 't1'), cid(A, 'doing'));
    await flush();
    const reads = script.sent('snapshot').length;
    script.writes[0]!.resolve(snapshotOf({ ...twoSources(), revision: 'written' }));
    expect(await write).toBe(true);
    expect(script.sent('snapshot')).toHaveLength(reads);
    expect(controller.getState().snapshot?.revision).toBe('written');
  });

  it('an add without a source for new tasks fails in a two-source project and sends nothing', async () => {
    const { script, controller } = await started(twoSources());
    expect(await controller.addTask('new', null)).toBe(false);
    expect(controller.getState().banner?.detail).toBe(NEED_WRITABLE_SOURCE);
    controller.setNewTaskSource(B);
    expect(await controller.addTask('new', cid(A, 'todo'))).toBe(false);
    expect(controller.getState().banner?.detail).toBe(CROSS_SOURCE_COLUMN);
    expect(script.sent('mutate')).toHaveLength(0);
    const add = controller.addTask('new', cid(B, 'todo'));
    await flush();
    expect(script.sent('mutate')[0]!.args.slice(0, 2)).toEqual([{ type: 'add_task', body: 'new', column: 'todo' }, B]);
    script.writes[0]!.resolve(snapshotOf(twoSources()));
    expect(await add).toBe(true);
  });

  it('an add to a source the caller names goes there and stores nothing', async () => {
    const storage = memoryStorage();
    const { script, controller } = await started(twoSources(), storage);
    const add = controller.addTask('first', cid(A, 'todo'), A);
    await flush();
    expect(script.sent('mutate')[0]!.args.slice(0, 2)).toEqual([{ type: 'add_task', body: 'first', column: 'todo' }, A]);
    script.writes[0]!.resolve(snapshotOf(twoSources()));
    expect(await add).toBe(true);
    expect(controller.getState().newTaskSource).toBeNull();
    expect(storage.getItem('vorn.new-source:/p')).toBeNull();
    // a source that cannot take it is refused as any other
    expect(await controller.addTask('second', null, '/p/gone.md')).toBe(false);
    expect(controller.getState().banner?.detail).toBe(NEED_WRITABLE_SOURCE);
    expect(script.sent('mutate')).toHaveLength(1);
  });
});

describe('routing an intent', () => {
  const multi = snapshotOf(
    twoSources({
      sources: [{ path: A }, { path: B }, { path: '/p/ro.md', writable: false }, { path: '/p/plain.md', status: 'unmanaged', writable: false }],
      tasks: [
        { id: 't1', body: 'first', column: 'todo', source_path: A },
        { id: 't2', body: 'second', column: 'doing', source_path: A },
        { id: 'u1', body: 'other file', column: 'todo', source_path: B },
        { id: 'r1', body: 'read only', source_path: '/p/ro.md' },
        { id: null, body: 'no id', source_path: A },
      ],
    }),
  );
  const move = (id: string, column: string, target: Extract<BoardIntent, { type: 'move_task' }>['target'] = { type: 'column_start' }) =>
    ({ type: 'move_task', id, column, target }) as BoardIntent;

  it.each<[string, string | null, BoardIntent, string]>([
    ['a task that is gone', null, { type: 'set_body', id: cid(A, 'zz'), body: 'x' }, TASK_GONE],
    ['a new task without a source', null, { type: 'add_task', body: 'x', column: null }, NEED_WRITABLE_SOURCE],
    ['a new task for an unmanaged source', '/p/plain.md', { type: 'add_task', body: 'x', column: null }, NEED_WRITABLE_SOURCE],
    ['a task of a read-only source', null, { type: 'set_failed', id: cid('/p/ro.md', 'r1'), note: 'x' }, NEED_WRITABLE_SOURCE],
    ['a move into the other source', null, move(cid(A, 't1'), cid(B, 'todo')), CROSS_SOURCE_COLUMN],
    ['a move to an unknown column', null, move(cid(A, 't1'), cid(A, 'gone')), CROSS_SOURCE_COLUMN],
    ['ordering against the other source', null, move(cid(A, 't1'), cid(A, 'todo'), { type: 'before', task_id: cid(B, 'u1') }), CROSS_SOURCE_ORDER],
  ])('refuses %s', (_name, newSource, intent, message) => {
    expect(() => routeIntent(multi, newSource, intent)).toThrow(message);
  });

  it('refuses a task whose source is writable but the task is not', () => {
    const readOnlyTask = { ...multi, tasks: multi.tasks.map((t) => (t.local_id === 't2' ? { ...t, source_writable: false } : t)) };
    expect(() => routeIntent(readOnlyTask, null, { type: 'set_body', id: cid(A, 't2'), body: 'x' })).toThrow(SOURCE_READ_ONLY);
  });

  it('replaces project-wide IDs by the source’s own', () => {
    expect(routeIntent(multi, null, move(cid(A, 't1'), cid(A, 'done'), { type: 'after', task_id: cid(A, 't2') }))).toEqual({
      sourcePath: A,
      intent: { type: 'move_task', id: 't1', column: 'done', target: { type: 'after', task_id: 't2' } },
    });
    expect(routeIntent(multi, B, { type: 'add_task', body: 'x', column: null })).toEqual({
      sourcePath: B,
      intent: { type: 'add_task', body: 'x', column: null },
    });
  });

  it('passes a single-file intent unchanged', () => {
    const intent: BoardIntent = { type: 'set_body', id: 'whatever', body: 'x' };
    expect(routeIntent(snapshotOf(single), null, intent)).toEqual({ sourcePath: null, intent });
  });
});

describe('fetching and stale answers', () => {
  it('drops a fetch answer that arrives after a source switch', async () => {
    const { script, controller } = await started(twoSources());
    const late = deferred<Snapshot>();
    script.snapshot = () => late.promise;
    const refresh = controller.refreshSnapshot();
    script.snapshot = () => snapshotOf(twoSources({ selected: B, revision: 'b-view' }));
    await controller.selectSource(B);
    late.resolve(snapshotOf(twoSources({ revision: 'old-view' })));
    await refresh;
    expect(controller.getState().snapshot?.revision).toBe('b-view');
  });

  it('a change event during a write reads again once the write moved the counter', async () => {
    const { script, controller } = await started(single);
    const write = controller.setCompleted('a', true);
    await flush();
    const readAnswers: Deferred<Snapshot>[] = [];
    script.snapshot = () => {
      const d = deferred<Snapshot>();
      readAnswers.push(d);
      return d.promise;
    };
    const before = script.sent('snapshot').length;
    script.listener!({ type: 'snapshot', snapshot: snapshotOf(single) });
    await flush();
    // the write is in flight: its counter moved before the read started, so
    // this read is still good; now the write answers and is shown
    script.writes[0]!.resolve(snapshotOf({ ...single, revision: 'written' }));
    expect(await write).toBe(true);
    // the read started before the write's snapshot was shown: it starts over
    readAnswers[0]!.resolve(snapshotOf({ ...single, revision: 'before-write' }));
    await flush();
    expect(script.sent('snapshot')).toHaveLength(before + 2);
    readAnswers[1]!.resolve(snapshotOf({ ...single, revision: 'written' }));
    await flush();
    expect(controller.getState().snapshot?.revision).toBe('written');
  });

  it.each([
    ['the board shown (the echo of its own write)', { ...single, revision: 'written' }, 0],
    ['a board of another revision', { ...single, revision: 'edited' }, 1],
    ['the same file with other due buckets', { ...single, revision: 'written', today: { overdue: ['a'] as string[] } }, 1],
  ] as const)('a change event carrying %s reads the board again only when it differs', async (_, carried, reads) => {
    const { script, controller } = await started(single);
    const write = controller.setCompleted('a', true);
    await flush();
    script.writes[0]!.resolve(snapshotOf({ ...single, revision: 'written' }));
    expect(await write).toBe(true);
    await flush();
    const before = script.sent('snapshot').length;
    const shown = controller.getState().snapshot;
    script.snapshot = () => snapshotOf(carried);
    script.listener!({ type: 'snapshot', snapshot: snapshotOf(carried) });
    await flush();
    expect(script.sent('snapshot')).toHaveLength(before + reads);
    if (reads === 0) expect(controller.getState().snapshot).toBe(shown);
    else expect(controller.getState().snapshot).not.toBe(shown);
  });

  it('a change event equal to the board shown still reads again after a watcher error', async () => {
    const { script, controller } = await started(single);
    script.listener!({ type: 'error', error: new DesktopBridgeError('VORN.md watcher error: gone') });
    await flush();
    expect(controller.getState().status.syncState).toBe('error');
    const before = script.sent('snapshot').length;
    script.listener!({ type: 'snapshot', snapshot: snapshotOf(single) });
    await flush();
    expect(script.sent('snapshot')).toHaveLength(before + 1);
    expect(controller.getState().status.syncState).not.toBe('error');
  });

  it('a result of another project is dropped', async () => {
    const { script, controller } = await started(single);
    const write = controller.setBody('a', 'x');
    await flush();
    script.writes[0]!.resolve(snapshotOf({ ...single, project: '/elsewhere', revision: 'r9' }));
    expect(await write).toBe(true);
    expect(controller.getState().snapshot?.project_path).toBe('/p');
  });

  it('ignores an equal snapshot but not one whose due buckets or evidence moved', async () => {
    const { script, controller } = await started({ ...single, today: { today: ['a'] } });
    const shown = controller.getState().snapshot;
    script.snapshot = () => snapshotOf({ ...single, today: { today: ['a'] } });
    await controller.refreshSnapshot();
    expect(controller.getState().snapshot).toBe(shown);
    // after midnight: same file, the task is now overdue
    script.snapshot = () => snapshotOf({ ...single, today: { overdue: ['a'] } });
    await controller.refreshSnapshot();
    expect(controller.getState().snapshot?.today.overdue.map((t) => t.id)).toEqual(['a']);
    const withEvidence = snapshotOf({
      ...single,
      today: { overdue: ['a'] },
      tasks: [{ id: 'a', body: 'alpha', column: 'todo', evidence_availability: { status: 'available', from: 'x', to: 'y' } }, single.tasks![1]!],
    });
    script.snapshot = () => withEvidence;
    const before = controller.getState().snapshot!;
    await controller.refreshSnapshot();
    const after = controller.getState().snapshot!;
    expect(after).toEqual(withEvidence);
    // the changed task is the fresh one; the unchanged one keeps the shown object
    expect(after.tasks[0]).toBe(withEvidence.tasks[0]);
    expect(after.tasks[1]).toBe(before.tasks[1]);
  });

  it('restores the loose list and ignores a stored source that is gone', async () => {
    const storage = memoryStorage({
      'vorn.selected-source:/p': JSON.stringify('/p/gone.md'),
      'vorn.loose-sources.v1:/p': JSON.stringify(['/p/notes.md', 3, '/p/notes.md']),
    });
    const { script, controller } = await started(twoSources(), storage);
    expect(script.sent('snapshot').map((c) => c.args)).toEqual([
      [null, []],
      [null, ['/p/notes.md']],
    ]);
    expect(controller.getState().looseSources).toEqual(['/p/notes.md']);
  });

  it('restores the stored source for new tasks only while it is writable and managed', async () => {
    const storage = memoryStorage({ 'vorn.new-source:/p': JSON.stringify(B) });
    expect((await started(twoSources(), storage)).controller.getState().newTaskSource).toBe(B);
    const readOnly = twoSources({ sources: [{ path: A }, { path: B, writable: false }] });
    expect((await started(readOnly, storage)).controller.getState().newTaskSource).toBeNull();
  });

  it('a failed switch keeps the previous source requested', async () => {
    const { script, controller } = await started(twoSources());
    script.snapshot = () => {
      throw new DesktopBridgeError('source not found: /p/x.md');
    };
    await controller.selectSource('/p/x.md');
    expect(controller.getState()).toMatchObject({ sourceBusy: false, banner: { detail: 'source not found: /p/x.md' } });
    script.snapshot = () => snapshotOf(twoSources({ revision: 'r5' }));
    await controller.refreshSnapshot();
    expect(script.sent('snapshot').at(-1)!.args).toEqual([null, []]);
  });
});

describe('opening projects', () => {
  it('answers true once the project is shown, also the one already open, and false when nothing opened', async () => {
    const { script, controller } = await started(single);
    const shown = controller.getState().snapshot;
    script.open = () => snapshotOf(single);
    expect(await controller.openRegisteredProject('p1')).toBe(true);
    // the same board: nothing to redraw, but the open went through
    expect(controller.getState().snapshot).toBe(shown);
    script.open = () => {
      throw new DesktopBridgeError('项目目录不可达：/gone。请重新关联目录。');
    };
    expect(await controller.openRegisteredProject('p2')).toBe(false);
    expect(controller.getState().banner?.detail).toBe('项目目录不可达：/gone。请重新关联目录。');
    // a cancelled folder dialog opens nothing
    expect(await controller.chooseProject()).toBe(false);
  });
});

describe('column set-up, adoption and captures', () => {
  const noColumnsB = twoSources({
    columns: [{ id: 'todo', name: 'Todo', source_path: A }],
    tasks: [
      { id: 't1', body: 'first', column: 'todo', source_path: A },
      { id: 'u1', body: 'loose end', source_path: B },
    ],
  });
  const preview = (selection: ColumnPreview['selection']): ColumnPreview => ({
    source_path: B,
    base_hash: 'h',
    selection,
    columns: [{ id: 'todo', name: 'Todo', done: false, created: true }],
    proposed: '',
    diff: { added: 1, removed: 0, hunks: [] },
  });

  it('writes a column set-up through the chain and refuses one that no longer fits', async () => {
    const { script, controller } = await started(noColumnsB);
    await expect(controller.applyColumns(preview({ mode: 'defaults' }), '/elsewhere')).rejects.toThrow('项目或来源已切换，请重新打开配置。');
    await expect(controller.applyColumns(preview({ mode: 'defaults_and_start', task_id: 't9' }), '/p')).rejects.toMatchObject({
      message: '任务已变化；仅能开始处理未归列、未完成的可写任务。',
      kind: 'conflict',
    });
    script.columns = () => snapshotOf({ ...noColumnsB, project: '/other' });
    await expect(controller.applyColumns(preview({ mode: 'defaults_and_start', task_id: 'u1' }), '/p')).rejects.toThrow(
      '写入结果的项目不一致，请重新读取。',
    );
    script.columns = () => snapshotOf(noColumnsB);
    script.snapshot = () => snapshotOf(twoSources({ revision: 'with-columns' }));
    expect(await controller.applyColumns(preview({ mode: 'defaults' }), '/p')).toBe(true);
    expect(controller.getState().snapshot?.revision).toBe('with-columns');
    await expect(controller.applyColumns(preview({ mode: 'defaults' }), '/p')).rejects.toMatchObject({ message: '此来源已定义任务列，请重新读取。' });
  });

  it('batch adoption stops at the first failing file and keeps the earlier ones', async () => {
    const storage = memoryStorage({ 'vorn.loose-sources.v1:/p': JSON.stringify(['/p/x.md']) });
    const { script, controller } = await started(twoSources(), storage);
    script.adopt = (path) => {
      if (path === '/p/y.md') throw new DesktopBridgeError('source changed since preview');
      return snapshotOf(twoSources());
    };
    const progress: unknown[][] = [];
    const result = await controller.adoptSources(
      [
        { path: '/p/x.md', baseHash: 'h1' },
        { path: '/p/y.md', baseHash: 'h2' },
        { path: '/p/z.md', baseHash: 'h3' },
      ],
      (...args) => progress.push(args),
    );
    expect(result).toEqual({ adopted: ['/p/x.md'], failed: { path: '/p/y.md', message: 'source changed since preview' } });
    expect(progress).toEqual([['/p/x.md', 'adopted'], ['/p/y.md', 'failed', 'source changed since preview']]);
    expect(script.sent('applyAdopt').map((c) => c.args)).toEqual([
      ['/p/x.md', 'h1', '/p', true],
      ['/p/y.md', 'h2', '/p', false],
    ]);
    expect(controller.getState().looseSources).toEqual([]);
    expect(storage.dump()['vorn.loose-sources.v1:/p']).toBe('[]');
  });

  it('batch adoption writes with the loose flag its preview was made with', async () => {
    // The loose list changed after the previews: x.md was previewed strict, y.md loose.
    const storage = memoryStorage({ 'vorn.loose-sources.v1:/p': JSON.stringify(['/p/x.md']) });
    const { script, controller } = await started(twoSources(), storage);
    script.adopt = () => snapshotOf(twoSources());
    await controller.adoptSources([
      { path: '/p/x.md', baseHash: 'h1', loose: false },
      { path: '/p/y.md', baseHash: 'h2', loose: true },
    ]);
    expect(script.sent('applyAdopt').map((c) => c.args)).toEqual([
      ['/p/x.md', 'h1', '/p', false],
      ['/p/y.md', 'h2', '/p', true],
    ]);
  });

  it('adopts only the selected unmanaged source', async () => {
    const plain = twoSources({ sources: [{ path: A }, { path: B, status: 'unmanaged', writable: false }] });
    const { script, controller } = await started(plain);
    expect(await controller.adoptSource(B, 'h')).toBe(false);
    script.snapshot = () => snapshotOf({ ...plain, selected: B });
    await controller.selectSource(B);
    script.adopt = () => snapshotOf(twoSources({ selected: B }));
    expect(await controller.adoptSource(B, 'h')).toBe(true);
    expect(script.sent('applyAdopt')).toHaveLength(1);
  });

  it('sorting a capture records a kept capture and warns when a list was not refreshed', async () => {
    const selectedA = twoSources({ selected: A });
    const { script, controller } = await started(selectedA);
    expect(await controller.triageCapture('c1', cid(B, 'todo'))).toBeNull();
    expect(controller.getState().banner?.detail).toBe('请选择同一来源内的列。');
    script.triage = () => ({
      status: 'task_created_capture_retained',
      task_id: 'n1',
      snapshot: null,
      captures: null,
      snapshot_error: 'lock busy',
      captures_error: null,
    });
    const result = await controller.triageCapture('c1', cid(A, 'todo'));
    expect(result?.task_id).toBe('n1');
    expect(script.sent('captureTriage')[0]!.args).toEqual(['c1', 'todo', A, '/p']);
    expect(controller.getState().partialTriages).toEqual({ c1: { taskId: 'n1', message: '任务已创建，Capture 仍保留。' } });
    expect(controller.getState().banner).toEqual({ tone: 'warning', title: '任务已创建，列表刷新未完成', detail: 'lock busy' });
  });

  it('sorts a capture into the source the view names while none is selected', async () => {
    const { script, controller } = await started(twoSources());
    expect(await controller.triageCapture('c1', cid(B, 'todo'))).toBeNull();
    expect(script.sent('captureTriage')).toHaveLength(0);
    script.triage = () => ({ status: 'completed', task_id: 'n2', snapshot: null, captures: [], snapshot_error: null, captures_error: null });
    expect((await controller.triageCapture('c1', cid(B, 'todo'), B))?.task_id).toBe('n2');
    expect(script.sent('captureTriage')[0]!.args).toEqual(['c1', 'todo', B, '/p']);
  });
});
