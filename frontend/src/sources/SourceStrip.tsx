// The strip above the board views of a multi-source project: which enrolled
// source the views show (one or all), how many sources there are, and the
// tools to enrol new ones, adopt the unmanaged ones and read the discovery
// hints.

import { useState } from 'react';
import type { Snapshot, TaskSource } from '../backend/types';
import { isWritableManaged, soleWritableSource } from '../project/intents';
import './sources.css';

export function statusLabel(source: TaskSource): string {
  if (source.status === 'error') return '读取错误';
  if (source.status === 'unmanaged') return '未接管';
  return source.writable ? '已管理' : '只读';
}

interface Props {
  /** The snapshot narrowed to the enrolled sources. */
  snapshot: Snapshot & { sources: TaskSource[] };
  /** How many sources were discovered, enrolled or not. */
  discovered: number;
  /** How many discovered sources were never offered for enrolment. */
  pendingCount: number;
  busy: boolean;
  readOnly: boolean;
  onSelect(path: string | null): void;
  onBatchAdopt(): void;
  onEnrol(): void;
}

export function SourceStrip({ snapshot, discovered, pendingCount, busy, readOnly, onSelect, onBatchAdopt, onEnrol }: Props) {
  const [hintsOpen, setHintsOpen] = useState(false);
  const sources = snapshot.sources;
  const selected = snapshot.selected_source ?? null;
  const pending = sources.filter((s) => !isWritableManaged(s)).length;
  const unmanaged = sources.filter((s) => s.status === 'unmanaged').length;
  const warnings = snapshot.warnings ?? [];
  return (
    <section className="source-strip" aria-label="项目任务来源">
      <label className="source-strip__select">
        <span>任务来源</span>
        <select value={selected ?? ''} disabled={busy} onChange={(e) => onSelect(e.target.value === '' ? null : e.target.value)}>
          <option value="">所有来源</option>
          {sources.map((s) => (
            <option key={s.path} value={s.path}>
              {s.path} · {s.loose ? '宽松解析 Beta' : statusLabel(s)}
            </option>
          ))}
        </select>
      </label>
      <span className="source-strip__summary">
        {busy
          ? '正在读取来源…'
          : `${sources.length < discovered ? `已录入 ${sources.length} / ${discovered} 个来源` : `${sources.length} 个来源`}${
              pending > 0 ? ` · ${pending} 个只读或待处理` : ''
            }`}
      </span>
      {/* with one writable source, new tasks, the scan and the sorting go to it without a choice */}
      {selected === null && soleWritableSource(snapshot) === null ? (
        <span className="source-strip__hint">聚合浏览；新增需明确选择来源，扫描与分拣请先选单文件。</span>
      ) : null}
      <span className="source-strip__tools">
        {pendingCount > 0 ? (
          <button type="button" className="button button--small" onClick={onEnrol}>
            发现 {pendingCount} 个新来源，尚未录入
          </button>
        ) : null}
        {unmanaged > 0 && !readOnly ? (
          <button type="button" className="button button--small" onClick={onBatchAdopt}>
            接管 {unmanaged} 个未接管…
          </button>
        ) : null}
        {discovered > 1 ? (
          <button type="button" className="button button--small" onClick={onEnrol}>
            调整录入…
          </button>
        ) : null}
        {warnings.length > 0 ? (
          <button type="button" className="button button--small" aria-expanded={hintsOpen} onClick={() => setHintsOpen(!hintsOpen)}>
            发现提示 {warnings.length}
          </button>
        ) : null}
      </span>
      {hintsOpen && warnings.length > 0 ? (
        <ul className="source-discovery-hints">
          {warnings.map((w, i) => (
            <li key={i}>{w}</li>
          ))}
        </ul>
      ) : null}
    </section>
  );
}
