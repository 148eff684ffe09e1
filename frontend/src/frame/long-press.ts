// A press held for 400 ms without moving more than 8 px (with a mouse: the
// primary button only) is a long press; the click that follows it is
// swallowed.

export const LONG_PRESS_MS = 400;
export const LONG_PRESS_SLOP = 8;

export interface PressPoint {
  x: number;
  y: number;
  pointerType?: string;
  button?: number;
}

export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const realTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export interface LongPress {
  down(point: PressPoint): void;
  move(point: PressPoint): void;
  up(): void;
  cancel(): void;
  /** Call from the click handler: true when this click ends a long press and must be ignored. */
  consumeClick(): boolean;
}

export function createLongPress(onLongPress: () => void, timers: Timers = realTimers): LongPress {
  let start: PressPoint | null = null;
  let handle: unknown = null;
  let fired = false;

  const stop = () => {
    if (handle !== null) timers.clear(handle);
    handle = null;
    start = null;
  };

  return {
    down(point) {
      stop();
      fired = false;
      if (point.pointerType === 'mouse' && point.button !== undefined && point.button !== 0) return;
      start = point;
      handle = timers.set(() => {
        handle = null;
        start = null;
        fired = true;
        onLongPress();
      }, LONG_PRESS_MS);
    },
    move(point) {
      if (!start) return;
      if (Math.hypot(point.x - start.x, point.y - start.y) > LONG_PRESS_SLOP) stop();
    },
    up: stop,
    cancel: stop,
    consumeClick() {
      if (!fired) return false;
      fired = false;
      return true;
    },
  };
}
