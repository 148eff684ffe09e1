// The project data controller: the single owner of the open project's board
// snapshot in the main window.
//
// It loads the snapshot, follows the desktop's snapshot events, keeps the
// selected, loose-parsed and new-task sources, routes the board's intents to
// their source and sends writes strictly one after another. Three counters
// keep overlapping requests harmless:
//
// - the project generation moves on every project open, source switch and
//   teardown; a queued write of an older generation is never sent, and any
//   answer of an older generation is dropped;
// - the fetch generation moves on every snapshot fetch; only the newest fetch
//   may show its answer;
// - the write counter moves whenever a write is sent or its snapshot shown; a
//   fetch that overlapped one starts over, so it never shows a board older
//   than the write.

import type { BackendImpl } from '../backend/desktop';
import { commandAvailable } from '../backend/commands';
import { DesktopBridgeError, HttpError, bannerFor, toBridgeError, type Banner } from '../backend/errors';
import type { Capture, CaptureTriageResult, ColumnPreview, Priority, Snapshot, Task } from '../backend/types';
import {
  readLooseSources,
  readNewSource,
  readSelectedSource,
  writeLooseSources,
  writeNewSource,
  writeSelectedSource,
} from '../settings/project-keys';
import type { KeyValueStorage } from '../settings/storage';
import { NEED_WRITABLE_SOURCE, isWritableManaged, routeIntent, type BoardIntent, type EvidenceRange, type PriorityScope } from './intents';
import type { Phase, ShortcutState, SyncState } from '../app/phases';
import { sameBoard } from './same-board';
import { sameBanner, sourceBanner, syncStateOf } from './source-health';
import { reuseTasks } from './reuse-tasks';

export type { Phase, ShortcutState, SyncState };

export interface ControllerStatus {
  projectPath: string | null;
  syncState: SyncState;
  shortcutState: ShortcutState;
  shortcutMessage: string | null;
  startupMs: number | null;
}

export interface PartialTriage {
  taskId: string;
  message: string;
}

export interface ControllerState {
  phase: Phase;
  snapshot: Snapshot | null;
  status: ControllerStatus;
  sourceBusy: boolean;
  newTaskSource: string | null;
  looseSources: readonly string[];
  captures: Capture[];
  capturesLoading: boolean;
  partialTriages: Readonly<Record<string, PartialTriage>>;
  banner: Banner | null;
  busyKeys: ReadonlySet<string>;
}

export interface MoveExtra {
  note?: string;
  evidence?: EvidenceRange;
}

export type AdoptProgress = (path: string, result: 'adopted' | 'failed', message?: string) => void;

export interface AdoptBatchResult {
  adopted: string[];
  failed: { path: string; message: string } | null;
}

export interface ProjectController {
  getState(): ControllerState;
  subscribe(listener: () => void): () => void;
  start(): Promise<void>;
  stop(): void;

  /**
   * `sourcePath` names the source the task goes to in a multi-source project
   * when it is not the source for new tasks (the command bar's sole writable
   * source, which is never stored); left out, the source for new tasks.
   */
  addTask(body: string, column: string | null, sourcePath?: string | null): Promise<boolean>;
  setCompleted(id: string, completed: boolean, note?: string, evidence?: EvidenceRange): Promise<boolean>;
  setPartial(id: string, percent: number, note: string): Promise<boolean>;
  setFailed(id: string, note: string): Promise<boolean>;
  setBody(id: string, body: string): Promise<boolean>;
  setPriority(id: string, priority: Priority | null, scope?: PriorityScope): Promise<boolean>;
  moveTask(id: string, column: string, extra?: MoveExtra): Promise<boolean>;

  selectSource(path: string | null): Promise<void>;
  setNewTaskSource(path: string | null): void;
  setLooseSources(paths: readonly string[]): Promise<void>;
  adoptSource(path: string, baseHash: string): Promise<boolean>;
  /** Adopts the previewed sources in order, each with its preview's base hash and loose flag (else the loose list's). */
  adoptSources(items: readonly { path: string; baseHash: string; loose?: boolean }[], onProgress?: AdoptProgress): Promise<AdoptBatchResult>;
  applyColumns(preview: ColumnPreview, expectedProjectPath: string): Promise<boolean>;

  appendCapture(text: string): Promise<boolean>;
  deleteCapture(id: string): Promise<boolean>;
  /** `sourcePath`: the source sorted into when it is not the selected one (the sole writable source while none is selected). */
  triageCapture(id: string, column: string, sourcePath?: string | null): Promise<CaptureTriageResult | null>;
  refreshCaptures(): Promise<void>;

  refreshSnapshot(): Promise<void>;
  applySnapshot(snapshot: Snapshot): void;
  /** Each answers true once the project it opened is shown (also when it was the one already shown). */
  chooseProject(): Promise<boolean>;
  createProject(): Promise<boolean>;
  openRegisteredProject(projectId: string): Promise<boolean>;
  showBanner(banner: Banner | null): void;
  clearBanner(): void;
}

export type ControllerBackend = Pick<
  BackendImpl,
  | 'status'
  | 'snapshot'
  | 'subscribe'
  | 'mutate'
  | 'captureList'
  | 'captureAppend'
  | 'captureDelete'
  | 'captureTriage'
  | 'chooseAndOpenProject'
  | 'chooseAndCreateProject'
  | 'openRegisteredProject'
  | 'applyAdopt'
  | 'applyColumns'
>;

export const SOURCE_SWITCHING = '来源正在切换，请稍后重试。';
export const CONTEXT_LEFT = '项目或来源已切换，本次操作未执行。';
export const COLUMNS_CONTEXT_LEFT = '项目或来源已切换，请重新打开配置。';
export const COLUMNS_SOURCE_READ_ONLY = '此来源只读，不能配置任务列。';
export const COLUMNS_EXIST = '此来源已定义任务列，请重新读取。';
export const COLUMNS_TASK_CHANGED = '任务已变化；仅能开始处理未归列、未完成的可写任务。';
export const COLUMNS_OTHER_PROJECT = '写入结果的项目不一致，请重新读取。';
export const TRIAGE_NEEDS_SOURCE = '请先选择来源文件。';
export const TRIAGE_SAME_SOURCE = '请选择同一来源内的列。';
export const TRIAGE_RETAINED = '任务已创建，Capture 仍保留。';
export const TRIAGE_REFRESH_TITLE = '任务已创建，列表刷新未完成';

/** A write that was dropped because the user left its project or source. */
class ContextLeft extends DesktopBridgeError {
  constructor(message = CONTEXT_LEFT) {
    super(message);
  }
}

export function initialControllerState(): ControllerState {
  return {
    phase: 'loading',
    snapshot: null,
    status: { projectPath: null, syncState: 'idle', shortcutState: 'unknown', shortcutMessage: null, startupMs: null },
    sourceBusy: false,
    newTaskSource: null,
    looseSources: [],
    captures: [],
    capturesLoading: true,
    partialTriages: {},
    banner: null,
    busyKeys: new Set(),
  };
}

export function createProjectController(
  backend: ControllerBackend,
  storage: KeyValueStorage | null,
  available: (command: string) => boolean = commandAvailable,
): ProjectController {
  let state = initialControllerState();
  const listeners = new Set<() => void>();

  let projectGeneration = 0;
  let fetchGeneration = 0;
  let writeCounter = 0;
  let chain: Promise<unknown> = Promise.resolve();
  let queuedWrites = 0;
  let requestedSource: string | null = null;
  let looseSources: string[] = [];
  let firstLoadDone = false;
  let unsubscribe: (() => void) | null = null;

  const set = (patch: Partial<ControllerState>) => {
    state = { ...state, ...patch };
    for (const listener of [...listeners]) listener();
  };
  const setStatus = (patch: Partial<ControllerStatus>) => set({ status: { ...state.status, ...patch } });
  const busy = (key: string, on: boolean) => {
    if (state.busyKeys.has(key) === on) return;
    const keys = new Set(state.busyKeys);
    if (on) keys.add(key);
    else keys.delete(key);
    set({ busyKeys: keys });
  };
  // After a success the banner goes, unless a source of the shown project
  // failed to read: that one stays until the file is repaired.
  const clearBanner = () => {
    const kept = sourceBanner(state.snapshot);
    if (!sameBanner(state.banner, kept)) set({ banner: kept });
  };
  const closeBanner = () => {
    if (state.banner !== null) set({ banner: null });
  };
  const showError = (error: unknown) => set({ banner: bannerFor(error) });
  const projectPath = () => state.snapshot?.project_path ?? null;

  /** Runs `run` under a busy key that is removed whatever the outcome. */
  async function underKey<T>(key: string, run: () => Promise<T>): Promise<T> {
    busy(key, true);
    try {
      return await run();
    } finally {
      busy(key, false);
    }
  }

  /** Appends a step to the write chain; a failed step does not break the chain. */
  function enqueue<T>(step: () => Promise<T>): Promise<T> {
    queuedWrites += 1;
    const run = chain.then(step).finally(() => {
      queuedWrites -= 1;
    });
    chain = run.catch(() => undefined);
    return run;
  }

  /**
   * Whether a change event's board needs no read at all: no write is queued
   * or on its way, and the event carries exactly the board shown with
   * nothing else to update (the usual echo of this window's own write).
   */
  function echoOfShown(fresh: Snapshot): boolean {
    const shown = state.snapshot;
    return (
      queuedWrites === 0 &&
      shown !== null &&
      sameBoard(shown, fresh) &&
      state.phase === 'ready' &&
      state.status.syncState === syncStateOf(fresh) &&
      sameBanner(state.banner, sourceBanner(shown))
    );
  }

  // ----- showing snapshots -----

  /**
   * Shows a fresh snapshot. `settled` names the busy key of the write whose
   * result this is: it ends in the same update, so the new board is never
   * drawn once with that task still marked as being written.
   */
  function show(fresh: Snapshot, settled: string | null = null) {
    const shown = state.snapshot;
    if (shown && sameBoard(shown, fresh)) {
      // The same board read again: nothing to redraw, but a successful read
      // after a watcher error means the file is fine again.
      if (state.phase !== 'ready' || state.status.syncState !== syncStateOf(fresh)) {
        set({ phase: 'ready', status: { ...state.status, syncState: syncStateOf(fresh) } });
      }
      return;
    }
    // unchanged tasks keep their objects, so the board redraws only what changed
    const snapshot = reuseTasks(shown, fresh);
    const patch: Partial<ControllerState> = {
      snapshot,
      phase: 'ready',
      status: { ...state.status, projectPath: snapshot.project_path, syncState: syncStateOf(snapshot) },
    };
    if (settled !== null && state.busyKeys.has(settled)) {
      const keys = new Set(state.busyKeys);
      keys.delete(settled);
      patch.busyKeys = keys;
    }
    if (!shown || shown.project_path !== snapshot.project_path) {
      const stored = readNewSource(storage, snapshot.project_path);
      const listed = stored !== null && isWritableManaged(snapshot.sources?.find((s) => s.path === stored));
      patch.newTaskSource = listed ? stored : null;
    }
    set(patch);
  }

  /**
   * Shows the snapshot a write returned. A multi-source result describes only
   * the written source, so the project is read again with the current choices
   * (again as long as another fetch or write overlapped the read). A task
   * write's result (`boardOfAll`) is the board of every source with no
   * selection and no loose list: when those are the current choices too it is
   * shown as it is, since reading again would only return the same board.
   */
  async function applyWriteResult(
    result: Snapshot,
    projectAt: number,
    settled: string | null = null,
    boardOfAll = false,
  ): Promise<void> {
    if (projectAt !== projectGeneration || result.project_path !== projectPath()) return;
    const sameChoices = boardOfAll && requestedSource === null && looseSources.length === 0 && (result.selected_source ?? null) === null;
    if (!result.sources || sameChoices) {
      writeCounter += 1;
      show(result, settled);
      return;
    }
    for (;;) {
      const fetchAt = ++fetchGeneration;
      const counterAt = writeCounter;
      const snapshot = await backend.snapshot(requestedSource, looseSources);
      if (projectAt !== projectGeneration) return;
      if (fetchAt !== fetchGeneration || counterAt !== writeCounter) continue;
      writeCounter += 1;
      show(snapshot, settled);
      return;
    }
  }

  // ----- fetching -----

  /**
   * Reads the snapshot with the current choices and shows it. `keepBanner`
   * leaves the banner that asked for the read (a write conflict) in place, so
   * the user still learns that the write was given up.
   */
  async function fetchSnapshot(keepBanner = false): Promise<void> {
    for (;;) {
      const fetchAt = ++fetchGeneration;
      const counterAt = writeCounter;
      const projectAt = projectGeneration;
      const stale = () => fetchAt !== fetchGeneration || projectAt !== projectGeneration;
      const firstLoad = !firstLoadDone;
      try {
        let snapshot = await backend.snapshot(requestedSource, looseSources);
        if (stale()) return;
        if (firstLoad && snapshot.sources) {
          // The first load of a multi-source project restores the stored choices.
          looseSources = readLooseSources(storage, snapshot.project_path);
          const stored = readSelectedSource(storage, snapshot.project_path);
          const listed = stored !== null && snapshot.sources.some((s) => s.path === stored);
          if (listed) {
            snapshot = await backend.snapshot(stored, looseSources);
            if (stale()) return;
            requestedSource = stored;
          } else if (looseSources.length > 0) {
            snapshot = await backend.snapshot(null, looseSources);
            if (stale()) return;
          }
          set({ looseSources: [...looseSources] });
        }
        if (counterAt !== writeCounter) continue;
        firstLoadDone = true;
        show(snapshot);
        if (!keepBanner) clearBanner();
        return;
      } catch (raw) {
        if (stale()) return;
        if (counterAt !== writeCounter) continue;
        const error = toBridgeError(raw);
        if (firstLoad && !state.snapshot) {
          firstLoadDone = true;
          if (error.kind === 'no_project') {
            set({ phase: 'no-project' });
            return;
          }
          set({ phase: 'load-error' });
        }
        showError(error);
        if (error.kind === 'parse') setStatus({ syncState: 'error' });
        return;
      }
    }
  }

  async function readStatus() {
    try {
      const status = await backend.status();
      const shortcut = status.shortcut_status;
      setStatus({
        startupMs: status.startup_ms,
        shortcutState: shortcut.status === 'registered' ? 'registered' : shortcut.status === 'error' ? 'unavailable' : 'unknown',
        shortcutMessage: shortcut.status === 'error' ? shortcut.message : null,
      });
    } catch {
      // the sidebar keeps its defaults
    }
  }

  // ----- task writes -----

  async function writeTask(key: string, intent: BoardIntent, newTaskSource = state.newTaskSource): Promise<boolean> {
    const projectAt = projectGeneration;
    try {
      const snapshot = state.snapshot;
      if (!snapshot || state.sourceBusy) throw new DesktopBridgeError(SOURCE_SWITCHING);
      const routed = routeIntent(snapshot, newTaskSource, intent);
      const multiSource = Array.isArray(snapshot.sources);
      const path = snapshot.project_path;
      // Queued before the busy key is marked: on an idle chain the intent is
      // sent first, and the board draws the busy card while it travels.
      const step = enqueue(async () => {
        if (projectAt !== projectGeneration) throw new ContextLeft();
        writeCounter += 1;
        const result = await backend.mutate(routed.intent, routed.sourcePath, multiSource, multiSource ? path : null);
        await applyWriteResult(result, projectAt, key, true);
      });
      await underKey(key, () => step);
      if (projectAt !== projectGeneration) return false;
      clearBanner();
      return true;
    } catch (raw) {
      if (projectAt !== projectGeneration || raw instanceof ContextLeft) return false;
      // The project service's answer to a board write is judged by its words, whatever its status.
      const error = raw instanceof HttpError ? new DesktopBridgeError(raw.message) : toBridgeError(raw);
      showError(error);
      if (error.kind === 'conflict') void fetchSnapshot(true);
      return false;
    }
  }

  // ----- opening projects -----

  /**
   * Opens a project. `run` calls `begin` once a folder is chosen (at once when
   * no dialog asks): only then do the generations move and the project turn
   * busy, so a cancelled dialog changes nothing and drops no queued write.
   */
  async function open(run: (begin: () => void) => Promise<Snapshot | null>, failPhase: boolean): Promise<boolean> {
    let projectAt: number | null = null;
    const begin = () => {
      if (projectAt !== null) return;
      projectGeneration += 1;
      fetchGeneration += 1;
      writeCounter += 1;
      projectAt = projectGeneration;
      busy('project', true);
      set({ sourceBusy: true });
    };
    try {
      const snapshot = await run(begin);
      if (snapshot === null || projectAt !== projectGeneration) return false;
      requestedSource = snapshot.selected_source ?? null;
      looseSources = snapshot.sources ? readLooseSources(storage, snapshot.project_path) : [];
      firstLoadDone = true;
      set({ looseSources: [...looseSources] });
      show(snapshot);
      set({ banner: sourceBanner(state.snapshot), phase: 'ready' });
      return true;
    } catch (raw) {
      if (projectAt !== null && projectAt !== projectGeneration) return false;
      showError(raw);
      if (failPhase && !state.snapshot) set({ phase: 'load-error' });
      return false;
    } finally {
      if (projectAt !== null) {
        busy('project', false);
        if (projectAt === projectGeneration) set({ sourceBusy: false });
      }
    }
  }

  // ----- column set-up -----

  function checkColumnSetup(preview: ColumnPreview, expected: string, projectAt: number): void {
    const snapshot = state.snapshot;
    if (
      projectAt !== projectGeneration ||
      !snapshot?.sources ||
      state.sourceBusy ||
      snapshot.project_path !== expected
    ) {
      throw new DesktopBridgeError(COLUMNS_CONTEXT_LEFT);
    }
    const path = preview.source_path;
    if (!isWritableManaged(snapshot.sources.find((s) => s.path === path))) throw new DesktopBridgeError(NEED_WRITABLE_SOURCE);
    const own = snapshot.tasks.filter((t) => t.source_path === path);
    if (own.some((t) => t.source_writable === false)) throw new DesktopBridgeError(COLUMNS_SOURCE_READ_ONLY);
    if (snapshot.columns.some((c) => c.source_path === path)) throw new DesktopBridgeError(COLUMNS_EXIST, 'conflict');
    const selection = preview.selection;
    if (selection.mode === 'defaults_and_start') {
      const task = own.find((t) => t.local_id === selection.task_id);
      if (!task || task.completed || task.column !== null || task.source_writable === false) {
        throw new DesktopBridgeError(COLUMNS_TASK_CHANGED, 'conflict');
      }
    }
  }

  // ----- adoption -----

  const isLoose = (path: string) => looseSources.includes(path);

  function dropLoose(path: string) {
    if (!isLoose(path)) return;
    const project = projectPath();
    looseSources = looseSources.filter((p) => p !== path);
    if (project !== null) writeLooseSources(storage, project, looseSources);
    set({ looseSources: [...looseSources] });
  }

  // ----- captures -----

  function removePartial(id: string): Readonly<Record<string, PartialTriage>> {
    if (!(id in state.partialTriages)) return state.partialTriages;
    const next = { ...state.partialTriages };
    delete next[id];
    return next;
  }

  const controller: ProjectController = {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },

    async start() {
      unsubscribe?.();
      unsubscribe = backend.subscribe((event) => {
        if (event.type === 'snapshot') {
          if (!echoOfShown(event.snapshot)) void fetchSnapshot();
        } else {
          set({ banner: bannerFor(event.error), status: { ...state.status, syncState: 'error' } });
        }
      });
      const captures = controller.refreshCaptures();
      await readStatus();
      await Promise.all([fetchSnapshot(), captures]);
    },

    stop() {
      projectGeneration += 1;
      fetchGeneration += 1;
      unsubscribe?.();
      unsubscribe = null;
    },

    addTask: (body, column, sourcePath) =>
      writeTask('task:new', { type: 'add_task', body, column }, sourcePath === undefined ? state.newTaskSource : sourcePath),
    setCompleted(id, completed, note, evidence) {
      const intent: BoardIntent = { type: 'set_completed', id, completed };
      if (note !== undefined) intent.note = note;
      if (evidence !== undefined) intent.evidence = evidence;
      return writeTask(`task:${id}`, intent);
    },
    setPartial: (id, percent, note) => writeTask(`task:${id}`, { type: 'set_partial', id, percent, note }),
    setFailed: (id, note) => writeTask(`task:${id}`, { type: 'set_failed', id, note }),
    setBody: (id, body) => writeTask(`task:${id}`, { type: 'set_body', id, body }),
    setPriority: (id, priority, scope = 'task') => writeTask(`task:${id}`, { type: 'set_priority', id, priority, scope }),
    moveTask(id, column, extra = {}) {
      const intent: BoardIntent = { type: 'move_task', id, column, target: { type: 'column_start' } };
      if (extra.note !== undefined) intent.note = extra.note;
      if (extra.evidence !== undefined) intent.evidence = extra.evidence;
      return writeTask(`task:${id}`, intent);
    },

    async selectSource(path) {
      projectGeneration += 1;
      fetchGeneration += 1;
      const projectAt = projectGeneration;
      const previous = requestedSource;
      requestedSource = path;
      set({ sourceBusy: true });
      try {
        const snapshot = await backend.snapshot(path, looseSources);
        if (projectAt !== projectGeneration) return;
        writeCounter += 1;
        show(snapshot);
        writeSelectedSource(storage, snapshot.project_path, path);
        clearBanner();
      } catch (raw) {
        if (projectAt !== projectGeneration) return;
        requestedSource = previous;
        showError(raw);
      } finally {
        if (projectAt === projectGeneration) set({ sourceBusy: false });
      }
    },

    setNewTaskSource(path) {
      const project = projectPath();
      if (project !== null) writeNewSource(storage, project, path);
      set({ newTaskSource: path });
    },

    async setLooseSources(paths) {
      const project = projectPath();
      looseSources = project !== null ? writeLooseSources(storage, project, paths) : [...new Set(paths)];
      set({ looseSources: [...looseSources] });
      await fetchSnapshot();
    },

    async adoptSource(path, baseHash) {
      const snapshot = state.snapshot;
      const source = snapshot?.sources?.find((s) => s.path === path);
      if (!snapshot || state.sourceBusy || snapshot.selected_source !== path || source?.status !== 'unmanaged') return false;
      const projectAt = projectGeneration;
      return underKey(`adopt:${path}`, async () => {
        try {
          const result = await backend.applyAdopt(path, baseHash, snapshot.project_path, isLoose(path));
          if (projectAt !== projectGeneration) return false;
          dropLoose(path);
          await applyWriteResult(result, projectAt);
          if (projectAt !== projectGeneration) return false;
          clearBanner();
          return true;
        } catch (raw) {
          if (projectAt !== projectGeneration) return false;
          showError(raw);
          throw toBridgeError(raw);
        }
      });
    },

    async adoptSources(items, onProgress) {
      const projectAt = projectGeneration;
      const project = projectPath();
      const adopted: string[] = [];
      let failed: AdoptBatchResult['failed'] = null;
      let last: Snapshot | null = null;
      for (const item of items) {
        if (projectAt !== projectGeneration) break;
        try {
          last = await underKey(`adopt:${item.path}`, () =>
            backend.applyAdopt(item.path, item.baseHash, project, item.loose ?? isLoose(item.path)),
          );
        } catch (raw) {
          const message = toBridgeError(raw).message;
          failed = { path: item.path, message };
          onProgress?.(item.path, 'failed', message);
          break;
        }
        if (projectAt !== projectGeneration) break;
        dropLoose(item.path);
        adopted.push(item.path);
        onProgress?.(item.path, 'adopted');
      }
      if (last !== null && projectAt === projectGeneration) {
        try {
          await applyWriteResult(last, projectAt);
          clearBanner();
        } catch (raw) {
          if (projectAt === projectGeneration) showError(raw);
        }
      }
      return { adopted, failed };
    },

    async applyColumns(preview, expected) {
      const projectAt = projectGeneration;
      checkColumnSetup(preview, expected, projectAt);
      try {
        await underKey(`columns:${preview.source_path}`, () =>
          enqueue(async () => {
            checkColumnSetup(preview, expected, projectAt);
            writeCounter += 1;
            try {
              const result = await backend.applyColumns(preview, expected);
              if (result.project_path !== expected) throw new DesktopBridgeError(COLUMNS_OTHER_PROJECT);
              await applyWriteResult(result, projectAt);
            } finally {
              writeCounter += 1;
            }
          }),
        );
      } catch (raw) {
        if (projectAt !== projectGeneration) return false;
        void fetchSnapshot(true);
        throw toBridgeError(raw);
      }
      if (projectAt !== projectGeneration) return false;
      clearBanner();
      return true;
    },

    async appendCapture(text) {
      return underKey('capture:new', async () => {
        try {
          const { captures } = await backend.captureAppend(text);
          set({ captures });
          return true;
        } catch (raw) {
          showError(raw);
          return false;
        }
      });
    },

    async deleteCapture(id) {
      return underKey(`capture:${id}`, async () => {
        try {
          const captures = await backend.captureDelete(id);
          set({ captures, partialTriages: removePartial(id) });
          return true;
        } catch (raw) {
          showError(raw);
          return false;
        }
      });
    },

    async triageCapture(id, columnId, sourcePath) {
      const projectAt = projectGeneration;
      try {
        const snapshot = state.snapshot;
        if (!snapshot || state.sourceBusy) throw new DesktopBridgeError(TRIAGE_NEEDS_SOURCE);
        const multiSource = Array.isArray(snapshot.sources);
        const selected = sourcePath ?? snapshot.selected_source ?? null;
        if (multiSource && !isWritableManaged(snapshot.sources?.find((s) => s.path === selected))) {
          throw new DesktopBridgeError(NEED_WRITABLE_SOURCE);
        }
        const column = snapshot.columns.find((c) => c.id === columnId);
        if (!column || (multiSource && column.source_path !== selected)) throw new DesktopBridgeError(TRIAGE_SAME_SOURCE);
        const columnArg = multiSource ? (column.local_id ?? column.id) : column.id;
        const result = await underKey(`capture:${id}`, () =>
          backend.captureTriage(id, columnArg, multiSource ? selected : null, snapshot.project_path),
        );
        if (projectAt !== projectGeneration) return null;
        if (result.snapshot) await applyWriteResult(result.snapshot, projectAt);
        if (projectAt !== projectGeneration) return null;
        let captures = state.captures;
        if (result.captures) captures = result.captures;
        else if (result.status === 'completed') captures = captures.filter((c) => c.id !== id);
        let partialTriages = removePartial(id);
        if (result.status === 'task_created_capture_retained') {
          partialTriages = { ...partialTriages, [id]: { taskId: result.task_id, message: result.message ?? TRIAGE_RETAINED } };
        }
        const reasons = [result.snapshot_error, result.captures_error].filter((r): r is string => r !== null);
        const banner: Banner | null = reasons.length > 0 ? { tone: 'warning', title: TRIAGE_REFRESH_TITLE, detail: reasons.join('；') } : null;
        set({ captures, partialTriages, banner });
        return result;
      } catch (raw) {
        if (projectAt !== projectGeneration) return null;
        showError(raw);
        return null;
      }
    },

    async refreshCaptures() {
      // Without the capture commands on the desktop the list stays idle.
      if (!available('capture_list')) return set({ capturesLoading: false });
      set({ capturesLoading: true });
      try {
        set({ captures: await backend.captureList() });
      } catch (raw) {
        showError(raw);
      } finally {
        set({ capturesLoading: false });
      }
    },

    refreshSnapshot: () => fetchSnapshot(),

    applySnapshot(snapshot) {
      if (state.snapshot && snapshot.project_path !== state.snapshot.project_path) return;
      if (!state.snapshot) {
        writeCounter += 1;
        show(snapshot);
        return;
      }
      void applyWriteResult(snapshot, projectGeneration).catch((raw) => showError(raw));
    },

    chooseProject: () => open((begin) => backend.chooseAndOpenProject(begin), true),
    createProject: () => open((begin) => backend.chooseAndCreateProject(begin), false),
    openRegisteredProject: (projectId) =>
      open((begin) => {
        begin();
        return backend.openRegisteredProject(projectId);
      }, false),
    showBanner: (banner) => set({ banner }),
    clearBanner: closeBanner,
  };
  return controller;
}

/** The task with a project-wide ID in a snapshot. */
export const taskById = (snapshot: Snapshot | null, id: string): Task | undefined => snapshot?.tasks.find((t) => t.id === id);
