// ReadingModel: the one state controller of the reading library in the main
// window: the loaded list, the filters, the items with an operation in
// flight, the open article, and every operation the reading screens perform.
// Views read it through subscribe/getState and never call the desktop
// themselves.

import { READING_RELOAD, onAppEvent } from '../frame/app-events';
import type { ReadingApi } from './api';
import { toReadingError } from './api';
import { normalizeLink } from './links';
import { unreadBadge, visibleItems, type KindFilter, type StateFilter } from './derive';
import { stripDetail, type AnnotationPayload, type ReadingAnnotation, type ReadingArticle, type ReadingArticleDetail } from './types';

export interface BatchState {
  running: boolean;
  total: number;
  ok: number;
  failed: number;
}

export interface ReadingState {
  articles: ReadingArticle[];
  loading: boolean;
  error: string | null;
  filter: StateFilter;
  kindFilter: KindFilter;
  adding: boolean;
  addError: string | null;
  batch: BatchState;
  batchErrors: { url: string; message: string }[];
  busy: ReadonlySet<string>;
  open: ReadingArticleDetail | null;
  opening: string | null;
}

export const ADD_NEEDS_LINK = '请输入完整的 http/https 链接';
export const NOTE_EMPTY = '随记内容为空';

const message = (error: unknown) => toReadingError(error).message;

/** The list with `items` in front, older copies of their IDs removed. */
function putFront(articles: readonly ReadingArticle[], items: readonly ReadingArticle[]): ReadingArticle[] {
  const ids = new Set(items.map((i) => i.id));
  return [...items, ...articles.filter((a) => !ids.has(a.id))];
}

/** Sorted as the store orders a detail's annotations: by start, then by creation. */
export function sortAnnotations(list: readonly ReadingAnnotation[]): ReadingAnnotation[] {
  return [...list].sort((a, b) => a.start - b.start || a.created_at - b.created_at);
}

export class ReadingModel {
  private state: ReadingState = {
    articles: [],
    loading: true,
    error: null,
    filter: 'all',
    kindFilter: 'all',
    adding: false,
    addError: null,
    batch: { running: false, total: 0, ok: 0, failed: 0 },
    batchErrors: [],
    busy: new Set(),
    open: null,
    opening: null,
  };
  private listeners = new Set<() => void>();
  private requests = 0;
  private stops: (() => void)[] = [];
  private started = false;

  constructor(readonly api: ReadingApi) {}

  getState = (): ReadingState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  /** The items the list shows under the current filters. */
  get visible(): ReadingArticle[] {
    return visibleItems(this.state.articles, this.state.filter, this.state.kindFilter);
  }

  /** The navigation's count. */
  get badge(): number {
    return unreadBadge(this.state.articles);
  }

  private set(patch: Partial<ReadingState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener();
  }

  private setBusy(id: string, on: boolean): void {
    const busy = new Set(this.state.busy);
    if (on) busy.add(id);
    else busy.delete(id);
    this.set({ busy });
  }

  /**
   * Once per main window: the first load, the resume of pending parses, and
   * the reloads. On the desktop the frame turns a finished parse, a sync that
   * pulled articles and every switch to the reading view into one reload
   * signal; the demo library reports its own parses.
   */
  start(): void {
    if (this.started) return;
    this.started = true;
    void this.refresh();
    if (this.api.can('reading_resume_pending')) this.api.resumePending().catch(() => {});
    this.stops.push(onAppEvent(READING_RELOAD, () => void this.refresh()));
    if (!this.api.desktop) this.stops.push(this.api.onParsed(() => void this.refresh()));
  }

  stop(): void {
    this.started = false;
    for (const stop of this.stops.splice(0)) stop();
  }

  async refresh(): Promise<void> {
    const request = ++this.requests;
    try {
      const articles = await this.api.list();
      if (request === this.requests) this.set({ articles, error: null });
    } catch (error) {
      if (request === this.requests) this.set({ error: message(error) });
    } finally {
      if (request === this.requests) this.set({ loading: false });
    }
  }

  setFilter = (filter: StateFilter) => this.set({ filter });
  setKindFilter = (kindFilter: KindFilter) => this.set({ kindFilter });
  clearAddError = () => this.set({ addError: null });
  clearError = () => this.set({ error: null });

  /** Lays a returned summary over the list's item and over the open article. */
  applySummary(summary: ReadingArticle): void {
    const articles = this.state.articles.some((a) => a.id === summary.id)
      ? this.state.articles.map((a) => (a.id === summary.id ? summary : a))
      : this.state.articles;
    const open = this.state.open && this.state.open.id === summary.id ? { ...this.state.open, ...summary } : this.state.open;
    this.set({ articles, open });
  }

  /** Replaces the open article with a fresh detail of the same ID. */
  applyDetail = (detail: ReadingArticleDetail): void => {
    if (this.state.open && this.state.open.id === detail.id) this.set({ open: detail });
  };

  private async itemOperation<T>(id: string, run: () => Promise<T>, done: (value: T) => void): Promise<boolean> {
    this.setBusy(id, true);
    try {
      done(await run());
      return true;
    } catch (error) {
      this.set({ error: message(error) });
      return false;
    } finally {
      this.setBusy(id, false);
    }
  }

  retryParse = (id: string) => this.itemOperation(id, () => this.api.retryParse(id), (s) => this.applySummary(s));
  setRead = (id: string, read: boolean) => this.itemOperation(id, () => this.api.setRead(id, read), (s) => this.applySummary(s));
  remove = (id: string) =>
    this.itemOperation(
      id,
      () => this.api.remove(id),
      () =>
        this.set({
          articles: this.state.articles.filter((a) => a.id !== id),
          open: this.state.open?.id === id ? null : this.state.open,
        }),
    );

  async openArticle(id: string): Promise<void> {
    this.set({ opening: id });
    try {
      const detail = await this.api.get(id);
      this.set({ open: detail, error: null });
    } catch (error) {
      this.set({ error: message(error) });
    } finally {
      if (this.state.opening === id) this.set({ opening: null });
    }
  }

  closeArticle = async (): Promise<void> => {
    this.set({ open: null });
    await this.refresh();
  };

  saveProgress = async (id: string, percent: number, anchor: string | null): Promise<void> => {
    try {
      this.applySummary(await this.api.setProgress(id, percent, anchor));
    } catch (error) {
      this.set({ error: message(error) });
    }
  };

  getDetail = (id: string) => this.api.get(id);

  // ---- Annotations ----

  upsertAnnotation = async (payload: AnnotationPayload): Promise<ReadingAnnotation | null> => {
    try {
      const stored = await this.api.upsertAnnotation(payload);
      const open = this.state.open;
      if (open && open.id === stored.article_id) {
        const annotations = sortAnnotations([...open.annotations.filter((a) => a.id !== stored.id), stored]);
        this.setOpenAnnotations(open, annotations);
      }
      return stored;
    } catch (error) {
      this.set({ error: message(error) });
      return null;
    }
  };

  deleteAnnotation = async (articleId: string, id: string): Promise<void> => {
    try {
      await this.api.deleteAnnotation(id);
      const open = this.state.open;
      if (open && open.id === articleId) this.setOpenAnnotations(open, open.annotations.filter((a) => a.id !== id));
    } catch (error) {
      this.set({ error: message(error) });
    }
  };

  private setOpenAnnotations(open: ReadingArticleDetail, annotations: ReadingAnnotation[]): void {
    const count = annotations.length;
    this.set({
      open: { ...open, annotations, annotation_count: count },
      articles: this.state.articles.map((a) => (a.id === open.id ? { ...a, annotation_count: count } : a)),
    });
  }

  // ---- Adding ----

  private async addPattern(run: () => Promise<ReadingArticle>): Promise<boolean> {
    this.set({ adding: true, addError: null });
    try {
      const item = await run();
      this.set({ articles: putFront(this.state.articles, [item]) });
      return true;
    } catch (error) {
      this.set({ addError: message(error) });
      return false;
    } finally {
      this.set({ adding: false });
    }
  }

  add = async (text: string): Promise<boolean> => {
    const link = normalizeLink(text);
    if (link === null) {
      this.set({ addError: ADD_NEEDS_LINK });
      return false;
    }
    return this.addPattern(() => this.api.quickAdd(link));
  };

  noteAppend = async (text: string): Promise<boolean> => {
    if (text.trim() === '') {
      this.set({ addError: NOTE_EMPTY });
      return false;
    }
    return this.addPattern(async () => stripDetail(await this.api.noteAppend(text)));
  };

  importFile = (path: string) => this.addPattern(async () => stripDetail(await this.api.importFile(path)));

  importBrowserPage = (url: string, html: string) =>
    this.addPattern(async () => stripDetail(await this.api.importBrowserPage(url, html)));

  addBatch = async (urls: readonly string[]): Promise<void> => {
    if (urls.length === 0) return;
    this.set({ batchErrors: [], batch: { running: true, total: urls.length, ok: 0, failed: 0 } });
    const saved: ReadingArticle[] = [];
    const errors: { url: string; message: string }[] = [];
    for (const url of urls) {
      try {
        saved.push(await this.api.quickAdd(url));
      } catch (error) {
        errors.push({ url, message: message(error) });
      }
    }
    this.set({
      articles: putFront(this.state.articles, [...saved].reverse()),
      batchErrors: errors,
      batch: { running: false, total: urls.length, ok: saved.length, failed: errors.length },
    });
  };

  noteUpdate = (id: string, markdown: string) =>
    this.itemOperation(
      id,
      () => this.api.noteUpdate(id, markdown),
      (detail) => {
        const summary = stripDetail(detail);
        this.set({ articles: this.state.articles.map((a) => (a.id === id ? summary : a)) });
      },
    );
}
