// Moves that the board announces to assistive technology: what is about to
// move, whether it moved, and where the focus goes afterwards.

import { useState } from 'react';
import type { Column, Task } from '../backend/types';
import { alreadyThere } from './board-model';
import type { LatestProps } from './board-props';
import { plainText } from './markdown';

/** Moves a task to the top of a column; `forced` moves it even when it is already in that column. */
export type RunMove = (task: Task, column: Column, forced: boolean) => Promise<void>;

const focusCard = (id: string) =>
  requestAnimationFrame(() => {
    const card = document.querySelector<HTMLElement>(`.task-card[data-task-id="${CSS.escape(id)}"]`);
    card?.focus();
  });

export function useAnnouncedMoves(latest: LatestProps) {
  const [announcement, setAnnouncement] = useState('');

  const runMove: RunMove = async (task, column, forced) => {
    const text = plainText(task.body);
    if (!forced && alreadyThere(task, column)) {
      setAnnouncement(`“${text}”仍在${column.name}`);
      return;
    }
    setAnnouncement(`正在把“${text}”移动到${column.name}顶部`);
    const moved = await latest.current.onMove(task.id as string, column.id);
    setAnnouncement(moved ? `“${text}”已移动到${column.name}顶部` : `“${text}”没有移动，仍保留原位置`);
    focusCard(task.id as string);
  };

  return { announcement, announce: setAnnouncement, runMove };
}

export type AnnouncedMoves = ReturnType<typeof useAnnouncedMoves>;
