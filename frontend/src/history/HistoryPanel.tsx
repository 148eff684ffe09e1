// The history panel of the scan and history view: the restore points of one
// source, each with its restore preview. It only shows; the view reads the
// list and previews one request at a time (ReviewView).

import type { RewriteApi } from '../board/diff-rows';
import { fullTime } from '../look/time';

export interface HistoryEntry {
  version: number;
  op: string;
  at: string;
}

export interface HistoryApi extends RewriteApi {
  historyList(sourcePath: string | null): Promise<unknown>;
  historyPreview(version: number, sourcePath: string | null): Promise<unknown>;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null;

export const HISTORY_INVALID = 'history_list 没有返回版本列表';
export const PREVIEW_INVALID = 'history_preview 没有返回完整的预览';

export function readEntries(value: unknown): HistoryEntry[] {
  if (!Array.isArray(value)) throw new Error(HISTORY_INVALID);
  return value.filter(isObject).map((e) => ({ version: Number(e.version), op: String(e.op ?? ''), at: String(e.at ?? '') }));
}

/** The time of a restore point in the local form; a text that is no time is shown as it is. */
function localTime(at: string): string {
  return fullTime(Date.parse(at)) || at;
}

interface Props {
  entries: HistoryEntry[] | null;
  /** Another operation of the view runs (its own name while the list or a preview is read). */
  busy: 'none' | 'history' | 'other';
  readOnly: boolean;
  onRefresh(): void;
  onPreview(version: number): void;
}

export function HistoryPanel({ entries, busy, readOnly, onRefresh, onPreview }: Props) {
  return (
    <section className="view-panel history-panel" aria-labelledby="history-panel-title">
      <header className="review-panel__head">
        <h2 id="history-panel-title">版本历史</h2>
        <p className="view-panel__note">每次写入前自动记录还原点。恢复本身也会成为新的还原点。</p>
      </header>
      <div className="view-panel__actions">
        <button type="button" className="button" onClick={onRefresh} disabled={busy !== 'none'}>
          {busy === 'history' ? '读取中…' : '刷新历史'}
        </button>
      </div>
      {entries === null ? null : entries.length === 0 ? (
        <p className="review-panel__empty">还没有还原点。</p>
      ) : (
        <ul className="review-rows history-list">
          {entries.map((entry) => (
            <li key={entry.version} data-version={entry.version} className="history-entry">
              <span className="history-version">v{entry.version}</span> <span className="history-op">{entry.op}</span>{' '}
              <time className="history-at" dateTime={entry.at}>
                {localTime(entry.at)}
              </time>{' '}
              <button
                type="button"
                className="button button--small"
                onClick={() => onPreview(entry.version)}
                disabled={readOnly || busy !== 'none'}
                title={readOnly ? '只读模式下不能恢复' : undefined}
              >
                预览恢复
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
