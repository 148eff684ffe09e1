// Whether a freshly read snapshot would draw the same board as the shown one.
//
// The revision covers the task files' text only. The due-date buckets depend
// on the day (a board left open over midnight must move tasks into "overdue")
// and the evidence ranges on the git history, so both are compared as well;
// so are the sources' states, which loose parsing changes without touching a
// file.

import type { Snapshot, Task, TaskSource } from '../backend/types';
import { sameEvidence } from './reuse-tasks';

const BUCKETS = ['overdue', 'today', 'upcoming', 'next'] as const;

function sameIds(a: readonly Task[], b: readonly Task[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i += 1) {
    const x = a[i] as Task;
    const y = b[i] as Task;
    if (x.id !== y.id || x.body !== y.body) return false;
  }
  return true;
}

function sameSources(a: readonly TaskSource[] | undefined, b: readonly TaskSource[] | undefined): boolean {
  if (!a || !b) return a === b;
  if (a.length !== b.length) return false;
  return a.every((x, i) => {
    const y = b[i] as TaskSource;
    return (
      x.path === y.path &&
      x.status === y.status &&
      x.writable === y.writable &&
      x.loose === y.loose &&
      x.task_count === y.task_count &&
      x.loose_candidates === y.loose_candidates &&
      x.error === y.error
    );
  });
}

export function sameBoard(shown: Snapshot, next: Snapshot): boolean {
  if (
    shown.project_path !== next.project_path ||
    shown.revision !== next.revision ||
    (shown.selected_source ?? null) !== (next.selected_source ?? null)
  ) {
    return false;
  }
  if (!sameSources(shown.sources, next.sources)) return false;
  for (const bucket of BUCKETS) if (!sameIds(shown.today[bucket], next.today[bucket])) return false;
  if (shown.tasks.length !== next.tasks.length) return false;
  for (let i = 0; i < shown.tasks.length; i += 1) {
    const x = shown.tasks[i] as Task;
    const y = next.tasks[i] as Task;
    if (x.id !== y.id || !sameEvidence(x.evidence_availability, y.evidence_availability)) return false;
  }
  return true;
}
