import { describe, expect, it } from 'vitest';
import { NO_GROUPING, groupSlots, type SlotGrouping } from './slot-groups';

const keys = (n: number, prefix = 'k') => Array.from({ length: n }, (_, i) => `${prefix}${i}`);

/** The groups as lists of their keys, with their IDs. */
function shape(grouping: SlotGrouping, list: readonly string[]) {
  return grouping.groups.map((g) => ({ id: g.id, keys: list.slice(g.start, g.end) }));
}

/** Every slot in exactly one group, the groups in list order, back to back, none empty. */
function expectSound(grouping: SlotGrouping, list: readonly string[]) {
  let at = 0;
  const ids = new Set<number>();
  for (const g of grouping.groups) {
    expect(g.start).toBe(at);
    expect(g.end).toBeGreaterThan(g.start);
    expect(ids.has(g.id)).toBe(false);
    ids.add(g.id);
    at = g.end;
  }
  expect(at).toBe(list.length);
  for (const g of grouping.groups) for (let i = g.start; i < g.end; i += 1) expect(grouping.owner.get(list[i] as string)).toBe(g.id);
  expect(grouping.owner.size).toBe(new Set(list).size);
}

/** Groups `list` after `steps` earlier lists, as the board does from one render to the next. */
function after(steps: readonly (readonly string[])[], size: number) {
  let grouping = NO_GROUPING;
  for (const list of steps) grouping = groupSlots(grouping, list, size);
  return grouping;
}

describe('groupSlots', () => {
  it('cuts a first list into groups of the size, the last one shorter', () => {
    const list = keys(10);
    const grouping = groupSlots(NO_GROUPING, list, 4);
    expect(shape(grouping, list).map((g) => g.keys.length)).toEqual([4, 4, 2]);
    expectSound(grouping, list);
  });

  it('grows a list that is rendered in steps without moving a shown slot', () => {
    const first = keys(5);
    const full = keys(11);
    const before = groupSlots(NO_GROUPING, first, 4);
    const grown = groupSlots(before, full, 4);
    expect(shape(grown, full)).toEqual([
      { id: 0, keys: ['k0', 'k1', 'k2', 'k3'] },
      { id: 1, keys: ['k4', 'k5', 'k6', 'k7'] },
      { id: 2, keys: ['k8', 'k9', 'k10'] },
    ]);
  });

  // each change keeps every other slot in the group it had
  const changes: [string, (list: string[]) => string[], { id: number; keys: string[] }[]][] = [
    [
      'a slot leaves the middle of a group',
      (l) => l.filter((k) => k !== 'k5'),
      [
        { id: 0, keys: ['k0', 'k1', 'k2', 'k3'] },
        { id: 1, keys: ['k4', 'k6', 'k7'] },
        { id: 2, keys: ['k8', 'k9'] },
      ],
    ],
    [
      'the first slot of a group leaves',
      (l) => l.filter((k) => k !== 'k4'),
      [
        { id: 0, keys: ['k0', 'k1', 'k2', 'k3'] },
        { id: 1, keys: ['k5', 'k6', 'k7'] },
        { id: 2, keys: ['k8', 'k9'] },
      ],
    ],
    [
      'a whole group leaves',
      (l) => l.filter((k) => !['k4', 'k5', 'k6', 'k7'].includes(k)),
      [
        { id: 0, keys: ['k0', 'k1', 'k2', 'k3'] },
        { id: 2, keys: ['k8', 'k9'] },
      ],
    ],
    [
      'a new slot goes on top of a full first group',
      (l) => ['n', ...l],
      [
        { id: 3, keys: ['n'] },
        { id: 0, keys: ['k0', 'k1', 'k2', 'k3'] },
        { id: 1, keys: ['k4', 'k5', 'k6', 'k7'] },
        { id: 2, keys: ['k8', 'k9'] },
      ],
    ],
    [
      'a new slot between two groups fills the one before it when it has room',
      (l) => [...l.slice(0, 10), 'n'],
      [
        { id: 0, keys: ['k0', 'k1', 'k2', 'k3'] },
        { id: 1, keys: ['k4', 'k5', 'k6', 'k7'] },
        { id: 2, keys: ['k8', 'k9', 'n'] },
      ],
    ],
    [
      'a new slot after a full group joins the group after it when that has room',
      (l) => [...l.slice(0, 8), 'n', ...l.slice(8)],
      [
        { id: 0, keys: ['k0', 'k1', 'k2', 'k3'] },
        { id: 1, keys: ['k4', 'k5', 'k6', 'k7'] },
        { id: 2, keys: ['n', 'k8', 'k9'] },
      ],
    ],
    [
      'a new slot inside a full group makes it longer instead of splitting it',
      (l) => [...l.slice(0, 2), 'n', ...l.slice(2)],
      [
        { id: 0, keys: ['k0', 'k1', 'n', 'k2', 'k3'] },
        { id: 1, keys: ['k4', 'k5', 'k6', 'k7'] },
        { id: 2, keys: ['k8', 'k9'] },
      ],
    ],
    [
      'a slot moved to the top leaves its group to the slots it left behind',
      (l) => ['k5', ...l.filter((k) => k !== 'k5')],
      [
        { id: 3, keys: ['k5'] },
        { id: 0, keys: ['k0', 'k1', 'k2', 'k3'] },
        { id: 1, keys: ['k4', 'k6', 'k7'] },
        { id: 2, keys: ['k8', 'k9'] },
      ],
    ],
    [
      'a slot moved into another group is the only one to change group',
      (l) => ['k0', 'k1', 'k2', 'k3', 'k4', 'k5', 'k6', 'k8', 'k7', 'k9'],
      [
        { id: 0, keys: ['k0', 'k1', 'k2', 'k3'] },
        { id: 1, keys: ['k4', 'k5', 'k6'] },
        { id: 2, keys: ['k8', 'k7', 'k9'] },
      ],
    ],
  ];
  it.each(changes)('%s', (_, change, expected) => {
    const list = keys(10);
    const next = change(list);
    const grouping = after([list, next], 4);
    expect(shape(grouping, next)).toEqual(expected);
    expectSound(grouping, next);
  });

  it('gives the same grouping when the same list comes again', () => {
    const list = keys(30);
    const once = after([keys(7), list], 8);
    const twice = groupSlots(once, list, 8);
    expect(shape(twice, list)).toEqual(shape(once, list));
    expect(twice.nextId).toBe(once.nextId);
  });

  it.each([7, 11, 2024])('stays sound through a long run of random edits (seed %i)', (start) => {
    let seed = start;
    const random = (n: number) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    let list = keys(60);
    let grouping = groupSlots(NO_GROUPING, list, 6);
    let fresh = 0;
    for (let step = 0; step < 300; step += 1) {
      const next = [...list];
      const at = random(next.length + 1);
      const kind = random(3);
      if (kind === 0 || next.length === 0) next.splice(at, 0, `n${(fresh += 1)}`);
      else if (kind === 1) next.splice(Math.min(at, next.length - 1), 1);
      else next.splice(random(next.length), 0, ...next.splice(Math.min(at, next.length - 1), 1));
      const previous = grouping;
      grouping = groupSlots(grouping, next, 6);
      expectSound(grouping, next);
      // the largest unbroken part of each earlier group (new slots inside it
      // do not break it) keeps that group
      const seen = new Set(list);
      for (const g of previous.groups) {
        const members = new Set(list.slice(g.start, g.end));
        let best: string[] = [];
        let run: string[] = [];
        let pending: string[] = [];
        for (const k of next) {
          if (members.has(k)) {
            run = [...run, ...pending, k];
            pending = [];
          } else if (!seen.has(k) && run.length > 0) {
            pending = [...pending, k];
          } else {
            run = [];
            pending = [];
          }
          const count = run.filter((x) => members.has(x)).length;
          if (count > best.filter((x) => members.has(x)).length) best = run;
        }
        for (const k of best) if (members.has(k)) expect(grouping.owner.get(k)).toBe(g.id);
      }
      list = next;
    }
    // A long exhaustive check: on a loaded machine it needs more than the
    // default five seconds.
  }, 60_000);
});
