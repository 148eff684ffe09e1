// The scan and history view: the repository scan with its import, the write
// history with its restores, and the alignment prompt, all of one task
// source. The view runs one operation at a time: while one runs every other
// button waits, and a rewrite waiting for confirmation (an import or a
// restore) takes the place of the panels until it is written or dropped.
// Every write goes through apply_rewrite with the previewed base hash.

import { useState } from 'react';
import type { Snapshot } from '../backend/types';
import { readRewrite, type Rewrite } from '../board/diff-rows';
import { DiffView } from '../board/DiffView';
import { AlignmentPrompt } from '../contract/AlignmentPrompt';
import { HistoryPanel, PREVIEW_INVALID, readEntries, type HistoryApi, type HistoryEntry } from '../history/HistoryPanel';
import { workSourcePath } from '../project/intents';
import { useBusyRun } from '../ui/busy-run';
import { ScanPanel, importColumn, readScan, type ScanApi, type ScanResult } from './ScanPanel';
import '../board/panel.css';
import './scan.css';

export interface ReviewApi extends ScanApi, HistoryApi {
  alignmentPrompt(sourcePath: string | null): Promise<string>;
}

/** The one operation that runs: a scan, an import preview, reading the history or a preview, a write, the prompt. */
export type ReviewBusy = 'none' | 'scan' | 'import' | 'history' | 'apply' | 'prompt';

interface Pending {
  rewrite: Rewrite;
  op: 'scan-import' | 'restore';
  version: number | null;
}

interface Props {
  api: ReviewApi;
  snapshot: Snapshot | null;
  /** The application is read-only (service or source switch). */
  readOnly: boolean;
  onSnapshot(snapshot: Snapshot): void;
}

/** The source the view works on: the selected one, else the only writable one; null for a single file. */
export function reviewSource(snapshot: Snapshot): string | null {
  return snapshot.sources ? workSourcePath(snapshot, snapshot.selected_source ?? null) : null;
}

function Heading({ source }: { source: string | null }) {
  return (
    <header className="review-view__head">
      <h1>扫描与历史</h1>
      {source !== null ? (
        <p className="review-view__meta">
          来源 <code>{source}</code>
        </p>
      ) : null}
    </header>
  );
}

export function ReviewView({ api, snapshot, readOnly, onSnapshot }: Props) {
  if (!snapshot) {
    return (
      <section className="review-view" data-view="review">
        <Heading source={null} />
        <p className="review-view__empty">请先打开一个项目。</p>
      </section>
    );
  }
  return <ReviewPanels api={api} snapshot={snapshot} readOnly={readOnly} onSnapshot={onSnapshot} />;
}

function ReviewPanels({ api, snapshot, readOnly: appReadOnly, onSnapshot }: Props & { snapshot: Snapshot }) {
  const source = reviewSource(snapshot);
  const readOnly = appReadOnly || !(snapshot.sources?.find((s) => s.path === source)?.writable ?? true);
  const { busy, error, run, alive } = useBusyRun<ReviewBusy>('none');
  const [pending, setPending] = useState<Pending | null>(null);
  const [markdown, setMarkdown] = useState(true);
  const [comments, setComments] = useState(true);
  const [result, setResult] = useState<ScanResult | null>(null);
  const [entries, setEntries] = useState<HistoryEntry[] | null>(null);
  const [prompt, setPrompt] = useState<string | null>(null);

  const scan = () =>
    run('scan', async () => {
      setPending(null);
      const answer = readScan(await api.scanRepository(markdown, comments, null, source));
      if (alive.current) setResult(answer);
    });

  const previewImport = () =>
    run('import', async () => {
      const answer = readScan(await api.scanRepository(markdown, comments, importColumn(snapshot, source), source));
      if (!alive.current) return;
      setResult(answer);
      if (answer.rewrite) setPending({ rewrite: answer.rewrite, op: 'scan-import', version: null });
    });

  const refreshHistory = () =>
    run('history', async () => {
      const list = readEntries(await api.historyList(source));
      if (alive.current) setEntries(list);
    });

  const previewRestore = (version: number) =>
    run('history', async () => {
      const rewrite = readRewrite(await api.historyPreview(version, source), PREVIEW_INVALID);
      if (alive.current) setPending({ rewrite, op: 'restore', version });
    });

  const loadPrompt = () =>
    run('prompt', async () => {
      const text = await api.alignmentPrompt(source);
      if (alive.current) setPrompt(text);
    });

  const confirm = () => {
    if (!pending || readOnly) return;
    void run('apply', async () => {
      const column = pending.op === 'scan-import' ? importColumn(snapshot, source) : null;
      const written = await api.applyRewrite(pending.rewrite, pending.op, source, column, pending.version, snapshot.project_path);
      if (!alive.current) return;
      onSnapshot(written);
      setPending(null);
      setResult(null);
      // the write added a restore point: the list is read again
      const list = readEntries(await api.historyList(source));
      if (alive.current) setEntries(list);
    });
  };

  const scanBusy = busy === 'none' || busy === 'scan' || busy === 'import' ? busy : 'other';

  return (
    <section className="review-view" data-view="review" aria-busy={busy !== 'none'}>
      <Heading source={source} />
      {error ? (
        <p role="alert" className="view-alert">
          {error}
        </p>
      ) : null}
      {pending ? (
        <RewriteConfirm
          pending={pending}
          writing={busy === 'apply'}
          disabled={readOnly || busy !== 'none'}
          onCancel={() => setPending(null)}
          onConfirm={confirm}
        />
      ) : (
        <div className="review-view__panels">
          <ScanPanel
            markdown={markdown}
            comments={comments}
            onOptions={(md, code) => {
              setMarkdown(md);
              setComments(code);
            }}
            result={result}
            busy={scanBusy}
            readOnly={readOnly}
            onScan={() => void scan()}
            onImport={() => void previewImport()}
          />
          <HistoryPanel
            entries={entries}
            busy={busy === 'none' ? 'none' : busy === 'history' ? 'history' : 'other'}
            readOnly={readOnly}
            onRefresh={() => void refreshHistory()}
            onPreview={(version) => void previewRestore(version)}
          />
          <AlignmentPrompt text={prompt} loading={busy === 'prompt'} disabled={busy !== 'none'} onLoad={() => void loadPrompt()} />
        </div>
      )}
    </section>
  );
}

function RewriteConfirm({
  pending,
  writing,
  disabled,
  onCancel,
  onConfirm,
}: {
  pending: Pending;
  writing: boolean;
  disabled: boolean;
  onCancel(): void;
  onConfirm(): void;
}) {
  const restore = pending.op === 'restore';
  const title = restore ? `恢复到 v${pending.version}` : '导入扫描结果';
  return (
    <section className="view-panel rewrite-confirm" aria-labelledby="rewrite-confirm-title">
      <header className="review-panel__head">
        <h2 id="rewrite-confirm-title">{title}</h2>
        <p className="view-panel__note">确认后才会写入文件；写入前会自动建立还原点。</p>
      </header>
      <DiffView
        diff={pending.rewrite.diff}
        leftLabel={restore ? `v${pending.version}（还原点）` : '当前 VORN.md'}
        rightLabel={restore ? '当前 VORN.md' : '导入后'}
        restore={restore}
      />
      <div className="view-panel__actions rewrite-confirm__actions">
        <button type="button" className="button" onClick={onCancel} disabled={writing}>
          取消
        </button>
        <button type="button" className="button button--solid" onClick={onConfirm} disabled={disabled}>
          {writing ? '写入中…' : '确认并写入'}
        </button>
      </div>
    </section>
  );
}
