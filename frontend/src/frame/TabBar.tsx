// The bottom tab bar of narrow windows. A long press on a tab opens the
// settings panel at its bottom-navigation section.

import { useMemo, type CSSProperties } from 'react';
import type { MobileTabStyle } from '../settings/app-settings';
import { Icon } from '../look/icons';
import { createLongPress } from './long-press';
import { CountPill } from './Sidebar';
import { isNavViewId, type NavViewId, type ViewId } from '../app/view-ids';
import { VIEWS } from './views';

export interface TabBarProps {
  order: readonly string[];
  tabStyle: MobileTabStyle;
  view: ViewId;
  settingsOpen: boolean;
  counts: Partial<Record<NavViewId, number>>;
  onView(view: NavViewId): void;
  onToggleSettings(): void;
  onEditTabs(): void;
}

export function TabBar({ order, tabStyle, view, settingsOpen, counts, onView, onToggleSettings, onEditTabs }: TabBarProps) {
  const tabs = order.filter(isNavViewId).map((id) => VIEWS.find((v) => v.id === id)!);
  const longPress = useMemo(() => createLongPress(onEditTabs), [onEditTabs]);
  const count = tabs.length + 1;
  const pressHandlers = {
    onPointerDown: (e: React.PointerEvent) => longPress.down({ x: e.clientX, y: e.clientY, pointerType: e.pointerType, button: e.button }),
    onPointerMove: (e: React.PointerEvent) => longPress.move({ x: e.clientX, y: e.clientY }),
    onPointerUp: () => longPress.up(),
    onPointerCancel: () => longPress.cancel(),
    onPointerLeave: () => longPress.cancel(),
    onContextMenu: (e: React.MouseEvent) => e.preventDefault(),
  };
  return (
    <nav
      className={`mobile-tab-bar mobile-tab-bar--${tabStyle}`}
      aria-label="底部导航"
      data-count={count}
      data-tab-style={tabStyle}
      style={{ '--mobile-tab-count': count } as CSSProperties}
    >
      {tabs.map((tab) => {
        const current = !settingsOpen && view === tab.id;
        return (
          <button
            key={tab.id}
            type="button"
            className={`mobile-tab${current ? ' is-active' : ''}`}
            aria-current={current ? 'page' : undefined}
            data-view={tab.id}
            {...pressHandlers}
            onClick={() => {
              if (longPress.consumeClick()) return;
              onView(tab.id);
            }}
          >
            <span className="mobile-tab__icon">
              <Icon name={tab.icon} size={19} />
              <CountPill count={counts[tab.id]} />
            </span>
            <span className="mobile-tab__label">{tab.label}</span>
          </button>
        );
      })}
      <button
        type="button"
        className={`mobile-tab${settingsOpen ? ' is-active' : ''}`}
        aria-current={settingsOpen ? 'page' : undefined}
        data-view="settings"
        {...pressHandlers}
        onClick={() => {
          if (longPress.consumeClick()) return;
          onToggleSettings();
        }}
      >
        <span className="mobile-tab__icon">
          <Icon name="settings" size={19} />
        </span>
        <span className="mobile-tab__label">我的</span>
      </button>
    </nav>
  );
}
