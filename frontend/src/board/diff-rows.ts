// The line diff every preview shows (adoption, column set-up, scan import,
// history restore): how a desktop answer's diff is read, and how its hunks
// become the rows of the side-by-side view.

import { isDiff } from '../backend/normalize';
import type { DiffData, DiffHunk, Snapshot } from '../backend/types';

export type { DiffData };

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null;

/**
 * The diff of a desktop answer: {hunks, added, removed}, every hunk of a known
 * kind with its text and line numbers. Anything else fails with `invalid`, the
 * answering command's own text, as any malformed answer does.
 */
export function readDiff(value: unknown, invalid: string): DiffData {
  if (!isDiff(value)) throw new Error(invalid);
  return value;
}

/** A whole-file rewrite to confirm: the text to write, the fingerprint it replaces, and the diff between them. */
export interface Rewrite {
  proposed: string;
  base_hash: string;
  diff: DiffData;
}

/** Writing a confirmed rewrite (apply_rewrite): its op, source, column (an import's) and version (a restore's). */
export interface RewriteApi {
  applyRewrite(
    rewrite: { proposed: string; base_hash: string },
    op: string,
    sourcePath: string | null,
    column: string | null,
    version: number | null,
    projectPath: string | null,
  ): Promise<Snapshot>;
}

/** A rewrite preview (scan import, history restore, adoption); a malformed one fails with `invalid`. */
export function readRewrite(value: unknown, invalid: string): Rewrite {
  if (!isObject(value) || typeof value.proposed !== 'string' || typeof value.base_hash !== 'string' || value.base_hash === '') {
    throw new Error(invalid);
  }
  return { proposed: value.proposed, base_hash: value.base_hash, diff: readDiff(value.diff, invalid) };
}

export interface DiffSide {
  line: number | null;
  text: string;
  kind: 'context' | 'added' | 'removed' | 'empty';
}

export interface DiffRow {
  left: DiffSide;
  right: DiffSide;
}

export type DiffItem = { type: 'row'; row: DiffRow } | { type: 'skip'; count: number };

const EMPTY: DiffSide = { line: null, text: '', kind: 'empty' };

/**
 * Side-by-side rows: context fills both sides, a run of removed lines pairs
 * with the added run right after it. A hunk of another kind (never in a diff
 * that `readDiff` passed) is left out, so the walk always ends.
 */
export function diffRows(hunks: readonly DiffHunk[]): DiffRow[] {
  const rows: DiffRow[] = [];
  let i = 0;
  const at = (k: number): DiffHunk | undefined => hunks[k];
  while (i < hunks.length) {
    const hunk = hunks[i] as DiffHunk;
    if (hunk.kind === 'context') {
      rows.push({
        left: { line: hunk.left_line, text: hunk.text, kind: 'context' },
        right: { line: hunk.right_line, text: hunk.text, kind: 'context' },
      });
      i += 1;
      continue;
    }
    const removed: DiffHunk[] = [];
    for (let h = at(i); h?.kind === 'removed'; h = at(++i)) removed.push(h);
    const added: DiffHunk[] = [];
    for (let h = at(i); h?.kind === 'added'; h = at(++i)) added.push(h);
    if (removed.length === 0 && added.length === 0) {
      i += 1;
      continue;
    }
    for (let k = 0; k < Math.max(removed.length, added.length); k += 1) {
      const l = removed[k];
      const r = added[k];
      rows.push({
        left: l ? { line: l.left_line, text: l.text, kind: 'removed' } : EMPTY,
        right: r ? { line: r.right_line, text: r.text, kind: 'added' } : EMPTY,
      });
    }
  }
  return rows;
}

const changed = (row: DiffRow) => row.left.kind === 'removed' || row.right.kind === 'added';

/** Rows within `context` rows of a change; each run of other rows becomes one skip item. */
export function collapseRows(rows: readonly DiffRow[], context = 3): DiffItem[] {
  const keep = rows.map(() => false);
  rows.forEach((row, index) => {
    if (!changed(row)) return;
    for (let k = Math.max(0, index - context); k <= Math.min(rows.length - 1, index + context); k += 1) keep[k] = true;
  });
  const items: DiffItem[] = [];
  let skipped = 0;
  rows.forEach((row, index) => {
    if (keep[index]) {
      if (skipped > 0) items.push({ type: 'skip', count: skipped });
      skipped = 0;
      items.push({ type: 'row', row });
    } else {
      skipped += 1;
    }
  });
  if (skipped > 0) items.push({ type: 'skip', count: skipped });
  return items;
}
