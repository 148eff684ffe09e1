import { useState } from 'react';
import type { Snapshot } from '../backend/types';
import { readRewrite, type Rewrite } from '../board/diff-rows';
import { DiffView } from '../board/DiffView';
import { useBusyRun } from '../ui/busy-run';

export interface HistoryEntry {
  version: number;
  op: string;
  at: string;
}

export interface HistoryApi {
  historyList(sourcePath: string | null): Promise<unknown>;
  historyPreview(version: number, sourcePath: string | null): Promise<unknown>;
  applyRewrite(
    rewrite: { proposed: string; base_hash: string },
    op: string,
    sourcePath: string | null,
    column: string | null,
    version: number | null,
    projectPath: string | null,
  ): Promise<Snapshot>;
}

interface Props {
  api: HistoryApi;
  sourcePath: string | null;
  projectPath: string | null;
  readOnly: boolean;
  onSnapshot(snapshot: Snapshot): void;
}

interface Pending {
  rewrite: Rewrite;
  version: number;
}

type Busy = 'none' | 'history' | 'apply';

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null;

function readEntries(value: unknown): HistoryEntry[] {
  if (!Array.isArray(value)) throw new Error('history_list 没有返回版本列表');
  return value.filter(isObject).map((e) => ({ version: Number(e.version), op: String(e.op ?? ''), at: String(e.at ?? '') }));
}

const PREVIEW_INVALID = 'history_preview 没有返回完整的预览';

function localTime(at: string): string {
  const date = new Date(at);
  return Number.isNaN(date.getTime()) ? at : date.toLocaleString();
}

/** The write history of one source: restore points, a restore preview as a diff, and the confirmed restore. */
export function HistoryView({ api, sourcePath, projectPath, readOnly, onSnapshot }: Props) {
  const [entries, setEntries] = useState<HistoryEntry[] | null>(null);
  const [pending, setPending] = useState<Pending | null>(null);
  const { busy, error, run, alive } = useBusyRun<Busy>('none');

  const refresh = () =>
    run('history', async () => {
      const list = readEntries(await api.historyList(sourcePath));
      if (alive.current) setEntries(list);
    });

  const previewRestore = (version: number) =>
    run('history', async () => {
      const rewrite = readRewrite(await api.historyPreview(version, sourcePath), PREVIEW_INVALID);
      if (alive.current) setPending({ rewrite, version });
    });

  const confirm = () => {
    if (!pending || readOnly) return;
    void run('apply', async () => {
      const snapshot = await api.applyRewrite(pending.rewrite, 'restore', sourcePath, null, pending.version, projectPath);
      if (!alive.current) return;
      onSnapshot(snapshot);
      setPending(null);
      const list = readEntries(await api.historyList(sourcePath));
      if (alive.current) setEntries(list);
    });
  };

  return (
    <section className="history-view" aria-label="版本历史">
      {error ? (
        <p role="alert" className="history-error">
          {error}
        </p>
      ) : null}
      {pending ? (
        <div className="rewrite-confirm">
          <h2>恢复到 v{pending.version}</h2>
          <p>确认后才会写入文件；写入前会自动建立还原点。</p>
          <DiffView diff={pending.rewrite.diff} leftLabel={`v${pending.version}（还原点）`} rightLabel="当前 VORN.md" />
          <div className="rewrite-actions">
            <button type="button" onClick={() => setPending(null)} disabled={busy === 'apply'}>
              取消
            </button>
            <button type="button" onClick={confirm} disabled={readOnly || busy !== 'none'}>
              {busy === 'apply' ? '写入中…' : '确认并写入'}
            </button>
          </div>
        </div>
      ) : (
        <div className="history-panel">
          <h2>版本历史</h2>
          <p>每次写入前自动记录还原点。恢复本身也会成为新的还原点。</p>
          <button type="button" onClick={() => void refresh()} disabled={busy !== 'none'}>
            {busy === 'history' ? '读取中…' : '刷新历史'}
          </button>
          {entries ? (
            <ul className="history-list">
              {entries.map((entry) => (
                <li key={entry.version} data-version={entry.version}>
                  <span className="history-version">v{entry.version}</span> <span className="history-op">{entry.op}</span>{' '}
                  <time dateTime={entry.at}>{localTime(entry.at)}</time>{' '}
                  <button
                    type="button"
                    onClick={() => void previewRestore(entry.version)}
                    disabled={readOnly || busy !== 'none'}
                    title={readOnly ? '只读模式下不能恢复' : undefined}
                  >
                    预览恢复
                  </button>
                </li>
              ))}
            </ul>
          ) : null}
        </div>
      )}
    </section>
  );
}
