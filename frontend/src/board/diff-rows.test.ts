import { describe, expect, it } from 'vitest';
import type { DiffHunk } from '../backend/types';
import { collapseRows, diffRows, readDiff, readRewrite } from './diff-rows';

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

  it('ends on a hunk of an unknown kind, leaving it out', () => {
    const odd = { kind: 'changed', text: 'x', left_line: 2, right_line: 2 } as unknown as DiffHunk;
    expect(diffRows([ctx(1, 1), odd, add(2)]).map((r) => [r.left.kind, r.right.kind])).toEqual([
      ['context', 'context'],
      ['empty', 'added'],
    ]);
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

describe('readDiff and readRewrite', () => {
  const good = { hunks: [ctx(1, 1), del(2), add(2)], added: 1, removed: 1 };
  const INVALID = 'history_preview 没有返回完整的预览';

  it('passes a well-formed diff and rewrite through', () => {
    expect(readDiff(good, INVALID)).toEqual(good);
    expect(readRewrite({ proposed: 'text', base_hash: 'abc', diff: good }, INVALID)).toEqual({ proposed: 'text', base_hash: 'abc', diff: good });
  });

  it.each<[string, unknown]>([
    ['an unknown hunk kind', { ...good, hunks: [ctx(1, 1), { kind: 'changed', text: 'x', left_line: 2, right_line: 2 }] }],
    ['a hunk without text', { ...good, hunks: [{ kind: 'added', left_line: null, right_line: 1 }] }],
    ['a line number that is text', { ...good, hunks: [{ kind: 'removed', text: 'x', left_line: '2', right_line: null }] }],
    ['a fractional line number', { ...good, hunks: [{ kind: 'context', text: 'x', left_line: 1.5, right_line: 1 }] }],
    ['hunks that are no list', { ...good, hunks: { 0: ctx(1, 1) } }],
    ['no hunks', { added: 0, removed: 0 }],
    ['counts as text', { ...good, added: '1' }],
    ['a negative count', { ...good, removed: -1 }],
    ['no diff at all', null],
  ])('refuses %s with the command’s text', (_name, diff) => {
    expect(() => readDiff(diff, INVALID)).toThrow(INVALID);
    expect(() => readRewrite({ proposed: 'text', base_hash: 'abc', diff }, INVALID)).toThrow(INVALID);
  });

  it.each<[string, unknown]>([
    ['no proposed text', { base_hash: 'abc', diff: good }],
    ['an empty base hash', { proposed: 'text', base_hash: '', diff: good }],
    ['a list', [good]],
  ])('refuses a rewrite with %s', (_name, value) => {
    expect(() => readRewrite(value, INVALID)).toThrow(INVALID);
  });
});
