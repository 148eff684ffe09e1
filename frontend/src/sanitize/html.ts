// Untrusted HTML (saved articles, knowledge documents) reaches the page only
// after the desktop side's sanitiser ran on it; the page cleans it once more
// here right before inserting it. Task bodies, notes and snippets never come
// through HTML: they are built as DOM nodes.

import DOMPurify from 'dompurify';

/** The cleaned HTML text of an untrusted document fragment. */
export function sanitizeUntrustedHtml(html: string): string {
  return DOMPurify.sanitize(html, { USE_PROFILES: { html: true } });
}

const CLEAN = { USE_PROFILES: { html: true }, RETURN_DOM_FRAGMENT: true } as const;
const LEADING_SPACE = /^[\r\n\t ]+/;

/**
 * An untrusted document cleaned piece by piece, so that the first screen of a
 * long article goes in before the rest is cleaned. The text is parsed once,
 * the way DOMPurify parses it, into a document without a window (nothing in
 * it runs or loads); its top-level nodes are handed out in order, each run of
 * them cleaned by DOMPurify on the way out and inserted as the cleaned nodes
 * themselves, never written out as text and parsed again. DOMPurify judges
 * every node by itself and its ancestors, so the pieces put together are what
 * cleaning the whole text at once gives. Uncleaned nodes never leave here.
 */
export class UntrustedHtmlParts {
  private readonly body: HTMLElement;
  private left: number;

  constructor(html: string) {
    const doc = new DOMParser().parseFromString(html, 'text/html');
    this.body = doc.body;
    // The parser drops white space in front of the content; DOMPurify puts it back.
    const lead = LEADING_SPACE.exec(html)?.[0];
    if (lead) this.body.insertBefore(doc.createTextNode(lead), this.body.firstChild);
    this.left = this.body.childNodes.length;
  }

  /** How many top-level nodes are still to come. */
  get remaining(): number {
    return this.left;
  }

  /** The next `count` top-level nodes (at least one), cleaned; empty when none are left. */
  take(count: number): DocumentFragment {
    // DOMPurify cleans the children of a body element as it cleans the body of a parsed text.
    const group = this.body.ownerDocument.createElement('body');
    for (let n = Math.max(1, count); n > 0 && this.body.firstChild; n -= 1) {
      group.append(this.body.firstChild);
      this.left -= 1;
    }
    return (group.firstChild && DOMPurify.sanitize(group, CLEAN)) || document.createDocumentFragment();
  }
}
