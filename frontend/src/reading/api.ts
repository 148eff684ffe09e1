// ReadingApi: the reading operations with one error wrapping. Inside the
// desktop each is one command (backend/reading.ts); elsewhere an in-memory
// library of two sample articles stands in (demo mode).

import { activeBridge, backendMode } from '../backend/index';
import { desktopReadingCalls, type ReadingCalls } from '../backend/reading';
import { displayHost } from './derive';
import { stripDetail, type ReadingAnnotation, type ReadingArticleDetail, type ReadingContext } from './types';

export class ReadingError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'ReadingError';
  }
}

/** Any rejection as a ReadingError: an error's message, a bare text, else a fixed text. */
export function toReadingError(reason: unknown): ReadingError {
  if (reason instanceof ReadingError) return reason;
  if (reason instanceof Error) return new ReadingError(reason.message);
  if (typeof reason === 'string') return new ReadingError(reason);
  return new ReadingError('阅读库返回了未知错误');
}

export type ReadingApi = ReadingCalls;

const PASSTHROUGH = new Set(['onParsed', 'toAsset', 'can', 'desktop', 'clipboardText']);

/** Wraps every asynchronous operation of `calls` so that it rejects with a ReadingError. */
export function withReadingErrors(calls: ReadingCalls): ReadingApi {
  const out: Record<string, unknown> = {};
  for (const [name, value] of Object.entries(calls)) {
    if (typeof value !== 'function' || PASSTHROUGH.has(name)) {
      out[name] = value;
      continue;
    }
    out[name] = async (...args: unknown[]) => {
      try {
        return await (value as (...a: unknown[]) => Promise<unknown>)(...args);
      } catch (error) {
        throw toReadingError(error);
      }
    };
  }
  return out as unknown as ReadingApi;
}

// ---- Demo library --------------------------------------------------------------------------------

const emptyContext = (parseStatus: string): ReadingContext => ({
  saved_reason: '',
  focus_questions: '',
  revisit_condition: '',
  personal_notes: '',
  revisit_type: 'NONE',
  parse_status: parseStatus,
  project_links: [],
  task_links: [],
});

function sample(n: number, title: string, url: string, html: string, addedAt: number, progress: number): ReadingArticleDetail {
  return {
    id: `rmock${n}`,
    url,
    title,
    site_name: displayHost(url),
    excerpt: html.replace(/<[^>]+>/g, '').slice(0, 80),
    byline: null,
    cover_path: null,
    word_count: html.length,
    reading_minutes: Math.max(1, Math.round(html.length / 400)),
    added_at: addedAt,
    last_opened_at: null,
    progress_percent: progress,
    progress_anchor: null,
    read_at: null,
    annotation_count: 0,
    parse_status: 'ok',
    parse_error: '',
    kind: 'article',
    updated_at: null,
    content_html: html,
    markdown: null,
    image_dir: '',
    annotations: [],
    context: emptyContext('ok'),
  };
}

const escapeHtml = (text: string) => text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

/** The demo library: kept in memory, nothing written. */
export function memoryReadingCalls(now: () => number = Date.now, delay = (ms: number) => new Promise((r) => setTimeout(r, ms))): ReadingCalls {
  const start = now();
  const items: ReadingArticleDetail[] = [
    sample(
      2,
      '把任务清单留在仓库里',
      'https://example.com/notes/tasks-in-repo',
      '<h2>为什么</h2><p>任务清单与代码放在一起，评审时一眼就能看到计划与进度。</p><p>每一项任务都有稳定的编号，agent 也能读写。</p>',
      start - 3_600_000,
      0,
    ),
    sample(
      1,
      'Reading later, reading well',
      'https://www.example.org/essays/read-later',
      '<p>A read-later list is only useful when it is read.</p><p>Keep the reason you saved a page next to it.</p>',
      start - 86_400_000,
      35,
    ),
  ];
  const parsedListeners = new Set<() => void>();
  let counter = 0;
  let noteCounter = 0;
  const copy = <T>(v: T): T => JSON.parse(JSON.stringify(v)) as T;
  const find = (id: string) => {
    const item = items.find((i) => i.id === id);
    if (!item) throw new ReadingError(`阅读记录不存在: ${id}`);
    return item;
  };
  const summary = (item: ReadingArticleDetail) => copy({ ...stripDetail(item), annotation_count: item.annotations.length });
  const noteDetail = (id: string, markdown: string, at: number): ReadingArticleDetail => {
    const title = markdown.trim().split('\n')[0]!.replace(/^#+\s*/, '').slice(0, 60) || '随记';
    return {
      ...sample(0, title, `note://${id}`, `<p>${escapeHtml(markdown)}</p>`, at, 0),
      id,
      site_name: '',
      excerpt: markdown.trim().slice(0, 80),
      kind: 'note',
      markdown,
      updated_at: at,
    };
  };
  const unsupported = (text: string) => () => Promise.reject(new ReadingError(text));

  return {
    list: async () => [...items].sort((a, b) => b.added_at - a.added_at).map(summary),
    get: async (id) => {
      const item = find(id);
      item.last_opened_at = now();
      return copy({ ...item, annotation_count: item.annotations.length });
    },
    async quickAdd(url) {
      await delay(600);
      const existing = items.find((i) => i.url === url);
      if (existing) return summary(existing);
      counter += 1;
      const item = sample(100 + counter, `示例文章 · ${displayHost(url)}`, url, '<p>（演示模式不抓取正文）</p>', now(), 0);
      item.id = `rmock${100 + counter}`;
      item.parse_status = 'pending';
      item.context.parse_status = 'pending';
      items.push(item);
      void delay(1200).then(() => {
        item.parse_status = 'ok';
        item.context.parse_status = 'ok';
        for (const listener of [...parsedListeners]) listener();
      });
      return summary(item);
    },
    importBrowserPage: unsupported('浏览器模式没有本地文件读取能力，请在桌面应用中使用'),
    importFile: unsupported('浏览器模式没有本地文件读取能力，请在桌面应用中使用'),
    async noteAppend(markdown) {
      if (markdown.trim() === '') throw new ReadingError('随记内容为空');
      noteCounter += 1;
      const note = noteDetail(`rnote${noteCounter}`, markdown, now());
      items.push(note);
      return copy(note);
    },
    async noteUpdate(id, markdown) {
      const item = find(id);
      if (item.kind !== 'note') throw new ReadingError('该条目不是随记');
      if (markdown.trim() === '') throw new ReadingError('随记内容为空');
      const next = { ...noteDetail(id, markdown, item.added_at), updated_at: now(), added_at: item.added_at };
      Object.assign(item, next);
      return copy(item);
    },
    async retryParse(id) {
      const item = find(id);
      item.parse_status = 'pending';
      item.parse_error = '';
      return summary(item);
    },
    resumePending: async () => undefined,
    refetch: async (id) => copy(find(id)),
    async setProgress(id, percent, anchor) {
      const item = find(id);
      item.progress_percent = Math.max(0, Math.min(100, percent));
      item.progress_anchor = percent > 0 && percent < 100 ? anchor : null;
      if (percent >= 100 && item.read_at == null) item.read_at = now();
      return summary(item);
    },
    async setRead(id, read) {
      const item = find(id);
      item.read_at = read ? now() : null;
      if (!read && item.progress_percent >= 100) item.progress_percent = 0;
      return summary(item);
    },
    async remove(id) {
      find(id);
      items.splice(items.findIndex((i) => i.id === id), 1);
    },
    async updateContext(id, context) {
      const item = find(id);
      item.context = { ...item.context, ...context, revisit_type: context.revisit_type || 'NONE' };
      return copy(item);
    },
    async linkProject(id, projectRef, label) {
      const item = find(id);
      if (projectRef.trim() === '') throw new ReadingError('关联引用不能为空');
      item.context.project_links = [...item.context.project_links.filter((l) => l.reference !== projectRef), { reference: projectRef, label, created_at: now() }];
      return copy(item);
    },
    async unlinkProject(id, projectRef) {
      const item = find(id);
      item.context.project_links = item.context.project_links.filter((l) => l.reference !== projectRef);
      return copy(item);
    },
    async linkTask(id, taskRef, label) {
      const item = find(id);
      if (taskRef.trim() === '') throw new ReadingError('关联引用不能为空');
      item.context.task_links = [...item.context.task_links.filter((l) => l.reference !== taskRef), { reference: taskRef, label, created_at: now() }];
      return copy(item);
    },
    async unlinkTask(id, taskRef) {
      const item = find(id);
      item.context.task_links = item.context.task_links.filter((l) => l.reference !== taskRef);
      return copy(item);
    },
    async exportReference(id) {
      const item = find(id);
      return `> [${item.title}](${item.url})\n`;
    },
    exportArticle: unsupported('浏览器版不支持另存到本机目录，请使用桌面端。'),
    openSavedFile: unsupported('浏览器版无法打开本机文件，请使用桌面端。'),
    openSavedDir: unsupported('浏览器版无法打开本机目录，请使用桌面端。'),
    async upsertAnnotation(a) {
      const item = find(a.article_id);
      const old = item.annotations.find((x) => x.id === a.id);
      const at = now();
      const stored: ReadingAnnotation = { ...a, note: a.note, created_at: old?.created_at ?? at, updated_at: at };
      item.annotations = [...item.annotations.filter((x) => x.id !== a.id), stored].sort((x, y) => x.start - y.start || x.created_at - y.created_at);
      return copy(stored);
    },
    async deleteAnnotation(id) {
      for (const item of items) item.annotations = item.annotations.filter((x) => x.id !== id);
    },
    onParsed(handler) {
      parsedListeners.add(handler);
      return () => void parsedListeners.delete(handler);
    },
    async clipboardText() {
      try {
        return await navigator.clipboard.readText();
      } catch {
        return null;
      }
    },
    toAsset: null,
    chooseImportFile: unsupported('浏览器模式没有本地文件读取能力，请在桌面应用中使用'),
    chooseExportDir: unsupported('浏览器版不支持另存到本机目录，请使用桌面端。'),
    can: () => true,
    desktop: false,
  };
}

let shared: ReadingApi | null = null;
let sharedMode: string | null = null;

/** The reading operations of the chosen backend mode. */
export function readingApi(): ReadingApi {
  const mode = backendMode();
  const bridge = activeBridge();
  if (!shared || sharedMode !== mode) {
    shared = withReadingErrors(mode === 'desktop' && bridge ? desktopReadingCalls(bridge) : memoryReadingCalls());
    sharedMode = mode;
  }
  return shared;
}
