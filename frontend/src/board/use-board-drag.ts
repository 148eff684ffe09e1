// Drag and drop on the board: a card names the task it carries, and each lane
// or region is a drop target that accepts it only when the drop would move
// the task somewhere (or, on the focus lane, start it by previewing the
// default columns of its source).

import { useCallback, useRef, useState, type DragEvent } from 'react';
import type { Column, Task } from '../backend/types';
import { canMoveTask, dropDestination, startableWithoutColumns, type DropTarget } from './board-model';
import type { LatestProps } from './board-props';
import type { AnnouncedMoves } from './use-announced-moves';

export const START_PREVIEW_NOTE = '请预览创建默认列并推进此任务的差异；确认前不写入。';

type DropPlan = { kind: 'move'; task: Task; column: Column } | { kind: 'start'; task: Task };

export interface DropHandlers {
  onDragOver(event: DragEvent<HTMLElement>): void;
  onDragLeave(event: DragEvent<HTMLElement>): void;
  onDrop(event: DragEvent<HTMLElement>): void;
}

/** What the lanes need of the drag state: the handlers of a target and its class while a drop on it would land. */
export interface BoardDrop {
  dropHandlers(key: string, target: DropTarget): DropHandlers;
  dropClass(key: string): string;
}

export function useBoardDrag(latest: LatestProps, { announce, runMove }: Pick<AnnouncedMoves, 'announce' | 'runMove'>) {
  const [dropOn, setDropOn] = useState<string | null>(null);
  const dragged = useRef<string | null>(null);

  const onDragStart = useCallback((id: string) => {
    dragged.current = id;
  }, []);
  const onDragEnd = useCallback(() => {
    dragged.current = null;
    setDropOn(null);
  }, []);

  const taskById = (id: string) => latest.current.snapshot.tasks.find((t) => t.id === id);
  const movable = (task: Task | undefined): task is Task => task !== undefined && canMoveTask(latest.current.snapshot, task, latest.current.readOnly);

  /** What a drop of the dragged task on a target would do. */
  function dropPlan(target: DropTarget, id: string | null): DropPlan | null {
    if (id === null) return null;
    const task = taskById(id);
    if (!movable(task)) return null;
    const column = dropDestination(latest.current.snapshot, task, target);
    if (column) return { kind: 'move', task, column };
    if (target.role === 'focus' && latest.current.onConfigureColumns && startableWithoutColumns(latest.current.snapshot, task)) {
      return { kind: 'start', task };
    }
    return null;
  }

  const dropHandlers = (key: string, target: DropTarget): DropHandlers => ({
    onDragOver(event) {
      if (dropPlan(target, dragged.current)) {
        event.preventDefault();
        event.dataTransfer.dropEffect = 'move';
        if (dropOn !== key) setDropOn(key);
      } else {
        event.dataTransfer.dropEffect = 'none';
      }
    },
    onDragLeave(event) {
      const next = event.relatedTarget as Node | null;
      if (!next || !event.currentTarget.contains(next)) setDropOn((current) => (current === key ? null : current));
    },
    onDrop(event) {
      event.preventDefault();
      event.stopPropagation();
      const id = dragged.current ?? (event.dataTransfer.getData('text/plain') || null);
      dragged.current = null;
      setDropOn(null);
      const plan = dropPlan(target, id);
      if (!plan) return;
      if (plan.kind === 'start') {
        announce(START_PREVIEW_NOTE);
        latest.current.onConfigureColumns?.(plan.task, null, true);
        return;
      }
      void runMove(plan.task, plan.column, false);
    },
  });
  const dropClass = (key: string) => (dropOn === key ? ' is-drop-target' : '');

  return { onDragStart, onDragEnd, dropHandlers, dropClass };
}
