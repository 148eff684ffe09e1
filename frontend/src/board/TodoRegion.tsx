// The to-do region: the backlog lanes and the unfiled lane under one
// collapsible header. Collapsed, the whole region is one drop target for the
// first backlog column.

import { DUE_FILTERS, type BoardModel, type DropTarget, type DueFilter } from './board-model';
import { TodoLane } from './TodoLane';
import { UnfiledLane } from './UnfiledLane';
import type { BoardDrop } from './use-board-drag';
import type { RenderList } from './use-card-lists';

export function TodoRegion({
  model,
  filter,
  collapsed,
  onCollapse,
  drop,
  list,
}: {
  model: BoardModel;
  filter: DueFilter;
  collapsed: boolean;
  onCollapse(collapsed: boolean): void;
  drop: BoardDrop;
  list: RenderList;
}) {
  const filterLabel = DUE_FILTERS.find((f) => f.id === filter)?.label ?? '';
  const laneCount = model.lanes.length + (model.unfiled.length > 0 ? 1 : 0);
  const backlogTarget: DropTarget = { column: model.roles.backlog[0] ?? null, role: 'backlog' };
  const collapsedDrop = collapsed ? drop.dropHandlers('vorn', backlogTarget) : {};

  return (
    <section className={`vorn-region${collapsed ? ' is-collapsed' : ''}${drop.dropClass('vorn')}`} aria-label={model.todoTitle} {...collapsedDrop}>
      <header className="lane-header">
        <h2>{model.todoTitle}</h2>
        <span className="lane-count">{model.todoCount}</span>
        {!collapsed && filter !== 'all' && <span className="lane-filter">筛选：{filterLabel}</span>}
        <button
          type="button"
          className="region-toggle"
          aria-expanded={!collapsed}
          aria-controls="goal-vorn-region"
          onClick={() => onCollapse(!collapsed)}
        >
          {collapsed ? '展开待办' : '收起待办'}
        </button>
      </header>
      <div id="goal-vorn-region" hidden={collapsed}>
        {!collapsed &&
          (model.lanes.length === 0 && model.unfiled.length === 0 ? (
            <p className="lane-empty">没有待办列；所有活动工作都在 {model.focusTitle}。</p>
          ) : (
            <div className={`vorn-lanes${laneCount > 1 ? ' vorn-lanes--multi' : ''}`}>
              {model.lanes.map((lane) => (
                <TodoLane key={lane.column.id} lane={lane} named={model.lanes.length > 1} filter={filter} drop={drop} list={list} />
              ))}
              {model.unfiled.length > 0 && <UnfiledLane tasks={model.unfiled} shown={model.unfiledShown} filter={filter} list={list} />}
            </div>
          ))}
      </div>
    </section>
  );
}
