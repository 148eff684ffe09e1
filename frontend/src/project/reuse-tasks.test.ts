import { describe, expect, it } from 'vitest';
import type { Task } from '../backend/types';
import { snapshotOf, type RawTask } from '../test-support/board-fixtures';
import { equalTask, reuseTasks } from './reuse-tasks';

const columns = [
  { id: 'todo', name: 'Todo' },
  { id: 'done', name: 'Done', done: true },
];
const base: RawTask[] = [
  { id: 'a', body: 'first', column: 'todo', tags: ['x'], due: '2026-09-01' },
  { id: 'b', body: 'second', column: 'todo', priority: 2 },
  { id: null, body: 'no id', column: 'todo' },
  { id: 'c', body: 'third', column: 'done', completed: true },
];
const board = (tasks: RawTask[] = base, project = '/p') =>
  snapshotOf({ project, columns, tasks, today: { overdue: ['a'], today: ['b'] } });

describe('reuseTasks', () => {
  it('keeps the previous objects of unchanged tasks, in the task list and the due buckets', () => {
    const before = board();
    const after = reuseTasks(before, board());
    after.tasks.forEach((t, i) => expect(t).toBe(before.tasks[i]));
    expect(after.today.overdue[0]).toBe(before.today.overdue[0]);
    expect(after.today.today[0]).toBe(before.today.today[0]);
  });

  it('matches by ID, so a reordered task keeps its object', () => {
    const before = board();
    const after = reuseTasks(before, board([base[1], base[0], base[2], base[3]] as RawTask[]));
    expect(after.tasks.map((t) => t.body)).toEqual(['second', 'first', 'no id', 'third']);
    expect(after.tasks[0]).toBe(before.tasks[1]);
    expect(after.tasks[1]).toBe(before.tasks[0]);
  });

  // every field a card or another view reads: a change gives a fresh object
  const changes: [string, Partial<RawTask>][] = [
    ['body', { body: 'edited' }],
    ['completed', { completed: true }],
    ['column', { column: 'done' }],
    ['indent', { indent_level: 1 }],
    ['due', { due: '2026-09-02' }],
    ['priority', { priority: 1 }],
    ['tags', { tags: ['x', 'y'] }],
    ['tag text', { tags: ['z'] }],
    ['progress', { progress: 40 }],
    ['failed on', { failed_on: '2026-09-03' }],
    ['note', { note: 'why' }],
    ['evidence', { evidence: 'abc..def' }],
    ['evidence range', { evidence_availability: { status: 'available', from: 'abc', to: 'def' } }],
    ['evidence reason', { evidence_availability: { status: 'unavailable', reason: 'shallow clone' } }],
  ];
  it.each(changes)('gives a changed task (%s) its fresh object and leaves the others alone', (_, change) => {
    const before = board();
    const fresh = board([{ ...(base[0] as RawTask), ...change }, ...base.slice(1)]);
    const after = reuseTasks(before, fresh);
    expect(after.tasks[0]).toBe(fresh.tasks[0]);
    expect(after.tasks[0]).not.toBe(before.tasks[0]);
    expect(after.today.overdue[0]).toBe(fresh.today.overdue[0]);
    expect(after.tasks.slice(1)).toEqual(before.tasks.slice(1));
    after.tasks.slice(1).forEach((t, i) => expect(t).toBe(before.tasks[i + 1]));
  });

  it('tells a parent change apart, which the cards do not show', () => {
    const a = board().tasks[1] as Task;
    expect(equalTask(a, { ...a })).toBe(true);
    expect(equalTask(a, { ...a, parent_id: 'a' })).toBe(false);
  });

  it('reuses nothing across projects or without a shown board, and never edits the fresh snapshot', () => {
    const fresh = board();
    expect(reuseTasks(null, fresh)).toBe(fresh);
    expect(reuseTasks(board(base, '/q'), fresh)).toBe(fresh);
    const copy = structuredClone(fresh);
    const after = reuseTasks(board(), fresh);
    expect(after).not.toBe(fresh);
    expect(fresh).toEqual(copy);
    expect(after).toEqual(fresh);
  });
});
