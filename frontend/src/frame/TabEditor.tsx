// The bottom-navigation editor of the settings panel: the style, the current
// tabs (hold a chip 300 ms, then drag to reorder; − removes) and the pool of
// views to add.

import { useLayoutEffect, useRef, useState, type PointerEvent } from 'react';
import type { NavViewId } from '../app/view-ids';
import { Icon } from '../look/icons';
import type { MobileTabStyle } from '../settings/app-settings';
import { DRAG_HOLD_MS, DRAG_SLOP, MAX_TABS, MIN_TABS, dropIndex, moveItem, tabStatus, withTab, withoutTab, type Box } from './tab-order';
import { VIEWS } from './views';
import { RadioGroup } from './RadioGroup';

export interface TabEditorProps {
  order: readonly NavViewId[];
  tabStyle: MobileTabStyle;
  onOrder(order: NavViewId[]): void;
  onStyle(style: MobileTabStyle): void;
}

interface Press {
  pointer: number;
  x: number;
  y: number;
  timer: ReturnType<typeof setTimeout> | null;
  dragging: boolean;
  boxes: Box[];
}

const view = (id: NavViewId) => VIEWS.find((v) => v.id === id)!;

export function TabEditor({ order, tabStyle, onOrder, onStyle }: TabEditorProps) {
  const [draft, setDraft] = useState<NavViewId[] | null>(null);
  const [dragged, setDragged] = useState<NavViewId | null>(null);
  const press = useRef<Press | null>(null);
  const chips = useRef(new Map<NavViewId, HTMLElement>());
  const before = useRef(new Map<NavViewId, DOMRect>());
  const shown = draft ?? [...order];

  // The chips that changed place slide from their old place to the new one.
  useLayoutEffect(() => {
    const old = before.current;
    if (old.size === 0) return;
    before.current = new Map();
    for (const [id, node] of chips.current) {
      const was = old.get(id);
      if (!was || id === dragged) continue;
      const now = node.getBoundingClientRect();
      const dx = was.left - now.left;
      const dy = was.top - now.top;
      if ((dx !== 0 || dy !== 0) && typeof node.animate === 'function') {
        node.animate([{ transform: `translate(${dx}px, ${dy}px)` }, { transform: 'none' }], {
          duration: 180,
          easing: 'cubic-bezier(.2, .8, .2, 1)',
        });
      }
    }
  });

  const end = () => {
    const p = press.current;
    press.current = null;
    if (!p) return;
    if (p.timer) clearTimeout(p.timer);
    if (!p.dragging) return;
    document.body.classList.remove('is-tab-dragging');
    setDragged(null);
    const final = draft ?? [...order];
    setDraft(null);
    onOrder(final);
  };

  const onPointerDown = (id: NavViewId) => (event: PointerEvent<HTMLElement>) => {
    if ((event.target as Element).closest('.tab-chip__remove')) return;
    if (event.pointerType === 'mouse' && event.button !== 0) return;
    event.currentTarget.setPointerCapture?.(event.pointerId);
    const p: Press = { pointer: event.pointerId, x: event.clientX, y: event.clientY, timer: null, dragging: false, boxes: [] };
    p.timer = setTimeout(() => {
      p.timer = null;
      p.dragging = true;
      p.boxes = shown.map((t) => {
        const r = chips.current.get(t)?.getBoundingClientRect();
        return r ? { left: r.left, top: r.top, right: r.right, bottom: r.bottom } : { left: 0, top: 0, right: 0, bottom: 0 };
      });
      document.body.classList.add('is-tab-dragging');
      setDraft([...shown]);
      setDragged(id);
    }, DRAG_HOLD_MS);
    press.current = p;
  };

  const onPointerMove = (event: PointerEvent<HTMLElement>) => {
    const p = press.current;
    if (!p || p.pointer !== event.pointerId) return;
    if (!p.dragging) {
      if (Math.abs(event.clientX - p.x) > DRAG_SLOP || Math.abs(event.clientY - p.y) > DRAG_SLOP) {
        if (p.timer) clearTimeout(p.timer);
        press.current = null;
      }
      return;
    }
    event.preventDefault();
    const current = draft ?? [...order];
    const from = dragged === null ? -1 : current.indexOf(dragged);
    const to = dropIndex(p.boxes, event.clientX, event.clientY);
    if (from < 0 || to === from) return;
    before.current = new Map([...chips.current].map(([id, node]) => [id, node.getBoundingClientRect()]));
    setDraft(moveItem(current, from, to));
  };

  const pool = VIEWS.filter((v) => !shown.includes(v.id));
  return (
    <div className="tab-editor">
      <p className="settings-hint">长按并拖动调整顺序；点 − 移除，点 ＋ 加入。</p>
      <RadioGroup
        label="导航栏样式"
        caption="导航栏样式"
        value={tabStyle}
        onChange={onStyle}
        options={[
          { value: 'apple', label: 'Apple 风格', note: '悬浮圆角栏，四周留出缝隙，半透明毛玻璃。', isDefault: true },
          { value: 'classic', label: '经典', note: '贴底满宽的传统导航栏。' },
        ]}
      />
      <ul className="tab-chips" aria-label="当前底部导航">
        {shown.map((id) => {
          const v = view(id);
          return (
            <li
              key={id}
              ref={(node) => {
                if (node) chips.current.set(id, node);
                else chips.current.delete(id);
              }}
              className={`tab-chip${dragged === id ? ' is-dragged' : ''}`}
              aria-label={`${v.label}，可拖动排序`}
              data-view={id}
              onPointerDown={onPointerDown(id)}
              onPointerMove={onPointerMove}
              onPointerUp={end}
              onPointerCancel={end}
            >
              <Icon name={v.icon} />
              <span>{v.label}</span>
              <button
                type="button"
                className="tab-chip__remove"
                aria-label={`移除${v.label}`}
                disabled={shown.length <= MIN_TABS}
                onClick={() => onOrder(withoutTab(shown, id))}
              >
                <Icon name="minus" />
              </button>
            </li>
          );
        })}
      </ul>
      <p className="tab-editor__status" role="status">
        {tabStatus(shown.length)}
      </p>
      <div className="tab-pool">
        {pool.map((v) => (
          <button
            key={v.id}
            type="button"
            className="tab-pool__item"
            aria-label={`加入${v.label}`}
            disabled={shown.length >= MAX_TABS}
            onClick={() => onOrder(withTab(shown, v.id))}
          >
            <Icon name="plus" />
            <Icon name={v.icon} />
            <span>{v.label}</span>
          </button>
        ))}
      </div>
    </div>
  );
}
