// The highlight layer of the reader: ranges over the body's text from the
// offset index, drawn with the CSS Custom Highlight API (nothing is inserted
// into the article's markup), a selected highlight drawn stronger, hit tests
// for clicks, and the user's text selection turned into a quote with offsets.
// A long body grows at its end after the first screen is shown: the index
// grows with it, and a stored annotation gets its highlight as soon as its
// place is certain (its own offsets once the text reaches them, its quote's
// first occurrence once the whole body is in).

import { type Anchorable, holds, layerMarks, OffsetIndex } from './offset-index';

export const MARK_HIGHLIGHT = 'reading-mark';
export const SELECTED_HIGHLIGHT = 'reading-mark-selected';

export interface LayerMark {
  id: string;
  start: number;
  end: number;
}

export type StoredMark = Anchorable & { id: string };

export interface TextSelection {
  quote: string;
  start: number;
  end: number;
  range: Range;
}

interface HighlightRegistry {
  set(name: string, highlight: unknown): void;
  delete(name: string): void;
}

type HighlightCtor = new (...ranges: Range[]) => { add(range: Range): void; clear(): void };

function registry(): { highlights: HighlightRegistry; Highlight: HighlightCtor } | null {
  const css = (globalThis as { CSS?: { highlights?: HighlightRegistry } }).CSS;
  const Highlight = (globalThis as { Highlight?: HighlightCtor }).Highlight;
  if (!css?.highlights || !Highlight) return null;
  return { highlights: css.highlights, Highlight };
}

/** The text nodes under `root` in document order. */
export function textNodes(root: Node): Text[] {
  const walker = root.ownerDocument!.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const nodes: Text[] = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) nodes.push(node as Text);
  return nodes;
}

export class HighlightLayer {
  readonly index: OffsetIndex<Text>;
  private marks = new Map<string, { mark: LayerMark; range: Range }>();
  private selected: string | null = null;
  private readonly css = registry();
  private readonly base;
  private readonly strong;
  /** Stored annotations whose own offsets lie beyond the text so far. */
  private waiting: StoredMark[] = [];
  /** Stored annotations whose offsets do not hold: placed by their quote once the body is whole. */
  private drifted: StoredMark[] = [];
  private whole = true;

  /** `settle` brings in the rest of a body that is still growing. */
  constructor(
    readonly root: HTMLElement,
    private readonly settle: () => void = () => {},
  ) {
    this.index = new OffsetIndex(textNodes(root));
    this.base = this.css ? new this.css.Highlight() : null;
    this.strong = this.css ? new this.css.Highlight() : null;
    this.css?.highlights.set(MARK_HIGHLIGHT, this.base);
    this.css?.highlights.set(SELECTED_HIGHLIGHT, this.strong);
  }

  /** The body's text content, as the offsets count it. */
  get text(): string {
    return this.index.text;
  }

  rangeOf(start: number, end: number): Range | null {
    if (!(end > start)) return null;
    const from = this.index.locate(start, 'start');
    const to = this.index.locate(end, 'end');
    if (!from || !to) return null;
    const range = this.root.ownerDocument.createRange();
    range.setStart(from.piece, from.offset);
    range.setEnd(to.piece, to.offset);
    return range;
  }

  /**
   * Replaces every highlight with those of the stored annotations (see
   * anchor). `whole` false: the body's text is only its beginning so far.
   */
  load(annotations: readonly StoredMark[], whole = true): void {
    this.marks.clear();
    this.waiting = [...annotations];
    this.drifted = [];
    this.whole = whole;
    this.place();
  }

  /** Indexes the text nodes just added at the end of the body; `whole` once nothing more follows. */
  extend(texts: readonly Text[], whole: boolean): void {
    this.index.append(texts);
    this.whole = whole;
    this.place();
  }

  private place(): void {
    if (this.waiting.length === 0 && (this.drifted.length === 0 || !this.whole)) return;
    const text = this.text;
    const found: LayerMark[] = [];
    const waiting: StoredMark[] = [];
    for (const a of this.waiting) {
      if (holds(text, a)) found.push({ id: a.id, start: a.start, end: a.end });
      else if (this.whole || a.end <= text.length) this.drifted.push(a);
      else waiting.push(a);
    }
    this.waiting = waiting;
    if (this.whole) {
      found.push(...layerMarks(text, this.drifted));
      this.drifted = [];
    }
    for (const mark of found) {
      const range = this.rangeOf(mark.start, mark.end);
      if (range) this.marks.set(mark.id, { mark, range });
    }
    if (found.length > 0) this.redraw();
  }

  add(mark: LayerMark): boolean {
    const range = this.rangeOf(mark.start, mark.end);
    if (!range) return false;
    this.marks.set(mark.id, { mark, range });
    this.redraw();
    return true;
  }

  remove(id: string): void {
    this.waiting = this.waiting.filter((a) => a.id !== id);
    this.drifted = this.drifted.filter((a) => a.id !== id);
    if (!this.marks.delete(id)) return;
    if (this.selected === id) this.selected = null;
    this.redraw();
  }

  /** Whether the highlight is drawn; one still waiting for the rest of the body brings the rest in first. */
  has(id: string): boolean {
    const unplaced = (a: StoredMark) => a.id === id;
    if (!this.marks.has(id) && (this.waiting.some(unplaced) || this.drifted.some(unplaced))) this.settle();
    return this.marks.has(id);
  }

  ids(): string[] {
    return [...this.marks.keys()];
  }

  range(id: string): Range | null {
    return this.marks.get(id)?.range ?? null;
  }

  select(id: string | null): void {
    this.selected = id !== null && this.marks.has(id) ? id : null;
    this.redraw();
  }

  get selectedId(): string | null {
    return this.selected;
  }

  /** The highlights under a point of the viewport, shortest first. */
  marksAt(x: number, y: number): string[] {
    const offset = this.offsetAtPoint(x, y);
    if (offset === null) return [];
    const hits: LayerMark[] = [];
    for (const { mark, range } of this.marks.values()) {
      if (mark.start <= offset && offset < mark.end) {
        // The caret lands between characters: make sure the point is on the highlight's boxes.
        const onBox = [...range.getClientRects()].some((r) => x >= r.left && x <= r.right && y >= r.top && y <= r.bottom);
        if (onBox) hits.push(mark);
      }
    }
    return hits.sort((a, b) => a.end - a.start - (b.end - b.start)).map((m) => m.id);
  }

  private offsetAtPoint(x: number, y: number): number | null {
    const doc = this.root.ownerDocument as Document & {
      caretPositionFromPoint?(x: number, y: number): { offsetNode: Node; offset: number } | null;
      caretRangeFromPoint?(x: number, y: number): Range | null;
    };
    let node: Node | null = null;
    let offset = 0;
    const position = doc.caretPositionFromPoint?.(x, y);
    if (position) {
      node = position.offsetNode;
      offset = position.offset;
    } else {
      const range = doc.caretRangeFromPoint?.(x, y);
      if (range) {
        node = range.startContainer;
        offset = range.startOffset;
      }
    }
    if (!node || node.nodeType !== Node.TEXT_NODE || !this.root.contains(node)) return null;
    return this.index.offsetOf(node as Text, offset);
  }

  /** The whole-text offset of a boundary point of a DOM range inside the body. */
  boundaryOffset(container: Node, offset: number): number | null {
    if (!this.root.contains(container)) return null;
    if (container.nodeType === Node.TEXT_NODE) return this.index.offsetOf(container as Text, offset);
    // A point between children: the length of the text before it.
    const probe = this.root.ownerDocument.createRange();
    probe.setStart(this.root, 0);
    probe.setEnd(container, offset);
    return probe.toString().length;
  }

  /** The current text selection inside the body as a quote with offsets; null when there is none. */
  selection(): TextSelection | null {
    const selection = this.root.ownerDocument.getSelection();
    if (!selection || selection.rangeCount === 0 || selection.isCollapsed) return null;
    const range = selection.getRangeAt(0);
    if (!this.root.contains(range.commonAncestorContainer)) return null;
    const start = this.boundaryOffset(range.startContainer, range.startOffset);
    const end = this.boundaryOffset(range.endContainer, range.endOffset);
    if (start === null || end === null || !(end > start)) return null;
    const quote = this.text.slice(start, end);
    return { quote, start, end, range: range.cloneRange() };
  }

  private redraw(): void {
    if (!this.base || !this.strong) return;
    this.base.clear();
    this.strong.clear();
    for (const [id, { range }] of this.marks) {
      if (id === this.selected) this.strong.add(range);
      else this.base.add(range);
    }
  }

  destroy(): void {
    this.marks.clear();
    this.base?.clear();
    this.strong?.clear();
    this.css?.highlights.delete(MARK_HIGHLIGHT);
    this.css?.highlights.delete(SELECTED_HIGHLIGHT);
  }
}
