// The page side of the desktop shell's bridge.
//
// The shell injects `window.__ORLIX__` at document start into its windows
// (desktop/shell/ipc.cpp). Nothing else of the shell's script interface is
// used; every desktop call of the front end goes through this object.

/** One application event as the shell delivers it to a listener. */
export interface NativeEvent<T = unknown> {
  event: string;
  payload: T;
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  /** Name filters of a file dialog, e.g. { name: '文本内容', extensions: ['md', 'txt'] }. */
  filters?: { name: string; extensions: string[] }[];
}

export interface NativeBridge {
  /** The label of the window this page runs in ("main" or "capture"). */
  readonly label: string;
  /** Runs a named command; resolves with its JSON value, rejects with the bare error text. */
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Listens to an application event; the returned function ends the listening. */
  listen(event: string, handler: (event: NativeEvent) => void): () => void;
  /** Hides the current window. */
  hideWindow(): Promise<unknown>;
  /** The native open dialog; resolves with the chosen path(s) or null when cancelled. */
  openDialog(options: OpenDialogOptions): Promise<unknown>;
  /** Turns a local file path into a URL the webview may load (reading-library images). */
  convertFileSrc(path: string): string;
}

declare global {
  interface Window {
    __ORLIX__?: NativeBridge;
  }
}

/** The shell's bridge when the page runs inside the desktop webview, else null. */
export function nativeBridge(): NativeBridge | null {
  const candidate = (globalThis as { __ORLIX__?: unknown }).__ORLIX__;
  if (candidate && typeof (candidate as NativeBridge).invoke === 'function') return candidate as NativeBridge;
  return null;
}

/**
 * The one folder a native open dialog answered with, or null when the user
 * cancelled. Accepts a bare path, a one-element list or an object with `path`.
 */
export function dialogPath(answer: unknown): string | null {
  if (typeof answer === 'string') return answer.length > 0 ? answer : null;
  if (Array.isArray(answer)) return dialogPath(answer[0]);
  if (answer && typeof answer === 'object' && 'path' in answer) return dialogPath((answer as { path: unknown }).path);
  return null;
}
