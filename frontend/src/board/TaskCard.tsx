// One task of the board: checkbox, tokens, the inline outcome forms, the
// body editor and the task menu. The card only calls the callbacks it is
// given; what they write is the controller's business.

import {
  memo,
  useContext,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type CSSProperties,
  type KeyboardEvent,
  type MouseEvent,
  type ReactNode,
} from 'react';
import type { Column, Priority, Task } from '../backend/types';
import { dayLabel, shortId } from '../look/time';
import { Icon } from '../look/icons';
import { isSubmitEnter } from '../ui/ime';
import { BodyEditor } from './BodyEditor';
import { CardMemoryContext, focusInCard, restoreFocus, type FormKind, type OpenForm } from './card-memory';
import { canSubmitOutcome, cardFlags, dueState, keyboardMenuPoint, priorityForKey, type CardVariant } from './card-model';
import { plainText } from './markdown';
import { InlineMarkdown } from './Markdown';
import type { MoveTargets } from './roles';
import { TaskMenu } from './TaskMenu';
import { equalTask } from '../project/reuse-tasks';

export interface TaskCardProps {
  task: Task;
  columns: readonly Column[];
  targets: MoveTargets;
  busy: boolean;
  readOnly: boolean;
  variant: CardVariant;
  isInFocus?: boolean;
  allowCurrentPriority?: boolean;
  children?: ReactNode;
  /** An extra line under the card (the done list's "仍在" line). */
  footnote?: string | null;
  style?: CSSProperties;
  onSetCompleted(id: string, completed: boolean): Promise<boolean>;
  onSetPartial?(id: string, percent: number, note: string): Promise<boolean>;
  onSetFailed?(id: string, note: string): Promise<boolean>;
  onSetBody?(id: string, body: string): Promise<boolean>;
  onMove?(id: string, column: string): Promise<boolean>;
  onSetPriority?(id: string, priority: Priority | null): Promise<boolean>;
  onConfigureColumns?(task: Task, restoreFocus: HTMLElement | null, start: boolean): void;
  onDragStart?(id: string): void;
  onDragEnd?(): void;
  /** Handles a click on a web link inside the body; true when it did. */
  onLinkClick?(event: MouseEvent): boolean;
}

interface MenuAt {
  x: number;
  y: number;
  returnFocus: HTMLElement | null;
}

function OutcomeForm({
  form,
  busy,
  bodyText,
  autoFocus,
  onChange,
  onSubmit,
  onClose,
}: {
  form: OpenForm;
  busy: boolean;
  bodyText: string;
  /** Whether the note takes the focus when the form appears (not when a rebuilt card shows it again). */
  autoFocus: boolean;
  onChange(fields: { percent?: number; note?: string }): void;
  onSubmit(percent: number, note: string): Promise<boolean>;
  onClose(): void;
}) {
  const { kind, percent, note } = form;
  const setPercent = (value: number) => onChange({ percent: value });
  const setNote = (value: string) => onChange({ note: value });
  const ok = canSubmitOutcome(kind, percent, note, busy);
  const submit = async () => {
    if (!ok) return;
    if (await onSubmit(percent, note.trim())) onClose();
  };
  const partial = kind === 'partial';
  return (
    <form
      className={`outcome-inline outcome-inline--${kind}`}
      aria-label={partial ? `记录“${bodyText}”的部分完成` : `记录“${bodyText}”的失败`}
      onSubmit={(event) => {
        event.preventDefault();
        void submit();
      }}
      onKeyDown={(event) => {
        event.stopPropagation();
        if (event.key === 'Escape') {
          event.preventDefault();
          onClose();
        }
      }}
      onClick={(event) => event.stopPropagation()}
    >
      {partial && (
        <div className="outcome-inline__percent">
          <input
            type="range"
            min={1}
            max={99}
            step={1}
            aria-label="完成比例"
            value={percent}
            onChange={(event) => setPercent(Number(event.target.value))}
          />
          <input
            type="number"
            min={1}
            max={99}
            aria-label="完成比例数值"
            value={Number.isFinite(percent) ? percent : ''}
            onChange={(event) => setPercent(event.target.value === '' ? Number.NaN : Number(event.target.value))}
          />
          <span>%</span>
        </div>
      )}
      <div className="outcome-inline__row">
        <input
          // eslint-disable-next-line jsx-a11y/no-autofocus
          autoFocus={autoFocus}
          type="text"
          aria-label={partial ? '进度说明' : '失败原因'}
          placeholder={partial ? '做到哪了（回车记录）' : '失败原因（回车记录）'}
          value={note}
          onChange={(event) => setNote(event.target.value)}
          onKeyDown={(event) => {
            if (event.key !== 'Enter') return;
            event.preventDefault();
            if (isSubmitEnter(event)) void submit();
          }}
        />
        <button type="submit" className="button button--solid button--small" disabled={!ok}>
          {busy ? '写入中' : '记录'}
        </button>
        <button type="button" className="icon-button" aria-label="取消记录" onClick={onClose}>
          <Icon name="close" />
        </button>
      </div>
      <p className="outcome-inline__hint">
        {partial ? '写入 ◐ 与 ↳ 说明；任务保留在当前列。' : '写入 ⚠ 与 ↳ 说明；任务不会被标为完成。'}
      </p>
    </form>
  );
}

function TaskCardImpl(props: TaskCardProps) {
  const { task, variant, busy } = props;
  const flags = cardFlags({
    task,
    columns: props.columns,
    targets: props.targets,
    busy,
    readOnly: props.readOnly,
    canSetPriority: props.onSetPriority !== undefined,
    canSetBody: props.onSetBody !== undefined,
    canConfigureColumns: props.onConfigureColumns !== undefined,
  });
  const id = task.id;
  // a card built anew for a task that had one open takes up its form and editor
  const memory = useContext(CardMemoryContext);
  const [openForm, setOpenForm] = useState<OpenForm | null>(() => (id !== null && !task.completed ? (memory?.form(id) ?? null) : null));
  const [editing, setEditing] = useState(() => id !== null && memory?.editor(id) !== undefined);
  const [menu, setMenu] = useState<MenuAt | null>(null);
  const ref = useRef<HTMLElement>(null);
  const formResumed = useRef(openForm !== null);
  const openMenu = useRef(menu);
  openMenu.current = menu;
  const bodyText = plainText(task.body);
  const form = openForm?.kind ?? null;

  useEffect(() => {
    if (task.completed) setOpenForm(null);
  }, [task.completed]);

  useLayoutEffect(() => {
    if (openForm === null) formResumed.current = false;
    if (id !== null) memory?.setForm(id, openForm);
  }, [memory, id, openForm]);

  useLayoutEffect(() => {
    if (!editing && id !== null) memory?.setEditor(id, null);
  }, [memory, id, editing]);

  // The focus goes with the task: a card that leaves with it notes where it
  // was, and one built for the same task in the same commit puts it back.
  // (An open menu is not rebuilt: focus in it goes back to what opened it.)
  useLayoutEffect(() => {
    const card = ref.current;
    if (card === null || id === null || memory === null) return undefined;
    const spot = memory.focus(id);
    if (spot?.in === 'card') restoreFocus(card, spot);
    return () => {
      const active = document.activeElement;
      const menuAt = openMenu.current;
      const inMenu = menuAt !== null && active?.closest('[role="menu"]') != null;
      const now = focusInCard(card, inMenu ? menuAt.returnFocus : active);
      if (now) memory.leaveFocus(id, now);
    };
  }, [memory, id]);

  const focusVariant = variant === 'focus';
  const open = !task.completed;
  const draggable = flags.menuAvailable && form === null && !editing;
  const showMenuButton = !flags.readOnly && id !== null;

  const openMenuAt = (x: number, y: number, returnFocus: HTMLElement | null) => {
    if (!flags.menuAvailable) return;
    setMenu({ x, y, returnFocus });
  };

  const onKeyDown = (event: KeyboardEvent<HTMLElement>) => {
    if (event.target !== event.currentTarget || form !== null) return;
    if (event.metaKey || event.ctrlKey || event.altKey) return;
    if ((event.key === 'Enter' && isSubmitEnter(event)) || event.key === 'F2') {
      if (id === null) return;
      event.preventDefault();
      setEditing(true);
      return;
    }
    if ((event.key === 'F10' && event.shiftKey) || event.key === 'ContextMenu') {
      event.preventDefault();
      const box = event.currentTarget.getBoundingClientRect();
      const point = keyboardMenuPoint(box);
      openMenuAt(point.x, point.y, document.activeElement as HTMLElement | null);
      return;
    }
    const priority = priorityForKey(event.key);
    if (priority !== undefined && flags.priorityKeys && id !== null && !event.shiftKey) {
      event.preventDefault();
      void props.onSetPriority?.(id, priority);
    }
  };

  const toggleForm = (kind: FormKind) =>
    setOpenForm((current) =>
      current?.kind === kind ? null : { kind, percent: current?.percent ?? task.progress ?? 50, note: current?.note ?? '' },
    );

  const outcomeButtons = (withText: boolean) =>
    flags.outcomeButtons && (
      <>
        <button
          type="button"
          className={`outcome-button outcome-button--partial${form === 'partial' ? ' is-open' : ''}`}
          aria-label={`部分完成“${bodyText}”`}
          title="记录部分完成"
          disabled={busy}
          onClick={() => toggleForm('partial')}
        >
          {withText ? '◐ 部分完成' : '◐'}
        </button>
        <button
          type="button"
          className={`outcome-button outcome-button--failed${form === 'failed' ? ' is-open' : ''}`}
          aria-label={`记录“${bodyText}”的失败`}
          title="记录失败"
          disabled={busy}
          onClick={() => toggleForm('failed')}
        >
          {withText ? '⚠ 记录失败' : '⚠'}
        </button>
      </>
    );

  const menuButton = (withText: boolean) =>
    showMenuButton && (
      <button
        type="button"
        className="move-menu"
        aria-label={`打开“${bodyText}”的任务菜单`}
        title="任务菜单"
        disabled={!flags.menuAvailable}
        onClick={(event) => {
          const box = event.currentTarget.getBoundingClientRect();
          openMenuAt(box.right + 4, box.bottom + 4, event.currentTarget);
        }}
      >
        {withText ? '⋯ 移动' : '⋯'}
      </button>
    );

  const className = [
    'task-card',
    `task-card--${variant}`,
    props.isInFocus ? 'is-in-focus' : '',
    task.completed ? 'is-complete' : '',
    busy ? 'is-busy' : '',
    flags.readOnly ? 'is-read-only' : '',
    form !== null ? 'is-editing' : '',
  ]
    .filter(Boolean)
    .join(' ');

  const due = task.due !== null ? dueState(task) : null;
  return (
    <article
      ref={ref}
      className={className}
      style={props.style}
      data-task-id={id ?? undefined}
      tabIndex={0}
      aria-disabled={flags.readOnly ? 'true' : undefined}
      aria-label={`${task.completed ? '已完成' : '未完成'} Project Task：${bodyText}`}
      draggable={draggable}
      onKeyDown={onKeyDown}
      onContextMenu={(event) => {
        if (!flags.menuAvailable || form !== null || editing) return;
        event.preventDefault();
        openMenuAt(event.clientX, event.clientY, event.currentTarget);
      }}
      onDragStart={(event) => {
        if (id === null || editing) {
          event.preventDefault();
          return;
        }
        setMenu(null);
        event.dataTransfer.effectAllowed = 'move';
        event.dataTransfer.setData('text/plain', id);
        props.onDragStart?.(id);
      }}
      onDragEnd={() => props.onDragEnd?.()}
    >
      <div className="task-card__top">
        <button
          type="button"
          className="task-check"
          aria-label={task.completed ? `将“${bodyText}”标为未完成` : `完成“${bodyText}”`}
          aria-pressed={task.completed}
          disabled={flags.readOnly || id === null || busy}
          onClick={() => id !== null && void props.onSetCompleted(id, !task.completed)}
        >
          {task.completed ? '✓' : null}
        </button>
        <span className="task-card__id mono">{shortId(task.local_id ?? task.id)}</span>
        {task.source_path !== undefined && (
          <span className="task-card__source mono">
            {task.source_path}
            {flags.readOnly ? ' · 只读' : ''}
          </span>
        )}
        {focusVariant ? (
          task.progress !== null && open && <span className="task-card__progress-label">◐ {task.progress}%</span>
        ) : (
          <span className="task-card__tools">
            {outcomeButtons(false)}
            {menuButton(false)}
          </span>
        )}
      </div>
      {variant === 'quadrant' && (props.isInFocus || task.column === null) && (
        <div className="task-card__marks">
          {props.isInFocus && <span className="task-card__mark">推进中</span>}
          {task.column === null && <span className="task-card__mark">未归列</span>}
        </div>
      )}
      <div
        className="task-card__body"
        title={flags.bodyEditable ? '点击编辑正文（Enter / F2）' : '点击查看并选择文字'}
        onClick={(event) => {
          if (props.onLinkClick?.(event)) return;
          const link = (event.target as Element).closest?.('a[href]');
          if (link) return;
          const selection = window.getSelection();
          if (selection && !selection.isCollapsed && event.currentTarget.contains(selection.anchorNode)) return;
          if (id !== null) setEditing((now) => !now);
        }}
      >
        <InlineMarkdown text={task.body} />
      </div>
      {focusVariant && task.progress !== null && open && (
        <div className="task-card__bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={task.progress} aria-label="完成比例">
          <span style={{ width: `${task.progress}%` }} />
        </div>
      )}
      <div className="task-card__tokens">
        {task.priority !== null && variant !== 'quadrant' && (
          <span className={`priority priority--${task.priority}`} aria-label={`优先级 ${task.priority}`}>
            P{task.priority}
          </span>
        )}
        {task.due !== null && <span className={`due-date due-date--${due}`}>{dayLabel(task.due)}</span>}
        {task.tags.map((tag) => (
          <span key={tag} className="tag">
            #{tag}
          </span>
        ))}
        {!focusVariant && open && task.progress !== null && (
          <span className="progress-token" aria-label={`已完成 ${task.progress}%`}>
            ◐ {task.progress}%
          </span>
        )}
        {open && task.failed_on !== null && (
          <span className="failed-token" aria-label={`上次失败于 ${task.failed_on}`}>
            ⚠ {task.failed_on}
          </span>
        )}
        {focusVariant && task.evidence !== null && (
          <span className="evidence-token mono" title="Git 物证区间">
            🔗 {task.evidence.slice(0, 7)}…
          </span>
        )}
      </div>
      {task.note !== null && <p className="task-card__note">↳ {task.note}</p>}
      {props.footnote && <p className="task-card__footnote">{props.footnote}</p>}
      {focusVariant && (
        <div className="task-card__actions">
          {outcomeButtons(true)}
          {menuButton(true)}
        </div>
      )}
      {openForm !== null && id !== null && (
        <OutcomeForm
          form={openForm}
          busy={busy}
          bodyText={bodyText}
          autoFocus={!formResumed.current}
          onChange={(fields) => setOpenForm((current) => current && { ...current, ...fields })}
          onSubmit={(percent, note) =>
            form === 'partial'
              ? (props.onSetPartial?.(id, percent, note) ?? Promise.resolve(false))
              : (props.onSetFailed?.(id, note) ?? Promise.resolve(false))
          }
          onClose={() => {
            setOpenForm(null);
            ref.current?.focus();
          }}
        />
      )}
      {props.children}
      {menu && id !== null && (
        <TaskMenu
          x={menu.x}
          y={menu.y}
          task={task}
          flags={flags}
          bodyText={bodyText}
          canSetPriority={props.onSetPriority !== undefined}
          allowCurrentPriority={props.allowCurrentPriority ?? false}
          returnFocus={menu.returnFocus}
          onClose={() => setMenu(null)}
          onMove={(column) => void props.onMove?.(id, column.id)}
          onPriority={(priority) => void props.onSetPriority?.(id, priority)}
          onStart={() => props.onConfigureColumns?.(task, menu.returnFocus, true)}
          onConfigure={() => props.onConfigureColumns?.(task, menu.returnFocus, false)}
        />
      )}
      {editing && id !== null && (
        <BodyEditor
          task={task}
          readOnly={!flags.bodyEditable}
          busy={busy}
          cardRef={ref}
          onSave={(body) => props.onSetBody?.(id, body) ?? Promise.resolve(false)}
          onClose={() => {
            setEditing(false);
            ref.current?.focus();
          }}
        />
      )}
      {busy && <span className="task-card__busy">写入中</span>}
    </article>
  );
}

const COMPARED: readonly (keyof TaskCardProps)[] = [
  'columns',
  'targets',
  'busy',
  'readOnly',
  'variant',
  'isInFocus',
  'allowCurrentPriority',
  'children',
  'footnote',
  'style',
  'onSetCompleted',
  'onSetPartial',
  'onSetFailed',
  'onSetBody',
  'onMove',
  'onSetPriority',
  'onConfigureColumns',
  'onDragStart',
  'onDragEnd',
  'onLinkClick',
];

/** A card renders again only when its task's content or one of its other props changed. */
export const TaskCard = memo(TaskCardImpl, (prev, next) => {
  for (const key of COMPARED) if (prev[key] !== next[key]) return false;
  return equalTask(prev.task, next.task);
});
