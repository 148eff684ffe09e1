import { useEffect, useRef, useState } from 'react';
import type { TaskSource } from '../backend/types';
import { readAdoptPreview } from '../sources/adopt-preview';
import type { Rewrite } from './diff-rows';
import { SubViewHeader } from '../capture/SubViewHeader';
import { DiffView } from './DiffView';
import './panel.css';
import './source-preview.css';

interface Props {
  source: TaskSource;
  projectPath: string;
  parentLabel: string;
  readOnly: boolean;
  previewAdopt(sourcePath: string, loose: boolean): Promise<unknown>;
  adoptSource(path: string, baseHash: string): Promise<boolean>;
  /** Turns loose parsing of this source on or off; absent while read-only. */
  onSetLoose?(path: string, on: boolean): void;
  onBack(): void;
}

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** A source that is not a managed task file: its raw text, and its adoption after the exact diff. */
export function SourcePreview({ source, projectPath, parentLabel, readOnly, previewAdopt, adoptSource, onSetLoose, onBack }: Props) {
  const [preview, setPreview] = useState<Rewrite | null>(null);
  const [working, setWorking] = useState<'none' | 'preview' | 'apply'>('none');
  const [error, setError] = useState<string | null>(null);
  const request = useRef(0);
  const loose = source.loose === true;

  // A new project, source, revision or loose state starts afresh.
  useEffect(() => {
    request.current += 1;
    setPreview(null);
    setError(null);
    setWorking('none');
  }, [projectPath, source.path, source.revision, loose]);

  const unmanaged = source.status === 'unmanaged';
  const explanation = loose
    ? `宽松解析已开启：把「- 文字」列表项当作任务显示，共 ${source.task_count ?? 0} 项，只读。文件没有被修改；要让它们可勾选、可拖动，需接管——接管会把这些行改写为「- [ ] 文字」并附上稳定 ID。`
    : source.status === 'error'
      ? '此来源读取或解析失败；仅展示原文，不写入。'
      : unmanaged
        ? '发现普通任务清单，当前只读。先查看接管 diff，确认后才加入工具管理。'
        : '此来源为只读，不能写入。';

  const runPreview = async () => {
    if (readOnly || !unmanaged || working !== 'none') return;
    const at = ++request.current;
    setWorking('preview');
    setError(null);
    try {
      const result = readAdoptPreview(await previewAdopt(source.path, loose), source.path);
      if (at === request.current) setPreview(result);
    } catch (e) {
      if (at === request.current) setError(message(e));
    } finally {
      if (at === request.current) setWorking('none');
    }
  };

  const confirm = async () => {
    if (!preview || readOnly || working !== 'none') return;
    const at = ++request.current;
    setWorking('apply');
    setError(null);
    try {
      const done = await adoptSource(source.path, preview.base_hash);
      if (at !== request.current) return;
      if (!done) setError('项目或来源已变化，请重新预览；未确认当前文件的写入结果。');
    } catch (e) {
      if (at !== request.current) return;
      setPreview(null);
      setError(`接管未完成，文件未按此预览写入。${message(e)} 请重新读取并预览。`);
    } finally {
      if (at === request.current) setWorking('none');
    }
  };

  return (
    <section className="source-preview" data-source={source.path}>
      <SubViewHeader
        parent={parentLabel}
        current="来源预览"
        backLabel="返回任务看板"
        onBack={onBack}
        title={
          <>
            <span className="source-preview__path">{source.path}</span>
            {loose ? <span className="source-preview__badge">宽松解析 · Beta</span> : null}
          </>
        }
      >
        <p className="source-preview__lede">{explanation}</p>
        {readOnly ? <p className="source-preview__note">服务当前只读，不能接管文件。</p> : null}
      </SubViewHeader>
      {!loose && source.status !== 'error' && (source.task_count ?? 0) === 0 && (source.loose_candidates ?? 0) > 0 ? (
        <div className="loose-offer">
          <p>这个文件里没有复选框，但有 {source.loose_candidates} 个「- 」列表项。</p>
          <p>试试宽松解析（Beta）：把这些列表项当作任务显示，只读、不改文件，随时可以关闭。普通 Markdown 的列表并不都是任务，请自行判断。</p>
          {onSetLoose ? (
            <div className="loose-offer__actions">
              <button type="button" className="button button--small" onClick={() => onSetLoose(source.path, true)}>
                启用宽松解析
              </button>
            </div>
          ) : null}
        </div>
      ) : null}
      {source.error ? (
        <p role="alert" className="view-alert">
          {source.error}
        </p>
      ) : null}
      {error ? (
        <p role="alert" className="view-alert">
          {error}
        </p>
      ) : null}
      {preview ? (
        <section className="view-panel adopt-diff" aria-labelledby="adopt-diff-title">
          <h2 id="adopt-diff-title">接管差异预览</h2>
          <DiffView diff={preview.diff} leftLabel={source.path} rightLabel="接管后" />
          <p className="source-preview__note">只确认当前来源；文件若已在外部变化，服务会拒绝写入。</p>
          <div className="view-panel__actions source-preview__actions">
            <button type="button" className="button" onClick={() => setPreview(null)} disabled={working === 'apply'}>
              取消接管
            </button>
            <button type="button" className="button button--solid" onClick={() => void confirm()} disabled={readOnly || working !== 'none'}>
              {working === 'apply' ? '确认中…' : '确认接管并写入'}
            </button>
          </div>
        </section>
      ) : (
        <section className="view-panel source-raw">
          <pre className="source-raw__text" aria-label="来源原文">
            {source.preview ? source.preview : '服务未提供可显示的原文。'}
          </pre>
          {source.preview_truncated ? <p className="source-preview__note">原文只显示前 16 KB；接管差异与写入使用完整文件。</p> : null}
          {unmanaged || (loose && onSetLoose) ? (
            <div className="view-panel__actions source-preview__actions">
              {loose && onSetLoose ? (
                <button type="button" className="button" onClick={() => onSetLoose(source.path, false)}>
                  关闭宽松解析
                </button>
              ) : null}
              {unmanaged ? (
                <button type="button" className="button button--solid" onClick={() => void runPreview()} disabled={readOnly || working !== 'none'}>
                  {working === 'preview'
                    ? '生成预览…'
                    : loose
                      ? `预览接管差异（转换 ${source.task_count ?? 0} 个列表项）`
                      : '预览接管差异'}
                </button>
              ) : null}
            </div>
          ) : null}
        </section>
      )}
    </section>
  );
}
