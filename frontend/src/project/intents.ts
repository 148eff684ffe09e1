// Board intents as the desktop decodes them, and their routing to one task
// source of a multi-source project.
//
// The views work with project-wide task and column IDs; only the routing
// below turns them into the IDs a source knows itself.

import { DesktopBridgeError } from '../backend/errors';
import type { Priority, Snapshot, Task, TaskSource } from '../backend/types';

export interface EvidenceRange {
  from: string;
  to: string;
}

export type PriorityScope = 'task' | 'subtree';

export type MoveTarget =
  | { type: 'column_start' }
  | { type: 'column_end' }
  | { type: 'before'; task_id: string }
  | { type: 'after'; task_id: string };

export type BoardIntent =
  | { type: 'add_task'; body: string; column: string | null }
  | { type: 'set_completed'; id: string; completed: boolean; note?: string; evidence?: EvidenceRange }
  | { type: 'set_partial'; id: string; percent: number; note: string }
  | { type: 'set_failed'; id: string; note: string }
  | { type: 'set_body'; id: string; body: string }
  | { type: 'set_priority'; id: string; priority: Priority | null; scope: PriorityScope }
  | { type: 'move_task'; id: string; column: string; target: MoveTarget; note?: string; evidence?: EvidenceRange };

export const TASK_GONE = '任务已不在当前来源，请刷新后重试。';
export const NEED_WRITABLE_SOURCE = '请明确选择一个可写的已管理来源文件。';
export const SOURCE_READ_ONLY = '这个来源只读，不能修改任务。';
export const CROSS_SOURCE_COLUMN = '不能跨来源文件移动或新增任务，请选择同一文件的列。';
export const CROSS_SOURCE_ORDER = '不能跨来源文件排序。';

export interface RoutedIntent {
  /** The source the intent is written to; null for a single-file project. */
  sourcePath: string | null;
  intent: BoardIntent;
}

export const isWritableManaged = (source: TaskSource | undefined): source is TaskSource =>
  source !== undefined && source.status === 'managed' && source.writable === true;

/**
 * The only managed and writable source of a multi-source snapshot: the source
 * new tasks, the scan and history and the sorting of captures work on while
 * none is chosen. Null for a single file (which needs no choice) and when
 * there are none or several (then the user chooses). Nothing is stored for it
 * and the board's own selection stays as it is.
 */
export function soleWritableSource(snapshot: Snapshot | null): TaskSource | null {
  const writable = snapshot?.sources?.filter(isWritableManaged) ?? [];
  return writable.length === 1 ? (writable[0] as TaskSource) : null;
}

/** The source the views work on: the chosen one (null: none), else the sole writable one. */
export function workSourcePath(snapshot: Snapshot | null, chosen: string | null): string | null {
  return chosen ?? soleWritableSource(snapshot)?.path ?? null;
}

const findTask = (snapshot: Snapshot, id: string): Task | undefined => snapshot.tasks.find((t) => t.id === id);

/**
 * Routes an intent against the shown snapshot and the source for new tasks.
 * A single-file snapshot passes the intent unchanged; otherwise every ID is
 * replaced by the source's own, or the intent is refused with the reason.
 */
export function routeIntent(snapshot: Snapshot, newTaskSource: string | null, intent: BoardIntent): RoutedIntent {
  const sources = snapshot.sources;
  if (!sources) return { sourcePath: null, intent };

  let task: Task | undefined;
  if ('id' in intent) {
    task = findTask(snapshot, intent.id);
    if (!task) throw new DesktopBridgeError(TASK_GONE);
  }
  const target = task ? (task.source_path ?? null) : newTaskSource;
  const source = target === null ? undefined : sources.find((s) => s.path === target);
  if (target === null || !isWritableManaged(source)) throw new DesktopBridgeError(NEED_WRITABLE_SOURCE);

  const routed = { ...intent } as BoardIntent & Record<string, unknown>;
  if (task) {
    if (task.source_writable === false || task.local_id == null) throw new DesktopBridgeError(SOURCE_READ_ONLY);
    (routed as { id: string }).id = task.local_id;
  }
  if ('column' in intent && intent.column != null) {
    const column = snapshot.columns.find((c) => c.id === intent.column && c.source_path === target);
    if (!column || column.local_id === undefined) throw new DesktopBridgeError(CROSS_SOURCE_COLUMN);
    (routed as { column: string }).column = column.local_id;
  }
  if (intent.type === 'move_task' && (intent.target.type === 'before' || intent.target.type === 'after')) {
    const anchor = findTask(snapshot, intent.target.task_id);
    if (!anchor || anchor.source_path !== target || anchor.local_id == null) throw new DesktopBridgeError(CROSS_SOURCE_ORDER);
    (routed as { target: MoveTarget }).target = { type: intent.target.type, task_id: anchor.local_id };
  }
  return { sourcePath: target, intent: routed };
}
