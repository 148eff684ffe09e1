// The owner of the open project's snapshot in the main window: loads it,
// follows the desktop's snapshot events, opens and creates projects, reads the
// desktop status for the sidebar and keeps the status banner. Board writes are
// added on top of this (they share the generations below).

import type { BackendImpl } from '../backend/desktop';
import { bannerFor, toBridgeError, type Banner } from '../backend/errors';
import type { Capture, Snapshot } from '../backend/types';
import { readLooseSources, readSelectedSource } from '../settings/project-keys';
import type { KeyValueStorage } from '../settings/storage';
import type { Phase } from './routing';
import type { ShortcutState, SyncState } from './views';

export interface ControllerStatus {
  projectPath: string | null;
  syncState: SyncState;
  shortcutState: ShortcutState;
  shortcutMessage: string | null;
  startupMs: number | null;
}

export interface ControllerState {
  phase: Phase;
  snapshot: Snapshot | null;
  status: ControllerStatus;
  sourceBusy: boolean;
  captures: Capture[];
  capturesLoading: boolean;
  banner: Banner | null;
  busyKeys: ReadonlySet<string>;
}

export interface ProjectController {
  getState(): ControllerState;
  subscribe(listener: () => void): () => void;
  start(): Promise<void>;
  stop(): void;
  refreshSnapshot(): Promise<void>;
  refreshCaptures(): Promise<void>;
  chooseProject(): Promise<void>;
  createProject(): Promise<void>;
  openRegisteredProject(projectId: string): Promise<void>;
  applySnapshot(snapshot: Snapshot): void;
  showBanner(banner: Banner | null): void;
  clearBanner(): void;
}

type SnapshotBackend = Pick<
  BackendImpl,
  'status' | 'snapshot' | 'subscribe' | 'captureList' | 'chooseAndOpenProject' | 'chooseAndCreateProject' | 'openRegisteredProject'
>;

export function initialControllerState(): ControllerState {
  return {
    phase: 'loading',
    snapshot: null,
    status: { projectPath: null, syncState: 'idle', shortcutState: 'unknown', shortcutMessage: null, startupMs: null },
    sourceBusy: false,
    captures: [],
    capturesLoading: true,
    banner: null,
    busyKeys: new Set(),
  };
}

export function createProjectController(backend: SnapshotBackend, storage: KeyValueStorage | null): ProjectController {
  let state = initialControllerState();
  const listeners = new Set<() => void>();
  let projectGeneration = 0;
  let fetchGeneration = 0;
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
    const keys = new Set(state.busyKeys);
    if (on) keys.add(key);
    else keys.delete(key);
    set({ busyKeys: keys });
  };

  function show(snapshot: Snapshot) {
    const shown = state.snapshot;
    if (
      shown &&
      shown.project_path === snapshot.project_path &&
      shown.revision === snapshot.revision &&
      (shown.selected_source ?? null) === (snapshot.selected_source ?? null)
    ) {
      // The same file read again: nothing to redraw, but a successful read
      // after a watcher error means the file is fine again.
      if (state.phase !== 'ready' || state.status.syncState !== 'watching') {
        set({ phase: 'ready', status: { ...state.status, syncState: 'watching' } });
      }
      return;
    }
    set({
      snapshot,
      phase: 'ready',
      status: { ...state.status, projectPath: snapshot.project_path, syncState: 'watching' },
    });
  }

  async function fetchSnapshot(): Promise<void> {
    const fetchAt = ++fetchGeneration;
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
      }
      firstLoadDone = true;
      show(snapshot);
      set({ banner: null });
    } catch (raw) {
      if (stale()) return;
      const error = toBridgeError(raw);
      if (firstLoad && !state.snapshot) {
        firstLoadDone = true;
        if (error.kind === 'no_project') {
          set({ phase: 'no-project' });
          return;
        }
        set({ phase: 'load-error' });
      }
      set({ banner: bannerFor(error) });
      if (error.kind === 'parse') setStatus({ syncState: 'error' });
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

  async function open(run: () => Promise<Snapshot | null>, failPhase: boolean) {
    projectGeneration += 1;
    fetchGeneration += 1;
    const projectAt = projectGeneration;
    set({ sourceBusy: true });
    busy('project', true);
    try {
      const snapshot = await run();
      if (snapshot === null || projectAt !== projectGeneration) return;
      requestedSource = snapshot.selected_source ?? null;
      looseSources = snapshot.sources ? readLooseSources(storage, snapshot.project_path) : [];
      firstLoadDone = true;
      show(snapshot);
      set({ banner: null, phase: 'ready' });
    } catch (raw) {
      if (projectAt !== projectGeneration) return;
      set({ banner: bannerFor(raw) });
      if (failPhase && !state.snapshot) set({ phase: 'load-error' });
    } finally {
      busy('project', false);
      if (projectAt === projectGeneration) set({ sourceBusy: false });
    }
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
        if (event.type === 'snapshot') void fetchSnapshot();
        else {
          set({ banner: bannerFor(event.error) });
          setStatus({ syncState: 'error' });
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
    refreshSnapshot: fetchSnapshot,
    async refreshCaptures() {
      set({ capturesLoading: true });
      try {
        set({ captures: await backend.captureList() });
      } catch (raw) {
        set({ banner: bannerFor(raw) });
      } finally {
        set({ capturesLoading: false });
      }
    },
    chooseProject: () => open(() => backend.chooseAndOpenProject(), true),
    createProject: () => open(() => backend.chooseAndCreateProject(), false),
    openRegisteredProject: (projectId) => open(() => backend.openRegisteredProject(projectId), false),
    applySnapshot(snapshot) {
      if (state.snapshot && snapshot.project_path !== state.snapshot.project_path) return;
      show(snapshot);
    },
    showBanner: (banner) => set({ banner }),
    clearBanner: () => set({ banner: null }),
  };
  return controller;
}
