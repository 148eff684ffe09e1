// One to-do lane: the open tasks of a backlog column that the due filter lets
// through, and a drop target that moves a task to the column's top.

import type { BacklogLane, DueFilter } from './board-model';
import type { BoardDrop } from './use-board-drag';
import type { RenderList } from './use-card-lists';

/** What an empty lane says: `total` is the lane's open tasks before the due filter. */
export const laneEmptyText = (total: number, filter: DueFilter) =>
  total > 0 ? '当前筛选下没有任务。' : filter === 'today' ? '给任务加上截止日期，它们会出现在这里。' : '把 Project Task 拖到这里';

export function TodoLane({
  lane,
  named,
  filter,
  drop,
  list,
}: {
  lane: BacklogLane;
  /** Whether the lane shows its own header (there is more than one lane). */
  named: boolean;
  filter: DueFilter;
  drop: BoardDrop;
  list: RenderList;
}) {
  const key = `lane:${lane.column.id}`;
  return (
    <section className={`vorn-lane${drop.dropClass(key)}`} aria-label={lane.column.name} {...drop.dropHandlers(key, { column: lane.column, role: null })}>
      {named && (
        <header className="vorn-lane__header">
          <span className="vorn-lane__name">{lane.column.name}</span>
          {lane.column.source_path !== undefined && <span className="vorn-lane__source mono"> · {lane.column.source_path}</span>}
          <span className="lane-count">{lane.tasks.length}</span>
        </header>
      )}
      {lane.shown.length === 0 ? (
        <p className="lane-empty">{laneEmptyText(lane.tasks.length, filter)}</p>
      ) : (
        <div className="vorn-lane__cards">{list(`lane:${lane.column.id}`, lane.shown, 'card', { slotted: true, indexed: true })}</div>
      )}
    </section>
  );
}
