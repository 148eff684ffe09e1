// A single-choice list box of board columns: a button showing the chosen
// column that opens a floating list below it (or above it when there is more
// room there), driven by the arrow keys, Home, End, Enter and Space.

import { useEffect, useId, useLayoutEffect, useRef, useState, type KeyboardEvent } from 'react';
import { Icon } from '../look/icons';

export interface PickerColumn {
  id: string;
  name: string;
}

interface Props {
  columns: readonly PickerColumn[];
  value: string | null;
  disabled: boolean;
  onChange(id: string): void;
}

const ROW = 46;
const PAD = 12;
const MAX_HEIGHT = 336;
const MIN_WIDTH = 208;
const EDGE = 10;

interface Placement {
  top: number;
  left: number;
  width: number;
  height: number;
}

/** Where the list floats: below the button, or above when below is smaller than the list and above is larger. */
export function placeList(button: DOMRect, rows: number, viewport: { width: number; height: number }): Placement {
  const height = Math.min(rows * ROW + PAD, MAX_HEIGHT);
  const width = Math.max(button.width, MIN_WIDTH);
  const below = viewport.height - button.bottom;
  const above = button.top;
  const top = below < height && above > below ? Math.max(0, button.top - height) : button.bottom;
  const left = Math.min(Math.max(button.left, EDGE), Math.max(EDGE, viewport.width - EDGE - width));
  return { top, left, width, height };
}

export function ColumnPicker({ columns, value, disabled, onChange }: Props) {
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const [placement, setPlacement] = useState<Placement | null>(null);
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const listId = useId();
  const chosen = columns.find((c) => c.id === value) ?? null;
  const off = disabled || columns.length === 0;

  const close = (focus: boolean) => {
    setOpen(false);
    setPlacement(null);
    if (focus) button.current?.focus();
  };
  const openList = () => {
    if (off) return;
    const index = Math.max(0, columns.findIndex((c) => c.id === value));
    setActive(index);
    setOpen(true);
  };
  const choose = (index: number) => {
    const column = columns[index];
    if (column) onChange(column.id);
    close(true);
  };

  useLayoutEffect(() => {
    if (!open || !button.current) return;
    setPlacement(placeList(button.current.getBoundingClientRect(), columns.length, { width: window.innerWidth, height: window.innerHeight }));
  }, [open, columns.length]);

  // Focused once placed: a list still hidden cannot take the focus.
  useEffect(() => {
    if (open && placement) list.current?.focus({ preventScroll: true });
  }, [open, placement]);

  useEffect(() => {
    if (!open) return;
    const onResize = () => setOpen(false);
    const onPointer = (event: PointerEvent) => {
      const target = event.target as Node | null;
      if (target && (list.current?.contains(target) || button.current?.contains(target))) return;
      setOpen(false);
    };
    const onScroll = (event: Event) => {
      const target = event.target as Node | null;
      if (target && list.current?.contains(target)) return;
      setOpen(false);
    };
    window.addEventListener('resize', onResize);
    document.addEventListener('pointerdown', onPointer, true);
    document.addEventListener('scroll', onScroll, true);
    return () => {
      window.removeEventListener('resize', onResize);
      document.removeEventListener('pointerdown', onPointer, true);
      document.removeEventListener('scroll', onScroll, true);
    };
  }, [open]);

  // The active row kept in view by scrolling the list alone (scrolling
  // anything outside it closes the list).
  useEffect(() => {
    const box = list.current;
    if (!open || !box) return;
    const top = active * ROW;
    if (top < box.scrollTop) box.scrollTop = top;
    else if (top + ROW > box.scrollTop + box.clientHeight) box.scrollTop = top + ROW - box.clientHeight + PAD;
  }, [open, active, placement]);

  const onButtonKey = (event: KeyboardEvent<HTMLButtonElement>) => {
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      openList();
    }
  };

  const onListKey = (event: KeyboardEvent<HTMLUListElement>) => {
    const last = columns.length - 1;
    const moves: Record<string, () => void> = {
      ArrowDown: () => setActive((i) => Math.min(last, i + 1)),
      ArrowUp: () => setActive((i) => Math.max(0, i - 1)),
      Home: () => setActive(0),
      End: () => setActive(last),
      Enter: () => choose(active),
      ' ': () => choose(active),
      Escape: () => close(true),
      Tab: () => close(true),
    };
    const move = moves[event.key];
    if (!move) return;
    event.preventDefault();
    move();
  };

  return (
    <div className="column-picker">
      <button
        ref={button}
        type="button"
        className="button button--small"
        aria-label="选择目标列"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        disabled={off}
        onClick={() => (open ? close(false) : openList())}
        onKeyDown={onButtonKey}
      >
        {chosen ? chosen.name : '选择列'}
      </button>
      {open && (
        <ul
          ref={list}
          id={listId}
          role="listbox"
          aria-label="选择目标列"
          tabIndex={-1}
          className="column-picker__list"
          aria-activedescendant={`${listId}-${active}`}
          style={placement ?? { visibility: 'hidden' }}
          onKeyDown={onListKey}
        >
          {columns.map((column, index) => (
            <li
              key={column.id}
              id={`${listId}-${index}`}
              data-index={index}
              role="option"
              aria-selected={column.id === value}
              data-active={index === active}
              className="column-picker__option"
              onPointerEnter={() => setActive(index)}
              onClick={() => choose(index)}
            >
              <span>{column.name}</span>
              {column.id === value ? <Icon name="check" /> : null}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
