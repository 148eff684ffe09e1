// What the reading sync commands and events carry, with the shape checks the
// panel applies before it uses a desktop result or an event's payload.

import { ShapeError } from '../../workspaces/types';

export interface SyncReport {
  pulled: number;
  pushed: number;
  skipped: boolean;
  cancelled: boolean;
  errors: string[];
}

export interface SyncProgress {
  stage: string;
  done: number;
  total: number;
  label: string;
}

export type LinkStateName = 'idle' | 'connecting' | 'online' | 'offline';

export interface LinkState {
  state: LinkStateName;
  retry_in: number;
  error: string | null;
}

export const IDLE_LINK: LinkState = { state: 'idle', retry_in: 0, error: null };

const LINK_STATES: readonly LinkStateName[] = ['idle', 'connecting', 'online', 'offline'];

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const isCount = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v) && v >= 0;

export function parseReport(v: unknown): SyncReport | null {
  if (!isObject(v)) return null;
  const { pulled, pushed, skipped, cancelled, errors } = v;
  if (!isCount(pulled) || !isCount(pushed) || typeof skipped !== 'boolean' || typeof cancelled !== 'boolean') return null;
  if (!Array.isArray(errors) || !errors.every((e) => typeof e === 'string')) return null;
  return { pulled, pushed, skipped, cancelled, errors: [...errors] };
}

export function parseProgress(v: unknown): SyncProgress | null {
  if (!isObject(v)) return null;
  const { stage, done, total, label } = v;
  if (typeof stage !== 'string' || !isCount(done) || !isCount(total) || typeof label !== 'string') return null;
  return { stage, done, total, label };
}

/** The link state; `retry_in` may come as a number or as null (read as 0). */
export function parseLink(v: unknown): LinkState | null {
  if (!isObject(v)) return null;
  const { state, retry_in, error } = v;
  if (typeof state !== 'string' || !LINK_STATES.includes(state as LinkStateName)) return null;
  if (!(retry_in === null || retry_in === undefined || isCount(retry_in))) return null;
  if (!(error === null || error === undefined || typeof error === 'string')) return null;
  return { state: state as LinkStateName, retry_in: retry_in ?? 0, error: error ?? null };
}

/** A check that fails the call with the fixed text naming the command. */
export function checked<T>(command: string, parse: (v: unknown) => T | null): (v: unknown) => T {
  return (v) => {
    const value = parse(v);
    if (value === null) throw new ShapeError(command);
    return value;
  };
}
