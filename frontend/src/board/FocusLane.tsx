// The focus lane: the tasks in progress, as many cards as the layout shows at
// once, and the queue of the others below them.

import type { Column, Snapshot, Task } from '../backend/types';
import { Icon } from '../look/icons';
import { dropDestination, type BoardModel, type DropTarget } from './board-model';
import { InlineMarkdown } from './Markdown';
import type { RunMove } from './use-announced-moves';
import type { BoardDrop } from './use-board-drag';
import type { RenderList } from './use-card-lists';

interface FocusLaneProps {
  model: BoardModel;
  snapshot: Snapshot;
  busyKeys: ReadonlySet<string>;
  readOnly: boolean;
  focusLimit: number;
  onFocusLimit(limit: number): void;
  drop: BoardDrop;
  list: RenderList;
  runMove: RunMove;
}

function emptyFocusText(readOnly: boolean, focusColumn: Column | null, columnCount: number) {
  if (readOnly) return '当前只读，不能开始处理或移动任务。';
  if (focusColumn) return '把一项工作拖到这里，按它所属来源的推进列开始处理；无列来源会先预览创建列并推进任务。';
  if (columnCount === 0) return '把一项未归列任务拖到这里，或在任务菜单选择「开始处理」。先预览创建默认列并推进此任务，确认后才写入。';
  return '当前来源没有可用的推进列；不会覆盖已有列或借用其他来源的列。';
}

export function FocusLane({ model, snapshot, busyKeys, readOnly, focusLimit, onFocusLimit, drop, list, runMove }: FocusLaneProps) {
  const { focusTitle, focusTasks } = model;
  const shownFocus = focusTasks.slice(0, focusLimit);
  const queued = focusTasks.slice(focusLimit);
  const focusColumn = model.roles.focus;
  const focusTarget: DropTarget = { column: focusColumn, role: 'focus' };

  const bringForward = (task: Task) => {
    const column = dropDestination(snapshot, task, focusTarget);
    if (column) void runMove(task, column, true);
  };

  return (
    <section className={`focus-lane${drop.dropClass('focus')}`} aria-label={focusTitle} {...drop.dropHandlers('focus', focusTarget)}>
      <header className="lane-header focus-lane__header">
        <h2>{focusTitle}</h2>
        <span className="lane-count">{focusTasks.length}</span>
        <FocusLimit limit={focusLimit} onLimit={onFocusLimit} />
      </header>
      {focusTasks.length === 0 ? (
        <div className="focus-lane__empty">
          <strong>还没有推进中的任务</strong>
          <p>{emptyFocusText(readOnly, focusColumn, snapshot.columns.length)}</p>
        </div>
      ) : (
        <div className="focus-grid" data-count={shownFocus.length}>
          {list('focus', shownFocus, 'focus', { slotted: false })}
        </div>
      )}
      {queued.length > 0 && (
        <FocusQueue
          focusTitle={focusTitle}
          queued={queued}
          allTasks={snapshot.tasks}
          canForwardAny={!readOnly && focusColumn !== null}
          busyKeys={busyKeys}
          onBringForward={bringForward}
        />
      )}
    </section>
  );
}

/** How many tasks in progress show as cards at once, 1 to 5. */
function FocusLimit({ limit, onLimit }: { limit: number; onLimit(limit: number): void }) {
  return (
    <div className="focus-limit" role="group" aria-label="同时显示的推进中任务数">
      <span>同时显示</span>
      <button type="button" className="icon-button" aria-label="减少同时显示数" disabled={limit <= 1} onClick={() => onLimit(limit - 1)}>
        <Icon name="minus" />
      </button>
      <span className="focus-limit__value">{limit}</span>
      <button type="button" className="icon-button" aria-label="增加同时显示数" disabled={limit >= 5} onClick={() => onLimit(limit + 1)}>
        <Icon name="plus" />
      </button>
    </div>
  );
}

/** The tasks in progress beyond the shown cards, one line each, with a way to bring one to the front. */
function FocusQueue({
  focusTitle,
  queued,
  allTasks,
  canForwardAny,
  busyKeys,
  onBringForward,
}: {
  focusTitle: string;
  queued: readonly Task[];
  /** The snapshot's tasks: a queued task without ID is keyed by its place among them. */
  allTasks: readonly Task[];
  canForwardAny: boolean;
  busyKeys: ReadonlySet<string>;
  onBringForward(task: Task): void;
}) {
  return (
    <div className="focus-queue">
      <p className="focus-queue__intro">
        「{focusTitle}」还有 {queued.length} 项未展开
      </p>
      <ol>
        {queued.map((task) => {
          const canForward = canForwardAny && task.source_writable !== false && task.id !== null;
          return (
            <li key={task.id ?? allTasks.indexOf(task)} className="focus-queue__item">
              <span className="focus-queue__body">
                <InlineMarkdown text={task.body} />
              </span>
              {task.source_path !== undefined && <span className="focus-queue__source mono"> · {task.source_path}</span>}
              {task.progress !== null && <span className="focus-queue__progress">◐ {task.progress}%</span>}
              {canForward && (
                <button
                  type="button"
                  className="button button--small"
                  disabled={busyKeys.has(`task:${task.id}`)}
                  onClick={() => onBringForward(task)}
                >
                  提到最前
                </button>
              )}
            </li>
          );
        })}
      </ol>
    </div>
  );
}
