// Carries the shown snapshot's task objects over into a fresh one wherever a
// task reads exactly the same, so everything memoised on a task (the board's
// cards and lanes) sees the same object and skips its work. The fresh
// snapshot is never changed: the result is a new object when anything was
// reused.

import type { EvidenceAvailability, Snapshot, Task } from '../backend/types';

/** Whether two evidence verdicts say the same. */
export function sameEvidence(a: EvidenceAvailability, b: EvidenceAvailability): boolean {
  if (a === b) return true;
  if (a.status === 'available') return b.status === 'available' && a.from === b.from && a.to === b.to;
  return b.status === 'unavailable' && a.reason === b.reason;
}

const sameTags = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((t, i) => t === b[i]);

/** Whether two tasks hold the same values in every field. */
export function equalTask(a: Task, b: Task): boolean {
  if (a === b) return true;
  return (
    a.id === b.id &&
    a.body === b.body &&
    a.completed === b.completed &&
    a.column === b.column &&
    a.indent_level === b.indent_level &&
    a.parent_id === b.parent_id &&
    a.due === b.due &&
    a.priority === b.priority &&
    a.progress === b.progress &&
    a.failed_on === b.failed_on &&
    a.note === b.note &&
    a.evidence === b.evidence &&
    a.source_path === b.source_path &&
    a.local_id === b.local_id &&
    a.source_writable === b.source_writable &&
    'source_path' in a === 'source_path' in b &&
    'local_id' in a === 'local_id' in b &&
    'source_writable' in a === 'source_writable' in b &&
    sameTags(a.tags, b.tags) &&
    sameEvidence(a.evidence_availability, b.evidence_availability)
  );
}

/**
 * The fresh snapshot with each task that equals a task of the previous one
 * (matched by ID) replaced by the previous object, in the due buckets too.
 * Tasks without an ID are matched by position.
 */
export function reuseTasks(previous: Snapshot | null, next: Snapshot): Snapshot {
  if (!previous || previous.project_path !== next.project_path) return next;
  const byId = new Map<string, Task>();
  for (const task of previous.tasks) if (task.id !== null) byId.set(task.id, task);
  let reused = 0;
  const pick = (task: Task, i: number, before: readonly Task[]): Task => {
    const old = task.id !== null ? byId.get(task.id) : before[i];
    if (old !== undefined && old !== task && equalTask(old, task)) {
      reused += 1;
      return old;
    }
    return task;
  };
  const tasks = next.tasks.map((t, i) => pick(t, i, previous.tasks));
  const bucket = (list: readonly Task[], before: readonly Task[]) => list.map((t, i) => pick(t, i, before));
  const today = {
    ...next.today,
    overdue: bucket(next.today.overdue, previous.today.overdue),
    today: bucket(next.today.today, previous.today.today),
    upcoming: bucket(next.today.upcoming, previous.today.upcoming),
    next: bucket(next.today.next, previous.today.next),
  };
  return reused === 0 ? next : { ...next, tasks, today };
}
