// Moving among a menu's entries from the keyboard: arrow keys step (wrapping),
// Home and End jump. Shared by every menu so they all move alike.

import type { KeyboardEvent as ReactKeyboardEvent } from 'react';

/** The entries that take focus: menu items that are not disabled. */
export const ENABLED_MENU_ITEMS = '[role="menuitem"]:not([aria-disabled="true"])';

/**
 * Moves the focus among `items` for ArrowDown, ArrowUp, Home and End, from the
 * focused one. Returns whether the key was one of those (its default is then
 * prevented).
 */
export function moveMenuFocus(event: ReactKeyboardEvent, items: readonly HTMLElement[]): boolean {
  const index = items.indexOf(document.activeElement as HTMLElement);
  const focusAt = (i: number) => items[(i + items.length) % items.length]?.focus();
  switch (event.key) {
    case 'ArrowDown':
      focusAt(index + 1);
      break;
    case 'ArrowUp':
      focusAt(index < 0 ? -1 : index - 1);
      break;
    case 'Home':
      focusAt(0);
      break;
    case 'End':
      focusAt(-1);
      break;
    default:
      return false;
  }
  event.preventDefault();
  return true;
}
