// A list of task cards. Lane and done cards sit in slot groups that render
// again only when their own tasks change; the focus cards stand bare.

import { memo, useEffect } from 'react';
import type { Column, Task } from '../backend/types';
import type { CardHandlers } from './board-props';
import type { MoveTargets } from './roles';
import { TaskCard } from './TaskCard';
import { useEnterRefs, type EnterRef } from './use-enter-refs';
import { useProgressiveLength } from './use-progressive-length';
import { taskKey, useSlotGroups } from './use-slot-groups';

export type ListVariant = 'card' | 'focus' | 'compact';

export interface CardListProps {
  tasks: readonly Task[];
  variant: ListVariant;
  /** The IDs of the list's busy tasks, one per line (a text, so the list renders again only when it changes). */
  busy: string;
  footnotes?: readonly (string | null)[];
  /** Lane and done cards sit in slots that the browser may skip rendering while off screen. */
  slotted: boolean;
  indexed: boolean;
  columns: readonly Column[];
  targets: MoveTargets;
  readOnly: boolean;
  handlers: CardHandlers;
}

/** The height a slot is taken to have until it was rendered once. */
const SLOT_HEIGHT = 96;
const SLOT_GAP = 8;

interface CardProps {
  variant: ListVariant;
  columns: readonly Column[];
  targets: MoveTargets;
  readOnly: boolean;
  handlers: CardHandlers;
}

function card(p: CardProps, task: Task, key: string, busy: ReadonlySet<string> | null, footnote: string | null) {
  const h = p.handlers;
  return (
    <TaskCard
      key={key}
      task={task}
      columns={p.columns}
      targets={p.targets}
      busy={busy !== null && task.id !== null && busy.has(task.id)}
      readOnly={p.readOnly}
      variant={p.variant}
      isInFocus={p.variant === 'focus'}
      footnote={footnote}
      onSetCompleted={h.onSetCompleted}
      onSetPartial={h.onSetPartial}
      onSetFailed={h.onSetFailed}
      onSetBody={h.onSetBody}
      onMove={h.onMove}
      onSetPriority={h.onSetPriority}
      onConfigureColumns={h.onConfigureColumns}
      onDragStart={h.onDragStart}
      onDragEnd={h.onDragEnd}
      onLinkClick={h.onLinkClick}
    />
  );
}

const busySet = (busy: string) => (busy === '' ? null : new Set(busy.split('\n')));

interface SlotGroupProps extends CardProps {
  tasks: readonly Task[];
  keys: readonly string[];
  footnotes: readonly (string | null)[] | undefined;
  busy: string;
  /** The position of the group's first slot in its list, or RISING when no slot of it rises. */
  first: number;
  enterRef: EnterRef | undefined;
}

/** A run of slots that renders again only when its own tasks, their busy state or the shared props change. */
const SlotGroupView = memo(function SlotGroupView(p: SlotGroupProps) {
  const busy = busySet(p.busy);
  const height = p.tasks.length * (SLOT_HEIGHT + SLOT_GAP) - SLOT_GAP;
  return (
    <div className="slot-group" style={{ containIntrinsicBlockSize: `auto ${height}px` }}>
      {p.tasks.map((task, i) => {
        const key = p.keys[i] as string;
        return (
          <div key={key} className="task-slot" ref={p.enterRef?.(key, p.first + i)}>
            {card(p, task, key, busy, p.footnotes?.[i] ?? null)}
          </div>
        );
      })}
    </div>
  );
});

const EMPTY: readonly Task[] = [];

/** A list of cards that renders again only when its tasks, their busy state or the shared props change. */
export const CardList = memo(function CardList(p: CardListProps) {
  const length = useProgressiveLength(p.tasks.length);
  const tasks = length === p.tasks.length ? p.tasks : p.tasks.slice(0, length);
  const footnotes = p.footnotes && length !== p.footnotes.length ? p.footnotes.slice(0, length) : p.footnotes;
  const enter = useEnterRefs();
  const { groups, owner } = useSlotGroups(p.slotted ? tasks : EMPTY, footnotes);
  useEffect(() => enter.keep(owner), [enter, owner]);
  if (!p.slotted) {
    const busy = busySet(p.busy);
    return <>{tasks.map((task, i) => card(p, task, taskKey(task, i), busy, footnotes?.[i] ?? null))}</>;
  }
  const busyByGroup = new Map<number, string[]>();
  if (p.busy !== '') {
    for (const id of p.busy.split('\n')) {
      const group = owner.get(id);
      if (group === undefined) continue;
      const ids = busyByGroup.get(group);
      if (ids) ids.push(id);
      else busyByGroup.set(group, [id]);
    }
  }
  return (
    <>
      {groups.map((g) => (
        <SlotGroupView
          key={g.id}
          tasks={g.tasks}
          keys={g.keys}
          footnotes={g.footnotes}
          busy={busyByGroup.get(g.id)?.join('\n') ?? ''}
          first={g.first}
          enterRef={p.indexed ? enter.ref : undefined}
          variant={p.variant}
          columns={p.columns}
          targets={p.targets}
          readOnly={p.readOnly}
          handlers={p.handlers}
        />
      ))}
    </>
  );
});
