// The AI view: the feed's records as cards grouped by state, with the state
// pills, the project scope and the actions of each card.

import { useLayoutEffect, useRef, useState } from 'react';
import type { AiRecord, AiState } from '../backend/types';
import { Icon } from '../look/icons';
import { fullTime, relativeTime, shortId } from '../look/time';
import type { FeedController, FeedView } from './feed';
import {
  OUTCOME_LABELS,
  PILL_ORDER,
  STATE_LABELS,
  canMark,
  changedFiles,
  recordKey,
  sections,
  shownState,
  stateCounts,
  type ConversionTarget,
} from './model';
import './ai.css';

export interface AiViewProps {
  feed: FeedView;
  controller: FeedController;
  target: ConversionTarget | null;
  projectPath: string | null;
  readOnly: boolean;
  /** Whether a link can be opened at all (the desktop registers an opener). */
  canOpen: boolean;
}

const lastSegment = (path: string) => path.replace(/\\/g, '/').split('/').filter(Boolean).pop() ?? path;

/** Text clamped to a few lines; "展开" / "收起" only when it overflows. */
function Clamped({ className, children, tail }: { className: string; children: React.ReactNode; tail?: string }) {
  const ref = useRef<HTMLDivElement>(null);
  const [open, setOpen] = useState(false);
  const [overflows, setOverflows] = useState(false);
  useLayoutEffect(() => {
    const node = ref.current;
    if (node && !open) setOverflows(node.scrollHeight > node.clientHeight + 1);
  });
  return (
    <div className={`${className} ai-clamp${open ? ' is-open' : ''}`}>
      <div ref={ref} className="ai-clamp__text">
        {children}
        {open && tail ? <span className="ai-clamp__tail">{tail}</span> : null}
      </div>
      {(overflows || open) && (
        <button type="button" className="ai-clamp__toggle" onClick={() => setOpen(!open)}>
          {open ? '收起' : '展开'}
        </button>
      )}
    </div>
  );
}

function Card({ record, props }: { record: AiRecord; props: AiViewProps }) {
  const { feed, controller, target, projectPath, readOnly, canOpen } = props;
  const key = recordKey(record);
  const busy = feed.busy.has(key) || feed.busy.has(`open:${key}`);
  const state = shownState(record);
  const title = record.title ?? '未命名会话';
  const files = changedFiles(record);
  const toTaskTitle = target === null ? '先打开一个项目' : readOnly ? '只读模式下不能新增任务' : '在当前项目新增 Project Task';
  return (
    <article className={`ai-card ai-card--${state}${busy ? ' is-busy' : ''}`} aria-label={title} data-key={key}>
      <header className="ai-card__top">
        <span className={`ai-badge ai-badge--${state}`}>{STATE_LABELS[state]}</span>
        {record.outcome !== null && record.outcome !== 'completed' && (
          <span className="ai-card__outcome">{OUTCOME_LABELS[record.outcome]}</span>
        )}
        <span className="ai-card__workspace" title={record.workspace}>
          {lastSegment(record.workspace)}
        </span>
        <time className="ai-card__time" title={fullTime(record.event_at)}>
          {relativeTime(record.event_at)}
        </time>
      </header>
      <h3 className="ai-card__title">{title}</h3>
      {record.action !== null && (
        <div className="ai-card__action">
          <strong>待确认：{record.action}</strong>
          {record.params !== null && <pre className="ai-card__params mono">{record.params}</pre>}
        </div>
      )}
      {record.question !== null && (
        <Clamped className="ai-card__question">
          <span className="ai-card__label">提问</span>「{record.question}」
        </Clamped>
      )}
      {record.reply !== null && (
        <Clamped className="ai-card__reply" tail={record.reply_truncated ? '（来源已截断）' : undefined}>
          {record.reply}
        </Clamped>
      )}
      {files.count > 0 && (
        <ul className="ai-card__files" aria-label={`改动 ${files.count} 个文件`}>
          {files.shown.map((file) => (
            <li key={file.path} className="mono" title={file.path}>
              {file.label}
            </li>
          ))}
          {files.rest > 0 && <li className="ai-card__more">+{files.rest}</li>}
        </ul>
      )}
      <footer className="ai-card__actions">
        <button
          type="button"
          className="button button--small"
          disabled={busy || record.open_url === null || !canOpen}
          title={record.open_url ?? '来源没有提供会话链接'}
          onClick={() => void controller.open(record)}
        >
          打开会话
        </button>
        {record.task_id !== null ? (
          <span className="ai-card__linked">已转为任务 {shortId(record.task_id)}</span>
        ) : (
          <button
            type="button"
            className="button button--small"
            disabled={busy || readOnly || target === null}
            title={toTaskTitle}
            onClick={() => target && void controller.toTask(record, target, projectPath)}
          >
            转为任务
          </button>
        )}
        {canMark(record) && (
          <button type="button" className="button button--small" disabled={busy || readOnly} onClick={() => void controller.ack(record)}>
            {record.params_digest !== null ? '确认执行' : '标记已读'}
          </button>
        )}
        <button
          type="button"
          className="icon-button ai-card__remove"
          aria-label={`移除会话：${title}`}
          title="从列表移除（不影响宿主）"
          disabled={busy || readOnly}
          onClick={() => void controller.remove(record)}
        >
          <Icon name="trash" />
        </button>
      </footer>
    </article>
  );
}

function Empty({ feed }: { feed: FeedView }) {
  if (!feed.connected) {
    return (
      <div className="ai-empty">
        <h2>还没有宿主接入</h2>
        <p>
          在 Zeb Harness 侧启用桥接后，会话状态会经 <code>vorn ai upsert</code> 写到这里。安装说明：
        </p>
        <pre className="mono">vorn hooks instructions --agent zeb-harness</pre>
        <p>
          字段与状态见 <code>docs/ai-feed-spec.md</code>。
        </p>
      </div>
    );
  }
  if (feed.records.length === 0 && feed.totalVisible > 0 && feed.canScope && feed.scope === 'project') {
    return (
      <div className="ai-empty">
        <h2>当前项目没有会话</h2>
        <p>宿主已接入，但没有工作目录位于这个项目之下的会话。切到「所有工作区」可以看到其余 {feed.totalVisible} 个。</p>
      </div>
    );
  }
  if (feed.records.length === 0) {
    return (
      <div className="ai-empty">
        <h2>暂时没有会话</h2>
        <p>宿主已接入。agent 开始工作后，会话会按状态出现在这里。</p>
      </div>
    );
  }
  return (
    <div className="ai-empty">
      <h2>当前筛选下没有会话</h2>
      <p>点亮上方的状态胶囊，或切换范围。</p>
    </div>
  );
}

export function AiView(props: AiViewProps) {
  const { feed, controller, readOnly } = props;
  const counts = stateCounts(feed.records);
  const groups = sections(feed.records, feed.visible);
  return (
    <section className="ai-view" data-view="ai">
      <header className="ai-view__head">
        <h1>AI</h1>
        <p className="ai-view__meta">
          <span>{feed.records.length} 个会话</span> · <span>{feed.attention} 项需要关注</span>
          {readOnly && <span className="ai-view__ro">只读浏览</span>}
        </p>
        <p className="ai-view__note">来自 agent 宿主的实时快照。它们不是 Project Task；标记与移除只记在本机。</p>
      </header>
      <div className="ai-view__filters">
        <div className="ai-pills" role="group" aria-label="按状态筛选会话">
          {PILL_ORDER.map((state: AiState) => (
            <button
              key={state}
              type="button"
              className={`ai-pill ai-pill--${state}`}
              aria-pressed={feed.visible.has(state)}
              onClick={() => controller.toggleVisible(state)}
            >
              {STATE_LABELS[state]} <span className="ai-pill__count">{counts[state]}</span>
            </button>
          ))}
        </div>
        {feed.canScope && (
          <div className="ai-scope" role="group" aria-label="会话范围">
            <button type="button" aria-pressed={feed.scope === 'project'} onClick={() => controller.setScope('project')}>
              当前项目
            </button>
            <button type="button" aria-pressed={feed.scope === 'all'} onClick={() => controller.setScope('all')}>
              所有工作区
            </button>
          </div>
        )}
      </div>
      {feed.error !== null && (
        <div className="ai-view__error" role="alert">
          <span>{feed.error}</span>
          <button type="button" className="icon-button" aria-label="关闭提示" onClick={controller.clearError}>
            <Icon name="close" />
          </button>
        </div>
      )}
      {feed.loading ? (
        <div className="ai-view__loading" role="status" aria-label="正在读取会话" />
      ) : groups.length === 0 ? (
        <Empty feed={feed} />
      ) : (
        groups.map((group) => (
          <section key={group.state} className={`ai-section ai-section--${group.state}`} aria-label={STATE_LABELS[group.state]}>
            <h2>
              {STATE_LABELS[group.state]} <span className="ai-section__count">{group.records.length}</span>
            </h2>
            {group.records.map((record) => (
              <Card key={recordKey(record)} record={record} props={props} />
            ))}
          </section>
        ))
      )}
    </section>
  );
}
