// The offset index of the reader body: the body's text is the concatenation
// of its text nodes in document order (its textContent), and a position in it
// is an offset in UTF-16 code units, the unit the stored annotations use.
// The index maps an offset to a text node and the offset inside it, and back.
// It works on any list of pieces carrying a text, so it is tested without a
// DOM.

export interface Piece {
  readonly data: string;
}

export interface Position<P extends Piece> {
  piece: P;
  /** Offset inside the piece's text, in UTF-16 code units. */
  offset: number;
}

export class OffsetIndex<P extends Piece> {
  /** Where each piece starts in the whole text. */
  readonly starts: number[] = [];
  readonly pieces: P[] = [];
  /** The indexes of the pieces that hold some text. */
  private readonly filled: number[] = [];
  private readonly at = new Map<P, number>();
  private whole = '';

  constructor(pieces: readonly P[] = []) {
    this.append(pieces);
  }

  /** Adds pieces that follow the text indexed so far (a body that grows at its end). */
  append(pieces: readonly P[]): void {
    const parts: string[] = [];
    let at = this.whole.length;
    for (const piece of pieces) {
      const index = this.pieces.length;
      this.pieces.push(piece);
      this.starts.push(at);
      this.at.set(piece, index);
      if (piece.data.length > 0) this.filled.push(index);
      parts.push(piece.data);
      at += piece.data.length;
    }
    this.whole += parts.join('');
  }

  get text(): string {
    return this.whole;
  }

  get length(): number {
    return this.text.length;
  }

  /**
   * The piece holding `offset`. At a boundary between two pieces a start
   * position lies at the beginning of the later piece and an end position at
   * the end of the earlier one, so that a range never takes in an empty tail
   * of a neighbour; empty pieces are never chosen. Null when the offset lies
   * outside the text or there is no text.
   */
  locate(offset: number, side: 'start' | 'end'): Position<P> | null {
    const filled = this.filled;
    if (!Number.isInteger(offset) || offset < 0 || offset > this.whole.length || filled.length === 0) return null;
    // The last filled piece starting at (start) or before (end) the offset.
    let lo = 0;
    let hi = filled.length - 1;
    let found = -1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      const start = this.starts[filled[mid]!]!;
      if (side === 'start' ? start <= offset : start < offset) {
        found = mid;
        lo = mid + 1;
      } else {
        hi = mid - 1;
      }
    }
    const index = filled[Math.max(0, found)]!;
    return { piece: this.pieces[index]!, offset: offset - this.starts[index]! };
  }

  /** The whole-text offset of a position inside `piece`; null for a piece not in the index. */
  offsetOf(piece: P, offset: number): number | null {
    const index = this.at.get(piece);
    if (index === undefined) return null;
    return this.starts[index]! + Math.max(0, Math.min(offset, piece.data.length));
  }
}

export interface Anchorable {
  quote: string;
  start: number;
  end: number;
}

/**
 * Where a stored annotation lies in `text`: its own offsets when they still
 * hold its quote, else the first occurrence of the quote (the article was
 * parsed again and the text moved), else nowhere.
 */
export function anchor(text: string, annotation: Anchorable): { start: number; end: number } | null {
  const { quote, start, end } = annotation;
  if (quote === '') return null;
  if (holds(text, annotation)) return { start, end };
  const found = text.indexOf(quote);
  return found < 0 ? null : { start: found, end: found + quote.length };
}

/** Whether the annotation's own offsets hold its quote in `text` (which may be only the beginning of the body). */
export function holds(text: string, { quote, start, end }: Anchorable): boolean {
  return quote !== '' && end > start && end <= text.length && text.slice(start, end) === quote;
}

/** The marks of stored annotations in `text` (see anchor); those without a place are left out. */
export function layerMarks(text: string, annotations: readonly (Anchorable & { id: string })[]) {
  const marks: { id: string; start: number; end: number }[] = [];
  for (const a of annotations) {
    const at = anchor(text, a);
    if (at) marks.push({ id: a.id, ...at });
  }
  return marks;
}
