// The reading context above the article: why it was saved, what to look for,
// when to revisit it, one's own notes, links to projects and tasks, a fresh
// parse and the reference card.

import { useEffect, useState } from 'react';
import { toReadingError } from './api';
import type { ReadingModel } from './model';
import type { ReadingArticleDetail, ReadingContext, ReadingContextInput, ReadingLink } from './types';

type FieldKey = 'saved_reason' | 'focus_questions' | 'revisit_condition' | 'personal_notes';

export const CONTEXT_FIELDS: readonly { key: FieldKey; label: string; placeholder: string; rows: number }[] = [
  { key: 'saved_reason', label: '收藏原因', placeholder: '为什么保存这篇文章？例如：研究 GitOps 部署流程时发现。', rows: 2 },
  { key: 'focus_questions', label: '未来关注点', placeholder: '以后阅读时重点回答什么问题？', rows: 2 },
  { key: 'revisit_condition', label: '复访条件', placeholder: '满足什么条件时重新阅读？', rows: 1 },
  { key: 'personal_notes', label: '个人笔记', placeholder: '阅读后的理解与结论。', rows: 3 },
];

/** The panel starts open when there is something to read in it, or the parse failed. */
export function startsExpanded(context: ReadingContext, parseStatus: string): boolean {
  return context.saved_reason !== '' || context.focus_questions !== '' || context.personal_notes !== '' || parseStatus === 'failed';
}

export function contextInput(copy: ReadingContextInput): ReadingContextInput {
  return {
    saved_reason: copy.saved_reason,
    focus_questions: copy.focus_questions,
    revisit_condition: copy.revisit_condition,
    personal_notes: copy.personal_notes,
    revisit_type: copy.revisit_type || 'NONE',
  };
}

const editable = (c: ReadingContext): ReadingContextInput => ({
  saved_reason: c.saved_reason,
  focus_questions: c.focus_questions,
  revisit_condition: c.revisit_condition,
  personal_notes: c.personal_notes,
  revisit_type: c.revisit_type,
});

export function ContextPanel({ model, article }: { model: ReadingModel; article: ReadingArticleDetail }) {
  const context = article.context;
  const api = model.api;
  const [copy, setCopy] = useState(() => editable(context));
  const [expanded, setExpanded] = useState(() => startsExpanded(context, article.parse_status));
  const [status, setStatus] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [link, setLink] = useState('');

  useEffect(() => setCopy(editable(context)), [context]);

  const run = async (work: () => Promise<ReadingArticleDetail | void>, done: string, hold: boolean) => {
    if (hold) setBusy(true);
    try {
      const detail = await work();
      if (detail) {
        model.applyDetail(detail);
        setCopy(editable(detail.context));
      }
      setError(null);
      setStatus(done);
      return true;
    } catch (e) {
      setError(toReadingError(e).message);
      return false;
    } finally {
      if (hold) setBusy(false);
    }
  };

  const saveField = (key: FieldKey) => {
    if (copy[key] === context[key]) return;
    void run(() => api.updateContext(article.id, contextInput(copy)), '上下文已保存', false);
  };

  const linkWith = async (kind: 'project' | 'task') => {
    const ref = link.trim();
    const ok = await run(
      () => (kind === 'project' ? api.linkProject(article.id, ref, '') : api.linkTask(article.id, ref, '')),
      '关联已保存',
      true,
    );
    if (ok) setLink('');
  };

  const chips = (links: ReadingLink[], unlink: (ref: string) => Promise<ReadingArticleDetail>) => (
    <div className="rctx__chips">
      {links.map((l) => {
        const name = l.label || l.reference;
        return (
          <span key={l.reference} className="reading-chip">
            {name}
            <button type="button" aria-label={`移除关联 ${name}`} disabled={busy} onClick={() => void run(() => unlink(l.reference), '关联已保存', true)}>
              ×
            </button>
          </span>
        );
      })}
    </div>
  );

  return (
    <section className="rctx" data-testid="reading-context" aria-label="阅读上下文">
      <header className="rctx__head">
        <button type="button" className="rctx__toggle" aria-expanded={expanded} onClick={() => setExpanded((v) => !v)}>
          阅读上下文
        </button>
        {!expanded && context.saved_reason !== '' && <span className="rctx__preview">{context.saved_reason}</span>}
        <span className="rctx__tools">
          {article.parse_status === 'failed' && <span className="reading-chip reading-chip--failed">解析失败 · URL 已保留</span>}
          {api.can('reading_refetch') && (
            <button
              type="button"
              className="button button--small"
              disabled={busy}
              onClick={() => void run(() => api.refetch(article.id), '已重新解析（上下文与笔记保留）', true)}
            >
              重新解析
            </button>
          )}
        </span>
      </header>
      {expanded && (
        <div className="rctx__body">
          {CONTEXT_FIELDS.map((f) => (
            <label key={f.key} className="rctx__field">
              <span>{f.label}</span>
              <textarea
                rows={f.rows}
                placeholder={f.placeholder}
                value={copy[f.key]}
                onChange={(e) => setCopy((c) => ({ ...c, [f.key]: e.target.value }))}
                onBlur={() => saveField(f.key)}
              />
            </label>
          ))}
          <div className="rctx__links">
            <h3>关联项目</h3>
            {chips(context.project_links, (ref) => api.unlinkProject(article.id, ref))}
            <h3>关联任务</h3>
            {chips(context.task_links, (ref) => api.unlinkTask(article.id, ref))}
          </div>
          <div className="rctx__link-row">
            <input
              type="text"
              value={link}
              placeholder="输入项目或任务 ID 关联（例如注册项目 ID / 任务 ID）"
              onChange={(e) => setLink(e.target.value)}
            />
            <button type="button" className="button button--small" disabled={busy || link.trim() === ''} onClick={() => void linkWith('project')}>
              关联项目
            </button>
            <button type="button" className="button button--small" disabled={busy || link.trim() === ''} onClick={() => void linkWith('task')}>
              关联任务
            </button>
            <button
              type="button"
              className="button button--small"
              disabled={busy}
              onClick={() =>
                void run(
                  async () => {
                    const text = await api.exportReference(article.id);
                    await navigator.clipboard.writeText(text);
                  },
                  '引用卡片已复制到剪贴板',
                  true,
                )
              }
            >
              导出引用
            </button>
          </div>
          <p role="status" className="rctx__status">
            {status}
          </p>
          {error && (
            <p role="alert" className="reading-alert">
              {error}
            </p>
          )}
        </div>
      )}
    </section>
  );
}
