// The capture sorting view: the captures still waiting to be sorted, an
// inline field for a new one, and per capture a column picker that turns it
// into a task of the open project ("triage") or a delete button. The list and
// every write belong to the project controller.

import { useEffect, useMemo, useState, type CSSProperties, type KeyboardEvent } from 'react';
import type { Capture, CaptureTriageResult, Snapshot } from '../backend/types';
import { Icon } from '../look/icons';
import { momentLabel, shortId } from '../look/time';
import type { PartialTriage } from '../project/controller';
import { workSourcePath } from '../project/intents';
import { ColumnPicker, type PickerColumn } from './ColumnPicker';
import { SubViewHeader } from './SubViewHeader';
import './capture.css';

export interface CaptureSortingProps {
  snapshot: Snapshot | null;
  captures: readonly Capture[];
  loading: boolean;
  partialTriages: Readonly<Record<string, PartialTriage>>;
  busyKeys: ReadonlySet<string>;
  /** False when the project has sources and no writable managed source is selected (or is the only one). */
  sortingAvailable: boolean;
  readOnly: boolean;
  onBack(): void;
  appendCapture(text: string): Promise<boolean>;
  deleteCapture(id: string): Promise<boolean>;
  triageCapture(id: string, column: string, sourcePath: string | null): Promise<CaptureTriageResult | null>;
  confirm?(question: string): boolean;
}

/** The source captures are sorted into: the selected one, else the only writable one; null for a single file. */
export function triageSource(snapshot: Snapshot | null): string | null {
  return snapshot?.sources ? workSourcePath(snapshot, snapshot.selected_source ?? null) : null;
}

/** The columns a capture can go to: those of the source sorted into, in a project of several sources. */
export function triageColumns(snapshot: Snapshot | null, sortingAvailable: boolean): PickerColumn[] {
  if (!snapshot || !sortingAvailable) return [];
  const target = triageSource(snapshot);
  const multi = Array.isArray(snapshot.sources);
  return snapshot.columns.filter((c) => !multi || c.source_path === target).map((c) => ({ id: c.id, name: c.name }));
}

/** The default choice: the first column that is not a done column, else the first, else none. */
export function defaultColumn(snapshot: Snapshot | null, columns: readonly PickerColumn[]): string | null {
  const done = new Set((snapshot?.columns ?? []).filter((c) => c.done).map((c) => c.id));
  return (columns.find((c) => !done.has(c.id)) ?? columns[0])?.id ?? null;
}

export function CaptureSortingView(props: CaptureSortingProps) {
  const { snapshot, captures, loading, partialTriages, busyKeys, sortingAvailable, readOnly } = props;
  const confirm = props.confirm ?? ((question: string) => window.confirm(question));
  const columns = useMemo(() => triageColumns(snapshot, sortingAvailable), [snapshot, sortingAvailable]);
  const fallback = defaultColumn(snapshot, columns);
  const [chosen, setChosen] = useState<Record<string, string>>({});
  const [draft, setDraft] = useState('');
  const saving = busyKeys.has('capture:new');

  // A choice whose column is gone falls back to the default again.
  useEffect(() => {
    setChosen((current) => {
      const kept = Object.entries(current).filter(([, id]) => columns.some((c) => c.id === id));
      return kept.length === Object.keys(current).length ? current : Object.fromEntries(kept);
    });
  }, [columns]);

  const saveDraft = async () => {
    if (readOnly || draft.trim() === '' || saving) return;
    if (await props.appendCapture(draft)) setDraft('');
  };
  const onDraftKey = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === 'Enter' && (event.metaKey || event.ctrlKey) && !event.nativeEvent.isComposing) {
      event.preventDefault();
      void saveDraft();
    }
  };

  return (
    <section className="capture-sorting" aria-label="随记分拣">
      <SubViewHeader parent="收件箱" current="随记分拣" backLabel="返回收件箱" onBack={props.onBack} title="随记，不急着承诺">
        <p className="capture-sorting__meta">
          {captures.length} 条 Capture · 个人收件箱
        </p>
        <p className="capture-sorting__note">Capture 是个人原始文本；分拣后才成为当前项目的工作。</p>
        {!sortingAvailable && (
          <p className="capture-sorting__notice" role="note">
            分拣依赖单个可写来源，请先在「任务来源」选择已管理文件。个人随记仍可记录。
          </p>
        )}
      </SubViewHeader>

      <div className="capture-sorting__inline">
        <span aria-hidden="true">+</span>
        <label htmlFor="capture-sorting-text">记下一件还没想清楚的事</label>
        <textarea
          id="capture-sorting-text"
          rows={2}
          value={draft}
          readOnly={readOnly}
          placeholder={readOnly ? '只读模式下不能新增随记' : '先记原话，稍后再分拣……'}
          onChange={(event) => setDraft(event.target.value)}
          onKeyDown={onDraftKey}
        />
        <div className="capture-sorting__inline-actions">
          <span aria-hidden="true">
            <kbd>⌘</kbd>/<kbd>Ctrl</kbd> + <kbd>Enter</kbd>
          </span>
          <button type="button" className="button" disabled={readOnly || saving || draft.trim() === ''} onClick={() => void saveDraft()}>
            {readOnly ? '只读' : saving ? '保存中' : '存入随记'}
          </button>
        </div>
      </div>

      <div className="capture-ledger__rule">
        <span>CAPTURE LEDGER</span>
        <span>{snapshot ? `TRIAGE → ${snapshot.columns.length} COLUMNS` : 'TRIAGE PAUSED / NO PROJECT'}</span>
      </div>

      {loading ? (
        <p className="capture-sorting__loading" role="status" aria-label="正在读取随记" />
      ) : captures.length === 0 ? (
        <div className="capture-sorting__empty">
          <strong>随记已经清空</strong>
          <p>没有等待分拣的 Capture。新的想法会从全局速记窗口汇入这里。</p>
        </div>
      ) : (
        <ol className="capture-ledger">
          {captures.map((capture, index) => {
            const busy = busyKeys.has(`capture:${capture.id}`);
            const partial = partialTriages[capture.id];
            const column = chosen[capture.id] ?? fallback;
            return (
              <li
                key={capture.id}
                className="capture-item"
                aria-busy={busy}
                data-capture-id={capture.id}
                style={{ '--capture-index': index } as CSSProperties}
              >
                <span className="capture-item__meta">
                  {momentLabel(capture.created_at)} · {capture.id}
                </span>
                {busy ? <span className="capture-item__busy">处理中</span> : <span />}
                <p className="capture-item__text">{capture.text}</p>
                {partial ? (
                  <div className="capture-item__partial" role="status">
                    <strong>任务已创建，随记仍保留</strong>
                    <p>Project Task {shortId(partial.taskId)} 已经写入。请只删除这条 Capture，不要再次分拣。</p>
                    <p>{partial.message}</p>
                  </div>
                ) : null}
                <div className="capture-item__actions">
                  {partial ? null : (
                    <>
                      <ColumnPicker
                        columns={columns}
                        value={column}
                        disabled={readOnly || busy}
                        onChange={(id) => setChosen((current) => ({ ...current, [capture.id]: id }))}
                      />
                      <button
                        type="button"
                        className="button button--small"
                        disabled={readOnly || busy || column === null}
                        onClick={() => column !== null && void props.triageCapture(capture.id, column, triageSource(snapshot))}
                      >
                        分拣为任务
                      </button>
                    </>
                  )}
                  <button
                    type="button"
                    className="icon-button"
                    aria-label={`删除 Capture：${capture.text}`}
                    title="删除 Capture"
                    disabled={readOnly || busy}
                    onClick={() => {
                      if (confirm('删除这条随记？删除后不可恢复。')) void props.deleteCapture(capture.id);
                    }}
                  >
                    <Icon name="trash" />
                  </button>
                </div>
              </li>
            );
          })}
        </ol>
      )}
    </section>
  );
}
