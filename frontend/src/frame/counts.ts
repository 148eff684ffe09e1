// The counts of the navigation that come from the shown snapshot.

import type { Snapshot, Task } from '../backend/types';

export interface TaskGroup {
  root: Task;
  tasks: Task[];
}

/** Open: not completed and not in a done column. */
export function openTaskTest(snapshot: Snapshot): (task: Task) => boolean {
  const done = new Set(snapshot.columns.filter((c) => c.done).map((c) => c.id));
  return (task) => !task.completed && !(task.column !== null && done.has(task.column));
}

/** Whether `task` hangs below `above` in a group: same source and column, deeper indent. */
const hangsBelow = (above: Task, task: Task) =>
  above.source_path === task.source_path && above.column === task.column && above.indent_level < task.indent_level;

/**
 * Top-level task groups: the tasks read in order into a forest; a task hangs
 * below the nearest earlier task of the same source and column with a smaller
 * indent. Only groups that still hold an open task are kept.
 */
export function taskGroups(snapshot: Snapshot): TaskGroup[] {
  const isOpen = openTaskTest(snapshot);
  const groups: TaskGroup[] = [];
  const stack: { task: Task; group: TaskGroup }[] = [];
  for (const task of snapshot.tasks) {
    while (stack.length > 0) {
      const top = stack[stack.length - 1] as { task: Task; group: TaskGroup };
      if (hangsBelow(top.task, task)) break;
      stack.pop();
    }
    const parent = stack[stack.length - 1];
    const group = parent ? parent.group : { root: task, tasks: [] as Task[] };
    group.tasks.push(task);
    if (!parent) groups.push(group);
    stack.push({ task, group });
  }
  return groups.filter((g) => g.tasks.some(isOpen));
}

/** Overdue plus due-today tasks. */
export const goalCount = (snapshot: Snapshot | null) => (snapshot ? snapshot.today.overdue.length + snapshot.today.today.length : 0);

/**
 * Open task groups whose top task has no priority: the groups of `taskGroups`,
 * walked without building them (the count is taken for every snapshot).
 */
export function quadrantCount(snapshot: Snapshot | null): number {
  if (!snapshot) return 0;
  const isOpen = openTaskTest(snapshot);
  const path: Task[] = [];
  let count = 0;
  let counts = false; // the current group's root has no priority
  let open = false; // the current group holds an open task
  for (const task of snapshot.tasks) {
    while (path.length > 0) {
      const top = path[path.length - 1] as Task;
      if (hangsBelow(top, task)) break;
      path.pop();
    }
    if (path.length === 0) {
      if (counts && open) count += 1;
      counts = task.priority === null;
      open = false;
    }
    open ||= isOpen(task);
    path.push(task);
  }
  return counts && open ? count + 1 : count;
}
