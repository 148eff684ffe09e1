// The scan half of the scan and history view: scans the repository for work
// not yet on the board (checkboxes in other Markdown files, comment tags in
// code), lists the findings, and imports them as tasks after showing the
// exact diff. The import is written through apply_rewrite with the preview's
// base hash, so a file changed since the preview is refused.

import { useEffect, useState } from 'react';
import type { Snapshot } from '../backend/types';
import { readRewrite, type Rewrite } from '../board/diff-rows';
import { DiffView } from '../board/DiffView';
import { useBusyRun } from '../ui/busy-run';
import './scan.css';

export interface ScanFinding {
  kind: string;
  path: string;
  line: number;
  text: string;
}

export interface ScanResult {
  findings: ScanFinding[];
  stats: { files_scanned: number; files_skipped: number; duplicates_filtered: number };
  rewrite: Rewrite | null;
}

export interface ScanApi {
  scanRepository(markdown: boolean, comments: boolean, importInto: string | null, sourcePath: string | null): Promise<unknown>;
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
  api: ScanApi;
  snapshot: Snapshot;
  readOnly: boolean;
  onSnapshot(snapshot: Snapshot): void;
  /** Told when an import waits for confirmation (the other panels step aside). */
  onPending?(pending: boolean): void;
}

type Busy = 'none' | 'scan' | 'import' | 'apply';

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null;
const BAD_ANSWER = 'scan_repository 没有返回完整的扫描结果';

/** Reads the answer of `scan_repository`: Markdown findings first (tag "md"), then comments (their marker in lower case). */
export function readScan(value: unknown): ScanResult {
  if (!isObject(value) || !isObject(value.report)) throw new Error(BAD_ANSWER);
  const report = value.report;
  const boxes = report.loose_checkboxes;
  const comments = report.code_comments;
  const stats = report.stats;
  if (!Array.isArray(boxes) || !Array.isArray(comments) || !isObject(stats)) throw new Error(BAD_ANSWER);
  const finding = (item: unknown, kind: (i: Record<string, unknown>) => string): ScanFinding => {
    if (!isObject(item) || typeof item.path !== 'string' || typeof item.text !== 'string' || typeof item.line !== 'number') {
      throw new Error(BAD_ANSWER);
    }
    return { kind: kind(item), path: item.path, line: item.line, text: item.text };
  };
  const findings = [
    ...boxes.map((b) => finding(b, () => 'md')),
    ...comments.map((c) => finding(c, (i) => String(i.marker ?? '').toLowerCase())),
  ];
  const rewrite = value.rewrite === null || value.rewrite === undefined ? null : readRewrite(value.rewrite, BAD_ANSWER);
  return {
    findings,
    stats: {
      files_scanned: Number(stats.files_scanned ?? 0),
      files_skipped: Number(stats.files_skipped ?? 0),
      duplicates_filtered: Number(stats.duplicates_filtered ?? 0),
    },
    rewrite,
  };
}

/** The column an import goes to: the first column's own ID, else "vorn". */
export function importColumn(snapshot: Snapshot): string {
  const first = snapshot.columns[0];
  return first ? (first.local_id ?? first.id) : 'vorn';
}

export function ScanPanel({ api, snapshot, readOnly, onSnapshot, onPending }: Props) {
  const [markdown, setMarkdown] = useState(true);
  const [comments, setComments] = useState(true);
  const [result, setResult] = useState<ScanResult | null>(null);
  const [pending, setPending] = useState<ScanResult['rewrite']>(null);
  const { busy, error, run, alive } = useBusyRun<Busy>('none');
  const source = snapshot.selected_source ?? null;

  useEffect(() => onPending?.(pending !== null), [pending, onPending]);


  const scan = () =>
    run('scan', async () => {
      setPending(null);
      const answer = readScan(await api.scanRepository(markdown, comments, null, source));
      if (alive.current) setResult(answer);
    });

  const previewImport = () =>
    run('import', async () => {
      const answer = readScan(await api.scanRepository(markdown, comments, importColumn(snapshot), source));
      if (!alive.current) return;
      setResult(answer);
      if (answer.rewrite) setPending(answer.rewrite);
    });

  const confirm = () => {
    if (!pending || readOnly) return;
    void run('apply', async () => {
      const written = await api.applyRewrite(pending, 'scan-import', source, null, null, snapshot.project_path);
      if (!alive.current) return;
      onSnapshot(written);
      setPending(null);
      setResult(null);
    });
  };

  const found = result ? result.findings.length : 0;
  const importTitle = readOnly ? '只读模式下不能导入' : found === 0 ? '先扫描出结果才能导入' : undefined;

  return (
    <section className="scan-panel" aria-label="扫描全仓">
      {error ? (
        <p role="alert" className="scan-error">
          {error}
        </p>
      ) : null}
      {pending ? (
        <div className="rewrite-confirm">
          <h2>导入扫描结果</h2>
          <p>确认后才会写入文件；写入前会自动建立还原点。</p>
          <DiffView diff={pending.diff} leftLabel="当前 VORN.md" rightLabel="导入后" />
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
        <div className="scan-options">
          <h2>扫描全仓</h2>
          <p>找出仓库里还没被跟踪的工作。扫描只读，不会改动任何文件。</p>
          <label>
            <input type="checkbox" checked={markdown} onChange={(e) => setMarkdown(e.target.checked)} /> 其他 Markdown 里的 checkbox
          </label>
          <label>
            <input type="checkbox" checked={comments} onChange={(e) => setComments(e.target.checked)} /> 代码注释 VORN / FIXME
          </label>
          <div className="scan-actions">
            <button type="button" onClick={() => void scan()} disabled={busy !== 'none' || (!markdown && !comments)}>
              {busy === 'scan' ? '扫描中…' : '扫描'}
            </button>
            <button type="button" onClick={() => void previewImport()} disabled={readOnly || busy !== 'none' || found === 0} title={importTitle}>
              预览导入
            </button>
          </div>
          {result ? (
            <div className="scan-findings">
              <p className="scan-summary">
                扫描 {result.stats.files_scanned} 个文件，跳过 {result.stats.files_skipped} 个， 已跟踪而过滤 {result.stats.duplicates_filtered} 条 — 发现 {found} 条
              </p>
              <ul>
                {result.findings.map((f, index) => (
                  <li key={`${f.kind}:${f.path}:${f.line}:${index}`}>
                    <span className="scan-tag">{f.kind}</span> <code>{`${f.path}:${f.line}`}</code> <span>{f.text}</span>
                  </li>
                ))}
              </ul>
            </div>
          ) : null}
        </div>
      )}
    </section>
  );
}
