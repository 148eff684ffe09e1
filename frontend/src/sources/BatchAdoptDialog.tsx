// Adopting several unmanaged sources at once: every ticked file is previewed
// as a diff, and only the previewed files are written, one after another, each
// with its preview's fingerprint and loose flag. The first refusal stops it.

import { useLayoutEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import type { TaskSource } from '../backend/types';
import { DiffView, type DiffData } from '../board/DiffView';
import { readAdoptPreview } from './adopt-preview';
import type { AdoptBatchResult, AdoptProgress } from '../project/controller';
import { Icon } from '../look/icons';
import { trapFocus } from '../ui/focus-trap';
import './sources.css';

interface Props {
  sources: readonly TaskSource[];
  readOnly: boolean;
  isLoose(path: string): boolean;
  previewAdopt(sourcePath: string, loose: boolean): Promise<unknown>;
  adoptSources(items: readonly { path: string; baseHash: string; loose: boolean }[], onProgress?: AdoptProgress): Promise<AdoptBatchResult>;
  onClose(): void;
}

type Phase = 'select' | 'previewing' | 'review' | 'applying' | 'done';

interface Row {
  path: string;
  loose: boolean;
  state: 'pending' | 'ready' | 'failed' | 'adopted' | 'write-failed';
  baseHash?: string;
  diff?: DiffData;
  reason?: string;
}

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function BatchAdoptDialog({ sources, readOnly, isLoose, previewAdopt, adoptSources, onClose }: Props) {
  const [ticked, setTicked] = useState<ReadonlySet<string>>(() => new Set(sources.map((s) => s.path)));
  const [phase, setPhase] = useState<Phase>('select');
  const [rows, setRows] = useState<Row[]>([]);
  const [open, setOpen] = useState<string | null>(null);
  const [result, setResult] = useState<AdoptBatchResult | null>(null);
  const generation = useRef(0);
  const ref = useRef<HTMLElement>(null);
  const busy = phase === 'previewing' || phase === 'applying';
  const latest = useRef({ busy, onClose });
  latest.current = { busy, onClose };

  useLayoutEffect(() => {
    const node = ref.current;
    return node ? trapFocus(node) : undefined;
  }, []);

  const close = () => {
    if (latest.current.busy) return;
    generation.current += 1;
    latest.current.onClose();
  };

  const chosen = sources.filter((s) => ticked.has(s.path));

  const preview = async () => {
    if (chosen.length === 0 || busy) return;
    const at = ++generation.current;
    const start: Row[] = chosen.map((s) => ({ path: s.path, loose: isLoose(s.path), state: 'pending' }));
    setRows(start);
    setPhase('previewing');
    const done = await Promise.all(
      start.map(async (row): Promise<Row> => {
        try {
          const { base_hash: baseHash, diff } = readAdoptPreview(await previewAdopt(row.path, row.loose), row.path);
          return { ...row, state: 'ready', baseHash, diff };
        } catch (e) {
          return { ...row, state: 'failed', reason: message(e) };
        }
      }),
    );
    if (at !== generation.current) return;
    setRows(done);
    setPhase('review');
  };

  const apply = async () => {
    if (readOnly || phase !== 'review') return;
    const items = rows.filter((r) => r.state === 'ready').map((r) => ({ path: r.path, baseHash: r.baseHash ?? '', loose: r.loose }));
    if (items.length === 0) return;
    const at = ++generation.current;
    setPhase('applying');
    const outcome = await adoptSources(items, (path, state, reason) => {
      if (at !== generation.current) return;
      setRows((list) => list.map((r) => (r.path === path ? { ...r, state: state === 'adopted' ? 'adopted' : 'write-failed', reason } : r)));
    });
    if (at !== generation.current) return;
    setResult(outcome);
    setPhase('done');
  };

  const ready = rows.filter((r) => r.state === 'ready' || r.state === 'adopted' || r.state === 'write-failed');
  const unreadable = rows.filter((r) => r.state === 'failed');
  const added = ready.reduce((sum, r) => sum + (r.diff?.added ?? 0), 0);

  const rowStatus = (row: Row) => {
    switch (row.state) {
      case 'pending':
        return '生成中…';
      case 'ready':
        return `+${row.diff?.added ?? 0} 行`;
      case 'failed':
        return `无法预览 ${row.reason ?? ''}`;
      case 'adopted':
        return '已接管';
      case 'write-failed':
        return `失败 ${row.reason ?? ''}`;
    }
  };

  return createPortal(
    <div
      className="dialog-scrim"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) close();
      }}
    >
      <section
        ref={ref}
        className="dialog batch-adopt"
        role="dialog"
        aria-modal="true"
        aria-label="批量接管来源"
        tabIndex={-1}
        onKeyDown={(event) => {
          if (event.key === 'Escape' && !event.nativeEvent.isComposing) {
            event.preventDefault();
            event.stopPropagation();
            close();
          }
        }}
      >
        <header className="batch-adopt__head">
          <h2>批量接管来源</h2>
          <button type="button" className="button button--small" onClick={close} disabled={busy}>
            关闭
          </button>
        </header>
        {phase === 'select' ? (
          <>
            <p className="batch-adopt__lede">
              {sources.length} 个来源尚未接管。接管只在每个复选框行尾追加稳定 ID，并在需要时加上 vorn-spec 声明；正文、换行与其他内容逐字节保留。先生成每个文件的差异，确认后再写入。
            </p>
            <div className="batch-adopt__tools" role="group" aria-label="批量选择">
              <button type="button" className="button button--small" onClick={() => setTicked(new Set(sources.map((s) => s.path)))}>
                全选
              </button>
              <button type="button" className="button button--small" onClick={() => setTicked(new Set())}>
                清空
              </button>
              <span className="batch-adopt__count">
                已选 {chosen.length} / {sources.length}
              </span>
            </div>
            <ul className="batch-adopt__rows">
              {sources.map((s) => (
                <li key={s.path}>
                  <label className="batch-adopt__pick">
                    <input
                      type="checkbox"
                      aria-label={`接管 ${s.path}`}
                      checked={ticked.has(s.path)}
                      onChange={(e) => {
                        const next = new Set(ticked);
                        if (e.target.checked) next.add(s.path);
                        else next.delete(s.path);
                        setTicked(next);
                      }}
                    />
                    <span className="batch-adopt__path">{s.path}</span>
                  </label>
                  <span className="batch-adopt__tasks">{s.task_count ?? 0} 项</span>
                </li>
              ))}
            </ul>
            <footer className="flow-dialog__actions">
              <button type="button" className="button" onClick={close}>
                取消
              </button>
              <button type="button" className="button button--solid" disabled={chosen.length === 0} onClick={() => void preview()}>
                预览差异（{chosen.length}）
              </button>
            </footer>
          </>
        ) : (
          <>
            {phase === 'previewing' ? (
              <p role="status" className="batch-adopt__lede">
                生成差异…
              </p>
            ) : null}
            {phase === 'review' || phase === 'applying' || phase === 'done' ? (
              <p className="batch-adopt__lede">
                已生成 {ready.length} 个文件的差异，共新增 {added} 行。
                {unreadable.length > 0 ? `${unreadable.length} 个文件无法预览，将被跳过。` : ''}
                文件若在确认前被外部改动，服务会拒绝写入并停止。
              </p>
            ) : null}
            {phase === 'applying' ? (
              <p role="status" className="batch-adopt__status">
                正在按顺序写入，每个文件都以预览时的指纹为准…
              </p>
            ) : null}
            {phase === 'done' && result ? (
              <p role="status" className={`batch-adopt__status${result.failed ? ' is-failed' : ''}`}>
                {result.failed
                  ? `已接管 ${result.adopted.length} 个文件；在「${result.failed.path}」停止：${result.failed.message} 未接管的文件保持原样，重新预览后可再试。`
                  : `已接管 ${result.adopted.length} 个文件，全部可写。`}
              </p>
            ) : null}
            <ul className="batch-adopt__rows">
              {rows.map((row) => (
                <li key={row.path} data-path={row.path} data-state={row.state}>
                  <button
                    type="button"
                    className="batch-adopt__row"
                    aria-expanded={open === row.path}
                    disabled={!row.diff}
                    onClick={() => setOpen(open === row.path ? null : row.path)}
                  >
                    <span className="batch-adopt__path">{row.path}</span> <span className="batch-adopt__state">{rowStatus(row)}</span>
                    {row.diff ? <Icon name="chevron" /> : null}
                  </button>
                  {open === row.path && row.diff ? <DiffView diff={row.diff} leftLabel={row.path} rightLabel="接管后" /> : null}
                </li>
              ))}
            </ul>
            <footer className="flow-dialog__actions">
              {phase === 'done' ? (
                <button type="button" className="button button--solid" onClick={close}>
                  完成
                </button>
              ) : (
                <>
                  <button
                    type="button"
                    className="button"
                    disabled={busy}
                    onClick={() => {
                      generation.current += 1;
                      setRows([]);
                      setOpen(null);
                      setPhase('select');
                    }}
                  >
                    返回选择
                  </button>
                  <button type="button" className="button button--solid" disabled={readOnly || phase !== 'review' || ready.length === 0} onClick={() => void apply()}>
                    确认接管并写入（{ready.length}）
                  </button>
                </>
              )}
            </footer>
          </>
        )}
      </section>
    </div>,
    document.body,
  );
}
