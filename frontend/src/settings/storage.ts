// Access to the webview's local storage that never throws: storage that is
// missing, full or refuses access makes reads come back empty and writes fail
// quietly (the caller may look at the returned flag).

export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

/** The page's local storage, or null when the page may not use it. */
export function browserStorage(): KeyValueStorage | null {
  try {
    return (globalThis as { localStorage?: KeyValueStorage }).localStorage ?? null;
  } catch {
    return null;
  }
}

export function readText(storage: KeyValueStorage | null, key: string): string | null {
  if (!storage) return null;
  try {
    return storage.getItem(key);
  } catch {
    return null;
  }
}

export function writeText(storage: KeyValueStorage | null, key: string, value: string): boolean {
  if (!storage) return false;
  try {
    storage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

export function removeKey(storage: KeyValueStorage | null, key: string): boolean {
  if (!storage) return false;
  try {
    storage.removeItem(key);
    return true;
  } catch {
    return false;
  }
}

/** The parsed JSON value under a key; undefined when missing or unreadable. */
export function readJson(storage: KeyValueStorage | null, key: string): unknown {
  const text = readText(storage, key);
  if (text === null) return undefined;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

export function writeJson(storage: KeyValueStorage | null, key: string, value: unknown): boolean {
  return writeText(storage, key, JSON.stringify(value));
}

/** An in-memory storage; `quota` (in characters of keys plus values) makes writes beyond it throw as a full storage does. */
export function memoryStorage(initial: Record<string, string> = {}, quota = Infinity): KeyValueStorage & { dump(): Record<string, string> } {
  const map = new Map(Object.entries(initial));
  const used = () => [...map].reduce((n, [k, v]) => n + k.length + v.length, 0);
  return {
    getItem: (key) => map.get(key) ?? null,
    setItem(key, value) {
      const before = map.get(key);
      const next = used() - (before === undefined ? 0 : key.length + before.length) + key.length + value.length;
      if (next > quota) throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
      map.set(key, String(value));
    },
    removeItem: (key) => void map.delete(key),
    dump: () => Object.fromEntries(map),
  };
}
