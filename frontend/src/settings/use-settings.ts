import { useSyncExternalStore } from 'react';
import { settingsStore, type AppSettings } from './app-settings';

/** The application settings; the component renders again after every update. */
export function useAppSettings(): AppSettings {
  const store = settingsStore();
  return useSyncExternalStore(
    (onChange) => store.subscribe(onChange),
    () => store.read(),
    () => store.read(),
  );
}
