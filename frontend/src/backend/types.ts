// Shapes of what the desktop side returns, after the backend layer checked and
// normalised them.

export type EvidenceAvailability =
  | { status: 'available'; from: string; to: string }
  | { status: 'unavailable'; reason: string };

export type Priority = 1 | 2 | 3 | 4;

export interface Task {
  id: string | null;
  body: string;
  completed: boolean;
  column: string | null;
  indent_level: number;
  parent_id: string | null;
  due: string | null;
  priority: Priority | null;
  tags: string[];
  progress: number | null;
  failed_on: string | null;
  note: string | null;
  evidence: string | null;
  evidence_availability: EvidenceAvailability;
  /** Multi-source snapshots only. */
  source_path?: string;
  /** Multi-source snapshots only: the task's ID inside its own source. */
  local_id?: string | null;
  /** Multi-source snapshots only. */
  source_writable?: boolean;
}

export interface Column {
  id: string;
  name: string;
  done: boolean;
  source_path?: string;
  local_id?: string;
}

/** A task source as the desktop lists it; passed through unchanged. */
export interface TaskSource {
  path: string;
  status: 'managed' | 'unmanaged' | 'error' | string;
  writable: boolean;
  preview?: string;
  preview_truncated?: boolean;
  loose_candidates?: number;
  loose?: boolean;
  error?: string | null;
  revision?: string;
  task_count?: number;
  completion_policy?: string;
  [key: string]: unknown;
}

export interface TodayBuckets {
  overdue: Task[];
  today: Task[];
  upcoming: Task[];
  next: Task[];
}

export interface Snapshot {
  project_path: string;
  revision: string;
  completion_policy: 'strict' | 'normal';
  columns: Column[];
  tasks: Task[];
  today: TodayBuckets;
  /** Present only for a multi-source project. */
  sources?: TaskSource[];
  selected_source?: string | null;
  warnings?: string[];
}

export interface Capture {
  id: string;
  created_at: string;
  text: string;
}

export type ShortcutStatus =
  | { status: 'registered' }
  | { status: 'pending' }
  | { status: 'error'; message: string };

export interface DesktopStatus {
  startup_ms: number | null;
  shortcut_status: ShortcutStatus;
}

export type AiState = 'running' | 'waiting' | 'unread' | 'seen' | 'failed' | 'handled';
export type AiOutcome = 'completed' | 'error' | 'aborted' | 'blocked' | 'max-tokens' | 'interrupted';

export interface AiRecord {
  ai_feed_source_revision?: string;
  source: string;
  session_id: string;
  workspace: string;
  state: AiState;
  outcome: AiOutcome | null;
  title: string | null;
  question: string | null;
  reply: string | null;
  reply_truncated: boolean;
  changed_files: string[];
  changed_file_count: number;
  open_url: string | null;
  event_at: number;
  received_at: number;
  acked_at: number | null;
  hidden: boolean;
  task_id: string | null;
  action: string | null;
  params: string | null;
  params_digest: string | null;
}

export interface AiList {
  records: AiRecord[];
  connected: boolean;
}

export interface ColumnHeading {
  name: string;
  line: number;
  selectable: boolean;
  reason: string | null;
}

export interface ColumnOptions {
  source_path: string;
  base_hash: string;
  configured: boolean;
  headings: ColumnHeading[];
  [key: string]: unknown;
}

export type ColumnSelection =
  | { mode: 'defaults' }
  | { mode: 'defaults_and_start'; task_id: string }
  | { mode: 'existing'; headings: { name: string; done: boolean }[] };

export interface DiffHunk {
  kind: 'context' | 'added' | 'removed';
  text: string;
  left_line: number | null;
  right_line: number | null;
}

/** A line diff: its hunks in order and the counts of added and removed lines. */
export interface DiffData {
  hunks: DiffHunk[];
  added: number;
  removed: number;
}

export interface ColumnPreview {
  source_path: string;
  base_hash: string;
  selection: ColumnSelection;
  columns: { id: string; name: string; done: boolean; created: boolean }[];
  proposed: string;
  diff: DiffData;
  [key: string]: unknown;
}

export interface CaptureTriageResult {
  status: 'completed' | 'task_created_capture_retained';
  task_id: string;
  message?: string;
  snapshot: Snapshot | null;
  captures: Capture[] | null;
  snapshot_error: string | null;
  captures_error: string | null;
}

export interface AiToTaskResult {
  task_id: string;
  record: AiRecord;
  snapshot: Snapshot | null;
  snapshot_error: string | null;
}

/** The events `subscribe` hands its listener. */
export type SnapshotEvent =
  | { type: 'snapshot'; snapshot: Snapshot }
  | { type: 'error'; error: import('./errors').DesktopBridgeError };
