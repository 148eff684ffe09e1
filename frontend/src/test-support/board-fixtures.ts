// Small raw snapshots (as the desktop sends them) for the board's tests.

import { normalizeSnapshot } from '../backend/normalize';
import type { Snapshot } from '../backend/types';

export interface RawTask {
  id: string | null;
  body: string;
  completed?: boolean;
  column?: string | null;
  indent_level?: number;
  due?: string | null;
  priority?: number | null;
  tags?: string[];
  progress?: number | null;
  failed_on?: string | null;
  note?: string | null;
  evidence?: string | null;
  evidence_availability?: Record<string, unknown>;
  source_path?: string;
}

export interface RawColumn {
  id: string;
  name: string;
  done?: boolean;
  source_path?: string;
}

export interface RawSource {
  path: string;
  status?: string;
  writable?: boolean;
  loose_candidates?: number;
  task_count?: number;
  completion_policy?: string;
}

export function rawTask(t: RawTask): Record<string, unknown> {
  return {
    id: t.id,
    body: t.body,
    completed: t.completed ?? false,
    column: t.column ?? null,
    indent_level: t.indent_level ?? 0,
    parent_id: null,
    due: t.due ?? null,
    priority: t.priority ?? null,
    tags: t.tags ?? [],
    progress: t.progress ?? null,
    failed_on: t.failed_on ?? null,
    note: t.note ?? null,
    evidence: t.evidence ?? null,
    evidence_availability: t.evidence_availability ?? { status: 'unavailable', reason: 'no git' },
    ...(t.source_path !== undefined ? { source_path: t.source_path } : {}),
  };
}

export interface RawSnapshotInput {
  project?: string;
  revision?: string;
  policy?: 'normal' | 'strict';
  columns?: RawColumn[];
  tasks?: RawTask[];
  sources?: RawSource[] | null;
  selected?: string | null;
  today?: Partial<Record<'overdue' | 'today' | 'upcoming' | 'next', string[]>>;
}

/** The JSON the desktop sends; `today` lists task IDs (local IDs) per bucket. */
export function rawSnapshot(input: RawSnapshotInput = {}): Record<string, unknown> {
  const tasks = (input.tasks ?? []).map(rawTask);
  const bucket = (name: 'overdue' | 'today' | 'upcoming' | 'next') =>
    (input.today?.[name] ?? []).map((id) => tasks.find((t) => t.id === id && true) ?? rawTask({ id, body: id }));
  const raw: Record<string, unknown> = {
    project_path: input.project ?? '/p',
    revision: input.revision ?? 'r1',
    completion_policy: input.policy ?? 'normal',
    columns: (input.columns ?? []).map((c) => ({ done: false, ...c })),
    tasks,
    today: { overdue: bucket('overdue'), today: bucket('today'), upcoming: bucket('upcoming'), next: bucket('next') },
  };
  if (input.sources !== null && input.sources !== undefined) {
    raw.sources = input.sources.map((s) => ({
      path: s.path,
      status: s.status ?? 'managed',
      writable: s.writable ?? true,
      preview: '',
      preview_truncated: false,
      loose_candidates: s.loose_candidates ?? 0,
      loose: false,
      error: null,
      revision: 'x',
      task_count: s.task_count ?? 1,
      completion_policy: s.completion_policy ?? 'normal',
    }));
    raw.selected_source = input.selected ?? null;
    raw.warnings = [];
  }
  return raw;
}

export const snapshotOf = (input: RawSnapshotInput = {}): Snapshot => normalizeSnapshot(rawSnapshot(input));

export const A = '/p/a.md';
export const B = '/p/b.md';

/** Two managed sources: a.md with Todo/Doing/Done, b.md with Todo/Done. */
export function twoSources(extra: Partial<RawSnapshotInput> = {}): RawSnapshotInput {
  return {
    columns: [
      { id: 'todo', name: 'Todo', source_path: A },
      { id: 'doing', name: 'Doing', source_path: A },
      { id: 'done', name: 'Done', done: true, source_path: A },
      { id: 'todo', name: 'Later', source_path: B },
      { id: 'done', name: 'Shipped', done: true, source_path: B },
    ],
    tasks: [
      { id: 't1', body: 'first', column: 'todo', source_path: A },
      { id: 't2', body: 'second', column: 'doing', source_path: A },
      { id: 'u1', body: 'other file', column: 'todo', source_path: B },
    ],
    sources: [{ path: A }, { path: B }],
    ...extra,
  };
}

/** The project-wide ID of a local ID in a multi-source snapshot. */
export const cid = (source: string, local: string) => JSON.stringify([source, local]);

/** A promise with its resolve and reject at hand. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Lets every settled promise run its continuations. */
export const flush = async (rounds = 10) => {
  for (let i = 0; i < rounds; i += 1) await Promise.resolve();
  await new Promise((resolve) => setTimeout(resolve, 0));
};
