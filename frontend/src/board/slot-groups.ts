// Splits a long list of card slots into runs that the page renders and lays
// out as units (a run off screen is skipped whole), and keeps every slot in
// its run from one list to the next: a card that changed group would be
// built anew (its open form, draft and focus then come back from the
// board's card memory, see card-memory.ts), so a change to the list only
// touches the runs it lands in.

/** Slots `start` to `end` (exclusive) of the list, under a stable `id`. */
export interface SlotGroup {
  id: number;
  start: number;
  end: number;
}

export interface SlotGrouping {
  groups: readonly SlotGroup[];
  /** The group of each slot key. */
  owner: ReadonlyMap<string, number>;
  nextId: number;
}

export const NO_GROUPING: SlotGrouping = { groups: [], owner: new Map(), nextId: 0 };

interface Run {
  id: number | null;
  start: number;
  end: number;
  /** How many of its slots were in the group before. */
  kept: number;
}

/**
 * Groups the slots `keys` (in list order) given the previous grouping. A slot
 * stays in its group while it stays with the group's largest unbroken part
 * (new slots inside that part join it); other new slots, and slots parted
 * from that part, fill the group before them up to `size`, else join the one
 * after them when it has room, else form new groups of at most `size`.
 */
export function groupSlots(previous: SlotGrouping, keys: readonly string[], size: number): SlotGrouping {
  // the list as runs of slots of one previous group (null: no group)
  // (new slots between two runs of one group belong to it)
  const runs: Run[] = [];
  for (let i = 0; i < keys.length; i += 1) {
    const id = previous.owner.get(keys[i] as string) ?? null;
    const last = runs[runs.length - 1];
    const beforeNew = runs[runs.length - 2];
    const kept = id === null ? 0 : 1;
    if (last !== undefined && last.id === id) {
      last.end = i + 1;
      last.kept += kept;
    } else if (id !== null && last !== undefined && last.id === null && beforeNew !== undefined && beforeNew.id === id) {
      runs.pop();
      beforeNew.end = i + 1;
      beforeNew.kept += kept;
    } else {
      runs.push({ id, start: i, end: i + 1, kept });
    }
  }
  // a group that came apart keeps only the run with most of its slots
  const keeper = new Map<number, Run>();
  for (const run of runs) {
    if (run.id === null) continue;
    const best = keeper.get(run.id);
    if (best === undefined || run.kept > best.kept) keeper.set(run.id, run);
  }
  const settled: Run[] = [];
  for (const run of runs) {
    const id = run.id !== null && keeper.get(run.id) === run ? run.id : null;
    const last = settled[settled.length - 1];
    if (id === null && last !== undefined && last.id === null) last.end = run.end;
    else settled.push({ id, start: run.start, end: run.end, kept: run.kept });
  }

  const groups: SlotGroup[] = [];
  let nextId = previous.nextId;
  for (let r = 0; r < settled.length; r += 1) {
    const run = settled[r] as Run;
    if (run.id !== null) {
      groups.push({ id: run.id, start: run.start, end: run.end });
      continue;
    }
    let start = run.start;
    const before = groups[groups.length - 1];
    if (before !== undefined) {
      const take = Math.min(size - (before.end - before.start), run.end - start);
      if (take > 0) {
        before.end += take;
        start += take;
      }
    }
    if (start === run.end) continue;
    const after = settled[r + 1];
    if (after !== undefined && after.end - after.start + (run.end - start) <= size) {
      after.start = start;
      continue;
    }
    while (start < run.end) {
      const end = Math.min(start + size, run.end);
      groups.push({ id: nextId, start, end });
      nextId += 1;
      start = end;
    }
  }

  const owner = new Map<string, number>();
  for (const group of groups) for (let i = group.start; i < group.end; i += 1) owner.set(keys[i] as string, group.id);
  return { groups, owner, nextId };
}
