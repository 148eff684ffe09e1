// The feed controller of the main window: made once, started with the root,
// told the open project's directory and feeding the navigation's count.

import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { backend, backendMode } from '../backend/index';
import { commandAvailable } from '../backend/commands';
import { setNavCount } from '../frame/nav-counts';
import { settingsStore } from '../settings/app-settings';
import type { Snapshot } from '../backend/types';
import { FeedController, type FeedView } from './feed';
import { projectDirectory } from './model';

/**
 * How "打开会话" opens a link: by the setting once the session window exists;
 * until the desktop registers it, always in the browser.
 */
export function openMode(): string {
  return commandAvailable('open_session_window') ? settingsStore().read().openSession : 'new-tab';
}

export function useAiFeed(applySnapshot: (snapshot: Snapshot) => void, projectPath: string | null): [FeedView, FeedController] {
  const apply = useRef(applySnapshot);
  apply.current = applySnapshot;
  const [controller] = useState(
    () => new FeedController({ backend, applySnapshot: (s) => apply.current(s), openMode, poll: backendMode() === 'http' }),
  );
  const view = useSyncExternalStore(controller.subscribe, controller.getState, controller.getState);
  useEffect(() => {
    controller.start();
    return () => controller.stop();
  }, [controller]);
  useEffect(() => controller.setProjectDir(projectDirectory(projectPath)), [controller, projectPath]);
  useEffect(() => setNavCount('ai', view.attention), [view.attention]);
  return [view, controller];
}
