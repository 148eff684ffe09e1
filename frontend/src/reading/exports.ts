// Saving an article as a self-contained HTML or Markdown folder from the
// inbox: the folder dialog, the export, the remembered last export of each
// article, and the notice that reports it (with opening the file or folder and
// a fresh download when the folder has gone).

import { exportNamingParts, type AppSettings } from '../settings/app-settings';
import { forgetExport, readExportRecords, recordExport, type ExportRecord } from '../settings/device-keys';
import type { KeyValueStorage } from '../settings/storage';
import { toReadingError, type ReadingApi } from './api';
import type { ExportFormat } from './types';

export interface ExportNotice {
  kind: 'status' | 'error' | 'dir-missing';
  message: string;
  path?: string;
  dir?: string;
  redo?: { id: string; format: ExportFormat };
}

export interface ExportState {
  notice: ExportNotice | null;
  running: boolean;
  records: Record<string, ExportRecord>;
}

export const NO_ARTICLE = '没有可保存的文章';
export const BROWSER_CANNOT_EXPORT = '浏览器版不支持另存到本机目录，请使用桌面端。';
export const DIR_MISSING = '目录可能被移动或删除，可以重新下载';

export class ExportController {
  private state: ExportState;
  private listeners = new Set<() => void>();
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly api: ReadingApi,
    private readonly storage: KeyValueStorage | null,
    private readonly settings: () => Pick<AppSettings, 'exportNaming' | 'exportPrefix' | 'exportSuffix'>,
    private readonly now: () => number = Date.now,
  ) {
    this.state = { notice: null, running: false, records: readExportRecords(storage) };
  }

  getState = () => this.state;
  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  private set(patch: Partial<ExportState>) {
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener();
  }

  /** Shows a notice in place of the last one; it hides itself after 12 s with a path, else after 6 s. */
  show(notice: ExportNotice): void {
    if (this.timer) clearTimeout(this.timer);
    const patch: Partial<ExportState> = { notice };
    if (notice.kind === 'status') patch.records = readExportRecords(this.storage);
    this.set(patch);
    this.timer = setTimeout(() => {
      this.timer = null;
      this.set({ notice: null });
    }, notice.path ? 12_000 : 6_000);
  }

  dismiss(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.set({ notice: null });
  }

  async exportArticle(id: string | null, format: ExportFormat): Promise<void> {
    if (!id) return this.show({ kind: 'error', message: NO_ARTICLE });
    if (!this.api.desktop) return this.show({ kind: 'error', message: BROWSER_CANNOT_EXPORT });
    this.set({ running: true });
    try {
      const dir = await this.api.chooseExportDir();
      if (dir === null) return;
      const { prefix, suffix } = exportNamingParts(this.settings());
      const result = await this.api.exportArticle(id, format, dir, prefix, suffix);
      recordExport(this.storage, { articleId: id, path: result.path, dir: result.dir, format, images: result.images, savedAt: this.now() });
      this.show({
        kind: 'status',
        message: `已保存到 ${result.path}（图片 ${result.images} 张）`,
        path: result.path,
        dir: result.dir,
        redo: { id, format },
      });
    } catch (error) {
      this.show({ kind: 'error', message: toReadingError(error).message });
    } finally {
      this.set({ running: false });
    }
  }

  async openFile(path: string): Promise<void> {
    try {
      await this.api.openSavedFile(path);
    } catch (error) {
      this.show({ kind: 'error', message: toReadingError(error).message });
    }
  }

  /** Opens an export folder; when that fails the notice offers a fresh download. */
  async openDir(dir: string, redo: ExportNotice['redo']): Promise<void> {
    try {
      await this.api.openSavedDir(dir);
    } catch {
      this.show({ kind: 'dir-missing', message: DIR_MISSING, dir, ...(redo ? { redo } : {}) });
    }
  }

  openRecordDir = (record: ExportRecord) =>
    this.openDir(record.dir, { id: record.articleId, format: record.format === 'html' ? 'html' : 'markdown' });

  forget(articleId: string): void {
    forgetExport(this.storage, articleId);
    this.set({ records: readExportRecords(this.storage) });
  }

  stop(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }
}
