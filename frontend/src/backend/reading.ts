// The reading library's desktop commands: one call per command with exactly
// its argument keys, each answer shape-checked before a reading screen sees
// it; and the shell facilities the reading screens use (the clipboard's text,
// local pictures as asset URLs, the open dialogs).

import { dialogPath, type NativeBridge } from '../bridge/native';
import { commandAvailable } from './commands';
import { toBridgeError } from './errors';
import { onAppEvent } from '../frame/app-events';
import {
  checkAnnotation,
  checkArticle,
  checkArticleList,
  checkClipboard,
  checkDetail,
  checkExport,
  checkText,
  type AnnotationPayload,
  type ExportFormat,
  type ExportResult,
  type ReadingAnnotation,
  type ReadingArticle,
  type ReadingArticleDetail,
  type ReadingContextInput,
} from '../reading/types';

/** The reading operations every backend mode offers. */
export interface ReadingCalls {
  list(): Promise<ReadingArticle[]>;
  get(id: string): Promise<ReadingArticleDetail>;
  quickAdd(url: string): Promise<ReadingArticle>;
  importBrowserPage(url: string, html: string): Promise<ReadingArticleDetail>;
  importFile(path: string): Promise<ReadingArticleDetail>;
  noteAppend(markdown: string): Promise<ReadingArticleDetail>;
  noteUpdate(id: string, markdown: string): Promise<ReadingArticleDetail>;
  retryParse(id: string): Promise<ReadingArticle>;
  resumePending(): Promise<void>;
  refetch(id: string): Promise<ReadingArticleDetail>;
  setProgress(id: string, percent: number, anchor: string | null): Promise<ReadingArticle>;
  setRead(id: string, read: boolean): Promise<ReadingArticle>;
  remove(id: string): Promise<void>;
  updateContext(id: string, context: ReadingContextInput): Promise<ReadingArticleDetail>;
  linkProject(id: string, projectRef: string, label: string): Promise<ReadingArticleDetail>;
  unlinkProject(id: string, projectRef: string): Promise<ReadingArticleDetail>;
  linkTask(id: string, taskRef: string, label: string): Promise<ReadingArticleDetail>;
  unlinkTask(id: string, taskRef: string): Promise<ReadingArticleDetail>;
  exportReference(id: string): Promise<string>;
  exportArticle(id: string, format: ExportFormat, dir: string, prefix: string, suffix: string): Promise<ExportResult>;
  openSavedFile(path: string): Promise<void>;
  openSavedDir(path: string): Promise<void>;
  upsertAnnotation(annotation: AnnotationPayload): Promise<ReadingAnnotation>;
  deleteAnnotation(id: string): Promise<void>;
  /** Listens to finished background parses; the returned function stops listening. */
  onParsed(handler: () => void): () => void;
  /** The clipboard's text; null when it holds none or cannot be read. */
  clipboardText(): Promise<string | null>;
  /** The URL under which the page may show a local picture of the library; null outside the desktop. */
  readonly toAsset: ((path: string) => string) | null;
  /** The native dialog for one file to import; null when cancelled. */
  chooseImportFile(): Promise<string | null>;
  /** The native dialog for the folder an export goes to; null when cancelled. */
  chooseExportDir(): Promise<string | null>;
  /** Whether the desktop serves `command` (always true outside the desktop). */
  can(command: string): boolean;
  /** True inside the desktop shell. */
  readonly desktop: boolean;
}

export const IMPORT_DIALOG = {
  directory: false,
  multiple: false,
  title: '导入到收件箱',
  filters: [{ name: '文本内容', extensions: ['html', 'htm', 'md', 'markdown', 'txt'] }],
};
export const EXPORT_DIALOG_TITLE = '选择保存目录（将写入文章的包裹目录：正文 + img/）';

export function desktopReadingCalls(bridge: NativeBridge): ReadingCalls {
  async function call<T>(cmd: string, args: Record<string, unknown>, check: (command: string) => (v: unknown) => T): Promise<T> {
    let value: unknown;
    try {
      value = await bridge.invoke(cmd, args);
    } catch (error) {
      throw toBridgeError(error);
    }
    return check(cmd)(value);
  }
  const nothing = () => () => undefined;
  async function dialog(options: Parameters<NativeBridge['openDialog']>[0]): Promise<string | null> {
    try {
      return dialogPath(await bridge.openDialog(options));
    } catch (error) {
      throw toBridgeError(error);
    }
  }

  return {
    list: () => call('reading_list', {}, checkArticleList),
    get: (id) => call('reading_get', { id }, checkDetail),
    quickAdd: (url) => call('reading_quick_add', { url }, checkArticle),
    importBrowserPage: (url, html) => call('reading_import_browser', { url, html }, checkDetail),
    importFile: (path) => call('reading_import_file', { path }, checkDetail),
    noteAppend: (markdown) => call('reading_note_append', { markdown }, checkDetail),
    noteUpdate: (id, markdown) => call('reading_note_update', { id, markdown }, checkDetail),
    retryParse: (id) => call('reading_retry_parse', { id }, checkArticle),
    resumePending: () => call('reading_resume_pending', {}, nothing),
    refetch: (id) => call('reading_refetch', { id }, checkDetail),
    setProgress: (id, percent, anchor) => call('reading_progress', { id, percent, anchor }, checkArticle),
    setRead: (id, read) => call('reading_set_read', { id, read }, checkArticle),
    remove: (id) => call('reading_remove', { id }, nothing),
    updateContext: (id, context) => call('reading_update_context', { id, context }, checkDetail),
    linkProject: (id, projectRef, label) => call('reading_link_project', { id, projectRef, label }, checkDetail),
    unlinkProject: (id, projectRef) => call('reading_unlink_project', { id, projectRef }, checkDetail),
    linkTask: (id, taskRef, label) => call('reading_link_task', { id, taskRef, label }, checkDetail),
    unlinkTask: (id, taskRef) => call('reading_unlink_task', { id, taskRef }, checkDetail),
    exportReference: (id) => call('reading_export_reference', { id }, checkText),
    exportArticle: (id, format, dir, prefix, suffix) =>
      call('reading_export_article', { id, format, dir, prefix, suffix }, checkExport),
    openSavedFile: (path) => call('open_exported_file', { path }, nothing),
    openSavedDir: (path) => call('open_exported_dir', { path }, nothing),
    upsertAnnotation: (annotation) => call('reading_annotation_upsert', { annotation }, checkAnnotation),
    deleteAnnotation: (id) => call('reading_annotation_delete', { id }, nothing),
    onParsed: (handler) => onAppEvent('reading://parsed', () => handler()),
    async clipboardText() {
      if (!commandAvailable('reading_clipboard_text')) return null;
      try {
        return await call('reading_clipboard_text', {}, checkClipboard);
      } catch {
        return null;
      }
    },
    toAsset: (path) => bridge.convertFileSrc(path),
    chooseImportFile: () => dialog(IMPORT_DIALOG),
    chooseExportDir: () => dialog({ directory: true, multiple: false, title: EXPORT_DIALOG_TITLE }),
    can: commandAvailable,
    desktop: true,
  };
}
