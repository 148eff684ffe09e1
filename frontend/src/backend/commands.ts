// Which desktop commands the front end may call. A feature whose command the
// desktop does not register yet stays out of reach instead of failing with
// "Command … not found" (see not-built-commands.json).

import { backendMode } from './index';
import notBuilt from './not-built-commands.json';

export const NOT_BUILT_COMMANDS: ReadonlySet<string> = new Set(notBuilt.names);

/**
 * Whether the front end may call `name`: on the desktop only once the desktop
 * registers it; outside the desktop the HTTP service or the demo data answer
 * the `backend` methods themselves.
 */
export function commandAvailable(name: string): boolean {
  return backendMode() !== 'desktop' || !NOT_BUILT_COMMANDS.has(name);
}
