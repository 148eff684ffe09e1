// The rules of the bottom-navigation editor: how many tabs may stay, where a
// dragged chip lands, and the account section's remaining token time.

import type { NavViewId } from '../app/view-ids';

export const MIN_TABS = 2;
export const MAX_TABS = 6;

export function tabStatus(count: number): string {
  if (count <= MIN_TABS) return '至少保留 2 个视图';
  if (count >= MAX_TABS) return '最多 6 个视图，其余收纳在「我的」';
  return '';
}

export function withoutTab(order: readonly NavViewId[], id: NavViewId): NavViewId[] {
  return order.length <= MIN_TABS ? [...order] : order.filter((t) => t !== id);
}

export function withTab(order: readonly NavViewId[], id: NavViewId): NavViewId[] {
  return order.length >= MAX_TABS || order.includes(id) ? [...order] : [...order, id];
}

export function moveItem<T>(items: readonly T[], from: number, to: number): T[] {
  const next = [...items];
  const [item] = next.splice(from, 1);
  next.splice(to, 0, item as T);
  return next;
}

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export const DRAG_HOLD_MS = 300;
export const DRAG_SLOP = 8;
const GROW = 6;

/**
 * Where a dragged chip goes: the chip whose box, grown by 6 px on every side,
 * holds the pointer; else the chip whose horizontal centre is nearest.
 */
export function dropIndex(boxes: readonly Box[], x: number, y: number): number {
  const hit = boxes.findIndex((b) => x >= b.left - GROW && x <= b.right + GROW && y >= b.top - GROW && y <= b.bottom + GROW);
  if (hit >= 0) return hit;
  let best = 0;
  let distance = Infinity;
  boxes.forEach((b, i) => {
    const d = Math.abs((b.left + b.right) / 2 - x);
    if (d < distance) {
      distance = d;
      best = i;
    }
  });
  return best;
}

/** "不到 1 分钟" under a minute, else the whole hours (at least 1) until the token expires. */
export function remainingText(expiresAt: number, nowSeconds: number): string {
  const left = Math.max(0, expiresAt - nowSeconds);
  if (left < 60) return '不到 1 分钟';
  return `${Math.max(1, Math.round(left / 3600))} 小时`;
}
