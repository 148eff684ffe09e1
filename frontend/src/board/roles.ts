// Column roles of the board: the focus column (work in progress), the
// backlog columns and the done columns, derived from the snapshot's columns.

import type { Column } from '../backend/types';

export interface ColumnRoles {
  /** Every source's focus column, in order of first appearance. */
  focusColumns: Column[];
  /** The board's focus column: the first of `focusColumns`. */
  focus: Column | null;
  backlog: Column[];
  done: Column[];
}

// The words that mark a column as the one being worked on. A Latin word
// counts only as a word of its own ("In Progress", "wip", "doing-now"), so that
// a column named "Unknown", "Inactive" or "Snowflakes" is not taken for the
// focus column. A change from a lower-case to an upper-case letter also
// separates words ("InProgress", "inProgress", "NowDoing"), and a plural
// ending belongs to the word ("WIPs"). The Chinese words count anywhere.
const LATIN_FOCUS = /doing|progress|wip|active|current|now/gi;
const CHINESE_FOCUS = /正在|进行|推进|执行|处理中/;

const isLetter = (c: string | undefined) => c !== undefined && /\p{L}/u.test(c);
const isLower = (c: string | undefined) => c !== undefined && /\p{Ll}/u.test(c);
const isUpper = (c: string | undefined) => c !== undefined && /\p{Lu}/u.test(c);

/** Whether a word may end between `last` and `next`. */
const endsBefore = (last: string | undefined, next: string | undefined) => !isLetter(next) || (isLower(last) && isUpper(next));

function latinWordAt(text: string, start: number, end: number): boolean {
  const before = text[start - 1];
  if (isLetter(before) && !(isLower(before) && isUpper(text[start]))) return false;
  if (endsBefore(text[end - 1], text[end])) return true;
  // a plural: "s", or "es" after an "s" ("WIPs", "progresses")
  const ending = /s/i.test(text[end - 1] ?? '') ? 'es' : 's';
  const stop = end + ending.length;
  return text.slice(end, stop).toLowerCase() === ending && endsBefore(text[stop - 1], text[stop]);
}

function isFocusText(text: string): boolean {
  if (CHINESE_FOCUS.test(text)) return true;
  for (const match of text.matchAll(LATIN_FOCUS)) {
    if (latinWordAt(text, match.index, match.index + match[0].length)) return true;
  }
  return false;
}

export function isFocusName(column: Column): boolean {
  return isFocusText(`${column.local_id ?? column.id} ${column.name}`);
}

/** The roles of one source's columns. */
export function singleSourceRoles(columns: readonly Column[]): ColumnRoles {
  const open = columns.filter((c) => !c.done);
  const named = open.find(isFocusName);
  const focus = named ?? (open.length >= 2 ? (open[1] as Column) : (open[0] ?? null));
  return {
    focusColumns: focus ? [focus] : [],
    focus,
    backlog: open.filter((c) => c !== focus),
    done: columns.filter((c) => c.done),
  };
}

/**
 * The board's roles. Columns of several sources get their roles per source,
 * in order of first appearance, and the lists are joined.
 */
export function columnRoles(columns: readonly Column[]): ColumnRoles {
  const groups = new Map<string | undefined, Column[]>();
  for (const column of columns) {
    const key = column.source_path;
    let group = groups.get(key);
    if (!group) groups.set(key, (group = []));
    group.push(column);
  }
  if (groups.size <= 1) return singleSourceRoles(columns);
  const roles: ColumnRoles = { focusColumns: [], focus: null, backlog: [], done: [] };
  for (const group of groups.values()) {
    const own = singleSourceRoles(group);
    if (own.focus) roles.focusColumns.push(own.focus);
    roles.backlog.push(...own.backlog);
    roles.done.push(...own.done);
  }
  roles.focus = roles.focusColumns[0] ?? null;
  return roles;
}

/** The columns of one task's source (all columns for a task without a source path). */
export function sourceColumns(columns: readonly Column[], sourcePath: string | undefined): Column[] {
  return sourcePath === undefined ? [...columns] : columns.filter((c) => c.source_path === sourcePath);
}

export interface MoveTargets {
  backlog: Column | null;
  doing: Column | null;
  done: Column | null;
}

/** The three move targets of a set of columns: first backlog column, focus column, first done column. */
export function moveTargets(columns: readonly Column[]): MoveTargets {
  const roles = singleSourceRoles(columns);
  return { backlog: roles.backlog[0] ?? null, doing: roles.focus, done: roles.done[0] ?? null };
}
