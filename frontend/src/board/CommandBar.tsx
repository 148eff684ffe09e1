// The command bar across the top of the work area: the project button, quick
// add (source, text, column), the snapshot's revision, the model settings and
// a reload. ⌘K or Ctrl+K anywhere focuses the quick-add field.

import { useEffect, useRef, useState } from 'react';
import type { Snapshot } from '../backend/types';
import { Icon } from '../look/icons';
import { tail } from '../look/time';
import { isComposing, isSubmitEnter } from '../ui/ime';
import {
  NO_TEXT,
  canSubmit,
  displayName,
  isQuickAddShortcut,
  keptColumn,
  newTaskTarget,
  offeredColumns,
  placeholder,
  sourceBlock,
  writableSources,
} from './quick-add';
import './command-bar.css';

export interface CommandBarProps {
  snapshot: Snapshot | null;
  projectBusy: boolean;
  adding: boolean;
  readOnly: boolean;
  /** The project service is read-only (the project button's title says so). */
  readOnlyService: boolean;
  newTaskSource: string | null;
  onChooseProject(): void;
  onRefresh(): void;
  onOpenProviderSettings(): void;
  /** `sourcePath`: the source the bar adds to (the chosen one, else the only writable one; null for a single file). */
  onAddTask(body: string, column: string | null, sourcePath: string | null): Promise<boolean>;
  onNewTaskSource(path: string | null): void;
}

export function CommandBar(props: CommandBarProps) {
  const { snapshot, readOnly, adding, newTaskSource } = props;
  const [text, setText] = useState('');
  const [chosen, setChosen] = useState<string | null>(null);
  // Enter or 添加 was pressed on an empty field: say so until something is typed.
  const [triedEmpty, setTriedEmpty] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  const multi = Array.isArray(snapshot?.sources);
  const target = newTaskTarget(snapshot, newTaskSource);
  const columns = offeredColumns(snapshot, newTaskSource);
  const column = keptColumn(chosen, columns);
  const ready = canSubmit({ snapshot, newTaskSource, text, readOnly, adding });
  const fieldEnabled = !readOnly && snapshot !== null && !adding;
  const block = fieldEnabled ? (sourceBlock(snapshot, newTaskSource) ?? (triedEmpty && text.trim() === '' ? NO_TEXT : null)) : null;

  const latestReadOnly = useRef(readOnly);
  latestReadOnly.current = readOnly;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!isQuickAddShortcut(event) || isComposing(event) || latestReadOnly.current) return;
      event.preventDefault();
      field.current?.focus();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const submit = async () => {
    if (!ready) {
      if (text.trim() === '') setTriedEmpty(true);
      return;
    }
    if (await props.onAddTask(text.trim(), column, target)) setText('');
  };

  const revision = snapshot?.revision ?? null;
  return (
    <header className="command-bar">
      <button
        type="button"
        className="command-project"
        title={props.readOnlyService ? '查看项目连接方式（当前服务只读）' : '打开或切换项目'}
        disabled={props.projectBusy}
        onClick={props.onChooseProject}
      >
        <Icon name="folder" />
        <span className="command-project__name">{snapshot ? displayName(snapshot.project_path) : '选择项目'}</span>
      </button>
      <form
        className={`quick-add${multi ? ' has-sources' : ''}`}
        onSubmit={(event) => {
          event.preventDefault();
          void submit();
        }}
      >
        {multi && (
          <select
            className="quick-add__source"
            aria-label="新增到来源"
            value={target ?? ''}
            disabled={readOnly}
            onChange={(event) => props.onNewTaskSource(event.target.value === '' ? null : event.target.value)}
          >
            <option value="">请选择来源文件</option>
            {writableSources(snapshot).map((s) => (
              <option key={s.path} value={s.path}>
                {s.path}
              </option>
            ))}
          </select>
        )}
        <input
          ref={field}
          id="quick-add-body"
          className="quick-add__body"
          aria-label="快速新增 Project Task"
          placeholder={placeholder(readOnly, snapshot !== null)}
          autoComplete="off"
          value={text}
          disabled={!fieldEnabled}
          aria-describedby={block ? 'quick-add-why' : undefined}
          onChange={(event) => {
            setText(event.target.value);
            setTriedEmpty(false);
          }}
          onKeyDown={(event) => {
            if (event.key !== 'Enter') return;
            event.preventDefault();
            if (isSubmitEnter(event)) void submit();
          }}
        />
        {block ? (
          <span id="quick-add-why" className="quick-add__why" role="status" title={block.detail}>
            {block.text}
          </span>
        ) : null}
        {snapshot && (
          <select
            className="quick-add__column"
            aria-label="新增到列"
            value={column ?? ''}
            disabled={readOnly || columns.length === 0}
            onChange={(event) => setChosen(event.target.value)}
          >
            {columns.length === 0 ? (
              <option value="">无列</option>
            ) : (
              columns.map((c) => (
                <option key={c.id} value={c.id}>
                  {c.name}
                </option>
              ))
            )}
          </select>
        )}
        <kbd className="key-cap">Ctrl K</kbd>
        <button type="submit" className="button button--solid quick-add__submit" disabled={!ready}>
          {readOnly ? '只读' : adding ? '写入中' : '添加'}
        </button>
      </form>
      <span className="revision-chip mono" title={revision !== null ? `Snapshot revision ${revision}` : '尚无 Snapshot'}>
        <span className="revision-chip__label">REV</span> {revision !== null ? tail(revision) : '—'}
      </span>
      <button type="button" className="button command-bar__model" aria-label="模型设置" title="模型提供方设置" onClick={props.onOpenProviderSettings}>
        模型
      </button>
      <button
        type="button"
        className="icon-button command-bar__reload"
        aria-label="重新载入 Snapshot"
        title="重新载入"
        disabled={snapshot === null}
        onClick={props.onRefresh}
      >
        <Icon name="refresh" />
      </button>
    </header>
  );
}
