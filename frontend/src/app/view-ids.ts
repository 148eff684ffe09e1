// The views of the main window, in navigation order.

export const NAV_VIEW_IDS = ['overview', 'reading', 'workspaces', 'goal', 'quadrant', 'ai', 'review', 'contract'] as const;
export type NavViewId = (typeof NAV_VIEW_IDS)[number];
/** `capture` (capture sorting) is a view without a navigation entry. */
export type ViewId = NavViewId | 'capture';

export const START_VIEW: ViewId = 'goal';

export function isNavViewId(value: unknown): value is NavViewId {
  return typeof value === 'string' && (NAV_VIEW_IDS as readonly string[]).includes(value);
}

export function isViewId(value: unknown): value is ViewId {
  return value === 'capture' || isNavViewId(value);
}
