// Values that keep their identity while they read the same, so memoised
// children keep their props.

import { useRef } from 'react';
import type { Column } from '../backend/types';
import type { MoveTargets } from './roles';

/** Keeps the previous value while the new one is equal by `same`, so memoised children keep their props. */
export function useStable<T>(value: T, same: (a: T, b: T) => boolean): T {
  const ref = useRef(value);
  if (ref.current !== value && !same(ref.current, value)) ref.current = value;
  return ref.current;
}

/** Keeps each named list's previous array while its items show the same, so unchanged lanes skip rendering. */
export function useStableLists() {
  const previous = useRef(new Map<string, readonly unknown[]>());
  return function stable<T>(name: string, list: readonly T[], same: (a: T, b: T) => boolean): readonly T[] {
    const before = previous.current.get(name) as readonly T[] | undefined;
    if (before && before.length === list.length && before.every((x, i) => same(x, list[i] as T))) return before;
    previous.current.set(name, list);
    return list;
  };
}

export const sameColumns = (a: readonly Column[], b: readonly Column[]) =>
  a.length === b.length &&
  a.every((c, i) => {
    const d = b[i] as Column;
    return c.id === d.id && c.name === d.name && c.done === d.done && c.source_path === d.source_path && c.local_id === d.local_id;
  });
const sameColumn = (a: Column | null, b: Column | null) => (a === null || b === null ? a === b : sameColumns([a], [b]));
export const sameTargets = (a: MoveTargets, b: MoveTargets) =>
  sameColumn(a.backlog, b.backlog) && sameColumn(a.doing, b.doing) && sameColumn(a.done, b.done);
