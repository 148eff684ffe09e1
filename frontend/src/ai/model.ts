// What the AI view derives from the feed's records: shown states, the project
// scope, sections, the changed-file list and where "转为任务" puts a task.

import type { AiOutcome, AiRecord, AiState, Column, Snapshot } from '../backend/types';

export const STATE_LABELS: Readonly<Record<AiState, string>> = {
  running: '运行中',
  waiting: '等你回复',
  unread: '完成未读',
  failed: '失败',
  seen: '已读',
  handled: '已处理',
};

export const OUTCOME_LABELS: Readonly<Record<AiOutcome, string>> = {
  completed: '完成',
  error: '出错',
  aborted: '中止',
  blocked: '受阻',
  'max-tokens': '超出上下文',
  interrupted: '被打断',
};

/** The order of the state pills. */
export const PILL_ORDER: readonly AiState[] = ['running', 'waiting', 'unread', 'failed', 'seen', 'handled'];
/** The order of the sections. */
export const SECTION_ORDER: readonly AiState[] = ['waiting', 'failed', 'unread', 'running', 'seen', 'handled'];
/** Visible at start: every state but handled. */
export const DEFAULT_VISIBLE: readonly AiState[] = ['running', 'waiting', 'unread', 'failed', 'seen'];

const ATTENTION: ReadonlySet<AiState> = new Set<AiState>(['waiting', 'failed', 'unread']);

export const recordKey = (record: Pick<AiRecord, 'source' | 'session_id'>) => `${record.source}/${record.session_id}`;

/** "seen" once acknowledged while in an attention state; otherwise the record's state. */
export function shownState(record: AiRecord): AiState {
  return record.acked_at !== null && ATTENTION.has(record.state) ? 'seen' : record.state;
}

export const needsAttention = (record: AiRecord) => ATTENTION.has(shownState(record));

/** Marking as read is offered while unacknowledged in an attention state. */
export const canMark = (record: AiRecord) => record.acked_at === null && ATTENTION.has(record.state);

/**
 * The open project's directory with "/" separators: a path ending in the task
 * file VORN.md (any case) stands for its folder; no trailing slashes.
 */
export function projectDirectory(projectPath: string | null | undefined): string | null {
  if (projectPath === null || projectPath === undefined || projectPath === '') return null;
  let dir = projectPath.replace(/\\/g, '/');
  const parts = dir.split('/');
  if ((parts[parts.length - 1] ?? '').toLowerCase() === 'vorn.md') dir = parts.slice(0, -1).join('/');
  dir = dir.replace(/\/+$/, '');
  return dir;
}

/** The record's workspace is the directory or lies below it. */
export function inProject(record: AiRecord, dir: string | null): boolean {
  if (dir === null) return false;
  const workspace = record.workspace.replace(/\\/g, '/').replace(/\/+$/, '');
  if (dir === '') return workspace.startsWith('/');
  return workspace === dir || workspace.startsWith(`${dir}/`);
}

export interface Section {
  state: AiState;
  records: AiRecord[];
}

/** One section per visible shown state in section order, newest event first; empty ones left out. */
export function sections(records: readonly AiRecord[], visible: ReadonlySet<AiState>): Section[] {
  const out: Section[] = [];
  for (const state of SECTION_ORDER) {
    if (!visible.has(state)) continue;
    const list = records.filter((r) => shownState(r) === state).sort((a, b) => b.event_at - a.event_at);
    if (list.length > 0) out.push({ state, records: list });
  }
  return out;
}

export function stateCounts(records: readonly AiRecord[]): Record<AiState, number> {
  const counts: Record<AiState, number> = { running: 0, waiting: 0, unread: 0, failed: 0, seen: 0, handled: 0 };
  for (const record of records) counts[shownState(record)] += 1;
  return counts;
}

export interface FileEntry {
  path: string;
  label: string;
}

export interface ChangedFiles {
  count: number;
  shown: FileEntry[];
  rest: number;
}

/** A file inside the workspace relative to it; another absolute path by its last segment. */
export function fileLabel(path: string, workspace: string): string {
  const file = path.replace(/\\/g, '/');
  const base = workspace.replace(/\\/g, '/').replace(/\/+$/, '');
  if (base !== '' && file.startsWith(`${base}/`)) return file.slice(base.length + 1);
  if (file.startsWith('/')) return file.split('/').filter(Boolean).pop() ?? file;
  return file;
}

/** The first three files and how many more; the count is at least the listed number. */
export function changedFiles(record: AiRecord): ChangedFiles {
  const count = Math.max(record.changed_file_count, record.changed_files.length);
  const shown = record.changed_files.slice(0, 3).map((path) => ({ path, label: fileLabel(path, record.workspace) }));
  return { count, shown, rest: count - shown.length };
}

export interface ConversionTarget {
  column: string;
  sourcePath: string | null;
}

const columnId = (column: Column) => column.local_id ?? column.id;

/**
 * Where "转为任务" puts the task. A single-file project: its first column that
 * is not a done column, else its first column. A multi-source project: the
 * source for new tasks, then the selected source, whichever is first managed
 * and writable, else the first managed and writable source; its first open
 * column (else its first), by the column's own ID.
 */
export function conversionTarget(snapshot: Snapshot | null, newTaskSource: string | null): ConversionTarget | null {
  if (!snapshot) return null;
  if (!Array.isArray(snapshot.sources)) {
    const column = snapshot.columns.find((c) => !c.done) ?? snapshot.columns[0];
    return column ? { column: column.id, sourcePath: null } : null;
  }
  const usable = (path: string | null | undefined) =>
    path == null ? undefined : snapshot.sources?.find((s) => s.path === path && s.status === 'managed' && s.writable === true);
  const source =
    usable(newTaskSource) ?? usable(snapshot.selected_source) ?? snapshot.sources.find((s) => s.status === 'managed' && s.writable === true);
  if (!source) return null;
  const columns = snapshot.columns.filter((c) => c.source_path === source.path);
  const column = columns.find((c) => !c.done) ?? columns[0];
  return column ? { column: columnId(column), sourcePath: source.path } : null;
}
