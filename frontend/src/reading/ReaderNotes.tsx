// Highlights and notes of the reader: the selection toolbar, the toolbar of a
// highlight, and the side panel (a sheet on narrow windows) that lists every
// highlight with its note.

import { useCallback, useEffect, useRef, useState, type RefObject } from 'react';
import { Icon } from '../look/icons';
import { fullTime, relativeTime } from '../look/time';
import { isComposing } from '../ui/ime';
import type { HighlightLayer } from './highlight-layer';
import type { ReadingModel } from './model';
import type { ReadingAnnotation, ReadingArticleDetail } from './types';

export interface ToolbarPosition {
  top: number;
  left: number;
}

/** Where a toolbar goes over the paper: above the box's top, centred, kept 8 px inside the paper. */
export function toolbarPosition(box: { top: number; left: number; width: number }, paper: { top: number; left: number; width: number }): ToolbarPosition {
  const left = box.left + box.width / 2 - paper.left;
  return { top: box.top - paper.top, left: Math.max(8, Math.min(left, paper.width - 8)) };
}

export const newAnnotationId = (now: number = Date.now()) => `annotation-${now.toString(36)}`;

interface Pending {
  quote: string;
  start: number;
  end: number;
  position: ToolbarPosition;
}

export function useReaderHighlights(
  model: ReadingModel,
  article: ReadingArticleDetail,
  layer: RefObject<HighlightLayer | null>,
  paper: RefObject<HTMLElement | null>,
  pane: RefObject<HTMLElement | null>,
  sheetOpen: boolean,
  scrollPane: (top: number) => void,
) {
  const [pending, setPending] = useState<Pending | null>(null);
  const [toolbar, setToolbar] = useState<{ id: string; quote: string; position: ToolbarPosition } | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const articleId = article.id;
  const stored = useRef(article.annotations);
  stored.current = article.annotations;

  const positionOf = (rect: DOMRect): ToolbarPosition | null => {
    const p = paper.current?.getBoundingClientRect();
    return p ? toolbarPosition(rect, p) : null;
  };

  const select = useCallback(
    (id: string | null) => {
      layer.current?.select(id);
      setSelected(id);
    },
    [layer],
  );

  /** After the user let go of a selection in the body. */
  const onSelectionEnd = useCallback(() => {
    const current = layer.current?.selection();
    if (!current || current.quote.trim() === '') return;
    const position = positionOf(current.range.getBoundingClientRect());
    if (!position) return;
    setPending({ quote: current.quote, start: current.start, end: current.end, position });
  }, [layer]);

  const mark = (withNote: boolean) => {
    if (!pending) return;
    const id = newAnnotationId();
    void model.upsertAnnotation({ id, article_id: articleId, quote: pending.quote, start: pending.start, end: pending.end, note: '' });
    layer.current?.add({ id, start: pending.start, end: pending.end });
    select(id);
    setToolbar({ id, quote: pending.quote, position: pending.position });
    setPending(null);
    window.getSelection()?.removeAllRanges();
    if (withNote) setEditing(id);
  };

  /** A click in the body that is no link or picture: a highlight under it opens its toolbar. */
  const onBodyClick = useCallback(
    (x: number, y: number) => {
      const selection = window.getSelection();
      if (selection && !selection.isCollapsed) return;
      const hit = layer.current?.marksAt(x, y)[0];
      if (!hit) {
        if (layer.current?.selectedId) select(null);
        setToolbar(null);
        return;
      }
      const range = layer.current!.range(hit)!;
      const first = range.getClientRects()[0] ?? range.getBoundingClientRect();
      const position = positionOf(first);
      select(hit);
      if (position) setToolbar({ id: hit, quote: stored.current.find((a) => a.id === hit)?.quote ?? range.toString(), position });
    },
    [layer, select],
  );

  const remove = (id: string) => {
    layer.current?.remove(id);
    void model.deleteAnnotation(articleId, id);
    setToolbar((t) => (t?.id === id ? null : t));
    setEditing((e) => (e === id ? null : e));
    setSelected((s) => (s === id ? null : s));
  };

  const writeNote = (id: string) => {
    setToolbar(null);
    setEditing(id);
    select(id);
    setTimeout(() => {
      document.querySelector(`[data-annotation="${CSS.escape(id)}"]`)?.scrollIntoView({ block: 'nearest' });
    }, 0);
  };

  const saveNote = async (id: string, text: string) => {
    const a = stored.current.find((x) => x.id === id);
    if (a) await model.upsertAnnotation({ id, article_id: articleId, quote: a.quote, start: a.start, end: a.end, note: text.trim() });
    setEditing(null);
    // The toolbar of the highlight the note was written for has done its work.
    setToolbar((t) => (t?.id === id ? null : t));
  };

  const locate = (id: string) => {
    const current = layer.current;
    if (current?.has(id)) {
      current.select(id);
      const range = current.range(id);
      const box = pane.current?.getBoundingClientRect();
      if (!sheetOpen && range && box && pane.current) {
        const rect = range.getBoundingClientRect();
        if (rect.top < box.top || rect.bottom > box.bottom) {
          scrollPane(pane.current.scrollTop + rect.top - box.top - box.height / 3);
        }
      }
    }
    setSelected(id);
    setToolbar(null);
  };

  return { pending, toolbar, selected, editing, setEditing, onSelectionEnd, onBodyClick, mark, remove, writeNote, saveNote, locate };
}

export type ReaderHighlights = ReturnType<typeof useReaderHighlights>;

function CopyButton({ text }: { text: string }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return undefined;
    const timer = setTimeout(() => setCopied(false), 1200);
    return () => clearTimeout(timer);
  }, [copied]);
  return (
    <button type="button" onClick={() => navigator.clipboard.writeText(text).then(() => setCopied(true), () => {})}>
      {copied ? '已复制' : '复制'}
    </button>
  );
}

export function ReaderToolbars({ h }: { h: ReaderHighlights }) {
  if (h.pending) {
    return (
      <div role="toolbar" aria-label="标记操作" className="reader-toolbar" style={{ top: h.pending.position.top, left: h.pending.position.left }} onMouseDown={(e) => e.preventDefault()}>
        <button type="button" onClick={() => h.mark(false)}>
          <Icon name="highlighter" /> 标记
        </button>
        <button type="button" onClick={() => h.mark(true)}>
          <Icon name="capture" /> 标记并写笔记
        </button>
        <CopyButton text={h.pending.quote} />
      </div>
    );
  }
  if (h.toolbar) {
    const id = h.toolbar.id;
    return (
      <div role="toolbar" aria-label="标记操作" className="reader-toolbar" style={{ top: h.toolbar.position.top, left: h.toolbar.position.left }} onMouseDown={(e) => e.preventDefault()}>
        <button type="button" onClick={() => h.writeNote(id)}>
          <Icon name="capture" /> 写笔记
        </button>
        <CopyButton text={h.toolbar.quote} />
        <button type="button" className="reader-toolbar__remove" onClick={() => h.remove(id)}>
          <Icon name="trash" /> 取消标记
        </button>
      </div>
    );
  }
  return null;
}

function NoteEditor({ annotation, saving, onSave, onCancel, onRemove }: {
  annotation: ReadingAnnotation;
  saving: boolean;
  onSave(text: string): void;
  onCancel(): void;
  onRemove(): void;
}) {
  const [text, setText] = useState(annotation.note);
  const area = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    setText(annotation.note);
    area.current?.focus();
  }, [annotation.note]);
  return (
    <form
      onSubmit={(event) => {
        event.preventDefault();
        onSave(text);
      }}
    >
      <textarea
        ref={area}
        rows={3}
        placeholder="写下你的想法…"
        aria-label="笔记内容"
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(event) => {
          if (isComposing(event)) return;
          if (event.key === 'Escape') {
            event.preventDefault();
            event.stopPropagation();
            onCancel();
          } else if (event.key === 'Enter' && (event.metaKey || event.ctrlKey)) {
            event.preventDefault();
            onSave(text);
          }
        }}
      />
      <div className="reader-note__bar">
        <time title={fullTime(annotation.updated_at)}>{relativeTime(annotation.updated_at)}</time>
        <button type="button" disabled={saving} onClick={onRemove}>
          删除标记
        </button>
        <button type="button" disabled={saving} onClick={onCancel}>
          取消
        </button>
        <button type="submit" disabled={saving}>
          {saving ? '保存中…' : '保存'}
        </button>
      </div>
    </form>
  );
}

export function noteCounts(annotations: readonly ReadingAnnotation[]) {
  return { marks: annotations.length, notes: annotations.filter((a) => a.note.trim() !== '').length };
}

export function ReaderNotesPanel({ h, annotations, narrow, open, onClose }: {
  h: ReaderHighlights;
  annotations: readonly ReadingAnnotation[];
  narrow: boolean;
  open: boolean;
  onClose(): void;
}) {
  const [saving, setSaving] = useState<string | null>(null);
  const { marks, notes } = noteCounts(annotations);
  const hidden = narrow && !open;
  return (
    <aside id="reader-notes" className={`reader-notes${narrow ? ' reader-notes--sheet' : ''}`} aria-label="标记与笔记" hidden={hidden}>
      <header className="reader-notes__head">
        <h2>{`标记与笔记 ${marks} 条标记 · ${notes} 条笔记`}</h2>
        {narrow && (
          <button type="button" className="icon-button" aria-label="收起标记与笔记" onClick={onClose}>
            ×
          </button>
        )}
      </header>
      {annotations.length === 0 ? (
        <p className="reading-hint">选中正文任意段落即可添加标记，再为标记写笔记。</p>
      ) : (
        annotations.map((a) => {
          const isEditing = h.editing === a.id;
          const isSelected = h.selected === a.id;
          return (
            <article
              key={a.id}
              className={['reader-note', isSelected ? 'is-selected' : '', isEditing ? 'is-editing' : ''].filter(Boolean).join(' ')}
              data-testid="reader-note"
              data-annotation={a.id}
              aria-current={isSelected ? 'true' : undefined}
            >
              <button type="button" className="reader-note__quote" title="在正文中定位" onClick={() => h.locate(a.id)}>
                {a.quote}
              </button>
              {isEditing ? (
                <NoteEditor
                  annotation={a}
                  saving={saving === a.id}
                  onSave={(text) => {
                    setSaving(a.id);
                    void h.saveNote(a.id, text).finally(() => setSaving(null));
                  }}
                  onCancel={() => h.setEditing(null)}
                  onRemove={() => h.remove(a.id)}
                />
              ) : (
                <>
                  {a.note.trim() !== '' && <p className="reader-note__text">{a.note}</p>}
                  <div className="reader-note__bar">
                    <time title={fullTime(a.updated_at)}>{relativeTime(a.updated_at)}</time>
                    <button type="button" onClick={() => h.remove(a.id)}>
                      删除
                    </button>
                    <button type="button" onClick={() => h.writeNote(a.id)}>
                      {a.note.trim() !== '' ? '编辑' : '添加笔记'}
                    </button>
                  </div>
                </>
              )}
            </article>
          );
        })
      )}
      <p className="reading-hint">
        <Icon name="highlighter" /> 选中正文任意段落即可添加标记
      </p>
    </aside>
  );
}
