// Values every reading screen derives from a library item, and the list's
// filters and counts.

import type { ReadingArticle } from './types';

export type ReadState = 'unread' | 'reading' | 'read';
export type StateFilter = 'all' | ReadState;
export type KindFilter = 'all' | 'article' | 'note';

type Progress = Pick<ReadingArticle, 'read_at' | 'progress_percent'>;

export function readState(item: Progress): ReadState {
  if (item.read_at != null || item.progress_percent >= 100) return 'read';
  return item.progress_percent > 0 ? 'reading' : 'unread';
}

export const isRead = (item: Progress) => readState(item) === 'read';

/** Worth offering a return to the last position: not read, and between 10 % and 100 %. */
export function resumable(item: Progress): boolean {
  return item.read_at == null && item.progress_percent >= 10 && item.progress_percent < 100;
}

/** The URL's host without a leading "www."; the whole text when it is no URL. */
export function displayHost(url: string): string {
  try {
    const host = new URL(url).hostname;
    if (host === '') return url;
    return host.startsWith('www.') ? host.slice(4) : host;
  } catch {
    return url;
  }
}

/** Where a card's cover comes from: the shell's asset URL on the desktop, a web address elsewhere. */
export function coverUrl(coverPath: string | null, toAsset: ((path: string) => string) | null): string | null {
  if (!coverPath) return null;
  if (toAsset) return toAsset(coverPath);
  return coverPath.startsWith('http') ? coverPath : null;
}

const ORIGINAL_BYLINE = /^(原创[，,]?\s*)(\S+)\s+(.+)$/s;

/** Public-account excerpts that open with "原创 {author} …" get " · " after the author. */
export function tidyExcerpt(excerpt: string): string {
  return excerpt.replace(ORIGINAL_BYLINE, '$1$2 · $3');
}

export function matchesFilters(item: ReadingArticle, filter: StateFilter, kind: KindFilter): boolean {
  return (filter === 'all' || readState(item) === filter) && (kind === 'all' || item.kind === kind);
}

export function visibleItems(items: readonly ReadingArticle[], filter: StateFilter, kind: KindFilter): ReadingArticle[] {
  return items.filter((item) => matchesFilters(item, filter, kind));
}

/** The navigation's count: everything not read yet, notes included. */
export function unreadBadge(items: readonly ReadingArticle[]): number {
  let n = 0;
  for (const item of items) if (!isRead(item)) n += 1;
  return n;
}

export interface LibraryCounts {
  articles: number;
  notes: number;
  unread: number;
  reading: number;
  read: number;
  all: number;
}

/** The header's and the chips' counts, always over the whole library. */
export function libraryCounts(items: readonly ReadingArticle[]): LibraryCounts {
  const counts: LibraryCounts = { articles: 0, notes: 0, unread: 0, reading: 0, read: 0, all: items.length };
  for (const item of items) {
    if (item.kind === 'article') counts.articles += 1;
    else if (item.kind === 'note') counts.notes += 1;
    counts[readState(item)] += 1;
  }
  return counts;
}
