// The goal board's layout (how many focus cards show, which regions are
// collapsed), read once from the browser's storage and written back on
// every change.

import { useState } from 'react';
import { readGoalLayout, writeGoalLayout, type GoalLayout } from '../settings/goal-layout';
import { browserStorage } from '../settings/storage';

export type SetGoalLayout = (patch: Partial<GoalLayout>) => void;

export function useGoalLayout(): [GoalLayout, SetGoalLayout] {
  const [layout, setLayoutState] = useState<GoalLayout>(() => readGoalLayout(browserStorage()));
  const setLayout: SetGoalLayout = (patch) => setLayoutState((current) => writeGoalLayout(browserStorage(), { ...current, ...patch }));
  return [layout, setLayout];
}
