// The desktop backend: every `backend` method as a named command of the
// shell's IPC, with the result checks of the backend layer.

import { dialogPath, type NativeBridge } from '../bridge/native';
import { DesktopBridgeError, toBridgeError } from './errors';
import {
  checkColumnOptions,
  checkColumnPreview,
  checkDesktopStatus,
  normalizeAiList,
  normalizeAiRecord,
  normalizeCapture,
  normalizeCaptureList,
  normalizeSnapshot,
  unwrapCommandValue,
} from './normalize';
import type {
  AiList,
  AiRecord,
  AiToTaskResult,
  Capture,
  CaptureTriageResult,
  ColumnOptions,
  ColumnPreview,
  ColumnSelection,
  DesktopStatus,
  Snapshot,
  SnapshotEvent,
} from './types';

/** A board intent as the desktop decodes it; the views build them (`type` tags the variant). */
export interface DesktopIntent {
  type: string;
  [key: string]: unknown;
}

export interface Rewrite {
  proposed: string;
  base_hash: string;
  [key: string]: unknown;
}

export type OpenSessionMode = 'reuse' | 'new-tab' | 'reuse-existing';

/** What every backend mode offers. */
export interface BackendImpl {
  status(): Promise<DesktopStatus>;
  snapshot(sourcePath?: string | null, looseSources?: readonly string[]): Promise<Snapshot>;
  openProject(path: string): Promise<Snapshot>;
  openRegisteredProject(projectId: string): Promise<Snapshot>;
  /** `chosen` runs once a folder was picked, before it is opened; a cancelled dialog answers null. */
  chooseAndOpenProject(chosen?: () => void): Promise<Snapshot | null>;
  chooseAndCreateProject(chosen?: () => void): Promise<Snapshot | null>;
  mutate(intent: DesktopIntent, sourcePath?: string | null, multiSource?: boolean, projectPath?: string | null): Promise<Snapshot>;
  scanRepository(markdown: boolean, comments: boolean, importInto?: string | null, sourcePath?: string | null): Promise<unknown>;
  contractCheck(): Promise<unknown>;
  applyRewrite(
    rewrite: Rewrite,
    op: string,
    sourcePath?: string | null,
    column?: string | null,
    version?: number | null,
    projectPath?: string | null,
  ): Promise<Snapshot>;
  historyList(sourcePath?: string | null): Promise<unknown>;
  historyPreview(version: number, sourcePath?: string | null): Promise<unknown>;
  alignmentPrompt(sourcePath?: string | null): Promise<string>;
  previewAdopt(sourcePath: string, loose: boolean): Promise<unknown>;
  applyAdopt(sourcePath: string, baseHash: string, projectPath: string | null, loose: boolean): Promise<Snapshot>;
  columnSetupOptions(sourcePath: string, expectedProjectPath: string): Promise<ColumnOptions>;
  previewColumns(sourcePath: string, selection: ColumnSelection, expectedProjectPath: string): Promise<ColumnPreview>;
  applyColumns(setup: ColumnPreview, expectedProjectPath: string): Promise<Snapshot>;
  captureList(): Promise<Capture[]>;
  captureAppend(text: string): Promise<{ capture: Capture; captures: Capture[] }>;
  captureDelete(id: string): Promise<Capture[]>;
  captureTriage(id: string, column: string, sourcePath: string | null, projectPath: string | null): Promise<CaptureTriageResult>;
  aiList(workspace?: string | null): Promise<AiList>;
  aiAck(source: string, session: string, confirmDigest?: string | null): Promise<AiRecord>;
  aiRemove(source: string, session: string): Promise<AiRecord>;
  aiLink(source: string, session: string, taskId: string): Promise<AiRecord>;
  aiToTask(
    source: string,
    session: string,
    column: string | null,
    sourcePath: string | null,
    projectPath: string | null,
  ): Promise<AiToTaskResult>;
  openExternal(url: string): Promise<void>;
  openSession(url: string, mode: OpenSessionMode | string): Promise<void>;
  subscribe(listener: (event: SnapshotEvent) => void): () => void;
  subscribeAi(listener: () => void): () => void;
  hideCurrentWindow(): Promise<void>;
}

export const OPEN_ONLY_WEB_LINKS = '只能打开 http/https 链接';
export const OPEN_PROJECT_TITLE = '选择项目根目录';
export const CREATE_PROJECT_TITLE = '选择要创建 VORN.md 的目录（将写入 VORN.md）';

export function requireWebLink(url: string): void {
  if (!(typeof url === 'string' && (url.startsWith('http://') || url.startsWith('https://')))) {
    throw new DesktopBridgeError(OPEN_ONLY_WEB_LINKS);
  }
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

export function createDesktopBackend(bridge: NativeBridge): BackendImpl {
  // Every failure of a desktop call, including a malformed result, reaches
  // the caller as a DesktopBridgeError.
  async function call<T>(cmd: string, args: Record<string, unknown>, check: (value: unknown) => T): Promise<T> {
    try {
      return check(await bridge.invoke(cmd, args));
    } catch (error) {
      throw toBridgeError(error);
    }
  }
  const raw = (value: unknown) => value;

  async function chooseFolder(title: string): Promise<string | null> {
    try {
      return dialogPath(await bridge.openDialog({ directory: true, multiple: false, title }));
    } catch (error) {
      throw toBridgeError(error);
    }
  }

  // The snapshot read last: the next one takes over its unchanged tasks.
  let lastSnapshot: Snapshot | null = null;
  const snapshotOf = (value: unknown): Snapshot => (lastSnapshot = normalizeSnapshot(value, lastSnapshot));

  const impl: BackendImpl = {
    status: () => call('desktop_status', {}, checkDesktopStatus),

    snapshot(sourcePath = null, looseSources = []) {
      if (sourcePath == null && looseSources.length === 0) return call('snapshot', {}, snapshotOf);
      return call('project_snapshot', { sourcePath: sourcePath ?? null, looseSources: [...looseSources] }, snapshotOf);
    },

    openProject: (path) => call('open_project', { path }, snapshotOf),
    openRegisteredProject: (projectId) => call('workspace_open_project', { projectId }, snapshotOf),

    async chooseAndOpenProject(chosen) {
      const path = await chooseFolder(OPEN_PROJECT_TITLE);
      if (path === null) return null;
      chosen?.();
      return impl.openProject(path);
    },

    async chooseAndCreateProject(chosen) {
      const dir = await chooseFolder(CREATE_PROJECT_TITLE);
      if (dir === null) return null;
      chosen?.();
      return call('create_vorn_md', { dir }, snapshotOf);
    },

    mutate(intent, sourcePath = null, multiSource = false, projectPath = null) {
      if (multiSource || sourcePath != null) {
        return call('project_mutate', { sourcePath: sourcePath ?? null, intent, projectPath: projectPath ?? null }, snapshotOf);
      }
      return call('mutate', { intent }, snapshotOf);
    },

    scanRepository: (markdown, comments, importInto = null, sourcePath = null) =>
      call('scan_repository', { markdown, comments, importInto: importInto ?? null, sourcePath: sourcePath ?? null }, raw),

    contractCheck: () => call('contract_check', {}, raw),

    applyRewrite: (rewrite, op, sourcePath = null, _column = null, _version = null, projectPath = null) =>
      call(
        'apply_rewrite',
        { proposed: rewrite.proposed, baseHash: rewrite.base_hash, op, sourcePath: sourcePath ?? null, projectPath: projectPath ?? null },
        snapshotOf,
      ),

    historyList: (sourcePath = null) => call('history_list', { sourcePath: sourcePath ?? null }, raw),
    historyPreview: (version, sourcePath = null) => call('history_preview', { version, sourcePath: sourcePath ?? null }, raw),
    alignmentPrompt: (sourcePath = null) =>
      call('alignment_prompt', { sourcePath: sourcePath ?? null }, (v) => (typeof v === 'string' ? v : String(v ?? ''))),

    previewAdopt: (sourcePath, loose) => call('preview_adopt', { sourcePath, loose }, raw),
    applyAdopt: (sourcePath, baseHash, projectPath, loose) =>
      call('apply_adopt', { sourcePath, baseHash, projectPath, loose }, snapshotOf),

    columnSetupOptions: (sourcePath, expectedProjectPath) =>
      call('column_setup_options', { sourcePath, expectedProjectPath }, (v) => checkColumnOptions(v, sourcePath)),
    previewColumns: (sourcePath, selection, expectedProjectPath) =>
      call('preview_columns', { sourcePath, selection, expectedProjectPath }, (v) => checkColumnPreview(v, sourcePath, selection)),
    applyColumns: (setup, expectedProjectPath) =>
      call(
        'apply_columns',
        { sourcePath: setup.source_path, baseHash: setup.base_hash, selection: setup.selection, expectedProjectPath },
        snapshotOf,
      ),

    captureList: () => call('capture_list', {}, (v) => normalizeCaptureList(v, 'capture_list 没有返回 Capture 列表')),
    captureAppend: (text) =>
      call('capture_append', { text }, (v) => {
        const result = isObject(v) ? v : {};
        const captures = normalizeCaptureList(result.captures, 'capture_append 没有返回 authoritative Capture 列表');
        return { capture: normalizeCapture(result.capture), captures };
      }),
    captureDelete: (id) =>
      call('capture_delete', { id }, (v) => normalizeCaptureList(v, 'capture_delete 没有返回 authoritative Capture 列表')),
    captureTriage: (id, column, sourcePath, projectPath) =>
      call('capture_triage', { id, column, sourcePath, projectPath }, readCaptureTriage),

    aiList: (workspace = null) => call('ai_list', { workspace: workspace ?? null }, normalizeAiList),
    aiAck: (source, session, confirmDigest = null) =>
      call('ai_ack', { source, session, confirmDigest: confirmDigest ?? null }, normalizeAiRecord),
    aiRemove: (source, session) => call('ai_remove', { source, session }, normalizeAiRecord),
    aiLink: (source, session, taskId) => call('ai_link', { source, session, taskId }, normalizeAiRecord),
    aiToTask: (source, session, column, sourcePath, projectPath) =>
      call('ai_to_task', { source, session, column, sourcePath, projectPath }, (v) => readAiToTask(v, true)),

    async openExternal(url) {
      requireWebLink(url);
      await call('open_external', { url }, raw);
    },

    async openSession(url, mode) {
      requireWebLink(url);
      if (mode === 'reuse') await call('open_session_window', { url }, raw);
      else await call('open_external', { url }, raw);
    },

    subscribe(listener) {
      const offChanged = bridge.listen('desktop://snapshot-changed', ({ payload }) => {
        let snapshot: Snapshot;
        try {
          snapshot = snapshotOf(payload);
        } catch (error) {
          listener({ type: 'error', error: toBridgeError(error) });
          return;
        }
        listener({ type: 'snapshot', snapshot });
      });
      const offError = bridge.listen('desktop://snapshot-error', ({ payload }) => {
        listener({ type: 'error', error: toBridgeError(payload) });
      });
      return () => {
        offChanged();
        offError();
      };
    },

    subscribeAi(listener) {
      return bridge.listen('desktop://ai-changed', () => listener());
    },

    async hideCurrentWindow() {
      await bridge.hideWindow();
    },
  };
  return impl;
}

/** Reads the answer of `capture_triage`. */
export function readCaptureTriage(value: unknown): CaptureTriageResult {
  const answer = isObject(value) ? value : {};
  const result = isObject(answer.result) ? answer.result : {};
  if (!(typeof result.task_id === 'string' && result.task_id.length > 0)) {
    throw new DesktopBridgeError('capture_triage.result 缺少 task_id');
  }
  if (result.status !== 'completed' && result.status !== 'task_created_capture_retained') {
    throw new DesktopBridgeError('capture_triage.result.status 格式无效');
  }
  const snapshot = unwrapCommandValue(answer.snapshot, normalizeSnapshot);
  const captures = unwrapCommandValue(answer.captures, (v) => normalizeCaptureList(v, 'capture_triage 返回的 Capture 列表无效'));
  const out: CaptureTriageResult = {
    status: result.status,
    task_id: result.task_id,
    snapshot: snapshot.value,
    captures: captures.value,
    snapshot_error: snapshot.error,
    captures_error: captures.error,
  };
  if (result.status === 'task_created_capture_retained') {
    if (typeof result.message !== 'string') throw new DesktopBridgeError('capture_triage partial result 缺少 message');
    out.message = result.message;
  }
  return out;
}

/** Reads the answer of `ai_to_task`; the HTTP service's answer carries a plain snapshot. */
export function readAiToTask(value: unknown, requireTaskId: boolean): AiToTaskResult {
  const answer = isObject(value) ? value : {};
  if (requireTaskId && !(typeof answer.task_id === 'string' && answer.task_id.length > 0)) {
    throw new DesktopBridgeError('ai_to_task 缺少 task_id');
  }
  const record = normalizeAiRecord(answer.record);
  const snapshot = requireTaskId
    ? unwrapCommandValue(answer.snapshot, normalizeSnapshot)
    : { value: normalizeSnapshot(answer.snapshot), error: null };
  return {
    task_id: typeof answer.task_id === 'string' ? answer.task_id : '',
    record,
    snapshot: snapshot.value,
    snapshot_error: snapshot.error,
  };
}
