// The reader of one saved article: the cleaned body with its pictures,
// progress that follows the scroll position and is written back after a
// pause, the return to the last position, read state, links through a menu,
// the picture viewer, the reading context, highlights and notes.

import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { Icon } from '../look/icons';
import { useLinkActionMenu } from '../look/LinkMenu';
import { htmlLanguage, languageAttributes } from '../look/text-lang';
import { useAppSettings } from '../settings/use-settings';
import { ContextPanel } from './ContextPanel';
import { displayHost, isRead, resumable } from './derive';
import type { HighlightLayer } from './highlight-layer';
import { ImageLightbox } from './ImageLightbox';
import type { ReadingModel } from './model';
import { anchorOf, parseAnchor, ReaderBody, scrollPercent } from './reader-body';
import { noteCounts, ReaderNotesPanel, ReaderToolbars, useReaderHighlights } from './ReaderNotes';
import type { ReadingArticleDetail } from './types';
import { useReadingState } from './use-reading';

const SAVE_DELAY = 2500;
const SECOND_RESTORE = 400;
const SCROLL_GRACE = 200;
const RESUME_HIDE = 15;
const RESTORE_OFFSET = 12;
const NARROW_NOTES = '(max-width: 1000px)';

interface Pair {
  percent: number;
  anchor: string | null;
}

function useMedia(query: string): boolean {
  const [matches, setMatches] = useState(() => typeof window !== 'undefined' && window.matchMedia(query).matches);
  useEffect(() => {
    const list = window.matchMedia(query);
    const on = () => setMatches(list.matches);
    list.addEventListener('change', on);
    return () => list.removeEventListener('change', on);
  }, [query]);
  return matches;
}

export function ArticleReader({
  model,
  article,
  openExternal,
}: {
  model: ReadingModel;
  article: ReadingArticleDetail;
  openExternal: ((url: string) => Promise<void>) | null;
}) {
  const state = useReadingState(model);
  const settings = useAppSettings();
  const pane = useRef<HTMLDivElement>(null);
  const paper = useRef<HTMLDivElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const layer = useRef<HighlightLayer | null>(null);
  const reader = useRef<ReaderBody | null>(null);
  // The article as it was opened: restoring uses its stored position.
  const opened = useRef(article);
  const pending = useRef<Pair & { interacted: boolean }>({ percent: article.progress_percent, anchor: article.progress_anchor, interacted: false });
  const saved = useRef<Pair>({ percent: article.progress_percent, anchor: article.progress_anchor });
  const restored = useRef(0);
  const programmatic = useRef<number | null>(null);
  const saveTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const [percent, setPercent] = useState(article.progress_percent);
  const [resume, setResume] = useState(false);
  const [lightbox, setLightbox] = useState<string | null>(null);
  const narrow = useMedia(NARROW_NOTES);
  const [sheetOpen, setSheetOpen] = useState(false);
  const links = useLinkActionMenu(openExternal);
  // Decided once per opened article, as its body is prepared once.
  const [language] = useState(() => htmlLanguage(article.content_html, `${article.title} ${article.excerpt}`));
  const busy = state.busy.has(article.id);
  const read = isRead(article);

  const scrollTo = useCallback((target: number) => {
    const node = pane.current;
    if (!node) return;
    const top = Math.max(0, Math.round(target));
    if (Math.abs(top - node.scrollTop) <= 2) return;
    node.scrollTop = top;
    programmatic.current = performance.now();
  }, []);

  const flush = useCallback(() => {
    if (saveTimer.current) clearTimeout(saveTimer.current);
    saveTimer.current = null;
    const p = pending.current;
    if (!p.interacted) return;
    if (p.percent === saved.current.percent && p.anchor === saved.current.anchor) return;
    saved.current = { percent: p.percent, anchor: p.anchor };
    void model.saveProgress(opened.current.id, p.percent, p.anchor);
  }, [model]);

  const measure = () => {
    const node = pane.current!;
    return scrollPercent(node.scrollTop, node.clientHeight, node.scrollHeight);
  };

  /** Brings in the body down to a screen below the one shown. */
  const fillScreen = () => {
    const box = pane.current!.getBoundingClientRect();
    reader.current?.fillTo(box.bottom + box.height);
  };

  const restore = useCallback(() => {
    const node = pane.current;
    const content = reader.current;
    if (!node || !content) return;
    const a = opened.current;
    if (isRead(a)) {
      scrollTo(0);
    } else {
      const index = parseAnchor(a.progress_anchor);
      if (index !== null) content.reach(index);
      const block = index !== null ? content.blocks[index] : undefined;
      if (block) {
        // The blocks up to this one take their real size, so that it lands where it is put.
        for (let i = 0; i <= index!; i += 1) content.blocks[i]!.classList.add('reader-laid-out');
        block.classList.add('reader-last-read');
        scrollTo(node.scrollTop + block.getBoundingClientRect().top - node.getBoundingClientRect().top - RESTORE_OFFSET);
      } else if (a.progress_percent > 0) {
        // A place by percent needs the whole height.
        content.finish();
        scrollTo((a.progress_percent / 100) * node.scrollHeight - node.clientHeight);
      }
    }
    fillScreen();
    restored.current = measure();
    if (resumable(a)) setResume(true);
  }, [scrollTo]);

  const highlights = useReaderHighlights(model, article, layer, paper, pane, narrow && sheetOpen, scrollTo);

  // Preparing the body: once per reader.
  useLayoutEffect(() => {
    const a = opened.current;
    const created = new ReaderBody(body.current!, a.content_html, a.image_dir, model.api.toAsset, a.annotations);
    reader.current = created;
    layer.current = created.layer;
    restore();
    created.start();
    // The keyboard scrolls the article at once (arrows, Page Down, space).
    pane.current?.focus({ preventScroll: true });
    // Once more when late layout has settled, unless the reader has moved or
    // chosen to start over by then: their place is theirs.
    const second = setTimeout(() => {
      if (!pending.current.interacted) restore();
    }, SECOND_RESTORE);
    return () => {
      clearTimeout(second);
      created.destroy();
      reader.current = null;
      layer.current = null;
    };
  }, [model, restore]);

  // Tracking the scroll position, one evaluation per frame.
  useEffect(() => {
    const node = pane.current!;
    let frame = 0;
    const evaluate = () => {
      frame = 0;
      fillScreen();
      if (programmatic.current !== null && performance.now() - programmatic.current < SCROLL_GRACE) {
        programmatic.current = null;
        return;
      }
      const p = measure();
      const anchor = anchorOf(reader.current?.blocks ?? [], node.getBoundingClientRect().top);
      pending.current = { percent: p, anchor, interacted: true };
      setPercent(p);
      if (Math.abs(p - restored.current) > RESUME_HIDE) setResume(false);
      if (saveTimer.current) clearTimeout(saveTimer.current);
      saveTimer.current = setTimeout(flush, SAVE_DELAY);
    };
    const onScroll = () => {
      if (!frame) frame = requestAnimationFrame(evaluate);
    };
    const onHidden = () => {
      if (document.visibilityState === 'hidden') flush();
    };
    node.addEventListener('scroll', onScroll, { passive: true });
    document.addEventListener('visibilitychange', onHidden);
    window.addEventListener('blur', flush);
    return () => {
      if (frame) cancelAnimationFrame(frame);
      node.removeEventListener('scroll', onScroll);
      document.removeEventListener('visibilitychange', onHidden);
      window.removeEventListener('blur', flush);
      flush();
    };
  }, [flush]);

  const back = () => {
    flush();
    void model.closeArticle();
  };

  const fromStart = () => {
    if (pane.current && pane.current.scrollTop !== 0) scrollTo(0);
    pending.current = { percent: 0, anchor: null, interacted: true };
    setPercent(0);
    setResume(false);
  };

  // Escape closes the notes sheet unless something else handled the key or it was typed in a text area.
  useEffect(() => {
    if (!narrow || !sheetOpen) return undefined;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape' || event.defaultPrevented) return;
      if (event.target instanceof HTMLTextAreaElement) return;
      setSheetOpen(false);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [narrow, sheetOpen]);

  const metaNodes: React.ReactNode[] = [];
  if (article.byline) metaNodes.push(<span key="by">{article.byline}</span>);
  if (article.site_name && article.site_name !== article.byline) {
    metaNodes.push(
      <span key="site" title={article.url}>
        {article.site_name}
      </span>,
    );
  }
  if (!article.byline && !article.site_name) {
    metaNodes.push(
      <span key="host" title={article.url}>
        {displayHost(article.url)}
      </span>,
    );
  }
  metaNodes.push(<span key="min">{`${article.reading_minutes} 分钟`}</span>);
  metaNodes.push(<span key="read">{read ? '已读' : `已读 ${percent}%`}</span>);
  const counts = noteCounts(article.annotations);

  return (
    <section className="reader" aria-label={article.title} data-testid="reader">
      <header className="reader__bar">
        <button type="button" className="button button--small" onClick={back}>
          <Icon name="arrow" /> 返回列表
        </button>
        <nav className="reader__crumbs" aria-label="位置">
          <button type="button" className="reader__crumb" onClick={back}>
            收件箱
          </button>
          <span aria-hidden="true">/</span>
          <span className="reader__crumb-title" {...languageAttributes(language)}>
            {article.title}
          </span>
        </nav>
        <span className="reader__actions">
          <button type="button" className="button button--small" title={article.url} onClick={() => void openExternal?.(article.url).catch(() => {})}>
            <Icon name="external" /> 在浏览器打开
          </button>
          {read ? (
            <button type="button" className="button button--small" disabled={busy} onClick={() => void model.setRead(article.id, false)}>
              <Icon name="refresh" /> 标为未读
            </button>
          ) : (
            <button type="button" className="button button--small" disabled={busy} onClick={() => void model.setRead(article.id, true)}>
              <Icon name="check" /> 标为已读
            </button>
          )}
        </span>
      </header>
      <div className="reader__progress" role="progressbar" aria-label="阅读进度" aria-valuemin={0} aria-valuemax={100} aria-valuenow={read ? 100 : percent}>
        <span style={{ width: `${read ? 100 : percent}%` }} />
      </div>
      <div className="reader__layout">
        <div ref={pane} className="reader__pane" tabIndex={-1}>
          {resume && (
            <div role="status" className="reader__resume">
              <div className="reader__resume-box">
                <span>{`已回到上次读到的位置 · ${opened.current.progress_percent}%`}</span>
                <button type="button" className="button button--small" onClick={fromStart}>
                  从头开始
                </button>
                <button type="button" className="icon-button" aria-label="关闭提示" onClick={() => setResume(false)}>
                  ×
                </button>
              </div>
            </div>
          )}
          <ContextPanel model={model} article={article} />
          <div
            ref={paper}
            className="reader__paper"
            {...languageAttributes(language)}
            onContextMenu={(event) => event.preventDefault()}
          >
            <h1 className="reader__title" title={article.title}>
              {article.title}
            </h1>
            <p className="reader__meta">
              {metaNodes.flatMap((n, i) => (i === 0 ? [n] : [<span key={`d${i}`} aria-hidden="true"> · </span>, n]))}
            </p>
            <div
              ref={body}
              className="reader__body"
              data-testid="reader-body"
              onMouseUp={() => setTimeout(highlights.onSelectionEnd, 0)}
              onKeyUp={(event) => {
                if (event.shiftKey) highlights.onSelectionEnd();
              }}
              onAuxClick={(event) => {
                if ((event.target as Element).closest?.('a')) event.preventDefault();
              }}
              onClick={(event) => {
                const target = event.target as Element;
                const img = target.closest?.('img');
                if (img && img.getAttribute('src')) {
                  event.preventDefault();
                  setLightbox((img as HTMLImageElement).currentSrc || img.getAttribute('src'));
                  return;
                }
                // Only web links get the menu; any other target is swallowed, nothing navigates.
                if (links.takeLinkClick(event)) return;
                highlights.onBodyClick(event.clientX, event.clientY);
              }}
            />
            <ReaderToolbars h={highlights} />
          </div>
        </div>
        {narrow && (
          <button
            type="button"
            className="reader-notes-toggle"
            aria-label={`标记与笔记，${counts.marks} 条标记 · ${counts.notes} 条笔记`}
            aria-expanded={sheetOpen}
            aria-controls="reader-notes"
            onClick={() => setSheetOpen((v) => !v)}
          >
            标记与笔记 <span>{counts.marks}</span>
          </button>
        )}
        {narrow && sheetOpen && <div className="reader-notes-scrim" onClick={() => setSheetOpen(false)} />}
        <ReaderNotesPanel h={highlights} annotations={article.annotations} narrow={narrow} open={sheetOpen} onClose={() => setSheetOpen(false)} />
      </div>
      {links.menu}
      {lightbox && <ImageLightbox src={lightbox} outsideClose={settings.lightboxOutsideClose} onClose={() => setLightbox(null)} />}
    </section>
  );
}
