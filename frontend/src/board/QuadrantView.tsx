// The quadrant view ("象限"): open task groups in the four priority tiers and
// the tray of unranked groups. A drag, a priority key or a menu entry on a
// group's card moves the whole group with one priority write of scope
// "subtree".

import { useCallback, useEffect, useMemo, useRef, useState, type DragEvent } from 'react';
import type { Priority, Snapshot, Task } from '../backend/types';
import { Icon } from '../look/icons';
import { useLinkActionMenu } from '../look/LinkMenu';
import { dayLabel } from '../look/time';
import type { DueFilter } from './board-model';
import { DueChips } from './BoardHeader';
import { plainText } from './markdown';
import { InlineMarkdown } from './Markdown';
import { TIERS, moveChanges, quadrantModel, tierLabel, type GroupNode, type QuadrantGroup } from './quadrant-model';
import { moveTargets } from './roles';
import { TaskCard } from './TaskCard';
import { useAutoScroll } from './use-auto-scroll';
import './board.css';
import './quadrant.css';

export interface QuadrantViewProps {
  snapshot: Snapshot;
  busyKeys: ReadonlySet<string>;
  readOnly: boolean;
  onSetCompleted(id: string, completed: boolean): Promise<boolean>;
  onSetPartial(id: string, percent: number, note: string): Promise<boolean>;
  onSetFailed(id: string, note: string): Promise<boolean>;
  onSetBody?(id: string, body: string): Promise<boolean>;
  onMove(id: string, column: string): Promise<boolean>;
  /** Writes the priority of the task and its subtasks. */
  onSetGroupPriority(id: string, priority: Priority | null): Promise<boolean>;
  openExternal: ((url: string) => Promise<void>) | null;
}

type Tier = Priority | null;
const tierKey = (tier: Tier) => (tier === null ? 'tray' : String(tier));

function SubtaskList({ parent, nodes, props }: { parent: Task; nodes: GroupNode[]; props: QuadrantViewProps }) {
  return (
    <ul className="quadrant-subtasks" aria-label={`“${plainText(parent.body)}”的子任务`}>
      {nodes.map((node, index) => {
        const t = node.task;
        const text = plainText(t.body);
        const busy = t.id !== null && props.busyKeys.has(`task:${t.id}`);
        const disabled = props.readOnly || t.source_writable === false || t.id === null || busy;
        return (
          <li key={t.id ?? `row-${index}`} className={`quadrant-subtask${t.completed ? ' is-complete' : ''}`}>
            <div className="quadrant-subtask__row">
              <button
                type="button"
                className="task-check task-check--small"
                aria-label={t.completed ? `将“${text}”标为未完成` : `完成“${text}”`}
                aria-pressed={t.completed}
                disabled={disabled}
                onClick={() => t.id !== null && void props.onSetCompleted(t.id, !t.completed)}
              >
                {t.completed ? '✓' : null}
              </button>
              <span className="quadrant-subtask__body">
                <InlineMarkdown text={t.body} />
              </span>
              <span className={`quadrant-subtask__priority${t.priority === null ? ' is-unranked' : ''}`}>{tierLabel(t.priority)}</span>
              {t.due !== null && <span className="due-date">{dayLabel(t.due)}</span>}
              {!t.completed && t.progress !== null && <span className="progress-token">◐ {t.progress}%</span>}
              {t.failed_on !== null && <span className="failed-token">⚠ {t.failed_on}</span>}
              {t.tags.map((tag) => (
                <span key={tag} className="tag">
                  #{tag}
                </span>
              ))}
            </div>
            {t.note !== null && <p className="quadrant-subtask__note">↳ {t.note}</p>}
            {node.children.length > 0 && <SubtaskList parent={t} nodes={node.children} props={props} />}
          </li>
        );
      })}
    </ul>
  );
}

export function QuadrantView(props: QuadrantViewProps) {
  const { snapshot, busyKeys, readOnly } = props;
  const [filter, setFilter] = useState<DueFilter>('all');
  const [dragged, setDragged] = useState<string | null>(null);
  const [dropTier, setDropTier] = useState<Tier | undefined>(undefined);
  const [announcement, setAnnouncement] = useState('');
  const model = useMemo(() => quadrantModel(snapshot, filter), [snapshot, filter]);
  const latest = useRef({ props, model });
  latest.current = { props, model };
  const targets = useMemo(() => moveTargets(snapshot.columns), [snapshot.columns]);
  const links = useLinkActionMenu(props.openExternal ? (url) => latest.current.props.openExternal?.(url) ?? Promise.resolve() : null);
  const autoScroll = useAutoScroll();
  useEffect(() => () => autoScroll.stop(), [autoScroll]);

  // A group that vanished under a drag (the file changed) ends the drag.
  useEffect(() => {
    if (dragged !== null && !model.groups.some((g) => g.root.id === dragged)) {
      setDragged(null);
      setDropTier(undefined);
      autoScroll.stop();
      setAnnouncement('任务已在外部更新，本次拖动已取消');
    }
  }, [model, dragged, autoScroll]);

  const moveGroup = useCallback(async (rootId: string, priority: Tier) => {
    const { props: p, model: m } = latest.current;
    const group = m.groups.find((g) => g.root.id === rootId);
    if (!group || !moveChanges(group, priority)) return false;
    const busy = group.tasks.some((t) => t.id !== null && p.busyKeys.has(`task:${t.id}`));
    if (group.root.id === null || p.readOnly || group.root.source_writable === false || busy) return false;
    const text = plainText(group.root.body);
    const target = tierLabel(priority);
    setAnnouncement(`正在把“${text}”整组移到${target}`);
    const moved = await p.onSetGroupPriority(group.root.id, priority);
    setAnnouncement(moved ? `“${text}”整组已移到${target}` : `“${text}”整组没有改动`);
    return moved;
  }, []);

  const onDragStart = useCallback(
    (id: string) => {
      setDragged(id);
      autoScroll.start();
    },
    [autoScroll],
  );
  const onDragEnd = useCallback(() => {
    setDragged(null);
    setDropTier(undefined);
    autoScroll.stop();
  }, [autoScroll]);

  const dropHandlers = (tier: Tier) => ({
    onDragOver: (event: DragEvent<HTMLElement>) => {
      if (dragged === null || readOnly) {
        event.dataTransfer.dropEffect = 'none';
        return;
      }
      event.preventDefault();
      event.dataTransfer.dropEffect = 'move';
      if (dropTier !== tier) setDropTier(tier);
    },
    onDragLeave: (event: DragEvent<HTMLElement>) => {
      const next = event.relatedTarget as Node | null;
      if (next && event.currentTarget.contains(next)) return;
      setDropTier((current) => (current === tier ? undefined : current));
    },
    onDrop: (event: DragEvent<HTMLElement>) => {
      event.preventDefault();
      const id = dragged ?? event.dataTransfer.getData('text/plain');
      onDragEnd();
      if (id) void moveGroup(id, tier);
    },
  });

  const card = (group: QuadrantGroup) => {
    const root = group.root;
    const busy = group.tasks.some((t) => t.id !== null && busyKeys.has(`task:${t.id}`));
    return (
      <div key={root.id ?? root.body} className="quadrant-group">
        <TaskCard
          task={root}
          columns={snapshot.columns}
          targets={targets}
          busy={busy}
          readOnly={readOnly}
          variant="quadrant"
          isInFocus={group.inFocus}
          allowCurrentPriority={group.mixed}
          onSetCompleted={props.onSetCompleted}
          onSetPartial={props.onSetPartial}
          onSetFailed={props.onSetFailed}
          onSetBody={props.onSetBody}
          onMove={props.onMove}
          onSetPriority={moveGroup}
          onDragStart={onDragStart}
          onDragEnd={onDragEnd}
          onLinkClick={links.openFromEvent}
        />
        {group.children.length > 0 && (
          <div className="quadrant-group__subtasks">
            <p className="quadrant-group__summary">
              {group.tasks.length - 1} 个子任务 · 整组改档{group.mixed ? ' · 组内原优先级不同' : ''}
            </p>
            <SubtaskList parent={root} nodes={group.children} props={props} />
          </div>
        )}
      </div>
    );
  };

  const heading = (
    <header className="quadrant-heading">
      <h1>优先级象限</h1>
      <p className="quadrant-heading__meta">
        <span>{model.groups.length} 个任务组</span>
        <span aria-hidden="true">·</span>
        <span>{model.openCount} 项未完成</span>
        <span aria-hidden="true">·</span>
        <span>{model.unrankedCount} 组未定级</span>
        {readOnly && (
          <>
            <span aria-hidden="true">·</span>
            <span>只读浏览</span>
          </>
        )}
      </p>
    </header>
  );

  if (snapshot.tasks.length === 0) {
    return (
      <section className="quadrant-view quadrant-view--empty">
        {heading}
        <div className="empty-board">
          <h2>还没有 Project Task</h2>
          <p className="empty-board__sub">VORN.md 已连接</p>
          <p>从顶部快速新增第一项，再把它拖进一个优先级档位。</p>
        </div>
      </section>
    );
  }

  const cellClass = (tier: Tier, base: string) => `${base}${dropTier === tier && dragged !== null ? ' is-drop-target' : ''}`;
  return (
    <section className={`quadrant-view${dragged !== null ? ' is-dragging' : ''}`}>
      {heading}
      <DueChips filter={filter} counts={model.counts} onFilter={setFilter} label="按截止日期筛选象限" />
      {model.openCount === 0 && <p className="quadrant-view__clear">未完成的工作都清空了，已完成在「目标」页</p>}
      <div className="quadrant-grid">
        {TIERS.map(({ priority, word }) => {
          const groups = model.cells[priority];
          return (
            <section
              key={priority}
              className={cellClass(priority, `quadrant-cell quadrant-cell--p${priority}`)}
              aria-label={`!${priority} ${word}`}
              data-tier={tierKey(priority)}
              {...dropHandlers(priority)}
            >
              <header className="quadrant-cell__header">
                <strong>!{priority}</strong>
                <span>{word}</span>
                <span className="quadrant-cell__count">{groups.length} 组</span>
              </header>
              <div className="quadrant-cell__list">
                {groups.length === 0 ? (
                  <p className="quadrant-cell__empty">{filter === 'all' ? `拖到这里标为 !${priority}` : '当前筛选下没有任务'}</p>
                ) : (
                  groups.map(card)
                )}
              </div>
            </section>
          );
        })}
      </div>
      <section className={cellClass(null, 'quadrant-tray')} aria-label="未定级" data-tier="tray" {...dropHandlers(null)}>
        <header className="quadrant-cell__header">
          <Icon name="grid" />
          <strong>未定级 {model.unrankedCount}</strong>
        </header>
        <div className="quadrant-cell__list">
          {model.unrankedCount === 0 ? <p className="quadrant-cell__empty">所有任务组都已定级</p> : model.tray.map(card)}
        </div>
      </section>
      <div className="visually-hidden" aria-live="polite" role="status">
        {announcement}
      </div>
      {links.menu}
    </section>
  );
}
