// The rise of the first lane slots as they enter the page.

import { useRef } from 'react';

/** How many slots at the top of a lane rise when they enter. */
export const RISING = 12;

export type EnterRef = (key: string, index: number) => (slot: HTMLDivElement | null) => void;

/**
 * Lets a lane slot that enters the page among the first ones rise into place,
 * staggered by its position (`--task-index`); later moves leave it alone.
 * Each slot keeps one callback for as long as its task is in the list (`keep`
 * forgets the others), so a move does not detach and attach the refs of every
 * slot below it, and a card that changes group does not rise again.
 */
export function useEnterRefs() {
  const refs = useRef<ReturnType<typeof enterRefs> | null>(null);
  refs.current ??= enterRefs();
  return refs.current;
}

function enterRefs() {
  const callbacks = new Map<string, (slot: HTMLDivElement | null) => void>();
  const ref: EnterRef = (key, index) => {
    let callback = callbacks.get(key);
    if (!callback) {
      callback = (slot: HTMLDivElement | null) => {
        if (!slot || index >= RISING) return;
        slot.style.setProperty('--task-index', String(index));
        slot.classList.add('task-slot--rise');
      };
      callbacks.set(key, callback);
    }
    return callback;
  };
  const keep = (keys: ReadonlyMap<string, unknown>) => {
    for (const key of callbacks.keys()) if (!keys.has(key)) callbacks.delete(key);
  };
  return { ref, keep };
}
