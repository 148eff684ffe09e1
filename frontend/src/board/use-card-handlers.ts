// The callbacks every card of the board shares. They keep their identity for
// the board's lifetime (the cards are memoised on their props) and call the
// board's latest props.

import { useCallback, useMemo, type MouseEvent } from 'react';
import type { Priority, Task } from '../backend/types';
import type { CardHandlers, LatestProps } from './board-props';

interface DragCallbacks {
  onDragStart(id: string): void;
  onDragEnd(): void;
}

export function useCardHandlers(
  latest: LatestProps,
  drag: DragCallbacks,
  openLink: (event: MouseEvent) => boolean,
): CardHandlers {
  const onSetCompleted = useCallback((id: string, c: boolean) => latest.current.onSetCompleted(id, c), [latest]);
  const onSetPartial = useCallback((id: string, p: number, n: string) => latest.current.onSetPartial(id, p, n), [latest]);
  const onSetFailed = useCallback((id: string, n: string) => latest.current.onSetFailed(id, n), [latest]);
  const onSetBody = useCallback((id: string, b: string) => latest.current.onSetBody?.(id, b) ?? Promise.resolve(false), [latest]);
  const onMove = useCallback((id: string, c: string) => latest.current.onMove(id, c), [latest]);
  const onSetPriority = useCallback((id: string, p: Priority | null) => latest.current.onSetPriority(id, p), [latest]);
  const onConfigureColumns = useCallback(
    (task: Task, restore: HTMLElement | null, start: boolean) => latest.current.onConfigureColumns?.(task, restore, start),
    [latest],
  );
  const onLinkClick = useCallback((event: MouseEvent) => openLink(event), [openLink]);
  const { onDragStart, onDragEnd } = drag;
  const hasBody = latest.current.onSetBody !== undefined;
  const hasConfigure = latest.current.onConfigureColumns !== undefined;
  return useMemo<CardHandlers>(
    () => ({
      onSetCompleted,
      onSetPartial,
      onSetFailed,
      onSetBody: hasBody ? onSetBody : undefined,
      onMove,
      onSetPriority,
      onConfigureColumns: hasConfigure ? onConfigureColumns : undefined,
      onDragStart,
      onDragEnd,
      onLinkClick,
    }),
    [hasBody, hasConfigure, onLinkClick, onSetCompleted, onSetPartial, onSetFailed, onSetBody, onMove, onSetPriority, onConfigureColumns, onDragStart, onDragEnd],
  );
}
