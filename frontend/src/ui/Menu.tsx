// A pop-up menu at a point: kept 8 px inside the viewport, arrow keys move
// among enabled entries (wrapping), Home and End jump, Escape and Tab close
// and give focus back, a press outside closes.

import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { clampToViewport } from '../look/placement';
import { ENABLED_MENU_ITEMS, moveMenuFocus } from './menu-keys';

export interface MenuEntry {
  label: ReactNode;
  onSelect(): void;
  disabled?: boolean;
  icon?: ReactNode;
}

export interface MenuProps {
  x: number;
  y: number;
  label: string;
  entries: MenuEntry[];
  onClose(): void;
  className?: string;
  /** The element that gets the focus back when the menu closes by keyboard. */
  returnFocus?: HTMLElement | null;
}

export function Menu({ x, y, label, entries, onClose, className, returnFocus }: MenuProps) {
  const ref = useRef<HTMLDivElement>(null);
  const [position, setPosition] = useState({ left: x, top: y });
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useLayoutEffect(() => {
    const node = ref.current;
    if (!node) return;
    const box = node.getBoundingClientRect();
    setPosition(clampToViewport({ x, y }, { width: box.width, height: box.height }, { width: window.innerWidth, height: window.innerHeight }));
    node.querySelector<HTMLElement>(ENABLED_MENU_ITEMS)?.focus();
  }, [x, y]);

  useEffect(() => {
    const onPointerDown = (event: PointerEvent) => {
      if (ref.current && !ref.current.contains(event.target as Node)) closeRef.current();
    };
    const onBlur = () => closeRef.current();
    window.addEventListener('pointerdown', onPointerDown, true);
    window.addEventListener('blur', onBlur);
    window.addEventListener('resize', onBlur);
    return () => {
      window.removeEventListener('pointerdown', onPointerDown, true);
      window.removeEventListener('blur', onBlur);
      window.removeEventListener('resize', onBlur);
    };
  }, []);

  const onKeyDown = (event: React.KeyboardEvent<HTMLDivElement>) => {
    if (moveMenuFocus(event, [...(ref.current?.querySelectorAll<HTMLElement>(ENABLED_MENU_ITEMS) ?? [])])) return;
    switch (event.key) {
      case 'Escape':
      case 'Tab':
        event.preventDefault();
        closeRef.current();
        returnFocus?.focus();
        break;
      default:
    }
  };

  return createPortal(
    <div
      ref={ref}
      role="menu"
      aria-label={label}
      className={className ? `menu ${className}` : 'menu'}
      style={{ position: 'fixed', left: position.left, top: position.top }}
      onKeyDown={onKeyDown}
    >
      {entries.map((entry, i) => (
        <button
          key={i}
          type="button"
          role="menuitem"
          tabIndex={-1}
          className="menu__item"
          aria-disabled={entry.disabled ? 'true' : undefined}
          onClick={() => {
            if (entry.disabled) return;
            closeRef.current();
            entry.onSelect();
          }}
        >
          {entry.icon}
          <span>{entry.label}</span>
        </button>
      ))}
    </div>,
    document.body,
  );
}
