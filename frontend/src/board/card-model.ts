// The logic of a task card and its menu, apart from the components: derived
// flags, quick moves, the menu's entries, keys and placements.

import type { Column, Priority, Task } from '../backend/types';
import { columnRoles, type MoveTargets } from './roles';

export type CardVariant = 'card' | 'focus' | 'compact' | 'quadrant';

export interface CardInput {
  task: Task;
  columns: readonly Column[];
  targets: MoveTargets;
  busy: boolean;
  readOnly: boolean;
  canSetPriority: boolean;
  canSetBody: boolean;
  canConfigureColumns: boolean;
}

export interface CardFlags {
  readOnly: boolean;
  columns: Column[];
  targets: MoveTargets;
  canSetUpColumns: boolean;
  menuAvailable: boolean;
  outcomeButtons: boolean;
  priorityKeys: boolean;
  bodyEditable: boolean;
}

/** Today's local date written as YYYY-MM-DD. */
export function localToday(now: Date = new Date()): string {
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
}

export function dueState(task: Task, today: string = localToday()): 'overdue' | 'normal' {
  return task.due !== null && !task.completed && task.due < today ? 'overdue' : 'normal';
}

export function cardFlags(input: CardInput): CardFlags {
  const { task } = input;
  const readOnly = input.readOnly || task.source_writable === false;
  let columns = [...input.columns];
  let targets = input.targets;
  if (task.source_path !== undefined) {
    columns = columns.filter((c) => c.source_path === task.source_path);
    const roles = columnRoles(columns);
    targets = { backlog: roles.backlog[0] ?? null, doing: roles.focus, done: roles.done[0] ?? null };
  }
  const hasId = task.id !== null;
  const canSetUpColumns = input.canConfigureColumns && task.source_path !== undefined && columns.length === 0 && !readOnly;
  return {
    readOnly,
    columns,
    targets,
    canSetUpColumns,
    menuAvailable: hasId && (columns.length > 1 || input.canSetPriority || canSetUpColumns) && !input.busy && !readOnly,
    outcomeButtons: hasId && !readOnly && !task.completed,
    priorityKeys: hasId && input.canSetPriority && !input.busy && !readOnly,
    bodyEditable: hasId && input.canSetBody && !readOnly,
  };
}

export interface QuickMove {
  label: string;
  column: Column;
}

/** The quick moves of the task menu; each column at most once, the first entry winning. */
export function quickMoves(task: Task, targets: MoveTargets): QuickMove[] {
  const { backlog, doing, done } = targets;
  const candidates: (QuickMove | null)[] = task.completed
    ? [
        done && done.id !== task.column ? { label: `归档到（${done.name}）`, column: done } : null,
        doing ? { label: `继续处理（${doing.name}）`, column: doing } : null,
        backlog ? { label: `恢复到 ${backlog.name}`, column: backlog } : null,
      ]
    : [
        doing && doing.id !== task.column ? { label: `开始处理（${doing.name}）`, column: doing } : null,
        backlog && backlog.id !== task.column ? { label: `移回 ${backlog.name}`, column: backlog } : null,
        done ? { label: `标为完成（${done.name}）`, column: done } : null,
      ];
  const seen = new Set<string>();
  const out: QuickMove[] = [];
  for (const entry of candidates) {
    if (!entry || seen.has(entry.column.id)) continue;
    seen.add(entry.column.id);
    out.push(entry);
  }
  return out;
}

export type MenuLine =
  | { kind: 'caption'; text: string }
  | { kind: 'start' }
  | { kind: 'hint'; text: string }
  | { kind: 'move'; label: string; column: Column }
  | { kind: 'separator' }
  | { kind: 'priority' }
  | { kind: 'move-to'; disabled: boolean }
  | { kind: 'configure' };

export const NO_DOING_HINT = '此来源没有可用的推进列，不能开始处理；不会覆盖已有列。';
export const NO_COLUMNS_HINT = '当前来源未定义列，无法移动任务。';

/** The lines of the task menu, top to bottom. */
export function menuLines(task: Task, flags: CardFlags, caption: string, canSetPriority: boolean): MenuLine[] {
  const lines: MenuLine[] = [{ kind: 'caption', text: caption }];
  const open = !task.completed;
  if (flags.canSetUpColumns && task.local_id != null && task.column === null && open) lines.push({ kind: 'start' });
  if (open && task.column === null && flags.columns.length > 0 && flags.targets.doing === null) {
    lines.push({ kind: 'hint', text: NO_DOING_HINT });
  }
  const moves = quickMoves(task, flags.targets);
  for (const move of moves) lines.push({ kind: 'move', label: move.label, column: move.column });
  if (moves.length > 0) lines.push({ kind: 'separator' });
  if (canSetPriority) lines.push({ kind: 'priority' });
  lines.push({ kind: 'move-to', disabled: flags.columns.length === 0 });
  if (flags.columns.length === 0) {
    lines.push({ kind: 'hint', text: NO_COLUMNS_HINT });
    if (flags.canSetUpColumns) lines.push({ kind: 'configure' });
  }
  return lines;
}

export const PRIORITY_NAMES: Record<Priority, string> = { 1: '最高', 2: '高', 3: '中', 4: '低' };

export interface PriorityEntry {
  priority: Priority | null;
  label: string;
  key: string;
  dot: number;
  disabled: boolean;
}

export function priorityEntries(current: Priority | null, allowCurrent: boolean): PriorityEntry[] {
  const levels: (Priority | null)[] = [1, 2, 3, 4, null];
  return levels.map((p) => ({
    priority: p,
    label: p === null ? '清除优先级' : `!${p} ${PRIORITY_NAMES[p]}`,
    key: String(p ?? 0),
    dot: p ?? 0,
    disabled: p === current && !allowCurrent,
  }));
}

/** The priority a digit key sets: 1 to 4, 0 clears; undefined for any other key. */
export function priorityForKey(key: string): Priority | null | undefined {
  if (key === '0') return null;
  if (key === '1' || key === '2' || key === '3' || key === '4') return Number(key) as Priority;
  return undefined;
}

/** A body is one line: every line break, with the white space around it, becomes one space. */
export function singleLine(text: string): string {
  return text.replace(/\s*[\r\n]+\s*/g, ' ');
}

/** Whether the body editor may save its draft. */
export function canSaveBody(draft: string, body: string, readOnly: boolean, busy: boolean): boolean {
  const trimmed = draft.trim();
  return !readOnly && !busy && trimmed.length > 0 && trimmed !== body;
}

/** Whether an inline outcome form may be submitted. */
export function canSubmitOutcome(kind: 'partial' | 'failed', percent: number, note: string, busy: boolean): boolean {
  if (busy || note.trim().length === 0) return false;
  return kind === 'failed' || (Number.isInteger(percent) && percent >= 1 && percent <= 99);
}

// ----- placement -----

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** The body editor: 62 % × 52 % of the area within limits, centred in it, kept 8 px inside the viewport. */
export function editorBox(area: Box, viewport: { width: number; height: number }): Box {
  const width = Math.min(clamp(area.width * 0.62, 320, 880), viewport.width - 16);
  const height = Math.min(clamp(area.height * 0.52, 240, 640), viewport.height - 16);
  const left = clamp(area.left + (area.width - width) / 2, 8, viewport.width - width - 8);
  const top = clamp(area.top + (area.height - height) / 2, 8, viewport.height - height - 8);
  return { left, top, width, height };
}

/** Where Shift+F10 opens the menu of a card. */
export const keyboardMenuPoint = (card: { left: number; top: number; width: number }) => ({
  x: card.left + Math.min(48, card.width / 2),
  y: card.top + 32,
});

/** Whether a menu opens its submenus to the left. */
export const submenusToLeft = (menuLeft: number, windowWidth: number) => menuLeft + 480 > windowWidth;

/** A floating submenu beside its menu: 5 px right of it (or left when there is no room), 7 px above its entry. */
export function submenuPoint(
  menu: { left: number; right: number },
  entryTop: number,
  size: { width: number; height: number },
  viewport: { width: number; height: number },
  toLeft: boolean,
): { left: number; top: number } {
  const right = menu.right + 5;
  const left = menu.left - 5 - size.width;
  const fitsRight = right + size.width <= viewport.width - 8;
  const x = toLeft || !fitsRight ? left : right;
  return {
    left: clamp(x, 8, Math.max(8, viewport.width - size.width - 8)),
    top: clamp(entryTop - 7, 8, Math.max(8, viewport.height - size.height - 8)),
  };
}

