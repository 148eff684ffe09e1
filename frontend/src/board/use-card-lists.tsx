// The board's card lists: each named list keeps its previous array while its
// tasks show the same, so a lane whose tasks did not change skips rendering.

import type { ReactNode } from 'react';
import type { Column, Task } from '../backend/types';
import { equalTask } from '../project/reuse-tasks';
import type { CardHandlers } from './board-props';
import { CardList, type ListVariant } from './CardList';
import type { MoveTargets } from './roles';
import { useStableLists } from './use-stable';

export interface ListOptions {
  slotted: boolean;
  indexed?: boolean;
  footnotes?: readonly (string | null)[];
}

/** Renders the list called `name`; the name keeps the list apart from the board's others. */
export type RenderList = (name: string, tasks: readonly Task[], variant: ListVariant, options: ListOptions) => ReactNode;

interface CardListsInput {
  busyKeys: ReadonlySet<string>;
  columns: readonly Column[];
  targets: MoveTargets;
  readOnly: boolean;
  handlers: CardHandlers;
}

// The IDs of a list's busy tasks as one text, a prop that changes only when
// they do. The few busy keys are looked up in the list, rather than a key
// built for each of its tasks on every render.
export const busyText = (tasks: readonly Task[], busyKeys: ReadonlySet<string>) => {
  const ids = new Set<string>();
  for (const key of busyKeys) {
    if (key.startsWith('task:')) ids.add(key.slice('task:'.length));
  }
  if (ids.size === 0) return '';
  return tasks
    .filter((t) => t.id !== null && ids.has(t.id))
    .map((t) => t.id)
    .join('\n');
};

export function useCardLists({ busyKeys, columns, targets, readOnly, handlers }: CardListsInput): RenderList {
  const stable = useStableLists();
  return (name, tasks, variant, options) => {
    const shown = stable(name, tasks, equalTask);
    const footnotes = options.footnotes ? stable(`${name}:notes`, options.footnotes, (a, b) => a === b) : undefined;
    return (
      <CardList
        tasks={shown}
        variant={variant}
        busy={busyText(shown, busyKeys)}
        footnotes={footnotes}
        slotted={options.slotted}
        indexed={options.indexed ?? false}
        columns={columns}
        targets={targets}
        readOnly={readOnly}
        handlers={handlers}
      />
    );
  };
}
