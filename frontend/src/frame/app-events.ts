// The application events the main window listens to besides the snapshot
// events (which the project controller follows). Each is handed on to whoever
// registered for it: the AI feed, the reading list, the sync control, the
// account section.

import type { NativeBridge } from '../bridge/native';

export const APP_EVENTS = [
  'desktop://ai-changed',
  'reading://parsed',
  'reading://synced',
  'reading://sync-start',
  'reading://sync-progress',
  'reading://sync-error',
  'reading://link',
  'auth://changed',
] as const;
export type AppEventName = (typeof APP_EVENTS)[number];

/** A signal derived from the events: the reading list should load again. */
export const READING_RELOAD = 'reading:reload';
type Signal = AppEventName | typeof READING_RELOAD;

type Handler = (payload: unknown) => void;
const handlers = new Map<Signal, Set<Handler>>();

export function onAppEvent(name: Signal, handler: Handler): () => void {
  let set = handlers.get(name);
  if (!set) {
    set = new Set();
    handlers.set(name, set);
  }
  set.add(handler);
  return () => void set.delete(handler);
}

export function emitAppEvent(name: Signal, payload?: unknown): void {
  for (const handler of [...(handlers.get(name) ?? [])]) handler(payload);
}

/** What an event means beyond itself. */
export function derivedSignals(name: AppEventName, payload: unknown): Signal[] {
  if (name === 'reading://parsed') return [READING_RELOAD];
  if (name === 'reading://synced') {
    const pulled = typeof payload === 'object' && payload !== null ? (payload as { pulled?: unknown }).pulled : undefined;
    return typeof pulled === 'number' && pulled > 0 ? [READING_RELOAD] : [];
  }
  return [];
}

/** Listens to the application events through the shell's bridge; the returned function stops all of it. */
export function listenAppEvents(bridge: NativeBridge | null): () => void {
  if (!bridge) return () => {};
  const offs = APP_EVENTS.map((name) =>
    bridge.listen(name, ({ payload }) => {
      emitAppEvent(name, payload);
      for (const signal of derivedSignals(name, payload)) emitAppEvent(signal, payload);
    }),
  );
  return () => offs.forEach((off) => off());
}
