import { describe, expect, it } from 'vitest';
import type { Snapshot, Task } from '../backend/types';
import { sourceEnrollmentKey, type SourceEnrollment } from '../settings/project-keys';
import { memoryStorage } from '../settings/storage';
import { snapshotOf, type RawSnapshotInput } from '../test-support/board-fixtures';
import { enrolledSnapshot, enrollmentState, enrollmentStore, initiallyTicked } from './enrollment';

const P = '/p';

/** A project of the given sources (none: a single-file project), each with one column and one task. */
function project(paths: string[] | undefined, today: RawSnapshotInput['today'] = {}): Snapshot {
  return snapshotOf({
    project: P,
    columns: (paths ?? []).map((p) => ({ id: 'todo', name: 'Todo', source_path: p })),
    tasks: (paths ?? []).map((p, i) => ({ id: `t${i}`, body: p, column: 'todo', source_path: p })),
    sources: paths ? paths.map((path) => ({ path })) : null,
    today,
  });
}

const summary = (snapshot: Snapshot, record: SourceEnrollment | null) => {
  const state = enrollmentState(snapshot, record);
  return { enrolled: state.enrolled && [...state.enrolled], pending: state.pending, decisionNeeded: state.decisionNeeded };
};

describe('enrolment state', () => {
  it.each<[string, string[] | undefined, SourceEnrollment | null, ReturnType<typeof summary>]>([
    ['a single-file project', undefined, null, { enrolled: null, pending: [], decisionNeeded: false }],
    ['an empty source list', [], { enrolled: ['/a'], seen: ['/a'] }, { enrolled: null, pending: [], decisionNeeded: false }],
    ['one source and no record', ['/a'], null, { enrolled: null, pending: [], decisionNeeded: false }],
    ['three sources and no record: all shown, ask once', ['/a', '/b', '/c'], null, { enrolled: null, pending: [], decisionNeeded: true }],
    [
      'a record: recorded paths still listed, unseen ones pending',
      ['/a', '/b', '/c', '/d'],
      { enrolled: ['/b', '/gone'], seen: ['/a', '/b', '/c', '/gone'] },
      { enrolled: ['/b'], pending: ['/d'], decisionNeeded: false },
    ],
    [
      'a record none of whose sources is still listed falls back to all',
      ['/a', '/b'],
      { enrolled: ['/gone'], seen: ['/gone', '/a'] },
      { enrolled: null, pending: ['/b'], decisionNeeded: false },
    ],
  ])('%s', (_name, paths, record, expected) => {
    expect(summary(project(paths), record)).toEqual(expected);
  });

  it('narrows sources, columns, tasks and the today lists to the enrolled sources', () => {
    const snapshot = { ...project(['/a', '/b', '/c'], { overdue: ['t0', 't1'], today: ['t2'], upcoming: ['t1'], next: ['t0', 't2'] }), selected_source: '/a' };
    const bodies = (tasks: Task[]) => tasks.map((t) => t.body);
    const state = enrollmentState(snapshot, { enrolled: ['/a', '/c'], seen: ['/a', '/b', '/c'] });
    const shown = enrolledSnapshot(snapshot, state);
    expect(shown.sources?.map((s) => s.path)).toEqual(['/a', '/c']);
    expect(shown.columns.map((col) => col.source_path)).toEqual(['/a', '/c']);
    expect(bodies(shown.tasks)).toEqual(['/a', '/c']);
    const today = shown.today;
    expect([today.overdue, today.today, today.upcoming, today.next].map(bodies)).toEqual([['/a'], ['/c'], [], ['/a', '/c']]);
    expect(shown.selected_source).toBe('/a');
    expect(snapshot.tasks).toHaveLength(3);
    expect(initiallyTicked(snapshot.sources ?? [], state)).toEqual(['/a', '/c']);

    const all = enrollmentState(snapshot, null);
    expect(enrolledSnapshot(snapshot, all)).toBe(snapshot);
    expect(initiallyTicked(snapshot.sources ?? [], all)).toEqual(['/a', '/b', '/c']);
  });

  it('cancelling the first question enrols all, and a source found later is pending; every store notifies', () => {
    const storage = memoryStorage();
    let notified = 0;
    const stop = enrollmentStore.subscribe(() => (notified += 1));
    const three = project(['/a', '/b', '/c']);
    expect(enrollmentState(three, enrollmentStore.read(storage, P)).decisionNeeded).toBe(true);

    enrollmentStore.cancelFirst(storage, P, ['/a', '/b', '/c']);
    expect(notified).toBe(1);
    expect(summary(three, enrollmentStore.read(storage, P))).toEqual({ enrolled: ['/a', '/b', '/c'], pending: [], decisionNeeded: false });
    expect(summary(project(['/a', '/b', '/c', '/d']), enrollmentStore.read(storage, P))).toEqual({
      enrolled: ['/a', '/b', '/c'],
      pending: ['/d'],
      decisionNeeded: false,
    });

    enrollmentStore.confirm(storage, P, ['/d'], ['/a', '/b', '/c', '/d']);
    expect(notified).toBe(2);
    expect(JSON.parse(storage.getItem(sourceEnrollmentKey(P)) ?? '')).toEqual({ enrolled: ['/d'], seen: ['/a', '/b', '/c', '/d'] });
    stop();
    enrollmentStore.confirm(storage, P, ['/a'], ['/a']);
    expect(notified).toBe(2);
  });
});
