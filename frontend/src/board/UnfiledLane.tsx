// The unfiled lane: open tasks that sit in no column. It is no drop target;
// a task gets a column by a move to one.

import type { Task } from '../backend/types';
import type { DueFilter } from './board-model';
import { laneEmptyText } from './TodoLane';
import type { RenderList } from './use-card-lists';

export function UnfiledLane({
  tasks,
  shown,
  filter,
  list,
}: {
  /** Every open unfiled task. */
  tasks: readonly Task[];
  /** The ones the due filter lets through. */
  shown: readonly Task[];
  filter: DueFilter;
  list: RenderList;
}) {
  return (
    <section className="vorn-lane vorn-lane--unfiled" aria-label="未归列">
      <header className="vorn-lane__header">
        <span className="vorn-lane__name">未归列</span>
        <span className="lane-count">{tasks.length}</span>
      </header>
      {shown.length === 0 ? (
        <p className="lane-empty">{laneEmptyText(tasks.length, filter)}</p>
      ) : (
        <div className="vorn-lane__cards">{list('unfiled', shown, 'card', { slotted: true, indexed: true })}</div>
      )}
    </section>
  );
}
