// Untrusted HTML (saved articles, knowledge documents) reaches the page only
// after the desktop side's sanitiser ran on it; the page cleans it once more
// here right before inserting it. Task bodies, notes and snippets never come
// through HTML: they are built as DOM nodes.

import DOMPurify from 'dompurify';

/** The cleaned HTML text of an untrusted document fragment. */
export function sanitizeUntrustedHtml(html: string): string {
  return DOMPurify.sanitize(html, { USE_PROFILES: { html: true } });
}

/**
 * Replaces the children of `element` with the cleaned fragment. The cleaned
 * nodes go in as they are, without being written out as text and parsed
 * again (half the work for a long article, and nothing to re-interpret).
 */
export function insertUntrustedHtml(element: Element, html: string): void {
  const cleaned = DOMPurify.sanitize(html, { USE_PROFILES: { html: true }, RETURN_DOM_FRAGMENT: true });
  if (cleaned) element.replaceChildren(cleaned);
  else element.replaceChildren();
}
