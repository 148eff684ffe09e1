// The four sync commands the panel calls.

import { desktopInvoke, toBridgeError } from '../../backend/index';
import { checked, parseReport, type SyncReport } from './types';

export interface SyncConfigInput {
  base: string;
  token: string;
}

export interface SyncApi {
  now(config: SyncConfigInput): Promise<SyncReport>;
  cancel(): Promise<void>;
  watchStart(config: SyncConfigInput): Promise<void>;
  watchStop(): Promise<void>;
}

async function call<T>(command: string, args: Record<string, unknown>, check: (v: unknown) => T): Promise<T> {
  try {
    return check(await desktopInvoke(command, args));
  } catch (error) {
    throw toBridgeError(error);
  }
}
const nothing = () => undefined;

export function desktopSyncApi(): SyncApi {
  return {
    now: ({ base, token }) => call('reading_sync_now', { base, token }, checked('reading_sync_now', parseReport)),
    cancel: () => call('reading_sync_cancel', {}, nothing),
    watchStart: ({ base, token }) => call('reading_sync_watch_start', { base, token }, nothing),
    watchStop: () => call('reading_sync_watch_stop', {}, nothing),
  };
}
