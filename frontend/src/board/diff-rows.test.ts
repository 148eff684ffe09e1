import { describe, expect, it } from 'vitest';
import type { DiffHunk } from '../backend/types';
import { collapseRows, diffRows } from './diff-rows';

const ctx = (l: number, r: number, text = `c${l}`): DiffHunk => ({ kind: 'context', text, left_line: l, right_line: r });
const del = (l: number, text = `d${l}`): DiffHunk => ({ kind: 'removed', text, left_line: l, right_line: null });
const add = (r: number, text = `a${r}`): DiffHunk => ({ kind: 'added', text, left_line: null, right_line: r });

describe('diffRows', () => {
  it('pairs a removed run with the added run after it', () => {
    const rows = diffRows([del(1), del(2), del(3), add(1)]);
    expect(rows).toHaveLength(3);
    expect(rows[0]).toEqual({ left: { line: 1, text: 'd1', kind: 'removed' }, right: { line: 1, text: 'a1', kind: 'added' } });
    expect(rows[1]?.right.kind).toBe('empty');
    expect(rows[2]?.right.kind).toBe('empty');
  });

  it('keeps an added line without removals alone on the right', () => {
    const rows = diffRows([ctx(1, 1), add(2), ctx(2, 3)]);
    expect(rows.map((r) => [r.left.kind, r.right.kind])).toEqual([
      ['context', 'context'],
      ['empty', 'added'],
      ['context', 'context'],
    ]);
  });
});

describe('collapseRows', () => {
  it('keeps three rows around a change in 40 unchanged lines', () => {
    const hunks: DiffHunk[] = [];
    for (let i = 1; i <= 20; i += 1) hunks.push(ctx(i, i));
    hunks.push(del(21), add(21));
    for (let i = 22; i <= 41; i += 1) hunks.push(ctx(i, i));
    const items = collapseRows(diffRows(hunks));
    expect(items.map((item) => (item.type === 'skip' ? `skip ${item.count}` : 'row'))).toEqual([
      'skip 17', 'row', 'row', 'row', 'row', 'row', 'row', 'row', 'skip 17',
    ]);
  });
});
