// Preparing an article's body for the reader, and the measures of reading
// progress: the body brought in a screen at a time, each piece cleaned just
// before it goes in, pictures from the library's folder, bare addresses
// turned into links, the readable blocks numbered for the progress anchor.

import { UntrustedHtmlParts } from '../sanitize/html';
import { HighlightLayer, type StoredMark, textNodes } from './highlight-layer';

// ---- Bare links ----

const BARE_LINK = /https?:\/\/[A-Za-z0-9\-._~:/?#[\]@!$&'()*+,;=%]+/gi;
const TRAILING_RUN = /[.,;:!?、。，；：！？…'"”’)\]}）】」』]+$/u;

/** A link's text without its trailing punctuation; a closing ")" stays while the "(" are at least as many. */
export function trimLinkEnd(link: string): string {
  let text = link;
  for (;;) {
    if (!TRAILING_RUN.test(text)) return text;
    if (text.endsWith(')')) {
      const open = text.split('(').length - 1;
      const close = text.split(')').length - 1;
      if (open >= close) return text;
    }
    text = text.replace(TRAILING_RUN, '');
  }
}

export type TextPart = { text: string; href?: string };

/** A text cut into plain runs and web links; a text without a link is one plain run. */
export function splitLinks(text: string): TextPart[] {
  const parts: TextPart[] = [];
  let at = 0;
  for (const match of text.matchAll(BARE_LINK)) {
    const link = trimLinkEnd(match[0]);
    if (!/^https?:\/\/./i.test(link)) continue;
    const index = match.index!;
    if (index > at) parts.push({ text: text.slice(at, index) });
    parts.push({ text: link, href: link });
    at = index + link.length;
  }
  if (at < text.length) parts.push({ text: text.slice(at) });
  return parts;
}

const NO_LINKS = 'a, code, pre, textarea, script, style';

/** Turns bare web addresses in the text of `root` into links (not inside links, code or pre). */
export function linkifyBareLinks(root: Node): void {
  const doc = root.ownerDocument!;
  const walker = doc.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const targets: Text[] = [];
  for (let node = walker.nextNode() as Text | null; node; node = walker.nextNode() as Text | null) {
    if (!/https?:\/\//i.test(node.data)) continue;
    if (node.parentElement?.closest(NO_LINKS)) continue;
    targets.push(node);
  }
  for (const node of targets) {
    const parts = splitLinks(node.data);
    if (!parts.some((p) => p.href)) continue;
    const fragment = doc.createDocumentFragment();
    for (const part of parts) {
      if (part.href) {
        const a = doc.createElement('a');
        a.href = part.href;
        a.rel = 'noopener noreferrer';
        a.textContent = part.text;
        fragment.append(a);
      } else {
        fragment.append(doc.createTextNode(part.text));
      }
    }
    node.replaceWith(fragment);
  }
}

// ---- Pictures ----

const LOCAL_IMAGE = /^images\/([^/\\]+)$/;

/** Points every "images/{name}" picture at the file in the article's image folder. */
export function rewriteImageSources(root: ParentNode, imageDir: string, toAsset: (path: string) => string): void {
  const dir = imageDir.replace(/\/+$/, '');
  for (const img of root.querySelectorAll('img[src]')) {
    const match = LOCAL_IMAGE.exec(img.getAttribute('src') ?? '');
    if (match) img.setAttribute('src', toAsset(`${dir}/${match[1]}`));
  }
}

// ---- Blocks ----

const BLOCKS = 'p, h1, h2, h3, h4, h5, h6, li, blockquote, pre, figure, table, img, section > div';

/** Numbers the readable blocks from `from` on (attribute data-r-idx) and returns them in order. */
export function numberBlocks(root: ParentNode, from = 0): HTMLElement[] {
  const blocks: HTMLElement[] = [];
  for (const element of root.querySelectorAll<HTMLElement>(BLOCKS)) {
    const tag = element.tagName;
    if (tag === 'LI' || tag === 'FIGURE' || !element.querySelector(BLOCKS)) blocks.push(element);
  }
  blocks.forEach((block, i) => block.setAttribute('data-r-idx', String(from + i)));
  return blocks;
}

// ---- The body, a screen at a time ----

/** Top-level nodes brought in at least at a time while filling the screen. */
const SCREEN_BATCH = 12;
/** Top-level nodes brought in at a time otherwise (each run cleaned costs a little besides its nodes). */
const BATCH = 160;
/** What one background slice may take, in ms. */
const SLICE = 8;

/**
 * The article's body as it goes into the page: what the screen shows at
 * once, the rest in the background in short slices, always in document order
 * at the end of what is in, each piece cleaned right before (a long article's
 * first screen does not wait for the whole megabyte to be cleaned). What the
 * reader scrolls to, returns to or locates is brought in at once. Until the
 * end is in, a placeholder stands for the rest, three lines for each
 * top-level node (what a block not laid out yet counts), so that the pane
 * scrolls about as far as the whole article will.
 */
export class ReaderBody {
  readonly blocks: HTMLElement[] = [];
  readonly layer: HighlightLayer;
  private readonly parts: UntrustedHtmlParts;
  private readonly rest: HTMLElement;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private frame = 0;

  constructor(
    private readonly body: HTMLElement,
    html: string,
    private readonly imageDir: string,
    private readonly toAsset: ((path: string) => string) | null,
    annotations: readonly StoredMark[],
  ) {
    this.parts = new UntrustedHtmlParts(html);
    this.rest = body.ownerDocument.createElement('div');
    this.rest.className = 'reader-rest';
    this.rest.setAttribute('aria-hidden', 'true');
    body.replaceChildren();
    if (!this.whole) body.append(this.rest);
    this.sizeRest();
    this.layer = new HighlightLayer(body, () => this.finish());
    this.layer.load(annotations, this.whole);
  }

  /** Whether the whole article is in. */
  get whole(): boolean {
    return this.parts.remaining === 0;
  }

  private sizeRest(): void {
    this.rest.style.height = `${this.parts.remaining * 3}em`;
  }

  private bringIn(count: number): void {
    const fragment = this.parts.take(count);
    // Cleaned first: the library's pictures take the shell's asset scheme only after.
    if (this.toAsset) rewriteImageSources(fragment, this.imageDir, this.toAsset);
    linkifyBareLinks(fragment);
    this.blocks.push(...numberBlocks(fragment, this.blocks.length));
    const texts = textNodes(fragment);
    if (this.whole) {
      this.rest.replaceWith(fragment);
    } else {
      this.rest.before(fragment);
      this.sizeRest();
    }
    this.layer.extend(texts, this.whole);
  }

  /**
   * Brings the body in until what is in reaches `bottom` (viewport
   * coordinates): each round as many nodes as the placeholder gives the gap,
   * so that a long laid-out body is measured only a time or two.
   */
  fillTo(bottom: number): void {
    while (!this.whole) {
      const rest = this.rest.getBoundingClientRect();
      if (rest.top >= bottom) return;
      this.bringIn(Math.max(SCREEN_BATCH, Math.ceil((bottom - rest.top) / (rest.height / this.parts.remaining))));
    }
  }

  /** Brings the body in until block `index` is in (or the whole body, when it has fewer blocks). */
  reach(index: number): void {
    while (!this.whole && this.blocks.length <= index) this.bringIn(BATCH);
  }

  /** Brings in the whole body now. */
  finish(): void {
    while (!this.whole) this.bringIn(BATCH);
  }

  /** Brings in the rest in the background, a short slice per task, starting after the next frame. */
  start(): void {
    const slice = () => {
      this.timer = null;
      const end = performance.now() + SLICE;
      while (!this.whole && performance.now() < end) this.bringIn(BATCH);
      if (!this.whole) this.timer = setTimeout(slice, 0);
    };
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.timer = setTimeout(slice, 0);
    });
  }

  destroy(): void {
    cancelAnimationFrame(this.frame);
    if (this.timer) clearTimeout(this.timer);
    this.layer.destroy();
    this.body.replaceChildren();
  }
}

// ---- Progress ----

/** Reading progress of a pane in whole percent. */
export function scrollPercent(scrollTop: number, clientHeight: number, scrollHeight: number): number {
  if (scrollHeight <= clientHeight + 2) return 100;
  const percent = Math.round(((scrollTop + clientHeight) / scrollHeight) * 100);
  return Math.max(0, Math.min(100, percent));
}

/** The block number an anchor names; null for anything that is not "idx:{N}". */
export function parseAnchor(anchor: string | null | undefined): number | null {
  const match = /^idx:(\d+)$/.exec(anchor ?? '');
  return match ? Number(match[1]) : null;
}

/**
 * "idx:{N}" of the first block whose bottom lies more than 4 px below the
 * pane's top. Blocks follow the page downwards, so the search halves the list
 * and then steps back over nested blocks that also qualify.
 */
export function anchorOf(blocks: readonly { getBoundingClientRect(): { bottom: number } }[], paneTop: number): string | null {
  const below = (i: number) => blocks[i]!.getBoundingClientRect().bottom > paneTop + 4;
  let lo = 0;
  let hi = blocks.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (below(mid)) hi = mid;
    else lo = mid + 1;
  }
  if (lo >= blocks.length) return null;
  while (lo > 0 && below(lo - 1)) lo -= 1;
  return `idx:${lo}`;
}
