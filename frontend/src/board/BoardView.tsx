// The board ("目标"): the focus lane, the to-do lanes with the due filter,
// the unfiled lane and the done list. Every change goes through the callbacks
// (the controller and the completion flows); the board never edits its copy
// of the snapshot.

import { memo, useCallback, useEffect, useMemo, useRef, useState, type DragEvent, type ReactNode } from 'react';
import type { Column, Priority, Snapshot, Task } from '../backend/types';
import { Icon } from '../look/icons';
import { useLinkActionMenu } from '../look/LinkMenu';
import { Ribbon } from '../look/Ribbon';
import type { Density } from '../settings/app-settings';
import { readGoalLayout, writeGoalLayout, type GoalLayout } from '../settings/goal-layout';
import { browserStorage } from '../settings/storage';
import {
  DUE_FILTERS,
  EMPTY_TEXTS,
  alreadyThere,
  boardModel,
  canMoveTask,
  dropDestination,
  emptyBoard,
  noCheckboxText,
  startableWithoutColumns,
  stillInText,
  type DropTarget,
  type DueFilter,
} from './board-model';
import { plainText } from './markdown';
import { InlineMarkdown } from './Markdown';
import type { MoveTargets } from './roles';
import { CardMemory, CardMemoryContext } from './card-memory';
import { NO_GROUPING, groupSlots, type SlotGrouping } from './slot-groups';
import { TaskCard } from './TaskCard';
import './board.css';
import { equalTask } from '../project/reuse-tasks';

export interface BoardViewProps {
  snapshot: Snapshot;
  busyKeys: ReadonlySet<string>;
  readOnly: boolean;
  density: Density;
  onSetCompleted(id: string, completed: boolean): Promise<boolean>;
  onSetPartial(id: string, percent: number, note: string): Promise<boolean>;
  onSetFailed(id: string, note: string): Promise<boolean>;
  onSetBody?(id: string, body: string): Promise<boolean>;
  onMove(id: string, column: string): Promise<boolean>;
  onSetPriority(id: string, priority: Priority | null): Promise<boolean>;
  onSetLoose?(path: string, on: boolean): void;
  onConfigureColumns?(task: Task, restoreFocus: HTMLElement | null, start: boolean): void;
  onOpenScan(): void;
  openExternal(url: string): Promise<void>;
}

type CardHandlers = Pick<
  BoardViewProps,
  'onSetCompleted' | 'onSetPartial' | 'onSetFailed' | 'onSetBody' | 'onMove' | 'onSetPriority' | 'onConfigureColumns'
> & {
  onDragStart(id: string): void;
  onDragEnd(): void;
  onLinkClick(event: React.MouseEvent): boolean;
};

interface CardListProps {
  tasks: readonly Task[];
  variant: 'card' | 'focus' | 'compact';
  /** The IDs of the list's busy tasks, one per line (a text, so the list renders again only when it changes). */
  busy: string;
  footnotes?: readonly (string | null)[];
  /** Lane and done cards sit in slots that the browser may skip rendering while off screen. */
  slotted: boolean;
  indexed: boolean;
  columns: readonly Column[];
  targets: MoveTargets;
  readOnly: boolean;
  handlers: CardHandlers;
}

/**
 * Lets a lane slot that enters the page among the first ones rise into place,
 * staggered by its position (`--task-index`); later moves leave it alone.
 * Each slot keeps one callback for as long as its task is in the list (`keep`
 * forgets the others), so a move does not detach and attach the refs of every
 * slot below it, and a card that changes group does not rise again.
 */
function useEnterRefs() {
  const refs = useRef<ReturnType<typeof enterRefs> | null>(null);
  refs.current ??= enterRefs();
  return refs.current;
}

function enterRefs() {
  const callbacks = new Map<string, (slot: HTMLDivElement | null) => void>();
  const ref: EnterRef = (key, index) => {
    let callback = callbacks.get(key);
    if (!callback) {
      callback = (slot: HTMLDivElement | null) => {
        if (!slot || index >= RISING) return;
        slot.style.setProperty('--task-index', String(index));
        slot.classList.add('task-slot--rise');
      };
      callbacks.set(key, callback);
    }
    return callback;
  };
  const keep = (keys: ReadonlyMap<string, unknown>) => {
    for (const key of callbacks.keys()) if (!keys.has(key)) callbacks.delete(key);
  };
  return { ref, keep };
}

type EnterRef = (key: string, index: number) => (slot: HTMLDivElement | null) => void;

/** How many slots at the top of a lane rise when they enter. */
const RISING = 12;

const taskKey = (task: Task, i: number) => task.id ?? `${task.source_path ?? ''}#${i}`;

const FIRST_CARDS = 120;
const MORE_CARDS = 600;
/** Slots per group: a group renders again, and is laid out, as one. */
const GROUP_SIZE = 24;
/** The height a slot is taken to have until it was rendered once. */
const SLOT_HEIGHT = 96;
const SLOT_GAP = 8;

/**
 * How many cards of a long list to render: the first ones at once, the rest
 * in steps on the following turns of the event loop, so that a board of
 * thousands of tasks shows its top at once. Once complete, a list stays
 * complete.
 */
function useProgressiveLength(total: number): number {
  const [limit, setLimit] = useState(() => Math.min(total, FIRST_CARDS));
  const complete = useRef(limit >= total);
  if (limit >= total) complete.current = true;
  const shown = complete.current ? total : limit;
  useEffect(() => {
    if (complete.current || limit >= total) return undefined;
    const timer = setTimeout(() => setLimit((n) => n + MORE_CARDS), 0);
    return () => clearTimeout(timer);
  }, [limit, total]);
  return shown;
}

interface CardProps {
  variant: CardListProps['variant'];
  columns: readonly Column[];
  targets: MoveTargets;
  readOnly: boolean;
  handlers: CardHandlers;
}

function card(p: CardProps, task: Task, key: string, busy: ReadonlySet<string> | null, footnote: string | null) {
  const h = p.handlers;
  return (
    <TaskCard
      key={key}
      task={task}
      columns={p.columns}
      targets={p.targets}
      busy={busy !== null && task.id !== null && busy.has(task.id)}
      readOnly={p.readOnly}
      variant={p.variant}
      isInFocus={p.variant === 'focus'}
      footnote={footnote}
      onSetCompleted={h.onSetCompleted}
      onSetPartial={h.onSetPartial}
      onSetFailed={h.onSetFailed}
      onSetBody={h.onSetBody}
      onMove={h.onMove}
      onSetPriority={h.onSetPriority}
      onConfigureColumns={h.onConfigureColumns}
      onDragStart={h.onDragStart}
      onDragEnd={h.onDragEnd}
      onLinkClick={h.onLinkClick}
    />
  );
}

const busySet = (busy: string) => (busy === '' ? null : new Set(busy.split('\n')));

interface SlotGroupProps extends CardProps {
  tasks: readonly Task[];
  keys: readonly string[];
  footnotes: readonly (string | null)[] | undefined;
  busy: string;
  /** The position of the group's first slot in its list, or RISING when no slot of it rises. */
  first: number;
  enterRef: EnterRef | undefined;
}

/** A run of slots that renders again only when its own tasks, their busy state or the shared props change. */
const SlotGroupView = memo(function SlotGroupView(p: SlotGroupProps) {
  const busy = busySet(p.busy);
  const height = p.tasks.length * (SLOT_HEIGHT + SLOT_GAP) - SLOT_GAP;
  return (
    <div className="slot-group" style={{ containIntrinsicBlockSize: `auto ${height}px` }}>
      {p.tasks.map((task, i) => {
        const key = p.keys[i] as string;
        return (
          <div key={key} className="task-slot" ref={p.enterRef?.(key, p.first + i)}>
            {card(p, task, key, busy, p.footnotes?.[i] ?? null)}
          </div>
        );
      })}
    </div>
  );
});

const sameItems = <T,>(a: readonly T[] | undefined, b: readonly T[]) => a !== undefined && a.length === b.length && a.every((x, i) => x === b[i]);

interface GroupSlice {
  id: number;
  first: number;
  tasks: readonly Task[];
  keys: readonly string[];
  footnotes: readonly (string | null)[] | undefined;
}

/**
 * The list's slots in groups, each group keeping its arrays while its slots
 * read the same, so that a write renders only the groups it touched.
 */
function useSlotGroups(tasks: readonly Task[], footnotes: readonly (string | null)[] | undefined) {
  const state = useRef<{ grouping: SlotGrouping; slices: Map<number, GroupSlice> }>({ grouping: NO_GROUPING, slices: new Map() });
  return useMemo(() => {
    const keys = tasks.map(taskKey);
    const grouping = groupSlots(state.current.grouping, keys, GROUP_SIZE);
    const before = state.current.slices;
    const slices = new Map<number, GroupSlice>();
    const out = grouping.groups.map((g) => {
      const old = before.get(g.id);
      const own = tasks.slice(g.start, g.end);
      const ownKeys = keys.slice(g.start, g.end);
      const notes = footnotes?.slice(g.start, g.end);
      const slice: GroupSlice = {
        id: g.id,
        first: Math.min(g.start, RISING),
        tasks: sameItems(old?.tasks, own) ? (old as GroupSlice).tasks : own,
        keys: sameItems(old?.keys, ownKeys) ? (old as GroupSlice).keys : ownKeys,
        footnotes: notes && sameItems(old?.footnotes, notes) ? old?.footnotes : notes,
      };
      slices.set(g.id, slice);
      return slice;
    });
    state.current = { grouping, slices };
    return { groups: out, owner: grouping.owner };
  }, [tasks, footnotes]);
}

/** A list of cards that renders again only when its tasks, their busy state or the shared props change. */
const CardList = memo(function CardList(p: CardListProps) {
  const length = useProgressiveLength(p.tasks.length);
  const tasks = length === p.tasks.length ? p.tasks : p.tasks.slice(0, length);
  const footnotes = p.footnotes && length !== p.footnotes.length ? p.footnotes.slice(0, length) : p.footnotes;
  const enter = useEnterRefs();
  const { groups, owner } = useSlotGroups(p.slotted ? tasks : EMPTY, footnotes);
  useEffect(() => enter.keep(owner), [enter, owner]);
  if (!p.slotted) {
    const busy = busySet(p.busy);
    return <>{tasks.map((task, i) => card(p, task, taskKey(task, i), busy, footnotes?.[i] ?? null))}</>;
  }
  const busyByGroup = new Map<number, string[]>();
  if (p.busy !== '') {
    for (const id of p.busy.split('\n')) {
      const group = owner.get(id);
      if (group === undefined) continue;
      const ids = busyByGroup.get(group);
      if (ids) ids.push(id);
      else busyByGroup.set(group, [id]);
    }
  }
  return (
    <>
      {groups.map((g) => (
        <SlotGroupView
          key={g.id}
          tasks={g.tasks}
          keys={g.keys}
          footnotes={g.footnotes}
          busy={busyByGroup.get(g.id)?.join('\n') ?? ''}
          first={g.first}
          enterRef={p.indexed ? enter.ref : undefined}
          variant={p.variant}
          columns={p.columns}
          targets={p.targets}
          readOnly={p.readOnly}
          handlers={p.handlers}
        />
      ))}
    </>
  );
});

const EMPTY: readonly Task[] = [];

/** Keeps each named list's previous array while its tasks show the same, so unchanged lanes skip rendering. */
function useStableLists() {
  const previous = useRef(new Map<string, readonly unknown[]>());
  return function stable<T>(name: string, list: readonly T[], same: (a: T, b: T) => boolean): readonly T[] {
    const before = previous.current.get(name) as readonly T[] | undefined;
    if (before && before.length === list.length && before.every((x, i) => same(x, list[i] as T))) return before;
    previous.current.set(name, list);
    return list;
  };
}

const busyText = (tasks: readonly Task[], busyKeys: ReadonlySet<string>) => {
  if (busyKeys.size === 0) return '';
  return tasks
    .filter((t) => t.id !== null && busyKeys.has(`task:${t.id}`))
    .map((t) => t.id)
    .join('\n');
};

export const START_PREVIEW_NOTE = '请预览创建默认列并推进此任务的差异；确认前不写入。';

/** Keeps the previous value while the new one is equal by `same`, so memoised children keep their props. */
function useStable<T>(value: T, same: (a: T, b: T) => boolean): T {
  const ref = useRef(value);
  if (ref.current !== value && !same(ref.current, value)) ref.current = value;
  return ref.current;
}

const sameColumns = (a: readonly Column[], b: readonly Column[]) =>
  a.length === b.length &&
  a.every((c, i) => {
    const d = b[i] as Column;
    return c.id === d.id && c.name === d.name && c.done === d.done && c.source_path === d.source_path && c.local_id === d.local_id;
  });
const sameColumn = (a: Column | null, b: Column | null) => (a === null || b === null ? a === b : sameColumns([a], [b]));
const sameTargets = (a: MoveTargets, b: MoveTargets) =>
  sameColumn(a.backlog, b.backlog) && sameColumn(a.doing, b.doing) && sameColumn(a.done, b.done);

export function BoardView(props: BoardViewProps) {
  const { snapshot, busyKeys, readOnly } = props;
  const [filter, setFilter] = useState<DueFilter>('all');
  const [layout, setLayoutState] = useState<GoalLayout>(() => readGoalLayout(browserStorage()));
  const [dropOn, setDropOn] = useState<string | null>(null);
  const [announcement, setAnnouncement] = useState('');
  const dragged = useRef<string | null>(null);
  const latest = useRef(props);
  latest.current = props;
  // One memory of the cards' open editors and forms for as long as this board
  // lives (a switch of project or source builds a new board); a task gone
  // from the snapshot is forgotten.
  const memory = useRef<CardMemory | null>(null);
  memory.current ??= new CardMemory();
  const cardMemory = memory.current;
  useEffect(() => {
    if (cardMemory.size === 0) return;
    const ids = new Set(snapshot.tasks.map((t) => t.id));
    cardMemory.keepOnly((id) => ids.has(id));
  }, [cardMemory, snapshot]);

  const setLayout = (patch: Partial<GoalLayout>) => setLayoutState((current) => writeGoalLayout(browserStorage(), { ...current, ...patch }));

  const model = useMemo(() => boardModel(snapshot, filter), [snapshot, filter]);
  const columns = useStable(snapshot.columns, sameColumns);
  const targets = useStable<MoveTargets>(
    { backlog: model.roles.backlog[0] ?? null, doing: model.roles.focus, done: model.roles.done[0] ?? null },
    sameTargets,
  );

  const links = useLinkActionMenu((url) => latest.current.openExternal(url));

  // Stable callbacks: the cards are memoised on their props.
  const onSetCompleted = useCallback((id: string, c: boolean) => latest.current.onSetCompleted(id, c), []);
  const onSetPartial = useCallback((id: string, p: number, n: string) => latest.current.onSetPartial(id, p, n), []);
  const onSetFailed = useCallback((id: string, n: string) => latest.current.onSetFailed(id, n), []);
  const onSetBodyStable = useCallback((id: string, b: string) => latest.current.onSetBody?.(id, b) ?? Promise.resolve(false), []);
  const onMove = useCallback((id: string, c: string) => latest.current.onMove(id, c), []);
  const onSetPriority = useCallback((id: string, p: Priority | null) => latest.current.onSetPriority(id, p), []);
  const onConfigureStable = useCallback(
    (task: Task, restore: HTMLElement | null, start: boolean) => latest.current.onConfigureColumns?.(task, restore, start),
    [],
  );
  const onDragStart = useCallback((id: string) => {
    dragged.current = id;
  }, []);
  const onDragEnd = useCallback(() => {
    dragged.current = null;
    setDropOn(null);
  }, []);
  const onLinkClick = useCallback((event: React.MouseEvent) => links.openFromEvent(event), [links.openFromEvent]);
  const hasBody = props.onSetBody !== undefined;
  const hasConfigure = props.onConfigureColumns !== undefined;
  const handlers = useMemo<CardHandlers>(
    () => ({
      onSetCompleted,
      onSetPartial,
      onSetFailed,
      onSetBody: hasBody ? onSetBodyStable : undefined,
      onMove,
      onSetPriority,
      onConfigureColumns: hasConfigure ? onConfigureStable : undefined,
      onDragStart,
      onDragEnd,
      onLinkClick,
    }),
    [hasBody, hasConfigure, onLinkClick],
  );
  const stable = useStableLists();
  const list = (name: string, tasks: readonly Task[], variant: CardListProps['variant'], options: { slotted: boolean; indexed?: boolean; footnotes?: readonly (string | null)[] }) => {
    const shown = stable(name, tasks, equalTask);
    const footnotes = options.footnotes ? stable(`${name}:notes`, options.footnotes, (a, b) => a === b) : undefined;
    return (
      <CardList
        tasks={shown}
        variant={variant}
        busy={busyText(shown, busyKeys)}
        footnotes={footnotes}
        slotted={options.slotted}
        indexed={options.indexed ?? false}
        columns={columns}
        targets={targets}
        readOnly={readOnly}
        handlers={handlers}
      />
    );
  };

  const taskById = (id: string) => latest.current.snapshot.tasks.find((t) => t.id === id);

  const focusCard = (id: string) =>
    requestAnimationFrame(() => {
      const card = document.querySelector<HTMLElement>(`.task-card[data-task-id="${CSS.escape(id)}"]`);
      card?.focus();
    });

  async function runMove(task: Task, column: Column, forced: boolean) {
    const text = plainText(task.body);
    if (!forced && alreadyThere(task, column)) {
      setAnnouncement(`“${text}”仍在${column.name}`);
      return;
    }
    setAnnouncement(`正在把“${text}”移动到${column.name}顶部`);
    const moved = await latest.current.onMove(task.id as string, column.id);
    setAnnouncement(moved ? `“${text}”已移动到${column.name}顶部` : `“${text}”没有移动，仍保留原位置`);
    focusCard(task.id as string);
  }

  const movable = (task: Task | undefined): task is Task => task !== undefined && canMoveTask(latest.current.snapshot, task, latest.current.readOnly);

  /** What a drop of the dragged task on a target would do. */
  function dropPlan(target: DropTarget, id: string | null): { kind: 'move'; task: Task; column: Column } | { kind: 'start'; task: Task } | null {
    if (id === null) return null;
    const task = taskById(id);
    if (!movable(task)) return null;
    const column = dropDestination(latest.current.snapshot, task, target);
    if (column) return { kind: 'move', task, column };
    if (target.role === 'focus' && latest.current.onConfigureColumns && startableWithoutColumns(latest.current.snapshot, task)) {
      return { kind: 'start', task };
    }
    return null;
  }

  const dropHandlers = (key: string, target: DropTarget) => ({
    onDragOver(event: DragEvent<HTMLElement>) {
      if (dropPlan(target, dragged.current)) {
        event.preventDefault();
        event.dataTransfer.dropEffect = 'move';
        if (dropOn !== key) setDropOn(key);
      } else {
        event.dataTransfer.dropEffect = 'none';
      }
    },
    onDragLeave(event: DragEvent<HTMLElement>) {
      const next = event.relatedTarget as Node | null;
      if (!next || !event.currentTarget.contains(next)) setDropOn((current) => (current === key ? null : current));
    },
    onDrop(event: DragEvent<HTMLElement>) {
      event.preventDefault();
      event.stopPropagation();
      const id = dragged.current ?? (event.dataTransfer.getData('text/plain') || null);
      dragged.current = null;
      setDropOn(null);
      const plan = dropPlan(target, id);
      if (!plan) return;
      if (plan.kind === 'start') {
        setAnnouncement(START_PREVIEW_NOTE);
        latest.current.onConfigureColumns?.(plan.task, null, true);
        return;
      }
      void runMove(plan.task, plan.column, false);
    },
  });
  const dropClass = (key: string) => (dropOn === key ? ' is-drop-target' : '');

  const heading = (
    <header className="goal-heading">
      {props.density !== 'efficient' && <Ribbon variant="heading" />}
      <h1>目标</h1>
      <p className="goal-heading__meta">
        <span>{snapshot.tasks.length} 项 Project Task</span>
        <span aria-hidden="true">·</span>
        <span>{model.focusTasks.length} 项推进中</span>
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
      <section className="goal-view goal-view--empty">
        {heading}
        <EmptyBoardView snapshot={snapshot} onSetLoose={readOnly ? undefined : props.onSetLoose} onOpenScan={props.onOpenScan} />
      </section>
    );
  }

  // ----- focus lane -----
  const { focusTitle, focusTasks } = model;
  const shownFocus = focusTasks.slice(0, layout.focusLimit);
  const queued = focusTasks.slice(layout.focusLimit);
  const focusColumn = model.roles.focus;
  const focusTarget: DropTarget = { column: focusColumn, role: 'focus' };
  const emptyFocusText = readOnly
    ? '当前只读，不能开始处理或移动任务。'
    : focusColumn
      ? '把一项工作拖到这里，按它所属来源的推进列开始处理；无列来源会先预览创建列并推进任务。'
      : snapshot.columns.length === 0
        ? '把一项未归列任务拖到这里，或在任务菜单选择「开始处理」。先预览创建默认列并推进此任务，确认后才写入。'
        : '当前来源没有可用的推进列；不会覆盖已有列或借用其他来源的列。';

  const bringForward = (task: Task) => {
    const column = dropDestination(snapshot, task, focusTarget);
    if (column) void runMove(task, column, true);
  };

  const focusLane = (
    <section className={`focus-lane${dropClass('focus')}`} aria-label={focusTitle} {...dropHandlers('focus', focusTarget)}>
      <header className="lane-header focus-lane__header">
        <h2>{focusTitle}</h2>
        <span className="lane-count">{focusTasks.length}</span>
        <div className="focus-limit" role="group" aria-label="同时显示的推进中任务数">
          <span>同时显示</span>
          <button
            type="button"
            className="icon-button"
            aria-label="减少同时显示数"
            disabled={layout.focusLimit <= 1}
            onClick={() => setLayout({ focusLimit: layout.focusLimit - 1 })}
          >
            <Icon name="minus" />
          </button>
          <span className="focus-limit__value">{layout.focusLimit}</span>
          <button
            type="button"
            className="icon-button"
            aria-label="增加同时显示数"
            disabled={layout.focusLimit >= 5}
            onClick={() => setLayout({ focusLimit: layout.focusLimit + 1 })}
          >
            <Icon name="plus" />
          </button>
        </div>
      </header>
      {focusTasks.length === 0 ? (
        <div className="focus-lane__empty">
          <strong>还没有推进中的任务</strong>
          <p>{emptyFocusText}</p>
        </div>
      ) : (
        <div className="focus-grid" data-count={shownFocus.length}>
          {list('focus', shownFocus, 'focus', { slotted: false })}
        </div>
      )}
      {queued.length > 0 && (
        <div className="focus-queue">
          <p className="focus-queue__intro">
            「{focusTitle}」还有 {queued.length} 项未展开
          </p>
          <ol>
            {queued.map((task) => {
              const canForward = !readOnly && task.source_writable !== false && task.id !== null && focusColumn !== null;
              return (
                <li key={task.id ?? snapshot.tasks.indexOf(task)} className="focus-queue__item">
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
                      onClick={() => bringForward(task)}
                    >
                      提到最前
                    </button>
                  )}
                </li>
              );
            })}
          </ol>
        </div>
      )}
    </section>
  );

  // ----- to-do region -----
  const filterLabel = DUE_FILTERS.find((f) => f.id === filter)?.label ?? '';
  const laneCount = model.lanes.length + (model.unfiled.length > 0 ? 1 : 0);
  const backlogTarget: DropTarget = { column: model.roles.backlog[0] ?? null, role: 'backlog' };
  const collapsedDrop = layout.vornCollapsed ? dropHandlers('vorn', backlogTarget) : {};
  const laneEmpty = (lane: { tasks: Task[] }) =>
    lane.tasks.length > 0 ? '当前筛选下没有任务。' : filter === 'today' ? '给任务加上截止日期，它们会出现在这里。' : '把 Project Task 拖到这里';

  const todoRegion = (
    <section className={`vorn-region${layout.vornCollapsed ? ' is-collapsed' : ''}${dropClass('vorn')}`} aria-label={model.todoTitle} {...collapsedDrop}>
      <header className="lane-header">
        <h2>{model.todoTitle}</h2>
        <span className="lane-count">{model.todoCount}</span>
        {!layout.vornCollapsed && filter !== 'all' && <span className="lane-filter">筛选：{filterLabel}</span>}
        <button
          type="button"
          className="region-toggle"
          aria-expanded={!layout.vornCollapsed}
          aria-controls="goal-vorn-region"
          onClick={() => setLayout({ vornCollapsed: !layout.vornCollapsed })}
        >
          {layout.vornCollapsed ? '展开待办' : '收起待办'}
        </button>
      </header>
      <div id="goal-vorn-region" hidden={layout.vornCollapsed}>
        {!layout.vornCollapsed &&
          (model.lanes.length === 0 && model.unfiled.length === 0 ? (
            <p className="lane-empty">没有待办列；所有活动工作都在 {focusTitle}。</p>
          ) : (
            <div className={`vorn-lanes${laneCount > 1 ? ' vorn-lanes--multi' : ''}`}>
              {model.lanes.map((lane) => {
                const key = `lane:${lane.column.id}`;
                return (
                  <section
                    key={lane.column.id}
                    className={`vorn-lane${dropClass(key)}`}
                    aria-label={lane.column.name}
                    {...dropHandlers(key, { column: lane.column, role: null })}
                  >
                    {model.lanes.length > 1 && (
                      <header className="vorn-lane__header">
                        <span className="vorn-lane__name">{lane.column.name}</span>
                        {lane.column.source_path !== undefined && <span className="vorn-lane__source mono"> · {lane.column.source_path}</span>}
                        <span className="lane-count">{lane.tasks.length}</span>
                      </header>
                    )}
                    {lane.shown.length === 0 ? (
                      <p className="lane-empty">{laneEmpty(lane)}</p>
                    ) : (
                      <div className="vorn-lane__cards">
                        {list(`lane:${lane.column.id}`, lane.shown, 'card', { slotted: true, indexed: true })}
                      </div>
                    )}
                  </section>
                );
              })}
              {model.unfiled.length > 0 && (
                <section className="vorn-lane vorn-lane--unfiled" aria-label="未归列">
                  <header className="vorn-lane__header">
                    <span className="vorn-lane__name">未归列</span>
                    <span className="lane-count">{model.unfiled.length}</span>
                  </header>
                  {model.unfiledShown.length === 0 ? (
                    <p className="lane-empty">{laneEmpty({ tasks: model.unfiled })}</p>
                  ) : (
                    <div className="vorn-lane__cards">
                      {list('unfiled', model.unfiledShown, 'card', { slotted: true, indexed: true })}
                    </div>
                  )}
                </section>
              )}
            </div>
          ))}
      </div>
    </section>
  );

  // ----- done region -----
  const doneTarget: DropTarget = { column: model.roles.done[0] ?? null, role: 'done' };
  const doneRegion = model.showDone && (
    <section className={`done-region${dropClass('done')}`} aria-label={model.doneTitle} {...dropHandlers('done', doneTarget)}>
      <header className="lane-header">
        <Icon name="check" />
        <h2>{model.doneTitle}</h2>
        <span className="lane-count">{model.done.length}</span>
        <button
          type="button"
          className="region-toggle"
          aria-expanded={!layout.doneCollapsed}
          aria-controls="goal-done-region"
          onClick={() => setLayout({ doneCollapsed: !layout.doneCollapsed })}
        >
          {layout.doneCollapsed ? `展开${model.doneTitle}` : `收起${model.doneTitle}`}
        </button>
      </header>
      <div id="goal-done-region" hidden={layout.doneCollapsed}>
        {!layout.doneCollapsed &&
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

  const layoutClass = [
    'goal-layout',
    layout.vornCollapsed ? 'is-vorn-collapsed' : '',
    layout.doneCollapsed ? 'is-done-collapsed' : '',
    model.showDone ? '' : 'has-no-done',
  ]
    .filter(Boolean)
    .join(' ');

  return (
    <CardMemoryContext value={cardMemory}>
      <section className="goal-view">
        {heading}
        <div className="due-chips" role="group" aria-label="按截止日期筛选队列">
          {DUE_FILTERS.map((chip) => {
            const count = model.counts[chip.id];
            return (
              <button
                key={chip.id}
                type="button"
                className={`due-chip${filter === chip.id ? ' is-active' : ''}`}
                aria-pressed={filter === chip.id}
                disabled={chip.id !== 'all' && count === 0}
                onClick={() => setFilter(chip.id)}
              >
                <span>{chip.label}</span>
                <span className="due-chip__count">{count}</span>
              </button>
            );
          })}
        </div>
        <div className={layoutClass}>
          {focusLane}
          {todoRegion}
          {doneRegion}
        </div>
        <div className="visually-hidden" aria-live="polite" role="status">
          {announcement}
        </div>
        {links.menu}
      </section>
    </CardMemoryContext>
  );
}

function EmptyBoardView({
  snapshot,
  onSetLoose,
  onOpenScan,
}: {
  snapshot: Snapshot;
  onSetLoose?: (path: string, on: boolean) => void;
  onOpenScan(): void;
}) {
  const kind = emptyBoard(snapshot, onSetLoose !== undefined);
  const texts = EMPTY_TEXTS[kind.kind];
  let offer: ReactNode = null;
  if (kind.kind === 'no-checkboxes' && kind.loose && onSetLoose) {
    const sources = kind.loose.sources;
    offer = (
      <div className="loose-offer">
        <p>
          不过{sources.length === 1 ? `「${(sources[0] as { path: string }).path}」` : `这 ${sources.length} 个文件`}里有「- 」列表项（
          {kind.loose.candidates} 行）。
        </p>
        <p>试试宽松解析（Beta）：把列表项当作任务显示，只读、不改文件，随时可以关闭。普通 Markdown 的列表并不都是任务，请自行判断。</p>
        <div className="loose-offer__actions">
          {sources.map((source) => (
            <button key={source.path} type="button" className="button" onClick={() => onSetLoose(source.path, true)}>
              {sources.length === 1 ? '启用宽松解析' : `启用：${source.path}`}
            </button>
          ))}
        </div>
      </div>
    );
  }
  return (
    <div className="empty-board">
      <h2>还没有 Project Task</h2>
      <p className="empty-board__sub">{texts.sub}</p>
      <p>{kind.kind === 'no-checkboxes' ? noCheckboxText(kind.paths) : texts.text}</p>
      <button type="button" className="button button--solid" onClick={onOpenScan}>
        扫描这个仓库
      </button>
      <p className="empty-board__note">找出仓库里早已写下、却从未被跟踪的 VORN 注释与 checkbox；扫描只读，不会改任何文件。</p>
      {offer}
    </div>
  );
}
