// The goal board's layout under "vorn.goal-layout.v1".

import { readJson, writeJson, type KeyValueStorage } from './storage';

export const GOAL_LAYOUT_KEY = 'vorn.goal-layout.v1';

export interface GoalLayout {
  focusLimit: number;
  vornCollapsed: boolean;
  doneCollapsed: boolean;
}

/** A limit read as a number, rounded and clamped to 1..5; anything that is not a finite number is 1. */
export function clampFocusLimit(value: unknown): number {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN;
  if (!Number.isFinite(n)) return 1;
  return Math.min(5, Math.max(1, Math.round(n)));
}

export function normalizeGoalLayout(value: unknown): GoalLayout {
  const v = typeof value === 'object' && value !== null ? (value as Record<string, unknown>) : {};
  return {
    focusLimit: clampFocusLimit(v.focusLimit),
    vornCollapsed: v.vornCollapsed === true,
    doneCollapsed: v.doneCollapsed === true,
  };
}

export const readGoalLayout = (storage: KeyValueStorage | null) => normalizeGoalLayout(readJson(storage, GOAL_LAYOUT_KEY));

export function writeGoalLayout(storage: KeyValueStorage | null, layout: GoalLayout): GoalLayout {
  const value = normalizeGoalLayout(layout);
  writeJson(storage, GOAL_LAYOUT_KEY, value);
  return value;
}
