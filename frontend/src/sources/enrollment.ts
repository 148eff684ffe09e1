// Which discovered task sources this device shows on the board. The choice is
// kept per project in local storage; a project seen for the first time with
// more than one source asks once, and sources discovered later wait as "new"
// until the user enrols them.

import type { Snapshot, TaskSource } from '../backend/types';
import {
  cancelFirstSourceEnrollment,
  confirmSourceEnrollment,
  readSourceEnrollment,
  type SourceEnrollment,
} from '../settings/project-keys';
import type { KeyValueStorage } from '../settings/storage';

export interface EnrollmentState {
  /** The enrolled paths among the listed sources; null when every source is shown. */
  enrolled: ReadonlySet<string> | null;
  /** Listed sources the user has not been asked about yet. */
  pending: readonly string[];
  /** No choice is stored and there is more than one source to choose from. */
  decisionNeeded: boolean;
}

const ALL: EnrollmentState = { enrolled: null, pending: [], decisionNeeded: false };

export function enrollmentState(snapshot: Snapshot | null, record: SourceEnrollment | null): EnrollmentState {
  const sources = snapshot?.sources ?? [];
  if (sources.length === 0) return ALL;
  if (record === null) return { ...ALL, decisionNeeded: sources.length > 1 };
  const recorded = new Set(record.enrolled);
  const seen = new Set(record.seen);
  const listed = sources.map((s) => s.path).filter((path) => recorded.has(path));
  const pending = sources.map((s) => s.path).filter((path) => !seen.has(path));
  // When none of the recorded sources is still listed the board falls back to
  // all of them rather than showing an empty project.
  return { enrolled: listed.length > 0 ? new Set(listed) : null, pending, decisionNeeded: false };
}

export const isEnrolled = (state: EnrollmentState, path: string) => state.enrolled === null || state.enrolled.has(path);

/** The snapshot narrowed to the enrolled sources: their sources, columns, tasks and today entries. */
export function enrolledSnapshot(snapshot: Snapshot, state: EnrollmentState): Snapshot {
  const enrolled = state.enrolled;
  if (enrolled === null || !snapshot.sources) return snapshot;
  const kept = (item: { source_path?: string }) => item.source_path === undefined || enrolled.has(item.source_path);
  const today = snapshot.today;
  return {
    ...snapshot,
    sources: snapshot.sources.filter((s) => enrolled.has(s.path)),
    columns: snapshot.columns.filter(kept),
    tasks: snapshot.tasks.filter(kept),
    today: {
      overdue: today.overdue.filter(kept),
      today: today.today.filter(kept),
      upcoming: today.upcoming.filter(kept),
      next: today.next.filter(kept),
    },
  };
}

/** The sources the dialog starts with ticked: the enrolled ones, or all while nothing is enrolled. */
export function initiallyTicked(sources: readonly TaskSource[], state: EnrollmentState): string[] {
  return sources.map((s) => s.path).filter((path) => isEnrolled(state, path));
}

// Every store of a choice tells every view at once, so they all narrow the
// snapshot again.
const listeners = new Set<() => void>();
let version = 0;

export const enrollmentStore = {
  subscribe(listener: () => void): () => void {
    listeners.add(listener);
    return () => void listeners.delete(listener);
  },
  version: () => version,
  read: readSourceEnrollment,
  confirm(storage: KeyValueStorage | null, project: string, chosen: readonly string[], discovered: readonly string[]) {
    confirmSourceEnrollment(storage, project, chosen, discovered);
    changed();
  },
  cancelFirst(storage: KeyValueStorage | null, project: string, discovered: readonly string[]) {
    cancelFirstSourceEnrollment(storage, project, discovered);
    changed();
  },
};

function changed() {
  version += 1;
  for (const listener of [...listeners]) listener();
}
