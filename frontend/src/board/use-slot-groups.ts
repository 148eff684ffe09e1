// The slots of a card list in groups that keep their arrays while their
// slots read the same.

import { useMemo, useRef } from 'react';
import type { Task } from '../backend/types';
import { NO_GROUPING, groupSlots, type SlotGrouping } from './slot-groups';
import { RISING } from './use-enter-refs';

/** Slots per group: a group renders again, and is laid out, as one. */
const GROUP_SIZE = 24;

export const taskKey = (task: Task, i: number) => task.id ?? `${task.source_path ?? ''}#${i}`;

const sameItems = <T>(a: readonly T[] | undefined, b: readonly T[]) => a !== undefined && a.length === b.length && a.every((x, i) => x === b[i]);

export interface GroupSlice {
  id: number;
  /** The position of the group's first slot in its list, or RISING when no slot of it rises. */
  first: number;
  tasks: readonly Task[];
  keys: readonly string[];
  footnotes: readonly (string | null)[] | undefined;
}

/**
 * The list's slots in groups, each group keeping its arrays while its slots
 * read the same, so that a write renders only the groups it touched.
 */
export function useSlotGroups(tasks: readonly Task[], footnotes: readonly (string | null)[] | undefined) {
  const state = useRef<{ grouping: SlotGrouping; slices: Map<number, GroupSlice> }>({ grouping: NO_GROUPING, slices: new Map() });
  return useMemo(() => {
    const keys = tasks.map(taskKey);
    const grouping = groupSlots(state.current.grouping, keys, GROUP_SIZE);
    const before = state.current.slices;
    const slices = new Map<number, GroupSlice>();
    const out = grouping.groups.map((g) => {
      const old = before.get(g.id);
      const own = tasks.slice(g.start, g.end);
      const ownKeys = keys.slice(g.start, g.end);
      const notes = footnotes?.slice(g.start, g.end);
      const slice: GroupSlice = {
        id: g.id,
        first: Math.min(g.start, RISING),
        tasks: sameItems(old?.tasks, own) ? (old as GroupSlice).tasks : own,
        keys: sameItems(old?.keys, ownKeys) ? (old as GroupSlice).keys : ownKeys,
        footnotes: notes && sameItems(old?.footnotes, notes) ? old?.footnotes : notes,
      };
      slices.set(g.id, slice);
      return slice;
    });
    state.current = { grouping, slices };
    return { groups: out, owner: grouping.owner };
  }, [tasks, footnotes]);
}
