// Scrolling by itself while something is dragged: the nearest scrollable
// container under the pointer (or the page) scrolls when the pointer is
// within 56 px of its top or bottom edge, faster the deeper in.

import { useMemo } from 'react';

export const EDGE_BAND = 56;
const SPEED = 0.65;

/**
 * The scroll distance of one animation frame: the pointer's depth into the
 * band (0 to 1, negative at the top) times the frame's milliseconds (capped at
 * 32, 16 when zero) times 0.65 px.
 */
export function autoScrollDelta(y: number, top: number, bottom: number, elapsed: number): number {
  const ms = elapsed <= 0 ? 16 : Math.min(elapsed, 32);
  let depth = 0;
  if (y < top + EDGE_BAND) depth = -Math.min(1, (top + EDGE_BAND - y) / EDGE_BAND);
  else if (y > bottom - EDGE_BAND) depth = Math.min(1, (y - (bottom - EDGE_BAND)) / EDGE_BAND);
  return depth * ms * SPEED;
}

function scrollableAt(x: number, y: number): HTMLElement | null {
  let node = document.elementFromPoint(x, y) as HTMLElement | null;
  while (node && node !== document.body && node !== document.documentElement) {
    const style = getComputedStyle(node);
    if (/(auto|scroll)/.test(style.overflowY) && node.scrollHeight > node.clientHeight) return node;
    node = node.parentElement;
  }
  return null;
}

export interface AutoScroll {
  start(): void;
  stop(): void;
}

export function useAutoScroll(): AutoScroll {
  return useMemo(() => {
    let frame = 0;
    let last = 0;
    let pointer: { x: number; y: number } | null = null;
    const track = (event: DragEvent) => {
      pointer = { x: event.clientX, y: event.clientY };
    };
    const tick = (now: number) => {
      const elapsed = last === 0 ? 0 : now - last;
      last = now;
      if (pointer) {
        const box = scrollableAt(pointer.x, pointer.y);
        if (box) {
          const rect = box.getBoundingClientRect();
          box.scrollTop += autoScrollDelta(pointer.y, Math.max(rect.top, 0), Math.min(rect.bottom, window.innerHeight), elapsed);
        } else {
          window.scrollBy(0, autoScrollDelta(pointer.y, 0, window.innerHeight, elapsed));
        }
      }
      frame = requestAnimationFrame(tick);
    };
    const stop = () => {
      if (frame !== 0) cancelAnimationFrame(frame);
      frame = 0;
      last = 0;
      pointer = null;
      document.removeEventListener('dragover', track, true);
    };
    return {
      start() {
        stop();
        document.addEventListener('dragover', track, true);
        frame = requestAnimationFrame(tick);
      },
      stop,
    };
  }, []);
}
