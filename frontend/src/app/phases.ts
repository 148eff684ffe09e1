// The states of the open project that the project controller reports and the
// frame shows: where loading stands, whether the sources are followed, and
// whether the global capture shortcut could be registered.

export type Phase = 'loading' | 'ready' | 'no-project' | 'load-error';
export type SyncState = 'idle' | 'watching' | 'error';
export type ShortcutState = 'unknown' | 'registered' | 'unavailable';
