// The main window's reading model and its state as React sees them.

import { useEffect, useMemo, useSyncExternalStore } from 'react';
import { setNavCount } from '../frame/nav-counts';
import { readingApi } from './api';
import { ReadingModel } from './model';
import { unreadBadge } from './derive';

/** The reading model's state; the component renders again after every change. */
export function useReadingState(model: ReadingModel) {
  return useSyncExternalStore(model.subscribe, model.getState, model.getState);
}

/**
 * The one reading model of the main window: started with the window (first
 * load, resume of pending parses, reloads on events) and stopped with it. It
 * keeps the navigation's count of unread items.
 */
export function useReadingModel(enabled: boolean): ReadingModel {
  const model = useMemo(() => new ReadingModel(readingApi()), []);
  useEffect(() => {
    if (!enabled) return undefined;
    model.start();
    let seen: unknown = null;
    const publish = () => {
      const articles = model.getState().articles;
      if (articles === seen) return;
      seen = articles;
      setNavCount('reading', unreadBadge(articles));
    };
    const stop = model.subscribe(publish);
    return () => {
      stop();
      model.stop();
    };
  }, [model, enabled]);
  return model;
}
