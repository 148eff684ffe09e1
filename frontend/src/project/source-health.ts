// Sources of a shown project that could not be read (a Git conflict marker,
// broken frontmatter, a file that cannot be opened): the board stays up, but
// the user must see which file failed and why, and the file-sync light must
// not claim all is well.

import { bannerFor, DesktopBridgeError, type Banner } from '../backend/errors';
import type { Snapshot, TaskSource } from '../backend/types';
import type { SyncState } from '../app/phases';

export const SOURCE_ERROR_LABEL = '读取错误';
export const SOURCE_ERROR_TEXT = '此来源读取或解析失败；仅展示原文，不写入。';
export const WARNINGS_LABEL = '发现提示';

/** The sources of a snapshot whose status is "error". */
export function failedSources(snapshot: Snapshot | null): TaskSource[] {
  return snapshot?.sources?.filter((s) => s.status === 'error') ?? [];
}

/** The file-sync state of a shown snapshot: "error" while any source failed to read. */
export function syncStateOf(snapshot: Snapshot): SyncState {
  return failedSources(snapshot).length > 0 ? 'error' : 'watching';
}

/** The banner a shown snapshot keeps up while a source failed to read, else null. */
export function sourceBanner(snapshot: Snapshot | null): Banner | null {
  const failed = failedSources(snapshot)[0];
  if (!failed) return null;
  // A read failure of a source is a file the user has to repair, whatever its words.
  return bannerFor(new DesktopBridgeError(`${failed.path}: ${failed.error ?? ''}`, 'parse'));
}

export const sameBanner = (a: Banner | null, b: Banner | null): boolean =>
  a === b || (a !== null && b !== null && a.tone === b.tone && a.title === b.title && a.detail === b.detail);
