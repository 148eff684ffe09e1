// The rules of the command bar's quick add: which sources and columns it
// offers, which column it starts on, when a line may be sent, and the local
// project-service address a browser may open.
//
// The typed line goes to the desktop as it is: its trailing words (tags,
// people, dates, priority) are read as tokens by the task-file engine when
// the task is written, never here.

import type { Column, Snapshot, TaskSource } from '../backend/types';
import { isWritableManaged, workSourcePath } from '../project/intents';

/** The project name shown on the command bar: as the sidebar's, with "选择项目" before any project. */
export function displayName(path: string | null | undefined): string {
  if (path === null || path === undefined) return '选择项目';
  const parts = path
    .replace(/\\/g, '/')
    .replace(/\/vorn\.md$/i, '')
    .split('/')
    .filter((part) => part.length > 0);
  return parts.length > 0 ? (parts[parts.length - 1] as string) : '当前项目';
}

/** The sources new tasks may go to: managed and writable, in snapshot order. */
export function writableSources(snapshot: Snapshot | null): TaskSource[] {
  return (snapshot?.sources ?? []).filter(isWritableManaged);
}

/**
 * The source a new task goes to in a multi-source project: the chosen source
 * for new tasks, else the only managed and writable source (nothing is
 * stored for it) while the views show all sources or that one; null for a
 * single file and while the user must choose. A snapshot of another selected
 * source lacks the sole source's columns, and the task would not be seen.
 */
export function newTaskTarget(snapshot: Snapshot | null, newTaskSource: string | null): string | null {
  if (!snapshot?.sources) return null;
  const target = workSourcePath(snapshot, newTaskSource);
  const shown = snapshot.selected_source ?? null;
  return newTaskSource !== null || shown === null || shown === target ? target : null;
}

/**
 * The columns offered: every column of a single-file project; in a
 * multi-source project only those of the source new tasks go to (none while
 * there is none).
 */
export function offeredColumns(snapshot: Snapshot | null, newTaskSource: string | null): Column[] {
  if (!snapshot) return [];
  if (!snapshot.sources) return snapshot.columns;
  const target = newTaskTarget(snapshot, newTaskSource);
  if (target === null) return [];
  return snapshot.columns.filter((c) => c.source_path === target);
}

/** The first column that is not a done column, else the first column, else none. */
export function defaultColumn(columns: readonly Column[]): string | null {
  return (columns.find((c) => !c.done) ?? columns[0])?.id ?? null;
}

/** The chosen column while it is offered, else the default. */
export function keptColumn(chosen: string | null, columns: readonly Column[]): string | null {
  return chosen !== null && columns.some((c) => c.id === chosen) ? chosen : defaultColumn(columns);
}

/** Whether a new task has a valid destination source: a single file, or a managed and writable one to go to. */
export function sourceReady(snapshot: Snapshot | null, newTaskSource: string | null): boolean {
  if (!snapshot) return false;
  if (!snapshot.sources) return true;
  const target = newTaskTarget(snapshot, newTaskSource);
  return target !== null && writableSources(snapshot).some((s) => s.path === target);
}

export interface SubmitInput {
  snapshot: Snapshot | null;
  newTaskSource: string | null;
  text: string;
  readOnly: boolean;
  adding: boolean;
}

export function canSubmit({ snapshot, newTaskSource, text, readOnly, adding }: SubmitInput): boolean {
  return !readOnly && !adding && snapshot !== null && sourceReady(snapshot, newTaskSource) && text.trim() !== '';
}

/** Why a line cannot be added, shown beside the field: a short text and its longer explanation. */
export interface AddBlock {
  text: string;
  detail: string;
}

export const NO_TEXT: AddBlock = { text: '先输入任务内容', detail: '任务内容为空，没有新增。' };

/**
 * Why adding is not possible apart from the typed text, or null. Read-only
 * and no project are told by the field's own placeholder; this names what
 * the field cannot: which source the task would go to.
 */
export function sourceBlock(snapshot: Snapshot | null, newTaskSource: string | null): AddBlock | null {
  if (!snapshot?.sources || sourceReady(snapshot, newTaskSource)) return null;
  const writable = writableSources(snapshot).length;
  if (writable === 0) return { text: '没有可写来源', detail: '这个项目没有可写的已管理来源文件，不能新增任务；先接管一个来源。' };
  if (newTaskSource !== null) return { text: '所选来源不可写', detail: '所选来源不是可写的已管理文件；请在「新增到来源」另选一个。' };
  if (writable === 1) return { text: '先选择来源', detail: '看板正显示另一个来源；请在「新增到来源」选择新任务写入的文件。' };
  return { text: `先选择来源（共 ${writable} 个）`, detail: `这个项目有 ${writable} 个可写来源；请先在「新增到来源」选择新任务写入哪个文件。` };
}

export function placeholder(readOnly: boolean, hasProject: boolean): string {
  if (readOnly) return '只读模式下不能新增任务';
  return hasProject ? '快速新增 Project Task…' : '先选择一个项目';
}

export const DEFAULT_SERVICE_ADDRESS = 'http://127.0.0.1:3017/';
export const SERVICE_ADDRESS_INVALID =
  '请输入本机 HTTP 服务根地址，例如 http://127.0.0.1:3017/，不含账号、路径或查询参数。';

const LOCAL_HOSTS = new Set(['127.0.0.1', 'localhost', '[::1]']);

/**
 * A local project-service root address: http, a loopback host, no user name
 * or password, the path "/" and no query or fragment.
 */
export function isLocalServiceAddress(text: string): boolean {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return false;
  }
  return (
    url.protocol === 'http:' &&
    LOCAL_HOSTS.has(url.hostname) &&
    url.username === '' &&
    url.password === '' &&
    url.pathname === '/' &&
    url.search === '' &&
    url.hash === '' &&
    !/[?#]/.test(text.trim())
  );
}

/** ⌘K or Ctrl+K, either case of K. */
export function isQuickAddShortcut(event: { key: string; metaKey: boolean; ctrlKey: boolean; altKey?: boolean }): boolean {
  return (event.metaKey || event.ctrlKey) && !event.altKey && (event.key === 'k' || event.key === 'K');
}
