// The board ("目标"): the focus lane, the to-do lanes with the due filter,
// the unfiled lane and the done list. Every change goes through the callbacks
// (the controller and the completion flows); the board never edits its copy
// of the snapshot.
//
// The board owns the state its lanes share (the due filter, the layout, the
// drag in progress, the announcement of a move) and the card lists' memory;
// each lane is its own component beside this one.

import { useMemo, useRef, useState } from 'react';
import { useLinkActionMenu } from '../look/LinkMenu';
import { SourceAlerts } from './SourceAlerts';
import { boardModel, type DueFilter } from './board-model';
import type { BoardViewProps } from './board-props';
import { DueChips, GoalHeading } from './BoardHeader';
import { CardMemoryContext } from './card-memory';
import { DoneRegion } from './DoneRegion';
import { EmptyBoardView } from './EmptyBoard';
import { FocusLane } from './FocusLane';
import type { MoveTargets } from './roles';
import { TodoRegion } from './TodoRegion';
import { useAnnouncedMoves } from './use-announced-moves';
import { useBoardDrag } from './use-board-drag';
import { useCardHandlers } from './use-card-handlers';
import { useCardLists } from './use-card-lists';
import { useCardMemory } from './use-card-memory';
import { useGoalLayout } from './use-goal-layout';
import { sameColumns, sameTargets, useStable } from './use-stable';
import './board.css';

export type { BoardViewProps } from './board-props';
export { START_PREVIEW_NOTE } from './use-board-drag';

export function BoardView(props: BoardViewProps) {
  const { snapshot, busyKeys, readOnly } = props;
  const [filter, setFilter] = useState<DueFilter>('all');
  const [layout, setLayout] = useGoalLayout();
  const latest = useRef(props);
  latest.current = props;
  const cardMemory = useCardMemory(snapshot);

  const model = useMemo(() => boardModel(snapshot, filter), [snapshot, filter]);
  const columns = useStable(snapshot.columns, sameColumns);
  const targets = useStable<MoveTargets>(
    { backlog: model.roles.backlog[0] ?? null, doing: model.roles.focus, done: model.roles.done[0] ?? null },
    sameTargets,
  );

  const canOpen = props.openExternal !== null;
  const links = useLinkActionMenu(canOpen ? (url) => latest.current.openExternal?.(url) ?? Promise.resolve() : null);
  const moves = useAnnouncedMoves(latest);
  const drag = useBoardDrag(latest, moves);
  const handlers = useCardHandlers(latest, drag, links.openFromEvent);
  const list = useCardLists({ busyKeys, columns, targets, readOnly, handlers });

  const heading = <GoalHeading density={props.density} taskCount={snapshot.tasks.length} focusCount={model.focusTasks.length} readOnly={readOnly} />;

  if (snapshot.tasks.length === 0) {
    return (
      <section className="goal-view goal-view--empty">
        {heading}
        <SourceAlerts snapshot={snapshot} />
        <EmptyBoardView snapshot={snapshot} onSetLoose={readOnly ? undefined : props.onSetLoose} onOpenScan={props.onOpenScan} />
      </section>
    );
  }

  const layoutClass = [
    'goal-layout',
    layout.vornCollapsed ? 'is-vorn-collapsed' : '',
    layout.doneCollapsed ? 'is-done-collapsed' : '',
    model.showDone ? '' : 'has-no-done',
  ]
    .filter(Boolean)
    .join(' ');

  return (
    <CardMemoryContext value={cardMemory}>
      <section className="goal-view">
        {heading}
        <SourceAlerts snapshot={snapshot} />
        <DueChips filter={filter} counts={model.counts} onFilter={setFilter} />
        <div className={layoutClass}>
          <FocusLane
            model={model}
            snapshot={snapshot}
            busyKeys={busyKeys}
            readOnly={readOnly}
            focusLimit={layout.focusLimit}
            onFocusLimit={(focusLimit) => setLayout({ focusLimit })}
            drop={drag}
            list={list}
            runMove={moves.runMove}
          />
          <TodoRegion
            model={model}
            filter={filter}
            collapsed={layout.vornCollapsed}
            onCollapse={(vornCollapsed) => setLayout({ vornCollapsed })}
            drop={drag}
            list={list}
          />
          {model.showDone && (
            <DoneRegion
              model={model}
              collapsed={layout.doneCollapsed}
              onCollapse={(doneCollapsed) => setLayout({ doneCollapsed })}
              drop={drag}
              list={list}
            />
          )}
        </div>
        <div className="visually-hidden" aria-live="polite" role="status">
          {moves.announcement}
        </div>
        {links.menu}
      </section>
    </CardMemoryContext>
  );
}
