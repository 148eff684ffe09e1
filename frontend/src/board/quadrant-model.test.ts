import { describe, expect, it } from 'vitest';
import { A, B, cid, snapshotOf, type RawSnapshotInput } from '../test-support/board-fixtures';
import { moveChanges, quadrantModel } from './quadrant-model';

const COLUMNS = [
  { id: 'todo', name: 'Todo' },
  { id: 'doing', name: 'Doing' },
  { id: 'done', name: 'Done', done: true },
];
const board = (input: RawSnapshotInput) => snapshotOf({ columns: COLUMNS, ...input });
const roots = (groups: { root: { id: string | null } }[]) => groups.map((g) => g.root.id);

describe('quadrant: task groups', () => {
  it.each([
    [
      'a subtask joins the nearest shallower task of its column',
      [
        { id: 'p', body: 'parent', column: 'todo', priority: 2 },
        { id: 'c1', body: 'child', column: 'todo', indent_level: 1, priority: 3 },
        { id: 'c2', body: 'grandchild', column: 'todo', indent_level: 2, priority: 3 },
      ],
      { 2: ['p'] },
      [],
    ],
    [
      'a deeper task under a parent in another column starts its own group',
      [
        { id: 'p', body: 'parent', column: 'todo', priority: 1 },
        { id: 'c', body: 'child elsewhere', column: 'doing', indent_level: 1 },
      ],
      { 1: ['p'] },
      ['c'],
    ],
    [
      'a completed root with an open subtask still forms a group',
      [
        { id: 'p', body: 'done parent', column: 'todo', completed: true, priority: 4 },
        { id: 'c', body: 'open child', column: 'todo', indent_level: 1 },
      ],
      { 4: ['p'] },
      [],
    ],
    [
      'a group whose tasks are all completed or archived is dropped',
      [
        { id: 'p', body: 'done', column: 'todo', completed: true, priority: 1 },
        { id: 'c', body: 'done too', column: 'todo', indent_level: 1, completed: true },
        { id: 'x', body: 'in the done column', column: 'done' },
      ],
      {},
      [],
    ],
    [
      'in focus first, then by due date (none last), then in file order',
      [
        { id: 'a', body: 'no due', column: 'todo', priority: 2 },
        { id: 'b', body: 'late', column: 'todo', priority: 2, due: '2030-02-01' },
        { id: 'c', body: 'early', column: 'todo', priority: 2, due: '2030-01-01' },
        { id: 'd', body: 'in focus, no due', column: 'doing', priority: 2 },
        { id: 'e', body: 'no due either', column: 'todo', priority: 2 },
      ],
      { 2: ['d', 'c', 'b', 'a', 'e'] },
      [],
    ],
  ])('%s', (_name, tasks, cells, tray) => {
    const model = quadrantModel(board({ tasks }), 'all');
    for (const p of [1, 2, 3, 4] as const) expect(roots(model.cells[p]), `!${p}`).toEqual((cells as Record<number, string[]>)[p] ?? []);
    expect(roots(model.tray)).toEqual(tray);
  });

  it('keeps the subtasks as a tree and notes mixed priorities', () => {
    const model = quadrantModel(
      board({
        tasks: [
          { id: 'p', body: 'parent', column: 'todo', priority: 2 },
          { id: 'c1', body: 'child', column: 'todo', indent_level: 1, priority: 3 },
          { id: 'g', body: 'grandchild', column: 'todo', indent_level: 2, priority: 3 },
          { id: 'c2', body: 'second child', column: 'todo', indent_level: 1, priority: 3 },
          { id: 'u', body: 'uniform', column: 'todo', priority: 1 },
          { id: 'uc', body: 'uniform child', column: 'todo', indent_level: 1, priority: 1 },
        ],
      }),
      'all',
    );
    const [mixed] = model.cells[2];
    expect(mixed!.children.map((n) => [n.task.id, n.children.map((g) => g.task.id)])).toEqual([
      ['c1', ['g']],
      ['c2', []],
    ]);
    expect(mixed!.mixed).toBe(true);
    expect(model.cells[1][0]!.mixed).toBe(false);
    expect(moveChanges(mixed!, 2)).toBe(true);
    expect(moveChanges(model.cells[1][0]!, 1)).toBe(false);
    expect(moveChanges(model.cells[1][0]!, null)).toBe(true);
  });

  it('keeps sources apart: the same column ID in another file does not adopt the task', () => {
    const model = quadrantModel(
      snapshotOf({
        columns: [
          { id: 'todo', name: 'Todo', source_path: A },
          { id: 'todo', name: 'Todo', source_path: B },
        ],
        tasks: [
          { id: 'a', body: 'in a', column: 'todo', source_path: A },
          { id: 'b', body: 'deeper, in b', column: 'todo', indent_level: 1, source_path: B },
        ],
        sources: [{ path: A }, { path: B }],
      }),
      'all',
    );
    expect(roots(model.tray)).toEqual([cid(A, 'a'), cid(B, 'b')]);
  });
});

describe('quadrant: counts and the due filter', () => {
  const snapshot = board({
    tasks: [
      { id: 'p', body: 'parent', column: 'todo', priority: 1 },
      { id: 'c', body: 'overdue child', column: 'todo', indent_level: 1 },
      { id: 'q', body: 'due today', column: 'todo' },
      { id: 'r', body: 'unranked later', column: 'doing' },
      { id: 'z', body: 'finished', column: 'todo', completed: true },
    ],
    today: { overdue: ['c'], today: ['q'] },
  });

  it('counts open tasks, groups and unranked groups', () => {
    const model = quadrantModel(snapshot, 'all');
    expect([model.groups.length, model.openCount, model.unrankedCount]).toEqual([3, 4, 2]);
    expect(model.counts).toEqual({ all: 4, overdue: 1, today: 1, upcoming: 0 });
  });

  it.each([
    ['all', ['p'], ['r', 'q']],
    ['overdue', ['p'], []],
    ['today', [], ['q']],
    ['upcoming', [], []],
  ] as const)('filter %s', (filter, first, tray) => {
    const model = quadrantModel(snapshot, filter);
    expect(roots(model.cells[1])).toEqual(first);
    expect(roots(model.tray)).toEqual(tray);
    // the tray's heading counts every unranked group whatever the filter
    expect(model.unrankedCount).toBe(2);
  });
});
