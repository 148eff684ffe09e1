// The overview ("总览"): totals across every registered project and one card
// per project, filtered by state. The desktop computes the figures.

import { useCallback, useEffect, useRef, useState } from 'react';
import { Icon } from '../look/icons';
import type { OverviewApi } from './api';
import { FILTERS, keeps, nextStep, totals, type FilterId } from './model';
import type { OverviewSummary } from './types';
import './overview.css';

const message = (error: unknown) => (error instanceof Error ? error.message : String(error));

/**
 * The summary is read when the view is shown and on "刷新", nothing else: the
 * frame hands over a new `api` object whenever it renders (feed, board and
 * busy changes), and each read recomputes every project on the desktop side.
 */
export function OverviewView({ api }: { api: OverviewApi }) {
  const [summary, setSummary] = useState<OverviewSummary | null>(null);
  const [error, setError] = useState('');
  const [filter, setFilter] = useState<FilterId>('all');
  const alive = useRef(true);
  const latestApi = useRef(api);
  latestApi.current = api;

  const load = useCallback(async () => {
    try {
      const loaded = await latestApi.current.summary();
      if (!alive.current) return;
      setSummary(loaded);
      setError('');
    } catch (e) {
      if (alive.current) setError(message(e));
    }
  }, []);

  useEffect(() => {
    alive.current = true;
    void load();
    return () => {
      alive.current = false;
    };
  }, [load]);

  if (!summary) {
    return (
      <section className="reading-view ov-view" data-testid="overview-view">
        <p className="ov-loading">{error || '正在载入汇总面板…'}</p>
      </section>
    );
  }

  const shown = summary.projects.filter((p) => keeps(filter, p));
  return (
    <section className="reading-view ov-view" data-testid="overview-view">
      <div className="ov-toolbar">
        <h1>总览</h1>
        <button type="button" className="ws-button" onClick={() => void load()}>
          <Icon name="refresh" /> 刷新
        </button>
      </div>
      <div className="ov-totals" data-testid="overview-totals">
        {totals(summary).map((t) => (
          <div key={t.label} className={t.warning ? 'ov-total ov-total--warning' : 'ov-total'}>
            <span className="ov-total__value">{t.value}</span>
            <span className="ov-total__label">{t.label}</span>
          </div>
        ))}
      </div>
      <div className="ov-filters" role="group" aria-label="按状态筛选">
        {FILTERS.map((f) => (
          <button
            key={f.id}
            type="button"
            className={f.id === filter ? 'ov-chip is-active' : 'ov-chip'}
            aria-pressed={f.id === filter}
            onClick={() => setFilter(f.id)}
          >
            {f.label}
          </button>
        ))}
      </div>
      {summary.projects.length === 0 ? (
        <p className="ov-empty">还没有注册项目。到「工作空间」添加一个真实目录开始。</p>
      ) : shown.length === 0 ? (
        <p className="ov-empty">这个筛选下没有项目。</p>
      ) : (
        <div className="ov-cards">
          {shown.map((p) => (
            <article key={p.id} className={p.path_status === 'reachable' ? 'ov-card' : 'ov-card ov-card--missing'} data-testid="overview-card">
              <header className="ov-card__head">
                <strong>{p.name}</strong>
                <span className={`ws-badge ws-badge--${p.path_status}`}>{p.path_status === 'reachable' ? '正常' : '目录缺失'}</span>
                <span className="ws-badge">{p.lifecycle_status}</span>
                {p.session_status === 'active' && <span className="ws-badge ws-badge--active">会话进行中</span>}
              </header>
              <dl className="ov-card__fields">
                <dt>里程碑</dt>
                <dd>{p.current_milestone || '—'}</dd>
                <dt>下一步</dt>
                <dd>{nextStep(p)}</dd>
                {p.blockers !== '' && (
                  <>
                    <dt>阻塞</dt>
                    <dd>{p.blockers}</dd>
                  </>
                )}
                <dt>文档</dt>
                <dd>
                  {p.knowledge_documents}
                  {p.unclassified_documents > 0 && ` · ${p.unclassified_documents} 个待确认分类`}
                </dd>
              </dl>
            </article>
          ))}
        </div>
      )}
      {error && (
        <p className="ov-error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}
