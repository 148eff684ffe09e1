import { useMemo, useSyncExternalStore } from 'react';
import type { Snapshot } from '../backend/types';
import type { KeyValueStorage } from '../settings/storage';
import { enrolledSnapshot, enrollmentState, enrollmentStore, type EnrollmentState } from './enrollment';

/** The stored enrolment of the snapshot's project and the snapshot narrowed to it; follows every store of a choice. */
export function useEnrollment(storage: KeyValueStorage | null, snapshot: Snapshot | null): { state: EnrollmentState; shown: Snapshot | null } {
  const version = useSyncExternalStore(enrollmentStore.subscribe, enrollmentStore.version, enrollmentStore.version);
  const project = snapshot?.sources ? snapshot.project_path : null;
  const record = useMemo(() => (project === null ? null : enrollmentStore.read(storage, project)), [storage, project, version]);
  const state = useMemo(() => enrollmentState(snapshot, record), [snapshot, record]);
  const shown = useMemo(() => (snapshot ? enrolledSnapshot(snapshot, state) : null), [snapshot, state]);
  return { state, shown };
}
