// Counts of the navigation that the feed models supply (reading library, AI
// feed). Each model sets its count while it lives.

import { useSyncExternalStore } from 'react';

export type ModelCountView = 'reading' | 'ai';

let counts: Readonly<Record<ModelCountView, number>> = { reading: 0, ai: 0 };
const listeners = new Set<() => void>();

export function setNavCount(view: ModelCountView, count: number): void {
  if (counts[view] === count) return;
  counts = { ...counts, [view]: count };
  for (const listener of [...listeners]) listener();
}

const subscribe = (listener: () => void) => {
  listeners.add(listener);
  return () => void listeners.delete(listener);
};

export const useModelCounts = () => useSyncExternalStore(subscribe, () => counts, () => counts);
