// What the board takes from the frame, and the callbacks every card of it
// shares.

import type { MouseEvent } from 'react';
import type { Priority, Snapshot, Task } from '../backend/types';
import type { Density } from '../settings/app-settings';

export interface BoardViewProps {
  snapshot: Snapshot;
  busyKeys: ReadonlySet<string>;
  readOnly: boolean;
  density: Density;
  onSetCompleted(id: string, completed: boolean): Promise<boolean>;
  onSetPartial(id: string, percent: number, note: string): Promise<boolean>;
  onSetFailed(id: string, note: string): Promise<boolean>;
  onSetBody?(id: string, body: string): Promise<boolean>;
  onMove(id: string, column: string): Promise<boolean>;
  onSetPriority(id: string, priority: Priority | null): Promise<boolean>;
  onSetLoose?(path: string, on: boolean): void;
  onConfigureColumns?(task: Task, restoreFocus: HTMLElement | null, start: boolean): void;
  onOpenScan(): void;
  /** Opens a web link in the browser; null while the desktop cannot (the link menu then only copies). */
  openExternal: ((url: string) => Promise<void>) | null;
}

export type CardHandlers = Pick<
  BoardViewProps,
  'onSetCompleted' | 'onSetPartial' | 'onSetFailed' | 'onSetBody' | 'onMove' | 'onSetPriority' | 'onConfigureColumns'
> & {
  onDragStart(id: string): void;
  onDragEnd(): void;
  onLinkClick(event: MouseEvent): boolean;
};

/** The board's props as of its latest render, for callbacks that outlive a render. */
export interface LatestProps {
  readonly current: BoardViewProps;
}
