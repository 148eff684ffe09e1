// Shape checks and normalisers for what the desktop side returns. Every view
// sees results only after they passed through here; a malformed result fails
// the call with a fixed text naming what was wrong.

import { DesktopBridgeError } from './errors';
import type {
  AiList,
  AiOutcome,
  AiRecord,
  AiState,
  Capture,
  Column,
  ColumnOptions,
  ColumnPreview,
  ColumnSelection,
  DesktopStatus,
  DiffData,
  DiffHunk,
  EvidenceAvailability,
  Priority,
  Snapshot,
  Task,
  TaskSource,
  TodayBuckets,
} from './types';

type Obj = Record<string, unknown>;

const isObject = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const isText = (v: unknown): v is string => typeof v === 'string';
const isNonEmptyText = (v: unknown): v is string => typeof v === 'string' && v.length > 0;
const isNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const textOrNull = (v: unknown): string | null => (isText(v) ? v : null);
const nonEmptyOrNull = (v: unknown): string | null => (isNonEmptyText(v) ? v : null);
const fail = (message: string): never => {
  throw new DesktopBridgeError(message);
};

export const SNAPSHOT_INCOMPLETE = '桌面后端返回的 Snapshot 不完整';
export const NO_EVIDENCE_RANGE = '当前任务没有可用的 Git 物证区间。';

/** Text that JSON writes as it is: no quote, backslash, control character or surrogate. */
const PLAIN_JSON = /^[^"\\\u0000-\u001f\ud800-\udfff]*$/;

/**
 * The project-wide ID of a task or column: in a multi-source snapshot the JSON
 * text of [source path, local ID]; without a source path the local ID itself.
 */
export function compositeId(sourcePath: string | null | undefined, localId: string): string {
  if (!isText(sourcePath)) return localId;
  // Plain text is joined directly: a snapshot asks for thousands of these
  // IDs, and JSON.stringify took half of its normalising.
  return PLAIN_JSON.test(sourcePath) && PLAIN_JSON.test(localId) ? `["${sourcePath}","${localId}"]` : JSON.stringify([sourcePath, localId]);
}

function normalizeEvidence(input: unknown): EvidenceAvailability {
  const value = isObject(input) ? input : {};
  if (value.status === 'available' && isText(value.from) && isText(value.to)) {
    return { status: 'available', from: value.from, to: value.to };
  }
  return { status: 'unavailable', reason: isText(value.reason) ? value.reason : NO_EVIDENCE_RANGE };
}

const bodyOf = (v: unknown) => (isText(v) ? v : '');
const indentOf = (v: unknown) => (isNumber(v) ? v : 0);
const priorityOf = (v: unknown): Priority | null => (v === 1 || v === 2 || v === 3 || v === 4 ? v : null);
const progressOf = (v: unknown) => (isNumber(v) && v >= 1 && v <= 99 ? v : null);

/** One snapshot task with every field in its normal form. */
export function normalizeTask(input: unknown): Task {
  const t = isObject(input) ? input : {};
  return {
    id: textOrNull(t.id),
    body: bodyOf(t.body),
    completed: Boolean(t.completed),
    column: textOrNull(t.column),
    indent_level: indentOf(t.indent_level),
    parent_id: textOrNull(t.parent_id),
    due: textOrNull(t.due),
    priority: priorityOf(t.priority),
    tags: Array.isArray(t.tags) ? t.tags.filter(isText) : [],
    progress: progressOf(t.progress),
    failed_on: textOrNull(t.failed_on),
    note: nonEmptyOrNull(t.note),
    evidence: nonEmptyOrNull(t.evidence),
    evidence_availability: normalizeEvidence(t.evidence_availability),
  };
}

function sameTagsAs(input: unknown, tags: readonly string[]): boolean {
  if (!Array.isArray(input)) return tags.length === 0;
  let i = 0;
  for (const tag of input) {
    if (!isText(tag)) continue;
    if (tags[i] !== tag) return false;
    i += 1;
  }
  return i === tags.length;
}

function sameEvidenceAs(input: unknown, evidence: EvidenceAvailability): boolean {
  const value = isObject(input) ? input : {};
  if (value.status === 'available' && isText(value.from) && isText(value.to)) {
    return evidence.status === 'available' && evidence.from === value.from && evidence.to === value.to;
  }
  return evidence.status === 'unavailable' && evidence.reason === (isText(value.reason) ? value.reason : NO_EVIDENCE_RANGE);
}

/**
 * Whether `task` holds what normalising `t` gives, in every field but the
 * ones naming tasks, columns and sources (which the caller compares).
 */
function holdsValues(task: Task, t: Obj): boolean {
  return (
    task.body === bodyOf(t.body) &&
    task.completed === Boolean(t.completed) &&
    task.indent_level === indentOf(t.indent_level) &&
    task.due === textOrNull(t.due) &&
    task.priority === priorityOf(t.priority) &&
    task.progress === progressOf(t.progress) &&
    task.failed_on === textOrNull(t.failed_on) &&
    task.note === nonEmptyOrNull(t.note) &&
    task.evidence === nonEmptyOrNull(t.evidence) &&
    sameTagsAs(t.tags, task.tags) &&
    sameEvidenceAs(t.evidence_availability, task.evidence_availability)
  );
}

/**
 * The earlier snapshot's tasks by ID, for a snapshot of the same project:
 * a task that reads the same is taken over as it was instead of being built
 * again (a write changes a task or two of thousands), so the answer is
 * walked once and everything memoised on an unchanged task keeps it.
 */
type Earlier = ReadonlyMap<string, Task>;

function earlierTasks(previous: Snapshot | null, projectPath: string): Earlier {
  const byId = new Map<string, Task>();
  if (previous === null || previous.project_path !== projectPath) return byId;
  for (const task of previous.tasks) if (task.id !== null) byId.set(task.id, task);
  return byId;
}

/** A task of a single-file snapshot. */
function fileTask(raw: unknown, earlier: Earlier): Task {
  const t = isObject(raw) ? raw : {};
  const id = textOrNull(t.id);
  const old = id === null ? undefined : earlier.get(id);
  if (
    old !== undefined &&
    !('source_writable' in old) &&
    old.column === textOrNull(t.column) &&
    old.parent_id === textOrNull(t.parent_id) &&
    holdsValues(old, t)
  ) {
    return old;
  }
  return normalizeTask(t);
}

/** Makes project-wide IDs; each pair is joined once (columns and due lists repeat them, and so do later snapshots). */
type IdMaker = (sourcePath: string, localId: string) => string;

// The IDs joined so far, by source path and local ID, kept across snapshots:
// the next snapshot of a board names almost every task again. Emptied when it
// holds more than this many, so a long session over many projects stays small.
const MADE_IDS_KEPT = 50_000;
const madeIds = new Map<string, Map<string, string>>();
let madeIdCount = 0;

function idMaker(): IdMaker {
  if (madeIdCount > MADE_IDS_KEPT) {
    madeIds.clear();
    madeIdCount = 0;
  }
  return (sourcePath, localId) => {
    let ofSource = madeIds.get(sourcePath);
    if (ofSource === undefined) {
      ofSource = new Map();
      madeIds.set(sourcePath, ofSource);
    }
    let id = ofSource.get(localId);
    if (id === undefined) {
      id = compositeId(sourcePath, localId);
      ofSource.set(localId, id);
      madeIdCount += 1;
    }
    return id;
  };
}

// A new task is completed in place, field by field in one order. A copy
// spread over it with some of its fields written again gave every task a
// hidden class of its own, and every read of a task field anywhere in the
// board then took the engine's slowest path.
function sourceTask(raw: unknown, sources: TaskSource[], ids: IdMaker, earlier: Earlier): Task {
  const input = isObject(raw) ? raw : {};
  const sourcePath = input.source_path;
  if (!isText(sourcePath)) {
    const id = textOrNull(input.id);
    const old = id === null ? undefined : earlier.get(id);
    if (
      old !== undefined &&
      !('source_path' in old) &&
      old.source_writable === false &&
      old.column === textOrNull(input.column) &&
      old.parent_id === textOrNull(input.parent_id) &&
      holdsValues(old, input)
    ) {
      return old;
    }
    const task = normalizeTask(input);
    task.source_writable = false;
    return task;
  }
  const localId = isText(input.local_id) ? input.local_id : textOrNull(input.id);
  const source = sources.find((s) => isObject(s) && s.path === sourcePath);
  const id = localId === null ? null : ids(sourcePath, localId);
  const column = textOrNull(input.column);
  const parent = textOrNull(input.parent_id);
  const columnId = column === null ? null : ids(sourcePath, column);
  const parentId = parent === null ? null : ids(sourcePath, parent);
  const writable = input.source_writable !== false && source !== undefined && source.status === 'managed' && source.writable === true;
  const old = id === null ? undefined : earlier.get(id);
  if (
    old !== undefined &&
    old.source_path === sourcePath &&
    old.local_id === localId &&
    old.source_writable === writable &&
    old.column === columnId &&
    old.parent_id === parentId &&
    holdsValues(old, input)
  ) {
    return old;
  }
  const task = normalizeTask(input);
  task.id = id;
  task.column = columnId;
  task.parent_id = parentId;
  task.source_path = sourcePath;
  task.local_id = localId;
  task.source_writable = writable;
  return task;
}

function normalizeColumn(raw: unknown, ids: IdMaker | null): Column {
  const c = isObject(raw) ? raw : {};
  const localId = c.id === undefined || c.id === null ? '' : String(c.id);
  const name = c.name !== undefined && c.name !== null ? String(c.name) : localId;
  const column: Column = { id: localId, name, done: Boolean(c.done) };
  if (ids !== null && isText(c.source_path)) {
    column.id = ids(c.source_path, localId);
    column.source_path = c.source_path;
    column.local_id = localId;
  }
  return column;
}

const BUCKETS = ['overdue', 'today', 'upcoming', 'next'] as const;

/** The ID that normalising a raw task would give it, without normalising it. */
function entryId(raw: unknown, ids: IdMaker | null): string | null {
  if (!isObject(raw)) return null;
  const id = textOrNull(raw.id);
  if (ids === null || !isText(raw.source_path)) return id;
  const localId = isText(raw.local_id) ? raw.local_id : id;
  return localId === null ? null : ids(raw.source_path, localId);
}

/**
 * Checks and normalises a board snapshot. A task that reads exactly as a
 * task of `previous` (an earlier snapshot of the same project, matched by
 * ID) is that task's object.
 */
export function normalizeSnapshot(input: unknown, previous: Snapshot | null = null): Snapshot {
  const s = isObject(input) ? input : {};
  if (!isText(s.project_path) || !isText(s.revision)) fail(SNAPSHOT_INCOMPLETE);
  const sources = Array.isArray(s.sources) ? (s.sources as TaskSource[]) : null;
  const ids = sources ? idMaker() : null;
  const earlier = earlierTasks(previous, s.project_path as string);
  const normalizeOne = (raw: unknown) => (sources && ids ? sourceTask(raw, sources, ids, earlier) : fileTask(raw, earlier));
  const tasks = Array.isArray(s.tasks) ? s.tasks.map(normalizeOne) : [];
  const byId = new Map<string, Task>();
  for (const task of tasks) if (task.id !== null && !byId.has(task.id)) byId.set(task.id, task);
  const todayIn = isObject(s.today) ? s.today : {};
  const today = {} as TodayBuckets;
  for (const bucket of BUCKETS) {
    const list = Array.isArray(todayIn[bucket]) ? (todayIn[bucket] as unknown[]) : [];
    // An entry the task list holds is that task; only the others are
    // normalised (the lists repeat most of the board's tasks in full).
    today[bucket] = list.map((raw) => {
      const id = entryId(raw, ids);
      return (id !== null && byId.get(id)) || normalizeOne(raw);
    });
  }
  const snapshot: Snapshot = {
    project_path: s.project_path as string,
    revision: s.revision as string,
    completion_policy: s.completion_policy === 'strict' ? 'strict' : 'normal',
    columns: Array.isArray(s.columns) ? s.columns.map((c) => normalizeColumn(c, ids)) : [],
    tasks,
    today,
  };
  if (sources) {
    snapshot.sources = sources;
    snapshot.selected_source = textOrNull(s.selected_source);
    snapshot.warnings = Array.isArray(s.warnings) ? s.warnings.filter(isText) : [];
  }
  return snapshot;
}

export function normalizeCapture(input: unknown): Capture {
  const c = isObject(input) ? input : {};
  const text = (v: unknown) => (v === undefined || v === null ? '' : String(v));
  return { id: text(c.id), created_at: text(c.created_at), text: text(c.text) };
}

export function normalizeCaptureList(input: unknown, failure: string): Capture[] {
  if (!Array.isArray(input)) fail(failure);
  return (input as unknown[]).map(normalizeCapture);
}

export function checkDesktopStatus(input: unknown): DesktopStatus {
  const s = isObject(input) ? input : {};
  if (!('startup_ms' in s) || (s.startup_ms !== null && !isNumber(s.startup_ms))) fail('desktop_status.startup_ms 格式无效');
  const shortcut = isObject(s.shortcut_status) ? s.shortcut_status : {};
  let shortcut_status: DesktopStatus['shortcut_status'];
  if (shortcut.status === 'registered' || shortcut.status === 'pending') shortcut_status = { status: shortcut.status };
  else if (shortcut.status === 'error' && isText(shortcut.message)) shortcut_status = { status: 'error', message: shortcut.message };
  else return fail('desktop_status.shortcut_status 格式无效');
  return { startup_ms: s.startup_ms as number | null, shortcut_status };
}

const COLUMN_OPTIONS_INVALID = '任务列选项不完整或来源不一致，请重新读取。';
const COLUMN_PREVIEW_INVALID = '任务列预览不完整，或来源、选择不一致；请重新预览。';

const isPositiveInteger = (v: unknown) => Number.isInteger(v) && (v as number) > 0;
const isIntegerOrNull = (v: unknown) => v === null || Number.isInteger(v);

export function checkColumnOptions(input: unknown, sourcePath: string): ColumnOptions {
  const ok =
    isObject(input) &&
    input.source_path === sourcePath &&
    isNonEmptyText(input.base_hash) &&
    typeof input.configured === 'boolean' &&
    Array.isArray(input.headings) &&
    input.headings.every(
      (h) =>
        isObject(h) &&
        isText(h.name) &&
        isPositiveInteger(h.line) &&
        typeof h.selectable === 'boolean' &&
        (h.reason === null || isText(h.reason)),
    );
  if (!ok) fail(COLUMN_OPTIONS_INVALID);
  return input as unknown as ColumnOptions;
}

function validSelection(v: unknown): v is ColumnSelection {
  if (!isObject(v)) return false;
  if (v.mode === 'defaults') return true;
  if (v.mode === 'defaults_and_start') return isNonEmptyText(v.task_id);
  if (v.mode === 'existing') {
    return (
      Array.isArray(v.headings) &&
      v.headings.length > 0 &&
      v.headings.every((h) => isObject(h) && isText(h.name) && typeof h.done === 'boolean')
    );
  }
  return false;
}

function sameSelection(a: ColumnSelection, b: ColumnSelection): boolean {
  if (a.mode !== b.mode) return false;
  if (a.mode === 'defaults_and_start') return a.task_id === (b as typeof a).task_id;
  if (a.mode === 'existing') {
    const other = (b as typeof a).headings;
    return (
      Array.isArray(other) &&
      a.headings.length === other.length &&
      a.headings.every((h, i) => h.name === other[i]?.name && h.done === other[i]?.done)
    );
  }
  return true;
}

const isCount = (v: unknown) => Number.isInteger(v) && (v as number) >= 0;

function isHunk(h: unknown): h is DiffHunk {
  return (
    isObject(h) &&
    (h.kind === 'context' || h.kind === 'added' || h.kind === 'removed') &&
    isText(h.text) &&
    isIntegerOrNull(h.left_line) &&
    isIntegerOrNull(h.right_line)
  );
}

/**
 * Whether a value is a line diff as every preview carries it: numeric
 * `added` and `removed` and a list of `hunks` each of a known kind, with its
 * text and its line numbers (an integer or null on each side). The diff view
 * walks only such hunks.
 */
export function isDiff(value: unknown): value is DiffData {
  return isObject(value) && isCount(value.added) && isCount(value.removed) && Array.isArray(value.hunks) && value.hunks.every(isHunk);
}

export function checkColumnPreview(input: unknown, sourcePath: string, selection: ColumnSelection): ColumnPreview {
  const ok =
    isObject(input) &&
    input.source_path === sourcePath &&
    isNonEmptyText(input.base_hash) &&
    validSelection(input.selection) &&
    sameSelection(input.selection, selection) &&
    Array.isArray(input.columns) &&
    input.columns.length > 0 &&
    input.columns.every(
      (c) => isObject(c) && isText(c.id) && isText(c.name) && typeof c.done === 'boolean' && typeof c.created === 'boolean',
    ) &&
    isText(input.proposed) &&
    isDiff(input.diff);
  if (!ok) fail(COLUMN_PREVIEW_INVALID);
  return input as unknown as ColumnPreview;
}

/**
 * Reads a CommandValue envelope: the normalised value, or the text of why it
 * is unavailable. A failing normaliser fails the whole call.
 */
export function unwrapCommandValue<T>(
  envelope: unknown,
  normalise: (value: unknown) => T,
): { value: T; error: null } | { value: null; error: string } {
  if (isObject(envelope) && envelope.status === 'available' && 'value' in envelope) {
    return { value: normalise(envelope.value), error: null };
  }
  if (isObject(envelope) && envelope.status === 'unavailable') {
    return { value: null, error: isText(envelope.message) ? envelope.message : '后端结果暂时不可用' };
  }
  return fail('后端返回了未知的 CommandValue');
}

const AI_STATES: readonly AiState[] = ['running', 'waiting', 'unread', 'seen', 'failed', 'handled'];
const AI_OUTCOMES: readonly AiOutcome[] = ['completed', 'error', 'aborted', 'blocked', 'max-tokens', 'interrupted'];
export const AI_RECORD_INCOMPLETE = 'AI 会话记录不完整';

/** One AI feed record; a record without its identity or with an unknown state fails. */
export function normalizeAiRecord(input: unknown): AiRecord {
  const r = isObject(input) ? input : {};
  if (!isNonEmptyText(r.source) || !isNonEmptyText(r.session_id) || !AI_STATES.includes(r.state as AiState)) {
    fail(AI_RECORD_INCOMPLETE);
  }
  const changedFiles = Array.isArray(r.changed_files) ? r.changed_files.filter(isText) : [];
  const record: AiRecord = {
    source: r.source as string,
    session_id: r.session_id as string,
    workspace: isText(r.workspace) ? r.workspace : '',
    state: r.state as AiState,
    outcome: AI_OUTCOMES.includes(r.outcome as AiOutcome) ? (r.outcome as AiOutcome) : null,
    title: textOrNull(r.title),
    question: textOrNull(r.question),
    reply: nonEmptyOrNull(r.reply),
    reply_truncated: r.reply_truncated === true,
    changed_files: changedFiles,
    changed_file_count: isNumber(r.changed_file_count) ? Math.max(r.changed_file_count, changedFiles.length) : changedFiles.length,
    open_url: nonEmptyOrNull(r.open_url),
    event_at: isNumber(r.event_at) ? r.event_at : 0,
    received_at: isNumber(r.received_at) ? r.received_at : 0,
    acked_at: isNumber(r.acked_at) ? r.acked_at : null,
    hidden: r.hidden === true,
    task_id: textOrNull(r.task_id),
    action: textOrNull(r.action),
    params: textOrNull(r.params),
    params_digest: nonEmptyOrNull(r.params_digest),
  };
  if (isText(r.ai_feed_source_revision)) return { ai_feed_source_revision: r.ai_feed_source_revision, ...record };
  return record;
}

export function normalizeAiList(input: unknown): AiList {
  const l = isObject(input) ? input : {};
  if (!Array.isArray(l.records)) fail('ai_list 没有返回记录列表');
  return { records: (l.records as unknown[]).map(normalizeAiRecord), connected: l.connected === true };
}
