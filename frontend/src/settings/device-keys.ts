// Small per-device values: onboarding dismissals, the last article exports and
// the clipboard offer already answered.

import { readJson, readText, writeJson, writeText, type KeyValueStorage } from './storage';

export const AGENT_HINT_KEY = 'vorn.onboarding.agent-hint.v1';
export const RECONCILE_REVEALED_KEY = 'vorn.onboarding.reconcile-revealed.v1';
export const READING_EXPORTS_KEY = 'orlix.reading.exports';
export const CLIPBOARD_HANDLED_KEY = 'orlix-clipboard-handled.v1';

export const isDismissed = (storage: KeyValueStorage | null, key: string) => readText(storage, key) === '1';
export const dismiss = (storage: KeyValueStorage | null, key: string) => void writeText(storage, key, '1');

export interface ExportRecord {
  articleId: string;
  path: string;
  dir: string;
  format: string;
  images: unknown;
  savedAt: number;
}

export function readExportRecords(storage: KeyValueStorage | null): Record<string, ExportRecord> {
  const value = readJson(storage, READING_EXPORTS_KEY);
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return {};
  const out: Record<string, ExportRecord> = {};
  for (const [id, entry] of Object.entries(value as Record<string, unknown>)) {
    if (typeof entry === 'object' && entry !== null && typeof (entry as ExportRecord).path === 'string') out[id] = entry as ExportRecord;
  }
  return out;
}

export function recordExport(storage: KeyValueStorage | null, record: ExportRecord): void {
  writeJson(storage, READING_EXPORTS_KEY, { ...readExportRecords(storage), [record.articleId]: record });
}

export function forgetExport(storage: KeyValueStorage | null, articleId: string): void {
  const records = readExportRecords(storage);
  if (!(articleId in records)) return;
  delete records[articleId];
  writeJson(storage, READING_EXPORTS_KEY, records);
}

/** "{trimmed length in UTF-16 units}:{djb2 hash over those units, unsigned 32-bit}". */
export function clipboardFingerprint(text: string): string {
  const trimmed = text.trim();
  let hash = 5381;
  for (let i = 0; i < trimmed.length; i += 1) hash = (Math.imul(hash, 33) + trimmed.charCodeAt(i)) >>> 0;
  return `${trimmed.length}:${hash >>> 0}`;
}

export const isClipboardHandled = (storage: KeyValueStorage | null, text: string) =>
  readText(storage, CLIPBOARD_HANDLED_KEY) === clipboardFingerprint(text);
export const markClipboardHandled = (storage: KeyValueStorage | null, text: string) =>
  void writeText(storage, CLIPBOARD_HANDLED_KEY, clipboardFingerprint(text));
