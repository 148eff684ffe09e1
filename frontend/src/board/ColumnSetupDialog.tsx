// The column set-up dialog: gives a managed source without columns its columns
// in one reviewed write. It reads the candidate headings, shows the desktop's
// preview of the exact edit, and confirms the write with that preview's
// fingerprint; nothing is written that was not shown.

import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from 'react';
import { createPortal } from 'react-dom';
import type { ColumnOptions, ColumnPreview, ColumnSelection, Snapshot, Task } from '../backend/types';
import { isWritableManaged } from '../project/intents';
import { DiffView } from './DiffView';
import { InlineMarkdown } from './Markdown';
import { focusableIn } from '../ui/focus-trap';
import './column-setup.css';

export interface ColumnSetupApi {
  columnSetupOptions(sourcePath: string, expectedProjectPath: string): Promise<ColumnOptions>;
  previewColumns(sourcePath: string, selection: ColumnSelection, expectedProjectPath: string): Promise<ColumnPreview>;
}

export interface ColumnSetupProps {
  api: ColumnSetupApi;
  projectPath: string;
  sourcePath: string;
  startTask: { localId: string; body: string } | null;
  readOnly: boolean;
  /** Where the focus goes back when the dialog closes. */
  restoreFocus: HTMLElement | null;
  applyColumns(preview: ColumnPreview, expectedProjectPath: string): Promise<boolean>;
  onClose(): void;
}

type Phase = 'loading' | 'select' | 'previewing' | 'applying';
type Choice = { mode: 'defaults' } | { mode: 'existing'; chosen: Map<string, boolean> };

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));
const kindOf = (e: unknown) => (typeof e === 'object' && e !== null && 'kind' in e ? (e as { kind: unknown }).kind : null);

function selectionOf(choice: Choice, startTask: ColumnSetupProps['startTask'], options: ColumnOptions | null): ColumnSelection {
  if (startTask) return { mode: 'defaults_and_start', task_id: startTask.localId };
  if (choice.mode === 'defaults') return { mode: 'defaults' };
  const headings = (options?.headings ?? [])
    .filter((h) => choice.chosen.has(h.name))
    .map((h) => ({ name: h.name, done: choice.chosen.get(h.name) === true }));
  return { mode: 'existing', headings };
}

/** Tab order of the dialog: enabled controls, and of a radio group only its chosen button. */
function tabStops(container: HTMLElement): HTMLElement[] {
  return focusableIn(container).filter(
    (el) => !(el instanceof HTMLInputElement && el.type === 'radio' && !el.checked && container.querySelector(`input[type="radio"][name="${el.name}"]:checked`)),
  );
}

export function ColumnSetupDialog({ api, projectPath, sourcePath, startTask, readOnly, restoreFocus, applyColumns, onClose }: ColumnSetupProps) {
  const [options, setOptions] = useState<ColumnOptions | null>(null);
  const [choice, setChoice] = useState<Choice>({ mode: 'defaults' });
  const [preview, setPreview] = useState<ColumnPreview | null>(null);
  const [phase, setPhase] = useState<Phase>('loading');
  const [error, setError] = useState<string | null>(null);
  const [needsNewPreview, setNeedsNewPreview] = useState(false);
  const request = useRef(0);
  const autoPreviewed = useRef(false);
  const dialogRef = useRef<HTMLElement>(null);
  const cancelRef = useRef<HTMLButtonElement>(null);

  const loadOptions = async () => {
    const at = ++request.current;
    setPhase('loading');
    setError(null);
    setPreview(null);
    try {
      const result = await api.columnSetupOptions(sourcePath, projectPath);
      if (at !== request.current) return;
      setOptions(result);
    } catch (e) {
      if (at !== request.current) return;
      setError(message(e));
    }
    setPhase('select');
  };

  useEffect(() => {
    void loadOptions();
    return () => {
      // Closing drops every late answer.
      request.current += 1;
    };
  }, []);

  useLayoutEffect(() => {
    const node = dialogRef.current;
    if (!node) return undefined;
    const previous = restoreFocus ?? (document.activeElement instanceof HTMLElement ? document.activeElement : null);
    cancelRef.current?.focus();
    return () => {
      if (previous && previous.isConnected) previous.focus();
    };
  }, []);

  // Turning read-only drops a preview that is not being written.
  useEffect(() => {
    if (readOnly && phase !== 'applying') setPreview(null);
  }, [readOnly]);

  const configured = options?.configured === true;
  const selection = selectionOf(choice, startTask, options);
  const canPreview =
    options !== null &&
    !configured &&
    !readOnly &&
    phase === 'select' &&
    (selection.mode !== 'existing' || selection.headings.length > 0);
  const choiceDisabled = readOnly || phase === 'applying' || options === null || configured;

  const runPreview = async () => {
    if (!canPreview) return;
    const at = ++request.current;
    setPhase('previewing');
    setError(null);
    try {
      const result = await api.previewColumns(sourcePath, selection, projectPath);
      if (at !== request.current) return;
      setPreview(result);
      setNeedsNewPreview(false);
    } catch (e) {
      if (at !== request.current) return;
      setError(message(e));
    }
    setPhase('select');
  };

  // With a start task the preview runs by itself once it may.
  useEffect(() => {
    if (startTask && canPreview && !autoPreviewed.current) {
      autoPreviewed.current = true;
      void runPreview();
    }
  });

  const write = async () => {
    if (!preview || readOnly || phase === 'applying') return;
    const at = ++request.current;
    setPhase('applying');
    setError(null);
    try {
      const done = await applyColumns(preview, projectPath);
      if (at !== request.current) return;
      if (!done) throw new Error('项目或来源已变化，请重新打开配置。');
      onClose();
      return;
    } catch (e) {
      if (at !== request.current) return;
      setPreview(null);
      setNeedsNewPreview(true);
      setError(
        kindOf(e) === 'conflict'
          ? `文件已变化，本次配置未写入。${message(e)} 请重新预览差异。`
          : `未能确认配置结果。${message(e)} 请重新读取并预览，不要重复提交旧预览。`,
      );
    }
    setPhase('select');
  };

  const change = (next: Choice) => {
    setChoice(next);
    setPreview(null);
    setError(null);
  };

  const close = () => {
    if (phase === 'applying') return;
    request.current += 1;
    onClose();
  };

  const onKeyDown = (event: KeyboardEvent<HTMLElement>) => {
    event.stopPropagation();
    if (event.nativeEvent.isComposing) return;
    if (event.key === 'Escape') {
      event.preventDefault();
      close();
      return;
    }
    if (event.key !== 'Tab' || !dialogRef.current) return;
    const stops = tabStops(dialogRef.current);
    event.preventDefault();
    if (stops.length === 0) return;
    const at = stops.indexOf(document.activeElement as HTMLElement);
    const next = at < 0 ? (event.shiftKey ? stops.length - 1 : 0) : (at + (event.shiftKey ? -1 : 1) + stops.length) % stops.length;
    stops[next]?.focus();
  };

  const title = startTask ? '创建列并推进任务' : '配置任务列';
  const description = startTask
    ? '为此来源配置默认列，并将下面这项未归列任务及其子任务移到「进行中」顶部。保留勾选状态、备注和元数据，不移动其他任务。确认后一次写入；取消不会创建列或移动任务。'
    : '只配置此来源的任务列，不移动或重排现有任务，不改变任务勾选状态。确认前不会写入文件。';
  const headings = options?.headings ?? [];
  
  return createPortal(
    <div
      className="dialog-scrim"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) close();
      }}
    >
      <section
        ref={dialogRef}
        className="dialog column-setup"
        role="dialog"
        aria-modal="true"
        aria-labelledby="column-setup-title"
        aria-describedby="column-setup-description"
        tabIndex={-1}
        onKeyDown={onKeyDown}
      >
        <h2 id="column-setup-title">{title}</h2>
        <p id="column-setup-description">{description}</p>
        {startTask ? (
          <p className="column-setup__task">
            <InlineMarkdown text={startTask.body} />
          </p>
        ) : null}
        <dl className="column-setup__paths">
          <dt>项目</dt>
          <dd>{projectPath}</dd>
          <dt>来源</dt>
          <dd>{sourcePath}</dd>
        </dl>
        {phase === 'loading' ? (
          <p role="status" className="column-setup__status">
            正在读取二级标题…
          </p>
        ) : null}
        {phase === 'previewing' ? (
          <p role="status" className="column-setup__status">
            正在生成差异预览，不会写入文件…
          </p>
        ) : null}
        {phase === 'applying' ? (
          <p role="status" className="column-setup__status">
            正在确认并写入，请勿重复提交…
          </p>
        ) : null}
        {readOnly ? <p className="column-setup__note">此来源或项目服务为只读，不能配置任务列。</p> : null}
        {configured ? <p className="column-setup__note">此来源已定义任务列，不能用初始配置覆盖。请关闭并重新读取项目。</p> : null}
        {error ? (
          <p role="alert" className="column-setup__error">
            {error}
          </p>
        ) : null}
        {!startTask && !preview ? (
          <fieldset className="column-setup__choice" disabled={choiceDisabled}>
            <legend>配置方式</legend>
            <div className={`column-setup__option${choice.mode === 'defaults' ? ' is-chosen' : ''}`}>
              <label>
                <input type="radio" name="column-setup-mode" checked={choice.mode === 'defaults'} onChange={() => change({ mode: 'defaults' })} />
                创建默认状态列（推荐）
              </label>
              <p className="column-setup__hint">待办 / 进行中 / 已完成。缺失的二级标题追加到文件末尾且保持为空；已有唯一同名标题会复用，原有任务留在原处。</p>
            </div>
            <div className={`column-setup__option${choice.mode === 'existing' ? ' is-chosen' : ''}`}>
              <label>
                <input
                  type="radio"
                  name="column-setup-mode"
                  checked={choice.mode === 'existing'}
                  onChange={() => change({ mode: 'existing', chosen: new Map() })}
                />
                使用现有标题
              </label>
              <p className="column-setup__hint">普通文档标题不等于任务状态。只将明确勾选的二级标题设为列；其中的任务自然归列，但不会移动或改变勾选状态。</p>
            </div>
            {choice.mode === 'existing' ? (
              <div className="column-setup__headings" role="group" aria-label="选择二级标题">
                <p className="column-setup__hint">
                  {headings.length > 0 ? '完成列需明确勾选；不会根据标题名称或任务内容推断。' : '此来源没有可用的二级标题，可改用默认状态列。'}
                </p>
                <ul>
                  {headings.map((h) => {
                    const chosen = choice.chosen.has(h.name);
                    return (
                      <li key={`${h.line}:${h.name}`}>
                        <label>
                          <input
                            type="checkbox"
                            aria-label={`使用「${h.name}」（第 ${h.line} 行）`}
                            disabled={!h.selectable}
                            checked={chosen}
                            onChange={(e) => {
                              const next = new Map(choice.chosen);
                              if (e.target.checked) next.set(h.name, false);
                              else next.delete(h.name);
                              change({ mode: 'existing', chosen: next });
                            }}
                          />
                          {h.name}
                        </label>
                        <span className="column-setup__line">
                          第 {h.line} 行{h.selectable ? '' : ` · ${h.reason ?? '无法唯一定位，不能选择。'}`}
                        </span>
                        {chosen ? (
                          <label className="column-setup__done">
                            <input
                              type="checkbox"
                              aria-label={`将「${h.name}」设为完成列`}
                              checked={choice.chosen.get(h.name) === true}
                              onChange={(e) => {
                                const next = new Map(choice.chosen);
                                next.set(h.name, e.target.checked);
                                change({ mode: 'existing', chosen: next });
                              }}
                            />
                            完成列
                          </label>
                        ) : null}
                      </li>
                    );
                  })}
                </ul>
              </div>
            ) : null}
          </fieldset>
        ) : null}
        {preview ? (
          <div className="column-setup__preview">
            <h3>差异预览</h3>
            <ul className="column-setup__columns" aria-label="将配置的列">
              {preview.columns.map((c) => {
                const moves = startTask !== null && c.id === 'doing';
                const how = moves
                  ? `${c.created ? '新建标题' : '复用现有标题'}，移入所选任务`
                  : c.created
                    ? '新建空标题'
                    : '复用现有标题';
                return (
                  <li key={c.id}>
                    <strong>{c.name}</strong> {how} · {c.done ? '完成列' : '非完成列'}
                  </li>
                );
              })}
            </ul>
            <DiffView diff={preview.diff} leftLabel={sourcePath} rightLabel="配置后" fullContext />
            <p className="column-setup__hint">确认仅提交此来源、选择与预览指纹；若文件已变化，后端会拒绝写入并要求重新预览。</p>
          </div>
        ) : null}
        <footer className="flow-dialog__actions">
          <button ref={cancelRef} type="button" className="button" disabled={phase === 'applying'} onClick={close}>
            取消
          </button>
          {phase === 'select' && error !== null && options === null ? (
            <button type="button" className="button" onClick={() => void loadOptions()}>
              重新读取
            </button>
          ) : null}
          {preview ? (
            <>
              {!startTask ? (
                <button type="button" className="button" disabled={phase === 'applying'} onClick={() => setPreview(null)}>
                  返回选择
                </button>
              ) : null}
              <button type="button" className="button button--solid" disabled={readOnly || phase === 'applying'} onClick={() => void write()}>
                {phase === 'applying' ? '写入中…' : '确认并写入'}
              </button>
            </>
          ) : (
            <button type="button" className="button button--solid" disabled={!canPreview} onClick={() => void runPreview()}>
              {phase === 'previewing' ? '生成预览…' : needsNewPreview ? '重新预览差异' : '预览差异'}
            </button>
          )}
        </footer>
      </section>
    </div>,
    document.body,
  );
}

/** What the board asks for: set up the columns of a task's source, optionally starting that task. */
export interface ColumnSetupRequest {
  projectPath: string;
  /** The source the views showed when the dialog was asked for (null: all of them). */
  selectedSource: string | null;
  sourcePath: string;
  startTask: { localId: string; body: string } | null;
  restoreFocus: HTMLElement | null;
}

export function columnSetupRequest(snapshot: Snapshot, task: Task, restoreFocus: HTMLElement | null, start: boolean): ColumnSetupRequest | null {
  if (!task.source_path) return null;
  const localId = task.local_id ?? null;
  return {
    projectPath: snapshot.project_path,
    selectedSource: snapshot.selected_source ?? null,
    sourcePath: task.source_path,
    startTask: start && localId ? { localId, body: task.body } : null,
    restoreFocus,
  };
}

/**
 * The frame's side of the dialog: shown only while it belongs to the project
 * and the selected source it was asked in. A context change closes it for
 * good, a source switch as soon as it starts (even one back to the same
 * source), so it never comes back on its own after the switch.
 */
export function ColumnSetupHost({
  request,
  snapshot,
  sourceBusy,
  serviceReadOnly,
  api,
  applyColumns,
  onClose,
}: {
  request: ColumnSetupRequest | null;
  snapshot: Snapshot | null;
  sourceBusy: boolean;
  serviceReadOnly: boolean;
  api: ColumnSetupApi;
  applyColumns(preview: ColumnPreview, expectedProjectPath: string): Promise<boolean>;
  onClose(): void;
}) {
  const source = request ? snapshot?.sources?.find((s) => s.path === request.sourcePath) : undefined;
  const belongs =
    request !== null &&
    snapshot !== null &&
    snapshot.project_path === request.projectPath &&
    source !== undefined &&
    (snapshot.selected_source ?? null) === request.selectedSource;
  useEffect(() => {
    if (request && (!belongs || sourceBusy)) onClose();
  }, [request, belongs, sourceBusy, onClose]);
  if (!request || !belongs || sourceBusy || !snapshot) return null;
  const readOnly =
    serviceReadOnly ||
    !isWritableManaged(source) ||
    snapshot.tasks.some((t) => t.source_path === request.sourcePath && t.source_writable === false);
  return (
    <ColumnSetupDialog
      api={api}
      projectPath={request.projectPath}
      sourcePath={request.sourcePath}
      startTask={request.startTask}
      readOnly={readOnly}
      restoreFocus={request.restoreFocus}
      applyColumns={applyColumns}
      onClose={onClose}
    />
  );
}
