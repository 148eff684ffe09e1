// Where pop-up menus go.

export interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export interface Viewport {
  width: number;
  height: number;
}

export const LINK_MENU_WIDTH = 196;
export const LINK_MENU_HEIGHT = 96;
const GAP = 6;
const EDGE = 8;
const ROOM_BELOW = 108;

/** The link action menu: 6 px below the link, or above it when less than 108 px remain below. */
export function linkMenuPosition(link: Rect, viewport: Viewport): { left: number; top: number } {
  const below = viewport.height - link.bottom >= ROOM_BELOW;
  const top = below ? link.bottom + GAP : Math.max(EDGE, link.top - GAP - LINK_MENU_HEIGHT);
  const left = Math.max(EDGE, Math.min(link.left, viewport.width - LINK_MENU_WIDTH - EDGE));
  return { left, top };
}

/** A menu of the given size opened at a point, moved to stay `margin` px inside the viewport. */
export function clampToViewport(
  point: { x: number; y: number },
  size: { width: number; height: number },
  viewport: Viewport,
  margin = EDGE,
): { left: number; top: number } {
  const maxLeft = viewport.width - size.width - margin;
  const maxTop = viewport.height - size.height - margin;
  return {
    left: Math.max(margin, Math.min(point.x, maxLeft)),
    top: Math.max(margin, Math.min(point.y, maxTop)),
  };
}

/** True for an address the link action menu takes over (http or https, any capitalisation). */
export function isWebAddress(href: string | null | undefined): href is string {
  return typeof href === 'string' && /^https?:\/\//i.test(href);
}
