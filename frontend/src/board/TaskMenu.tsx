// The task menu: quick moves, and the priority and move submenus. Keyboard:
// arrows move among the enabled entries of the focused menu (wrapping), Home
// and End jump, Arrow Right opens a submenu, Arrow Left closes it, Tab and
// Escape close the menu and give the focus back.

import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import { createPortal } from 'react-dom';
import type { Column, Priority, Task } from '../backend/types';
import { clampToViewport } from '../look/placement';
import { ENABLED_MENU_ITEMS, moveMenuFocus } from '../ui/menu-keys';
import { menuLines, priorityEntries, submenuPoint, submenusToLeft, type CardFlags } from './card-model';

export interface TaskMenuProps {
  x: number;
  y: number;
  task: Task;
  flags: CardFlags;
  bodyText: string;
  canSetPriority: boolean;
  allowCurrentPriority: boolean;
  returnFocus: HTMLElement | null;
  onClose(): void;
  onMove(column: Column): void;
  onPriority(priority: Priority | null): void;
  onStart(): void;
  onConfigure(): void;
}

type Sub = 'priority' | 'move';
const WIDE = 720;

export function TaskMenu(props: TaskMenuProps) {
  const { task, flags } = props;
  const rootRef = useRef<HTMLDivElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const subRef = useRef<HTMLDivElement>(null);
  const triggers = useRef<Record<Sub, HTMLButtonElement | null>>({ priority: null, move: null });
  const [position, setPosition] = useState({ left: props.x, top: props.y });
  const [sub, setSub] = useState<{ kind: Sub; focus: boolean } | null>(null);
  const [subPosition, setSubPosition] = useState<{ left: number; top: number } | null>(null);
  const latest = useRef(props);
  latest.current = props;
  const wide = typeof window !== 'undefined' && window.innerWidth > WIDE;
  const toLeft = submenusToLeft(position.left, typeof window === 'undefined' ? 0 : window.innerWidth);

  const close = (giveFocusBack: boolean) => {
    latest.current.onClose();
    if (giveFocusBack) latest.current.returnFocus?.focus();
  };

  useLayoutEffect(() => {
    const node = menuRef.current;
    if (!node) return;
    const box = node.getBoundingClientRect();
    setPosition(clampToViewport({ x: props.x, y: props.y }, box, { width: window.innerWidth, height: window.innerHeight }));
    node.querySelector<HTMLElement>(ENABLED_MENU_ITEMS)?.focus();
  }, [props.x, props.y]);

  useLayoutEffect(() => {
    if (!sub) {
      setSubPosition(null);
      return;
    }
    const node = subRef.current;
    const menu = menuRef.current;
    const trigger = triggers.current[sub.kind];
    if (!node || !menu || !trigger) return;
    if (wide) {
      const box = node.getBoundingClientRect();
      const menuBox = menu.getBoundingClientRect();
      setSubPosition(
        submenuPoint(menuBox, trigger.getBoundingClientRect().top, box, { width: window.innerWidth, height: window.innerHeight }, toLeft),
      );
    }
    if (sub.focus) node.querySelector<HTMLElement>(ENABLED_MENU_ITEMS)?.focus();
  }, [sub, wide, toLeft]);

  useEffect(() => {
    const inside = (target: EventTarget | null) => target instanceof Node && !!rootRef.current?.contains(target);
    const onPointerDown = (event: PointerEvent) => {
      if (!inside(event.target)) close(false);
    };
    const onWheel = (event: WheelEvent) => {
      if (!inside(event.target)) close(false);
    };
    const onBlurOrResize = () => close(false);
    window.addEventListener('pointerdown', onPointerDown, true);
    window.addEventListener('wheel', onWheel, true);
    window.addEventListener('blur', onBlurOrResize);
    window.addEventListener('resize', onBlurOrResize);
    return () => {
      window.removeEventListener('pointerdown', onPointerDown, true);
      window.removeEventListener('wheel', onWheel, true);
      window.removeEventListener('blur', onBlurOrResize);
      window.removeEventListener('resize', onBlurOrResize);
    };
  }, []);

  const choose = (run: () => void) => {
    close(false);
    run();
  };

  const openSub = (kind: Sub, focus: boolean) => setSub({ kind, focus });

  const onKeyDown = (event: ReactKeyboardEvent<HTMLDivElement>) => {
    const active = document.activeElement as HTMLElement | null;
    const list = (active?.closest('[role="menu"]') as HTMLElement | null) ?? menuRef.current;
    const items = list ? [...list.querySelectorAll<HTMLElement>(ENABLED_MENU_ITEMS)].filter((el) => el.closest('[role="menu"]') === list) : [];
    event.stopPropagation();
    if (moveMenuFocus(event, items)) return;
    const inSub = list !== null && list === subRef.current;
    switch (event.key) {
      case 'ArrowRight': {
        const kind = active?.dataset.submenu as Sub | undefined;
        if (kind && !inSub) {
          event.preventDefault();
          openSub(kind, true);
        }
        break;
      }
      case 'ArrowLeft':
        if (inSub && sub) {
          event.preventDefault();
          const trigger = triggers.current[sub.kind];
          setSub(null);
          trigger?.focus();
        }
        break;
      case 'Escape':
      case 'Tab':
        event.preventDefault();
        close(true);
        break;
      default:
    }
  };

  const lines = menuLines(task, flags, props.bodyText, props.canSetPriority);
  const hoverOpens = (kind: Sub | null) => (event: React.PointerEvent) => {
    if (event.pointerType === 'touch' || !wide) return;
    if (kind === 'move') openSub('move', false);
    if (kind === null && sub) setSub(null);
  };

  const submenu = sub ? (
    <div
      ref={subRef}
      role="menu"
      aria-label={sub.kind === 'priority' ? '设置优先级' : '移动到列'}
      className={`task-menu task-menu__submenu${wide ? ' is-floating' : ' is-inline'}`}
      style={wide ? { position: 'fixed', left: subPosition?.left ?? -9999, top: subPosition?.top ?? -9999 } : undefined}
    >
      {sub.kind === 'priority'
        ? priorityEntries(task.priority, props.allowCurrentPriority).map((entry) => (
            <button
              key={entry.key}
              type="button"
              role="menuitem"
              tabIndex={-1}
              className="task-menu__item"
              aria-disabled={entry.disabled ? 'true' : undefined}
              onClick={() => !entry.disabled && choose(() => latest.current.onPriority(entry.priority))}
            >
              <span className={`priority-dot priority-dot--${entry.dot}`} aria-hidden="true" />
              <span className="task-menu__label">{entry.label}</span>
              <kbd className="task-menu__key">{entry.key}</kbd>
            </button>
          ))
        : flags.columns.map((column) => {
            const current = task.column === column.id && task.completed === column.done;
            return (
              <button
                key={column.id}
                type="button"
                role="menuitem"
                tabIndex={-1}
                className="task-menu__item"
                aria-disabled={current ? 'true' : undefined}
                onClick={() => !current && choose(() => latest.current.onMove(column))}
              >
                <span className={`column-dot column-dot--${column.done ? 'done' : 'active'}`} aria-hidden="true" />
                <span className="task-menu__label">{column.name}</span>
                {current && <span className="task-menu__current">当前</span>}
              </button>
            );
          })}
    </div>
  ) : null;

  return createPortal(
    <div
      ref={rootRef}
      className="task-menu-layer"
      onKeyDown={onKeyDown}
      onClick={(e) => e.stopPropagation()}
      onPointerDown={(e) => e.stopPropagation()}
      onContextMenu={(e) => {
        e.preventDefault();
        e.stopPropagation();
      }}
    >
      <div
        ref={menuRef}
        role="menu"
        aria-label={`“${props.bodyText}”的任务菜单`}
        className={`task-menu${toLeft ? ' opens-left' : ''}`}
        style={{ position: 'fixed', left: position.left, top: position.top }}
      >
        {lines.map((line, i) => {
          switch (line.kind) {
            case 'caption':
              return (
                <div key={i} className="task-menu__caption">
                  {line.text}
                </div>
              );
            case 'hint':
              return (
                <p key={i} className="task-menu__hint">
                  {line.text}
                </p>
              );
            case 'separator':
              return <div key={i} role="separator" className="task-menu__separator" />;
            case 'start':
              return (
                <button key={i} type="button" role="menuitem" tabIndex={-1} className="task-menu__item" onPointerEnter={hoverOpens(null)} onClick={() => choose(() => latest.current.onStart())}>
                  <span className="task-menu__label">开始处理</span>
                </button>
              );
            case 'configure':
              return (
                <button key={i} type="button" role="menuitem" tabIndex={-1} className="task-menu__item" onClick={() => choose(() => latest.current.onConfigure())}>
                  <span className="task-menu__label">配置任务列…</span>
                </button>
              );
            case 'move':
              return (
                <button
                  key={i}
                  type="button"
                  role="menuitem"
                  tabIndex={-1}
                  className="task-menu__item task-menu__item--quick"
                  onPointerEnter={hoverOpens(null)}
                  onClick={() => choose(() => latest.current.onMove(line.column))}
                >
                  <span className={`column-dot column-dot--${line.column.done ? 'done' : 'active'}`} aria-hidden="true" />
                  <span className="task-menu__label">{line.label}</span>
                </button>
              );
            case 'priority':
            case 'move-to': {
              const kind: Sub = line.kind === 'priority' ? 'priority' : 'move';
              const disabled = line.kind === 'move-to' && line.disabled;
              const open = sub?.kind === kind;
              return (
                <div key={i} className="task-menu__group">
                  <button
                    ref={(el) => {
                      triggers.current[kind] = el;
                    }}
                    type="button"
                    role="menuitem"
                    tabIndex={-1}
                    className="task-menu__item task-menu__item--sub"
                    data-submenu={disabled ? undefined : kind}
                    aria-haspopup="menu"
                    aria-expanded={open}
                    aria-disabled={disabled ? 'true' : undefined}
                    onPointerEnter={hoverOpens(kind === 'move' && !disabled ? 'move' : null)}
                    onClick={() => {
                      if (disabled) return;
                      setSub(open ? null : { kind, focus: false });
                    }}
                  >
                    <span className="task-menu__label">{kind === 'priority' ? '优先级…' : '移动到…'}</span>
                    <span className="task-menu__chevron" aria-hidden="true">
                      {toLeft && wide ? '‹' : '›'}
                    </span>
                  </button>
                  {open && !wide && submenu}
                </div>
              );
            }
            default:
              return null;
          }
        })}
      </div>
      {wide && submenu}
    </div>,
    document.body,
  );
}
