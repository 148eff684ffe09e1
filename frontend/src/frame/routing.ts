// What the work area shows: the first matching row decides.

import type { Snapshot } from '../backend/types';
import type { BackendMode } from '../backend/index';
import type { Phase } from '../app/phases';
import type { ViewId } from '../app/view-ids';
import { soleWritableSource } from '../project/intents';
import { viewLabel } from './views';

export type Route =
  | { kind: 'overview' }
  | { kind: 'workspaces' }
  | { kind: 'reading-http-note' }
  | { kind: 'reader' }
  | { kind: 'inbox' }
  | { kind: 'capture-http-note' }
  | { kind: 'capture-sorting'; sortingAvailable: boolean }
  | { kind: 'ai' }
  | { kind: 'review-needs-source' }
  | { kind: 'review' }
  | { kind: 'contract' }
  | { kind: 'unmanaged-source'; parentLabel: string }
  | { kind: 'quadrant' }
  | { kind: 'board' }
  | { kind: 'start'; phase: Exclude<Phase, 'ready'> };

export interface RouteInput {
  view: ViewId;
  mode: BackendMode | null;
  articleOpen: boolean;
  snapshot: Snapshot | null;
  phase: Phase;
}

function selectedSource(snapshot: Snapshot | null) {
  if (!snapshot?.sources || snapshot.selected_source == null) return null;
  return snapshot.sources.find((s) => s.path === snapshot.selected_source) ?? null;
}

export function routeContent({ view, mode, articleOpen, snapshot, phase }: RouteInput): Route {
  const http = mode === 'http';
  const multiSource = Array.isArray(snapshot?.sources);
  const selected = selectedSource(snapshot);
  const work = selected ?? soleWritableSource(snapshot);
  if (view === 'overview') return { kind: 'overview' };
  if (view === 'workspaces') return { kind: 'workspaces' };
  if (view === 'reading') {
    if (http) return { kind: 'reading-http-note' };
    return articleOpen ? { kind: 'reader' } : { kind: 'inbox' };
  }
  if (view === 'capture') {
    if (http) return { kind: 'capture-http-note' };
    const sortingAvailable = !multiSource || (work !== null && work.status === 'managed' && work.writable === true);
    return { kind: 'capture-sorting', sortingAvailable };
  }
  if (view === 'ai') return { kind: 'ai' };
  if (view === 'review') {
    if (multiSource && (work === null || work.status !== 'managed')) return { kind: 'review-needs-source' };
    return { kind: 'review' };
  }
  if (view === 'contract') return { kind: 'contract' };
  if (selected !== null && selected.status !== 'managed') {
    return { kind: 'unmanaged-source', parentLabel: viewLabel(view) || '任务看板' };
  }
  if (snapshot) return view === 'quadrant' ? { kind: 'quadrant' } : { kind: 'board' };
  return { kind: 'start', phase: phase === 'ready' ? 'load-error' : phase };
}
