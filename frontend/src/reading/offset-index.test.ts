import { describe, expect, it } from 'vitest';
import { anchor, holds, layerMarks, OffsetIndex } from './offset-index';
import type { ReadingAnnotation } from './types';

/** Text pieces standing in for the body's text nodes. */
const pieces = (...texts: string[]) => texts.map((data) => ({ data }));

/** The text a located range covers, read back from the pieces. */
function cover(index: OffsetIndex<{ data: string }>, start: number, end: number): string {
  const from = index.locate(start, 'start')!;
  const to = index.locate(end, 'end')!;
  const i = index.pieces.indexOf(from.piece);
  const j = index.pieces.indexOf(to.piece);
  if (i === j) return from.piece.data.slice(from.offset, to.offset);
  let text = from.piece.data.slice(from.offset);
  for (let k = i + 1; k < j; k += 1) text += index.pieces[k]!.data;
  return text + to.piece.data.slice(0, to.offset);
}

const annotation = (id: string, quote: string, start: number, end: number): ReadingAnnotation => ({
  id,
  article_id: 'r1',
  quote,
  start,
  end,
  note: '',
  created_at: 1,
  updated_at: 1,
});

describe('OffsetIndex', () => {
  // "读书" is two UTF-16 units; "👍" is a surrogate pair (two units); "é" composed is one.
  const index = new OffsetIndex(pieces('第一段：读书👍笔记。', '', 'Café 🇨🇳 flags', '最后'));

  it('counts in UTF-16 code units across CJK and emoji, as the stored annotations do', () => {
    expect(index.text).toBe('第一段：读书👍笔记。Café 🇨🇳 flags最后');
    expect(index.length).toBe(index.text.length);
    const start = index.text.indexOf('👍');
    expect(start).toBe(6);
    expect(cover(index, start, start + 2)).toBe('👍');
    const flag = index.text.indexOf('🇨🇳');
    expect(cover(index, flag, flag + 4)).toBe('🇨🇳');
  });

  it.each([
    ['inside one piece', '读书', '读书'],
    ['across a piece boundary (with an empty piece between)', '笔记。Café', '笔记。Café'],
    ['the whole text', '第一段：读书👍笔记。Café 🇨🇳 flags最后', '第一段：读书👍笔记。Café 🇨🇳 flags最后'],
    ['ending at the very end', 'flags最后', 'flags最后'],
  ])('a range %s covers its quote', (_name, quote, expected) => {
    const start = index.text.indexOf(quote);
    expect(cover(index, start, start + quote.length)).toBe(expected);
  });

  it('puts a start at a boundary into the later piece and an end into the earlier one', () => {
    const boundary = '第一段：读书👍笔记。'.length;
    const start = index.locate(boundary, 'start')!;
    const end = index.locate(boundary, 'end')!;
    expect(start.piece.data).toBe('Café 🇨🇳 flags');
    expect(start.offset).toBe(0);
    expect(end.piece.data).toBe('第一段：读书👍笔记。');
    expect(end.offset).toBe(boundary);
  });

  it('maps a position inside a piece back to the whole-text offset', () => {
    const piece = index.pieces[2]!;
    expect(index.offsetOf(piece, 5)).toBe(index.text.indexOf('🇨🇳'));
    expect(index.offsetOf({ data: 'elsewhere' }, 0)).toBeNull();
  });

  it('grows at its end as if the appended pieces had been there from the start', () => {
    const texts = ['第一段：读书👍笔记。', '', 'Café 🇨🇳 flags', '最后'];
    const grown = new OffsetIndex(pieces(texts[0]!));
    const rest = pieces(...texts.slice(1));
    grown.append(rest.slice(0, 2));
    grown.append([]);
    grown.append(rest.slice(2));
    expect(grown.text).toBe(index.text);
    for (let offset = 0; offset <= index.length; offset += 1) {
      for (const side of ['start', 'end'] as const) {
        const a = index.locate(offset, side)!;
        const b = grown.locate(offset, side)!;
        expect([b.piece.data, b.offset]).toEqual([a.piece.data, a.offset]);
      }
    }
    expect(grown.offsetOf(rest[1]!, 5)).toBe(index.text.indexOf('🇨🇳'));
  });

  it('refuses offsets outside the text', () => {
    expect(index.locate(-1, 'start')).toBeNull();
    expect(index.locate(index.length + 1, 'end')).toBeNull();
    expect(index.locate(1.5, 'start')).toBeNull();
    expect(new OffsetIndex(pieces('', '')).locate(0, 'start')).toBeNull();
  });
});

describe('anchoring stored annotations', () => {
  const body = '开头。Reading 👍 notes keep the reason. 重点：复访条件。';

  it('keeps offsets that still hold the quote, overlapping ones included', () => {
    const text = body;
    const a = annotation('a', 'Reading 👍 notes', 3, 3 + 'Reading 👍 notes'.length);
    const overlapping = annotation('b', '👍 notes keep', text.indexOf('👍'), text.indexOf('👍') + '👍 notes keep'.length);
    expect(layerMarks(text, [a, overlapping])).toEqual([
      { id: 'a', start: a.start, end: a.end },
      { id: 'b', start: overlapping.start, end: overlapping.end },
    ]);
    const index = new OffsetIndex(pieces('开头。', 'Reading 👍 ', 'notes keep the reason. ', '重点：复访条件。'));
    expect(cover(index, a.start, a.end)).toBe('Reading 👍 notes');
    expect(cover(index, overlapping.start, overlapping.end)).toBe('👍 notes keep');
  });

  it('finds the quote again after a re-parse shifted the text', () => {
    const stored = annotation('c', '重点：复访条件', body.indexOf('重点'), body.indexOf('重点') + 7);
    // The new parse put a line (with an emoji) in front: every offset moved.
    const reparsed = '新的导语 🎉\n' + body;
    expect(anchor(reparsed, stored)).toEqual({ start: reparsed.indexOf('重点'), end: reparsed.indexOf('重点') + 7 });
    expect(reparsed.slice(anchor(reparsed, stored)!.start, anchor(reparsed, stored)!.end)).toBe('重点：复访条件');
  });

  it('takes the first occurrence when the offsets drifted onto other text', () => {
    const text = 'note. note. note.';
    expect(anchor(text, { quote: 'note.', start: 1, end: 6 })).toEqual({ start: 0, end: 5 });
    // Offsets that still fit win over an earlier occurrence.
    expect(anchor(text, { quote: 'note.', start: 6, end: 11 })).toEqual({ start: 6, end: 11 });
  });

  // A body still coming in: only offsets that lie in it and hold the quote are certain.
  it.each([
    ['offsets inside the beginning that hold the quote', '开头', 0, 2, true],
    ['offsets reaching past the beginning', 'Reading 👍 notes', 3, 3 + 'Reading 👍 notes'.length, false],
    ['offsets inside the beginning on other text', '开头', 1, 3, false],
    ['an empty quote', '', 0, 0, false],
  ])('%s: holds is %s', (_name, quote, start, end, expected) => {
    expect(holds(body.slice(0, 10), { quote, start, end })).toBe(expected);
  });

  it('leaves out annotations whose quote is gone or empty (they stay listed without a highlight)', () => {
    const list = [annotation('gone', '已删除的段落', 0, 6), annotation('empty', '', 0, 0), annotation('kept', '开头', 0, 2)];
    expect(layerMarks(body, list)).toEqual([{ id: 'kept', start: 0, end: 2 }]);
  });
});
