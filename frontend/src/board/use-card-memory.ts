// The board's memory of its cards' open editors and forms.

import { useEffect, useRef } from 'react';
import type { Snapshot } from '../backend/types';
import { CardMemory } from './card-memory';

/**
 * One memory of the cards' open editors and forms for as long as this board
 * lives (a switch of project or source builds a new board); a task gone
 * from the snapshot is forgotten.
 */
export function useCardMemory(snapshot: Snapshot): CardMemory {
  const memory = useRef<CardMemory | null>(null);
  memory.current ??= new CardMemory();
  const cardMemory = memory.current;
  useEffect(() => {
    if (cardMemory.size === 0) return;
    const ids = new Set(snapshot.tasks.map((t) => t.id));
    cardMemory.keepOnly((id) => ids.has(id));
  }, [cardMemory, snapshot]);
  return cardMemory;
}
