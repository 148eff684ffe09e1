import { describe, expect, it, vi } from 'vitest';
import projectFixture from '../fixtures/project-snapshot.json';
import singleFixture from '../fixtures/single-snapshot.json';
import { normalizeSnapshot } from '../backend/normalize';
import type { Snapshot, Task } from '../backend/types';
import { derivedSignals } from './app-events';
import { goalCount, quadrantCount, taskGroups } from './counts';
import { createLongPress, type Timers } from './long-press';
import { routeContent, type RouteInput } from './routing';
import { projectName, shortcutText, syncStateText } from './views';

const multi = normalizeSnapshot(JSON.parse(JSON.stringify(projectFixture)));
const single = normalizeSnapshot(JSON.parse(JSON.stringify(singleFixture)));

describe('project name', () => {
  it.each([
    ['C:\\work\\app\\VORN.md', 'app'],
    ['/home/dev/app/vorn.MD', 'app'],
    ['/home/dev/app/', 'app'],
    ['/home/dev/app', 'app'],
    ['/', '当前项目'],
    ['/VORN.md', '当前项目'],
    ['', '当前项目'],
    [null, '未选择项目'],
  ])('%j shows %j', (path, name) => {
    expect(projectName(path)).toBe(name);
  });
});

describe('status texts', () => {
  it('names the sync state and the shortcut state', () => {
    expect(syncStateText('watching')).toBe('正在监听');
    expect(syncStateText('error')).toBe('需要处理');
    expect(syncStateText('idle')).toBe('等待项目');
    expect(shortcutText('unknown', null)).toBe('Super+Shift+Space');
    expect(shortcutText('registered', null)).toBe('Super+Shift+Space');
    expect(shortcutText('unavailable', 'already grabbed by another program')).toBe('快捷键冲突');
    expect(shortcutText('unavailable', null)).toBe('快捷键不可用');
  });
});

describe('routing', () => {
  const base: RouteInput = { view: 'goal', mode: 'desktop', articleOpen: false, snapshot: multi, phase: 'ready' };
  const withSelected = (path: string | null): Snapshot => ({ ...multi, selected_source: path });
  const twoWritable: Snapshot = { ...multi, sources: multi.sources!.map((s) => (s.path === '/home/dev/app/ro/VORN.md' ? { ...s, writable: true } : s)) };

  it.each<[string, Partial<RouteInput>, ReturnType<typeof routeContent>]>([
    ['overview always', { view: 'overview', snapshot: null }, { kind: 'overview' }],
    ['workspaces always', { view: 'workspaces' }, { kind: 'workspaces' }],
    ['reading on the HTTP service', { view: 'reading', mode: 'http', articleOpen: true }, { kind: 'reading-http-note' }],
    ['reading with an article', { view: 'reading', articleOpen: true }, { kind: 'reader' }],
    ['reading', { view: 'reading' }, { kind: 'inbox' }],
    ['capture on the HTTP service', { view: 'capture', mode: 'http' }, { kind: 'capture-http-note' }],
    // with no source selected, the only writable one is worked on; with several the user chooses
    ['capture without a selected source: the only writable one', { view: 'capture' }, { kind: 'capture-sorting', sortingAvailable: true }],
    ['capture without a selected source of two writable ones', { view: 'capture', snapshot: twoWritable }, { kind: 'capture-sorting', sortingAvailable: false }],
    ['capture with a managed writable source', { view: 'capture', snapshot: withSelected('/home/dev/app/VORN.md') }, {
      kind: 'capture-sorting',
      sortingAvailable: true,
    }],
    ['capture with a read-only source', { view: 'capture', snapshot: withSelected('/home/dev/app/ro/VORN.md') }, {
      kind: 'capture-sorting',
      sortingAvailable: false,
    }],
    ['capture in a single file', { view: 'capture', snapshot: single }, { kind: 'capture-sorting', sortingAvailable: true }],
    ['ai', { view: 'ai' }, { kind: 'ai' }],
    ['review without a selected source: the only writable one', { view: 'review' }, { kind: 'review' }],
    ['review without a selected source of two writable ones', { view: 'review', snapshot: twoWritable }, { kind: 'review-needs-source' }],
    ['review on an unmanaged source', { view: 'review', snapshot: withSelected('/home/dev/app/docs/VORN.md') }, { kind: 'review-needs-source' }],
    ['review on a managed source', { view: 'review', snapshot: withSelected('/home/dev/app/VORN.md') }, { kind: 'review' }],
    ['review in a single file', { view: 'review', snapshot: single }, { kind: 'review' }],
    ['contract', { view: 'contract', snapshot: null }, { kind: 'contract' }],
    ['an unmanaged selected source', { view: 'quadrant', snapshot: withSelected('/home/dev/app/docs/VORN.md') }, {
      kind: 'unmanaged-source',
      parentLabel: '象限',
    }],
    ['quadrant', { view: 'quadrant' }, { kind: 'quadrant' }],
    ['goal', { view: 'goal' }, { kind: 'board' }],
    ['goal while loading', { snapshot: null, phase: 'loading' }, { kind: 'start', phase: 'loading' }],
    ['goal without a project', { snapshot: null, phase: 'no-project' }, { kind: 'start', phase: 'no-project' }],
    ['ready but nothing to show', { snapshot: null, phase: 'ready' }, { kind: 'start', phase: 'load-error' }],
  ])('%s', (_name, input, expected) => {
    expect(routeContent({ ...base, ...input })).toEqual(expected);
  });
});

describe('navigation counts', () => {
  const task = (over: Partial<Task>): Task => ({
    id: null,
    body: 't',
    completed: false,
    column: 'todo',
    indent_level: 0,
    parent_id: null,
    due: null,
    priority: null,
    tags: [],
    progress: null,
    failed_on: null,
    note: null,
    evidence: null,
    evidence_availability: { status: 'unavailable', reason: '' },
    ...over,
  });
  const snapshotOf = (tasks: Task[], today: Partial<Snapshot['today']> = {}): Snapshot => ({
    project_path: '/p',
    revision: 'r',
    completion_policy: 'normal',
    columns: [
      { id: 'todo', name: 'Todo', done: false },
      { id: 'done', name: 'Done', done: true },
    ],
    tasks,
    today: { overdue: [], today: [], upcoming: [], next: [], ...today },
  });

  it('counts overdue plus due-today tasks for the goal view', () => {
    const a = task({ id: 'a' });
    const b = task({ id: 'b' });
    const c = task({ id: 'c' });
    expect(goalCount(snapshotOf([a, b, c], { overdue: [a, b], today: [c] }))).toBe(3);
    expect(goalCount(snapshotOf([]))).toBe(0);
    expect(goalCount(null)).toBe(0);
    expect(goalCount(multi)).toBe(2);
  });

  it('counts open top-level groups without priority for the quadrant view', () => {
    const tasks = [
      task({ id: 'g1', priority: 2 }),
      task({ id: 'g1a', indent_level: 1, priority: 3 }),
      task({ id: 'g2', completed: true }),
      task({ id: 'g2a', indent_level: 1 }), // open child keeps the completed root's group
      task({ id: 'g3', completed: true }),
      task({ id: 'g3a', indent_level: 1, completed: true }), // all done: no group
      task({ id: 'g4', column: 'done' }), // in a done column: not open
      task({ id: 'g5' }),
      task({ id: 'g5a', indent_level: 1, column: 'other' }), // another column starts its own group
    ];
    const groups = taskGroups(snapshotOf(tasks));
    expect(groups.map((g) => g.root.id)).toEqual(['g1', 'g2', 'g5', 'g5a']);
    expect(groups[0]!.tasks.map((t) => t.id)).toEqual(['g1', 'g1a']);
    expect(quadrantCount(snapshotOf(tasks))).toBe(3);
  });

  it('counts, over random boards, the groups taskGroups builds', () => {
    let seed = 20261217;
    const next = (n: number) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    for (let round = 0; round < 200; round += 1) {
      const tasks: Task[] = [];
      const count = next(30);
      for (let i = 0; i < count; i += 1) {
        tasks.push(
          task({
            id: `t${i}`,
            indent_level: next(3),
            priority: next(3) === 0 ? 2 : null,
            completed: next(3) === 0,
            column: ['todo', 'done', 'other'][next(3)] ?? 'todo',
            ...(next(2) === 0 ? { source_path: next(2) === 0 ? 'a.md' : 'b.md' } : {}),
          }),
        );
      }
      const snapshot = snapshotOf(tasks);
      expect(quadrantCount(snapshot)).toBe(taskGroups(snapshot).filter((g) => g.root.priority === null).length);
    }
  });

  it('counts the groups of the project snapshot fixture', () => {
    // a1b2c3 (prio 2, with its child) is ranked; d4e5f6, the line without ID, k1k1k1 are not; r0r0r0 is ranked
    expect(quadrantCount(multi)).toBe(3);
  });
});

describe('long press', () => {
  function fakeTimers() {
    let pending: { fn: () => void; at: number } | null = null;
    let now = 0;
    const timers: Timers = {
      set: (fn, ms) => (pending = { fn, at: now + ms }),
      clear: () => (pending = null),
    };
    const advance = (ms: number) => {
      now += ms;
      if (pending && pending.at <= now) {
        const { fn } = pending;
        pending = null;
        fn();
      }
    };
    return { timers, advance };
  }

  it('fires after 400 ms held still and swallows the click that follows', () => {
    const { timers, advance } = fakeTimers();
    const onLong = vi.fn();
    const press = createLongPress(onLong, timers);
    press.down({ x: 10, y: 10, pointerType: 'touch' });
    press.move({ x: 15, y: 16 }); // 7.8 px
    advance(399);
    expect(onLong).not.toHaveBeenCalled();
    advance(1);
    expect(onLong).toHaveBeenCalledTimes(1);
    press.up();
    expect(press.consumeClick()).toBe(true);
    expect(press.consumeClick()).toBe(false);
  });

  it('is a normal tap when the pointer moves 9 px or lets go early', () => {
    const { timers, advance } = fakeTimers();
    const onLong = vi.fn();
    const press = createLongPress(onLong, timers);
    press.down({ x: 10, y: 10, pointerType: 'touch' });
    press.move({ x: 19, y: 10 });
    advance(500);
    press.down({ x: 10, y: 10, pointerType: 'touch' });
    advance(200);
    press.up();
    advance(500);
    expect(onLong).not.toHaveBeenCalled();
    expect(press.consumeClick()).toBe(false);
  });

  it('takes only the primary mouse button', () => {
    const { timers, advance } = fakeTimers();
    const onLong = vi.fn();
    const press = createLongPress(onLong, timers);
    press.down({ x: 0, y: 0, pointerType: 'mouse', button: 2 });
    advance(500);
    press.down({ x: 0, y: 0, pointerType: 'mouse', button: 0 });
    advance(400);
    expect(onLong).toHaveBeenCalledTimes(1);
  });
});

describe('application events', () => {
  it('reloads the reading list after a parse and after a sync that pulled something', () => {
    expect(derivedSignals('reading://parsed', { id: 'r1' })).toEqual(['reading:reload']);
    expect(derivedSignals('reading://synced', { pulled: 2 })).toEqual(['reading:reload']);
    expect(derivedSignals('reading://synced', { pulled: 0 })).toEqual([]);
    expect(derivedSignals('reading://sync-progress', { done: 1 })).toEqual([]);
  });
});
