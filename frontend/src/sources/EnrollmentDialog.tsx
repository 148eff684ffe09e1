// Choosing which discovered task sources the board shows on this device. The
// first time a project with several sources is opened the question is asked
// once; cancelling it then keeps every source.

import { useEffect, useRef, useState } from 'react';
import type { TaskSource } from '../backend/types';
import { displayName } from '../board/quick-add';
import { Dialog } from '../ui/Dialog';
import { statusLabel } from './SourceStrip';
import './sources.css';

interface Props {
  projectPath: string;
  /** Every discovered source, in snapshot order. */
  sources: readonly TaskSource[];
  /** The paths ticked when the dialog opens. */
  ticked: readonly string[];
  pending: readonly string[];
  /** No choice is stored yet: the first decision. */
  first: boolean;
  onConfirm(paths: string[]): void;
  onCancel(): void;
}

function splitPath(path: string): [string, string] {
  const cut = path.lastIndexOf('/') + 1;
  return [path.slice(0, cut), path.slice(cut)];
}

export function EnrollmentDialog({ projectPath, sources, ticked: initial, pending, first, onConfirm, onCancel }: Props) {
  const [ticked, setTicked] = useState<ReadonlySet<string>>(() => new Set(initial));
  const firstBox = useRef<HTMLInputElement>(null);
  const chosen = sources.filter((s) => ticked.has(s.path));
  const tasks = chosen.reduce((sum, s) => sum + (s.task_count ?? 0), 0);
  const managed = sources.filter((s) => s.status === 'managed');
  const newPaths = new Set(pending);

  useEffect(() => firstBox.current?.focus(), []);

  const toggle = (path: string, on: boolean) => {
    const next = new Set(ticked);
    if (on) next.add(path);
    else next.delete(path);
    setTicked(next);
  };

  return (
    <Dialog label={first ? '录入任务来源' : '调整录入的来源'} className="enrollment" onClose={onCancel}>
      <header className="enrollment__head">
        <h2>{first ? '录入任务来源' : '调整录入的来源'}</h2>
        {first ? null : (
          <button type="button" className="button button--small" onClick={onCancel}>
            关闭
          </button>
        )}
      </header>
      <p className="enrollment__lede">
        在 {displayName(projectPath)} 发现 {sources.length} 个任务文件。勾选要汇入看板的来源；未勾选的仍在发现列表里，随时可以回来录入。这个选择只保存在本机。
      </p>
      <div className="enrollment__tools" role="group" aria-label="批量选择">
        <button type="button" className="button button--small" onClick={() => setTicked(new Set(sources.map((s) => s.path)))}>
          全选
        </button>
        <button
          type="button"
          className="button button--small"
          disabled={managed.length === 0}
          onClick={() => setTicked(new Set(managed.map((s) => s.path)))}
        >
          只选已管理
        </button>
        <button
          type="button"
          className="button button--small"
          disabled={chosen.length === 0}
          onClick={() => {
            setTicked(new Set());
            // the button turns disabled: keep the focus inside the dialog
            firstBox.current?.focus();
          }}
        >
          清空
        </button>
        <span className="enrollment__count">
          已选 {chosen.length} / {sources.length} · {tasks} 项任务
        </span>
      </div>
      <ul className="enrollment__rows">
        {sources.map((s, i) => {
          const [dir, file] = splitPath(s.path);
          return (
            <li key={s.path} data-path={s.path}>
              <label className="enrollment__row">
                <input
                  ref={i === 0 ? firstBox : undefined}
                  type="checkbox"
                  aria-label={`录入 ${s.path}`}
                  checked={ticked.has(s.path)}
                  onChange={(e) => toggle(s.path, e.target.checked)}
                />
                <span className="enrollment__path">
                  <span className="enrollment__dir">{dir}</span>
                  <strong className="enrollment__file">{file}</strong>
                </span>
              </label>
              {s.error ? <span className="enrollment__error">{s.error}</span> : null}
              {newPaths.has(s.path) ? <span className="enrollment__new">新发现</span> : null}
              <span className="enrollment__status">{statusLabel(s)}</span>
              <span className="enrollment__tasks">{s.task_count ?? 0} 项</span>
            </li>
          );
        })}
      </ul>
      <footer className="flow-dialog__actions">
        {first ? (
          <button type="button" className="button" onClick={() => onConfirm(sources.map((s) => s.path))}>
            全部录入
          </button>
        ) : (
          <button type="button" className="button" onClick={onCancel}>
            取消
          </button>
        )}
        <button
          type="button"
          className="button button--solid"
          disabled={chosen.length === 0}
          title={chosen.length === 0 ? '至少录入一个来源' : undefined}
          onClick={() => onConfirm(chosen.map((s) => s.path))}
        >
          {first ? `录入所选（${chosen.length}）` : `保存（${chosen.length}）`}
        </button>
      </footer>
    </Dialog>
  );
}
