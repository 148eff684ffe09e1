// The scan panel of the scan and history view: which findings to look for,
// the scan and the import preview, and the findings of the last scan. It only
// shows; the view runs the requests one at a time (ReviewView).

import type { Snapshot } from '../backend/types';
import { readRewrite, type Rewrite, type RewriteApi } from '../board/diff-rows';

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

export interface ScanApi extends RewriteApi {
  scanRepository(markdown: boolean, comments: boolean, importInto: string | null, sourcePath: string | null): Promise<unknown>;
}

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

/** The column an import goes to: the first column of the source's own columns (its own ID), else "vorn". */
export function importColumn(snapshot: Snapshot, sourcePath: string | null): string {
  const own = sourcePath === null ? snapshot.columns : snapshot.columns.filter((c) => c.source_path === sourcePath);
  const first = own[0];
  return first ? (first.local_id ?? first.id) : 'vorn';
}

interface Props {
  markdown: boolean;
  comments: boolean;
  onOptions(markdown: boolean, comments: boolean): void;
  result: ScanResult | null;
  /** Another operation of the view runs (its own name when it is the scan's). */
  busy: 'none' | 'scan' | 'import' | 'other';
  readOnly: boolean;
  onScan(): void;
  onImport(): void;
}

export function ScanPanel({ markdown, comments, onOptions, result, busy, readOnly, onScan, onImport }: Props) {
  const found = result ? result.findings.length : 0;
  const importTitle = readOnly ? '只读模式下不能导入' : found === 0 ? '先扫描出结果才能导入' : undefined;
  return (
    <section className="view-panel scan-panel" aria-labelledby="scan-panel-title">
      <header className="review-panel__head">
        <h2 id="scan-panel-title">扫描全仓</h2>
        <p className="view-panel__note">找出仓库里还没被跟踪的工作。扫描只读，不会改动任何文件。</p>
      </header>
      <div className="scan-options">
        <label className="review-check">
          <input type="checkbox" checked={markdown} onChange={(e) => onOptions(e.target.checked, comments)} /> 其他 Markdown 里的 checkbox
        </label>
        <label className="review-check">
          <input type="checkbox" checked={comments} onChange={(e) => onOptions(markdown, e.target.checked)} /> 代码注释 VORN / FIXME
        </label>
      </div>
      <div className="view-panel__actions">
        <button type="button" className="button button--solid" onClick={onScan} disabled={busy !== 'none' || (!markdown && !comments)}>
          {busy === 'scan' ? '扫描中…' : '扫描'}
        </button>
        <button type="button" className="button" onClick={onImport} disabled={readOnly || busy !== 'none' || found === 0} title={importTitle}>
          预览导入
        </button>
      </div>
      {result ? (
        <div className="scan-findings">
          <p className="scan-summary">
            扫描 {result.stats.files_scanned} 个文件，跳过 {result.stats.files_skipped} 个， 已跟踪而过滤 {result.stats.duplicates_filtered} 条 — 发现 {found} 条
          </p>
          {found > 0 ? (
            <ul className="review-rows">
              {result.findings.map((f, index) => (
                <li key={`${f.kind}:${f.path}:${f.line}:${index}`} className="scan-finding">
                  <span className="scan-tag">{f.kind}</span> <code className="scan-finding__place">{`${f.path}:${f.line}`}</code>{' '}
                  <span className="scan-finding__text">{f.text}</span>
                </li>
              ))}
            </ul>
          ) : null}
        </div>
      ) : null}
    </section>
  );
}
