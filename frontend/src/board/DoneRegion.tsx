// The done region: the completed tasks as compact cards, each completed task
// still outside the done columns with a note of where it lies.

import { Icon } from '../look/icons';
import { stillInText, type BoardModel, type DropTarget } from './board-model';
import type { BoardDrop } from './use-board-drag';
import type { RenderList } from './use-card-lists';

export function DoneRegion({
  model,
  collapsed,
  onCollapse,
  drop,
  list,
}: {
  model: BoardModel;
  collapsed: boolean;
  onCollapse(collapsed: boolean): void;
  drop: BoardDrop;
  list: RenderList;
}) {
  const doneTarget: DropTarget = { column: model.roles.done[0] ?? null, role: 'done' };
  return (
    <section className={`done-region${drop.dropClass('done')}`} aria-label={model.doneTitle} {...drop.dropHandlers('done', doneTarget)}>
      <header className="lane-header">
        <Icon name="check" />
        <h2>{model.doneTitle}</h2>
        <span className="lane-count">{model.done.length}</span>
        <button
          type="button"
          className="region-toggle"
          aria-expanded={!collapsed}
          aria-controls="goal-done-region"
          onClick={() => onCollapse(!collapsed)}
        >
          {collapsed ? `展开${model.doneTitle}` : `收起${model.doneTitle}`}
        </button>
      </header>
      <div id="goal-done-region" hidden={collapsed}>
        {!collapsed &&
          (model.done.length === 0 ? (
            <p className="lane-empty">完成的工作会归档在这里</p>
          ) : (
            <div className="done-list">
              {list(
                'done',
                model.done.map((d) => d.task),
                'compact',
                { slotted: true, footnotes: model.done.map((d) => (d.stillIn === null ? null : stillInText(d.stillIn, model.doneTitle))) },
              )}
            </div>
          ))}
      </div>
    </section>
  );
}
