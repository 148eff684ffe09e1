// `backend`: the one object through which the front end reaches the desktop
// side (or, in a browser, the HTTP project service or the demo data). The mode
// is chosen once before the main window renders and never changes.

import { nativeBridge, type NativeBridge } from '../bridge/native';
import { createDemoBackend } from './demo';
import { createDesktopBackend, type BackendImpl } from './desktop';
import { DesktopBridgeError, toBridgeError } from './errors';
import { createHttpBackend, probeService, serviceBase, type FetchLike, type HttpCapabilities } from './http';

export type BackendMode = 'desktop' | 'http' | 'mock';

export interface BackendEnvironment {
  bridge: NativeBridge | null;
  location: { protocol: string; search: string; origin: string };
  fetch: FetchLike;
}

interface Active {
  mode: BackendMode;
  impl: BackendImpl;
  capabilities: HttpCapabilities | null;
  bridge: NativeBridge | null;
}

let active: Active | null = null;

function browserEnvironment(): BackendEnvironment {
  return {
    bridge: nativeBridge(),
    location: window.location,
    fetch: (url, init) => window.fetch(url, init),
  };
}

/** Picks the backend mode: desktop when the shell's bridge is present, else the HTTP service when its health check passes, else demo data. */
export async function chooseBackend(env: BackendEnvironment = browserEnvironment()): Promise<BackendMode> {
  if (active) return active.mode;
  if (env.bridge) {
    active = { mode: 'desktop', impl: createDesktopBackend(env.bridge), capabilities: null, bridge: env.bridge };
    return 'desktop';
  }
  if (env.location.protocol.startsWith('http')) {
    const base = serviceBase(env.location);
    const capabilities = await probeService(env.fetch, base);
    if (capabilities) {
      active = { mode: 'http', impl: createHttpBackend(env.fetch, base, capabilities), capabilities, bridge: null };
      return 'http';
    }
  }
  active = { mode: 'mock', impl: createDemoBackend({ search: env.location.search }), capabilities: null, bridge: null };
  return 'mock';
}

/** Forgets the chosen mode (tests only). */
export function resetBackendForTesting(): void {
  active = null;
}

export function backendMode(): BackendMode | null {
  return active?.mode ?? null;
}

/** True for an HTTP service that reported itself read-only. */
export function isReadOnlyService(): boolean {
  return active?.mode === 'http' && active.capabilities?.writable === false;
}

/** The project an HTTP service says it serves (its name or path), else null. */
export function serviceProject(): string | null {
  const project = active?.mode === 'http' ? active.capabilities?.project : null;
  if (typeof project === 'string') return project === '' ? null : project;
  if (typeof project === 'object' && project !== null) {
    const fields = project as Record<string, unknown>;
    const named = fields.name ?? fields.path ?? fields.root;
    if (typeof named === 'string' && named !== '') return named;
  }
  return null;
}

/** The label of the current window; outside the desktop the `window` query parameter decides. */
export function currentWindowLabel(): string {
  const bridge = active?.bridge ?? nativeBridge();
  if (bridge) return bridge.label;
  const param = typeof window === 'undefined' ? null : new URLSearchParams(window.location.search).get('window');
  return param === 'capture' ? 'capture' : 'main';
}

function current(): BackendImpl {
  if (!active) throw new DesktopBridgeError('后端尚未选定');
  return active.impl;
}

/** A desktop command outside the `backend` methods (sync, clipboard, migration, credentials). */
export async function desktopInvoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const bridge = active?.bridge ?? null;
  if (!bridge) throw new DesktopBridgeError('此功能需要桌面版。');
  try {
    return await bridge.invoke(cmd, args);
  } catch (error) {
    throw toBridgeError(error);
  }
}

/** The shell's bridge of the chosen desktop mode, else null. */
export function activeBridge(): NativeBridge | null {
  return active?.bridge ?? null;
}

const METHODS: readonly (keyof BackendImpl)[] = [
  'status', 'snapshot', 'openProject', 'openRegisteredProject', 'chooseAndOpenProject', 'chooseAndCreateProject',
  'mutate', 'scanRepository', 'contractCheck', 'applyRewrite', 'historyList', 'historyPreview', 'alignmentPrompt',
  'previewAdopt', 'applyAdopt', 'columnSetupOptions', 'previewColumns', 'applyColumns', 'captureList',
  'captureAppend', 'captureDelete', 'captureTriage', 'aiList', 'aiAck', 'aiRemove', 'aiLink', 'aiToTask',
  'openExternal', 'openSession', 'subscribe', 'subscribeAi', 'hideCurrentWindow',
];

const facade = {} as Record<keyof BackendImpl, (...args: unknown[]) => unknown>;
for (const name of METHODS) {
  facade[name] = (...args: unknown[]) => {
    try {
      return (current()[name] as (...a: unknown[]) => unknown)(...args);
    } catch (error) {
      if (name === 'subscribe' || name === 'subscribeAi') throw error;
      return Promise.reject(toBridgeError(error));
    }
  };
}

const READ_ONLY_ADOPT = '服务端只读，不能接管文件';
export const READ_ONLY_COLUMNS = '服务端只读，不能配置任务列。';

async function guarded<T>(readOnlyText: string, run: () => Promise<T>): Promise<T> {
  if (isReadOnlyService()) throw new DesktopBridgeError(readOnlyText);
  return run();
}

async function asBridgeError<T>(run: () => Promise<T>): Promise<T> {
  try {
    return await run();
  } catch (error) {
    throw toBridgeError(error);
  }
}

const base = facade as unknown as BackendImpl;

export const backend: BackendImpl & { currentWindowLabel(): string; hideCurrentWindow(): Promise<void> } = {
  ...base,
  previewAdopt: (sourcePath, loose) => guarded(READ_ONLY_ADOPT, () => base.previewAdopt(sourcePath, loose)),
  applyAdopt: (sourcePath, baseHash, projectPath, loose) =>
    guarded(READ_ONLY_ADOPT, () => base.applyAdopt(sourcePath, baseHash, projectPath, loose)),
  columnSetupOptions: (sourcePath, expected) => asBridgeError(() => base.columnSetupOptions(sourcePath, expected)),
  previewColumns: (sourcePath, selection, expected) =>
    asBridgeError(() => guarded(READ_ONLY_COLUMNS, () => base.previewColumns(sourcePath, selection, expected))),
  applyColumns: (setup, expected) =>
    asBridgeError(() => guarded(READ_ONLY_COLUMNS, () => base.applyColumns(setup, expected))),
  currentWindowLabel,
};

export { DesktopBridgeError, HttpError, toBridgeError, classifyError, bannerFor } from './errors';
export { compositeId } from './normalize';
export type { BackendImpl, DesktopIntent, OpenSessionMode, Rewrite } from './desktop';
