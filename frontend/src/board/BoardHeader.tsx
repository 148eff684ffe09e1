// The top of the goal board: its heading with the task counts, and the due
// filter chips.

import type { Density } from '../settings/app-settings';
import { Ribbon } from '../look/Ribbon';
import { DUE_FILTERS, type DueFilter } from './board-model';

export function GoalHeading({
  density,
  taskCount,
  focusCount,
  readOnly,
}: {
  density: Density;
  taskCount: number;
  focusCount: number;
  readOnly: boolean;
}) {
  return (
    <header className="goal-heading">
      {density !== 'efficient' && <Ribbon variant="heading" />}
      <h1>目标</h1>
      <p className="goal-heading__meta">
        <span>{taskCount} 项 Project Task</span>
        <span aria-hidden="true">·</span>
        <span>{focusCount} 项推进中</span>
        {readOnly && (
          <>
            <span aria-hidden="true">·</span>
            <span>只读浏览</span>
          </>
        )}
      </p>
    </header>
  );
}

export function DueChips({
  filter,
  counts,
  onFilter,
  label = '按截止日期筛选队列',
}: {
  filter: DueFilter;
  counts: Readonly<Record<DueFilter, number>>;
  onFilter(filter: DueFilter): void;
  label?: string;
}) {
  return (
    <div className="due-chips" role="group" aria-label={label}>
      {DUE_FILTERS.map((chip) => {
        const count = counts[chip.id];
        return (
          <button
            key={chip.id}
            type="button"
            className={`due-chip${filter === chip.id ? ' is-active' : ''}`}
            aria-pressed={filter === chip.id}
            disabled={chip.id !== 'all' && count === 0}
            onClick={() => onFilter(chip.id)}
          >
            <span>{chip.label}</span>
            <span className="due-chip__count">{count}</span>
          </button>
        );
      })}
    </div>
  );
}
