// What the quadrant view shows: the open work as task groups (a top-level
// task with its subtasks) sorted into the four priority tiers and the tray of
// unranked groups, with the board's due filter.

import type { Priority, Snapshot, Task } from '../backend/types';
import { taskGroups, type TaskGroup } from '../frame/counts';
import type { DueFilter } from './board-model';
import { columnRoles } from './roles';

export const TIERS: readonly { priority: Priority; word: string }[] = [
  { priority: 1, word: '最高' },
  { priority: 2, word: '高' },
  { priority: 3, word: '中' },
  { priority: 4, word: '低' },
];

export interface GroupNode {
  task: Task;
  children: GroupNode[];
}

export interface QuadrantGroup extends TaskGroup {
  /** The root's subtasks as a tree. */
  children: GroupNode[];
  inFocus: boolean;
  /** Whether some task of the group has a priority other than the root's. */
  mixed: boolean;
}

export interface QuadrantModel {
  groups: QuadrantGroup[];
  openCount: number;
  unrankedCount: number;
  counts: Record<DueFilter, number>;
  /** The groups shown per tier (1..4), filtered and ordered. */
  cells: Record<Priority, QuadrantGroup[]>;
  /** The unranked groups that pass the filter, ordered. */
  tray: QuadrantGroup[];
}

/** The tree below a group's root, rebuilt by the same indent rule that formed the group. */
function subtree(group: TaskGroup): GroupNode[] {
  const roots: GroupNode[] = [];
  const stack: GroupNode[] = [];
  for (const task of group.tasks.slice(1)) {
    while (stack.length > 0 && (stack[stack.length - 1] as GroupNode).task.indent_level >= task.indent_level) stack.pop();
    const node: GroupNode = { task, children: [] };
    const parent = stack[stack.length - 1];
    (parent ? parent.children : roots).push(node);
    stack.push(node);
  }
  return roots;
}

/** Groups in focus first, then by the root's due date (none last), else in snapshot order. */
function order(groups: QuadrantGroup[]): QuadrantGroup[] {
  return groups
    .map((group, index) => ({ group, index }))
    .sort((a, b) => {
      if (a.group.inFocus !== b.group.inFocus) return a.group.inFocus ? -1 : 1;
      const da = a.group.root.due ?? '9999-99-99';
      const db = b.group.root.due ?? '9999-99-99';
      if (da !== db) return da < db ? -1 : 1;
      return a.index - b.index;
    })
    .map((entry) => entry.group);
}

export function quadrantModel(snapshot: Snapshot, filter: DueFilter): QuadrantModel {
  const roles = columnRoles(snapshot.columns);
  const focusIds = new Set(roles.focusColumns.map((c) => c.id));
  const doneIds = new Set(roles.done.map((c) => c.id));
  const isOpen = (t: Task) => !t.completed && !(t.column !== null && doneIds.has(t.column));
  const groups: QuadrantGroup[] = taskGroups(snapshot).map((group) => ({
    ...group,
    children: subtree(group),
    inFocus: group.root.column !== null && focusIds.has(group.root.column),
    mixed: group.tasks.some((t) => t.priority !== group.root.priority),
  }));

  const ids = (tasks: readonly Task[]) => new Set(tasks.map((t) => t.id).filter((id): id is string => id !== null));
  const buckets = { overdue: ids(snapshot.today.overdue), today: ids(snapshot.today.today), upcoming: ids(snapshot.today.upcoming) };
  const open = snapshot.tasks.filter(isOpen);
  const inBucket = (bucket: Set<string>) => open.filter((t) => t.id !== null && bucket.has(t.id)).length;
  const passes = (group: QuadrantGroup) =>
    filter === 'all' || group.tasks.some((t) => t.id !== null && buckets[filter].has(t.id));

  const shown = groups.filter(passes);
  const cells = { 1: [], 2: [], 3: [], 4: [] } as Record<Priority, QuadrantGroup[]>;
  for (const tier of TIERS) cells[tier.priority] = order(shown.filter((g) => g.root.priority === tier.priority));
  return {
    groups,
    openCount: open.length,
    unrankedCount: groups.filter((g) => g.root.priority === null).length,
    counts: {
      all: open.length,
      overdue: inBucket(buckets.overdue),
      today: inBucket(buckets.today),
      upcoming: inBucket(buckets.upcoming),
    },
    cells,
    tray: order(shown.filter((g) => g.root.priority === null)),
  };
}

/** Whether moving the group to `priority` changes anything: some task of it has another priority. */
export function moveChanges(group: TaskGroup, priority: Priority | null): boolean {
  return group.tasks.some((t) => t.priority !== priority);
}

export const tierLabel = (priority: Priority | null) => (priority === null ? '未定级' : `!${priority}`);
