// What the board view shows of a snapshot: the focus lane, the to-do lanes
// with the due filter, the unfiled lane and the done list, in snapshot order
// (the board never re-sorts), plus the drop rules and the empty-board texts.

import { SOURCE_ERROR_LABEL, SOURCE_ERROR_TEXT } from '../project/source-health';
import type { Column, Snapshot, Task, TaskSource } from '../backend/types';
import { isWritableManaged } from '../project/intents';
import { columnRoles, singleSourceRoles, sourceColumns, type ColumnRoles } from './roles';

export type DueFilter = 'all' | 'overdue' | 'today' | 'upcoming';

export const DUE_FILTERS: readonly { id: DueFilter; label: string }[] = [
  { id: 'all', label: '全部' },
  { id: 'overdue', label: '逾期' },
  { id: 'today', label: '今天' },
  { id: 'upcoming', label: '7 天内' },
];

export interface BacklogLane {
  column: Column;
  /** Every open task of the column. */
  tasks: Task[];
  /** The open tasks the due filter lets through. */
  shown: Task[];
}

export interface DoneEntry {
  task: Task;
  /** For a completed task outside the done columns: where it still lies. */
  stillIn: string | null;
}

export interface BoardModel {
  roles: ColumnRoles;
  focusTitle: string;
  focusTasks: Task[];
  lanes: BacklogLane[];
  unfiled: Task[];
  unfiledShown: Task[];
  todoTitle: string;
  todoCount: number;
  done: DoneEntry[];
  doneTitle: string;
  showDone: boolean;
  counts: Record<DueFilter, number>;
}

export const FOCUS_FALLBACK_TITLE = '推进中';
export const TODO_FALLBACK_TITLE = '待办';
export const DONE_FALLBACK_TITLE = '已完成';

/** The IDs of the tasks in each due bucket. */
function bucketIds(snapshot: Snapshot): Record<Exclude<DueFilter, 'all'>, Set<string>> {
  const ids = (tasks: readonly Task[]) => new Set(tasks.map((t) => t.id).filter((id): id is string => id !== null));
  return { overdue: ids(snapshot.today.overdue), today: ids(snapshot.today.today), upcoming: ids(snapshot.today.upcoming) };
}

export function boardModel(snapshot: Snapshot, filter: DueFilter): BoardModel {
  const roles = columnRoles(snapshot.columns);
  const doneIds = new Set(roles.done.map((c) => c.id));
  const focusIds = new Set(roles.focusColumns.map((c) => c.id));
  const names = new Map(snapshot.columns.map((c) => [c.id, c.name]));
  const buckets = bucketIds(snapshot);
  const passes = (task: Task) => filter === 'all' || (task.id !== null && buckets[filter].has(task.id));

  const focusTasks: Task[] = [];
  const unfiled: Task[] = [];
  const byColumn = new Map<string, Task[]>();
  const doneTasks: Task[] = [];
  for (const task of snapshot.tasks) {
    const inDone = task.column !== null && doneIds.has(task.column);
    if (task.completed || inDone) {
      doneTasks.push(task);
      continue;
    }
    if (task.column === null) unfiled.push(task);
    else if (focusIds.has(task.column)) focusTasks.push(task);
    else {
      let list = byColumn.get(task.column);
      if (!list) byColumn.set(task.column, (list = []));
      list.push(task);
    }
  }
  const lanes = roles.backlog.map((column) => {
    const tasks = byColumn.get(column.id) ?? [];
    return { column, tasks, shown: tasks.filter(passes) };
  });
  const laneTotal = lanes.reduce((n, lane) => n + lane.tasks.length, 0);

  const doneTitle = roles.done.length === 1 ? (roles.done[0] as Column).name : DONE_FALLBACK_TITLE;
  const hasDoneColumns = roles.done.length > 0;
  const done = doneTasks.map((task) => {
    const inDone = task.column !== null && doneIds.has(task.column);
    const where = task.column === null ? '未归列' : (names.get(task.column) ?? '未归列');
    return { task, stillIn: task.completed && !inDone && hasDoneColumns ? where : null };
  });

  return {
    roles,
    focusTitle: roles.focusColumns.length === 1 ? (roles.focus as Column).name : FOCUS_FALLBACK_TITLE,
    focusTasks,
    lanes,
    unfiled,
    unfiledShown: unfiled.filter(passes),
    todoTitle: lanes.length === 1 ? (lanes[0] as BacklogLane).column.name : TODO_FALLBACK_TITLE,
    todoCount: laneTotal + unfiled.length,
    done,
    doneTitle,
    showDone: hasDoneColumns || doneTasks.length > 0,
    counts: {
      all: laneTotal + unfiled.length + focusTasks.length,
      overdue: buckets.overdue.size,
      today: buckets.today.size,
      upcoming: buckets.upcoming.size,
    },
  };
}

/** The text of a done entry whose task is completed but lies outside the done columns. */
export const stillInText = (where: string, doneTitle: string) => `仍在「${where}」，拖动或打开菜单归档到「${doneTitle}」`;

// ----- drag and drop -----

export type DropRole = 'focus' | 'backlog' | 'done' | null;

export interface DropTarget {
  /** The column the target stands for (the focus column, the first backlog or done column, a lane's own). */
  column: Column | null;
  role: DropRole;
}

const sourceOf = (snapshot: Snapshot, path: string | undefined): TaskSource | undefined =>
  path === undefined ? undefined : snapshot.sources?.find((s) => s.path === path);

/** Whether the board may move a task at all. */
export function canMoveTask(snapshot: Snapshot, task: Task, readOnly: boolean): boolean {
  if (readOnly || task.id === null || task.source_writable === false) return false;
  if (snapshot.sources) return isWritableManaged(sourceOf(snapshot, task.source_path));
  return true;
}

/**
 * The column a task dropped on a target goes to. A target with a role in a
 * multi-source snapshot resolves among the task's own source's columns, so a
 * task never crosses into another source.
 */
export function dropDestination(snapshot: Snapshot, task: Task, target: DropTarget): Column | null {
  if (target.role === null || !snapshot.sources) return target.column;
  const own = singleSourceRoles(sourceColumns(snapshot.columns, task.source_path));
  if (target.role === 'focus') return own.focus;
  if (target.role === 'backlog') return own.backlog[0] ?? null;
  return own.done[0] ?? null;
}

/** A task that the focus lane starts by previewing the default columns of its source. */
export function startableWithoutColumns(snapshot: Snapshot, task: Task): boolean {
  return (
    task.local_id != null &&
    task.column === null &&
    !task.completed &&
    !snapshot.columns.some((c) => c.source_path === task.source_path)
  );
}

/** Whether a move would leave the task where it is. */
export const alreadyThere = (task: Task, column: Column) => task.column === column.id && task.completed === column.done;

// ----- the empty board -----

export type EmptyBoard =
  | { kind: 'single-file' }
  | { kind: 'no-sources' }
  | { kind: 'no-checkboxes'; paths: string[]; loose: { sources: TaskSource[]; candidates: number } | null }
  | { kind: 'source-error' }
  | { kind: 'connected' };

export const EMPTY_TEXTS: Record<EmptyBoard['kind'], { sub: string; text: string }> = {
  'single-file': { sub: 'VORN.md 已连接', text: '从顶部快速新增第一项。它会写回当前项目，而不是留在界面缓存里。' },
  'no-sources': {
    sub: '项目目录已打开',
    text: '未发现 VORN.md / VORN / VORN.txt，也没有 frontmatter 声明 vorn-spec 的 Markdown。请放入任务文件后刷新；不会自动创建文件。',
  },
  'no-checkboxes': { sub: '文件已读取，其中没有复选框', text: '' },
  'source-error': { sub: SOURCE_ERROR_LABEL, text: SOURCE_ERROR_TEXT },
  connected: { sub: '来源已连接', text: '请选择可写来源后新增第一项。未接管的清单需先预览接管差异。' },
};

export const noCheckboxText = (paths: readonly string[]) =>
  `${paths.join('、')} 已接管，但任务只从「- [ ]」复选框行读取，这个文件里一行也没有。若清单拆在其他 Markdown 里，给那些文件加上 frontmatter「vorn-spec: 1」即可被发现并录入；或从顶部新增第一项。`;

/** Which empty board a snapshot without tasks shows; `looseAvailable` says whether loose parsing can be switched on here. */
export function emptyBoard(snapshot: Snapshot, looseAvailable: boolean): EmptyBoard {
  const sources = snapshot.sources;
  if (!sources) return { kind: 'single-file' };
  if (sources.length === 0) return { kind: 'no-sources' };
  const selected = snapshot.selected_source ?? null;
  const inView = selected === null ? sources : sources.filter((s) => s.path === selected);
  // A source that failed to read is never reported as connected.
  if (inView.some((s) => s.status === 'error')) return { kind: 'source-error' };
  const managed = inView.filter((s) => s.status === 'managed');
  if (managed.length === 0 || !managed.every((s) => (s.task_count ?? 0) === 0)) return { kind: 'connected' };
  const offers = looseAvailable ? managed.filter((s) => (s.loose_candidates ?? 0) > 0) : [];
  return {
    kind: 'no-checkboxes',
    paths: managed.map((s) => s.path),
    loose: offers.length > 0 ? { sources: offers, candidates: offers.reduce((n, s) => n + (s.loose_candidates ?? 0), 0) } : null,
  };
}
