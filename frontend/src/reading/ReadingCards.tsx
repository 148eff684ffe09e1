// The inbox's cards: an article (open, retry, read toggle, re-parse, delete,
// saved-export chip) and a quick note (edit, delete).

import { memo, useState } from 'react';
import { Icon } from '../look/icons';
import { languageAttributes, scriptLanguage } from '../look/text-lang';
import { fullTime, relativeTime } from '../look/time';
import { coverUrl, displayHost, readState, tidyExcerpt } from './derive';
import type { ReadingArticle } from './types';
import type { ExportRecord } from '../settings/device-keys';

export interface CardActions {
  open(id: string): void;
  retry(id: string): void;
  setRead(id: string, read: boolean): void;
  remove(item: ReadingArticle): void;
  editNote(id: string): void;
  exportMenu(id: string, x: number, y: number): void;
  openExportDir(record: ExportRecord): void;
}

interface CardProps {
  item: ReadingArticle;
  busy: boolean;
  opening: boolean;
  toAsset: ((path: string) => string) | null;
  saved: ExportRecord | null;
  actions: CardActions;
}

function Cover({ src }: { src: string | null }) {
  const [failed, setFailed] = useState(false);
  if (!src || failed) {
    return (
      <span className="reading-card__cover reading-card__cover--empty" aria-hidden="true">
        <Icon name="book" />
      </span>
    );
  }
  return <img className="reading-card__cover" src={src} alt="" loading="lazy" onError={() => setFailed(true)} />;
}

function Added({ at }: { at: number }) {
  return <time title={fullTime(at)}>{relativeTime(at)}</time>;
}

function ArticleCard({ item, busy, opening, toAsset, saved, actions }: CardProps) {
  const state = readState(item);
  const pending = item.parse_status === 'pending';
  const failed = item.parse_status === 'failed';
  const classes = ['reading-card', `reading-card--${state}`, busy ? 'is-busy' : '', pending || failed ? 'is-unparsed' : '']
    .filter(Boolean)
    .join(' ');
  const meta: React.ReactNode[] = [];
  if (pending) meta.push(<span key="s">解析中…</span>);
  if (failed) meta.push(<span key="s" className="reading-card__failed">解析失败</span>);
  meta.push(
    <span key="site" title={item.url}>
      {item.site_name || displayHost(item.url)}
    </span>,
  );
  if (item.word_count > 0) meta.push(<span key="min">{`${item.reading_minutes} 分钟`}</span>);
  meta.push(<Added key="at" at={item.added_at} />);
  if (item.annotation_count > 0) meta.push(<span key="n">{`${item.annotation_count} 处标记`}</span>);

  const side = (() => {
    if (pending) return <span className="reading-chip">解析中…</span>;
    if (failed) {
      return (
        <button type="button" className="button button--small" disabled={busy} onClick={() => actions.retry(item.id)}>
          重试解析
        </button>
      );
    }
    if (state === 'read') return <span className="reading-chip reading-chip--read">已读</span>;
    const label = opening ? '打开中…' : state === 'reading' ? `继续阅读 · ${item.progress_percent}%` : '开始阅读';
    return (
      <button type="button" className="button button--small" disabled={busy || opening} onClick={() => actions.open(item.id)}>
        {label}
      </button>
    );
  })();

  return (
    <article
      className={classes}
      data-testid="reading-card"
      data-article={item.id}
      data-parse-status={item.parse_status}
      aria-label={item.title}
      onContextMenu={(event) => {
        event.preventDefault();
        actions.exportMenu(item.id, event.clientX, event.clientY);
      }}
    >
      <button
        type="button"
        className="reading-card__main"
        aria-label={`打开：${item.title}`}
        disabled={busy || opening || pending || failed}
        onClick={() => actions.open(item.id)}
      >
        <Cover src={coverUrl(item.cover_path, toAsset)} />
        <span className="reading-card__text" {...languageAttributes(scriptLanguage(`${item.title} ${item.excerpt}`))}>
          <strong className="reading-card__title">{item.title}</strong>
          {item.excerpt && <span className="reading-card__excerpt">{tidyExcerpt(item.excerpt)}</span>}
          {failed && item.parse_error && (
            <span className="reading-card__error" title={item.parse_error}>
              {item.parse_error}
            </span>
          )}
        </span>
      </button>
      <div className="reading-card__meta">
        {meta.flatMap((part, i) => (i === 0 ? [part] : [<span key={`d${i}`} aria-hidden="true">·</span>, part]))}
      </div>
      <div className="reading-card__side">
        {side}
        {saved && (
          <>
            <span className="reading-chip reading-chip--saved" title={saved.dir}>
              已保存
            </span>
            <button type="button" className="button button--small" title={`打开目录：${saved.dir}`} onClick={() => actions.openExportDir(saved)}>
              <Icon name="folder" /> 打开目录
            </button>
          </>
        )}
      </div>
      <div className="reading-card__tools">
        <button
          type="button"
          className="icon-button"
          title={pending ? '解析中…' : '重新解析：重新抓取正文与图片，笔记与上下文保留'}
          aria-label={`重新解析：${item.title}`}
          disabled={busy || pending}
          onClick={() => actions.retry(item.id)}
        >
          <Icon name="refresh" />
        </button>
        <button
          type="button"
          className="icon-button"
          title={state === 'read' ? '标为未读：回到未读列表' : '标为已读：直接完成，不再出现在待读里'}
          aria-label={state === 'read' ? `标为未读：${item.title}` : `标为已读：${item.title}`}
          disabled={busy}
          onClick={() => actions.setRead(item.id, state !== 'read')}
        >
          <Icon name="check" />
        </button>
        <button
          type="button"
          className="icon-button"
          title="删除：移出阅读库，本地正文、图片与笔记一并删除"
          aria-label={`删除：${item.title}`}
          disabled={busy}
          onClick={() => actions.remove(item)}
        >
          <Icon name="trash" />
        </button>
      </div>
      <span className="reading-card__progress" aria-hidden="true">
        <span style={{ width: `${state === 'read' ? 100 : item.progress_percent}%` }} />
      </span>
    </article>
  );
}

function NoteCard({ item, busy, actions }: CardProps) {
  const at = item.updated_at ?? item.added_at;
  const edited = item.updated_at != null && item.updated_at !== item.added_at;
  return (
    <article
      className={`reading-card reading-card--note${busy ? ' is-busy' : ''}`}
      data-testid="reading-card"
      data-article={item.id}
      aria-label={`随记：${item.title}`}
    >
      <button type="button" className="reading-card__main" aria-label={`编辑随记：${item.title}`} disabled={busy} onClick={() => actions.editNote(item.id)}>
        <span className="reading-card__pad" aria-hidden="true">
          MD
        </span>
        <span className="reading-card__text">
          <strong className="reading-card__title">
            <span className="reading-chip">随记</span> {item.title}
          </strong>
          {item.excerpt && (
            <span className="reading-card__excerpt" {...languageAttributes(scriptLanguage(item.excerpt))}>
              {item.excerpt}
            </span>
          )}
          <span className="reading-card__meta">
            <Added at={at} />
            {edited && (
              <>
                <span aria-hidden="true">·</span>
                <span className="reading-chip">已编辑</span>
              </>
            )}
          </span>
        </span>
      </button>
      <div className="reading-card__tools">
        <button
          type="button"
          className="icon-button"
          title="编辑随记：Markdown 源码直编，保存后全端可见"
          disabled={busy}
          onClick={() => actions.editNote(item.id)}
        >
          <Icon name="capture" />
        </button>
        <button
          type="button"
          className="icon-button"
          title="删除：移出收件箱"
          aria-label={`删除随记：${item.title}`}
          disabled={busy}
          onClick={() => actions.remove(item)}
        >
          <Icon name="trash" />
        </button>
      </div>
    </article>
  );
}

/** One card of the inbox list; renders again only when its own inputs change. */
export const ReadingCard = memo(function ReadingCard(props: CardProps) {
  return props.item.kind === 'note' ? <NoteCard {...props} /> : <ArticleCard {...props} />;
});
