// The body editor: a dialog floated over the page's content area. A body is
// one line, so every line break typed or pasted becomes one space; a stray
// pointer press outside never throws away an unsaved edit.

import { useContext, useEffect, useLayoutEffect, useRef, useState, type RefObject, type SyntheticEvent } from 'react';
import { createPortal } from 'react-dom';
import type { Task } from '../backend/types';
import { isSubmitEnter } from '../ui/ime';
import { CardMemoryContext, focusInField, followBody, placeFocus, type EditorDraft } from './card-memory';
import { canSaveBody, editorBox, singleLine, type Box } from './card-model';
import { InlineMarkdown } from './Markdown';

export interface BodyEditorProps {
  task: Task;
  readOnly: boolean;
  busy: boolean;
  cardRef: RefObject<HTMLElement | null>;
  onSave(body: string): Promise<boolean>;
  onClose(): void;
}

function contentArea(): Box {
  const area = document.querySelector('.workspace__content');
  if (area) {
    const r = area.getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height };
  }
  return { left: 0, top: 0, width: window.innerWidth, height: window.innerHeight };
}

const stop = (event: SyntheticEvent) => event.stopPropagation();

export function BodyEditor({ task, readOnly, busy, cardRef, onSave, onClose }: BodyEditorProps) {
  const memory = useContext(CardMemoryContext);
  const id = task.id;
  // an editor of a card built anew for the same task resumes the old one's draft
  const [resumed] = useState(() => (id !== null ? memory?.editor(id) : undefined));
  const [edit, setEdit] = useState<EditorDraft>(() => followBody(resumed ?? { draft: task.body, from: task.body }, task.body));
  const [box, setBox] = useState<Box>(() => editorBox(contentArea(), { width: window.innerWidth, height: window.innerHeight }));
  const ref = useRef<HTMLElement>(null);
  const fieldRef = useRef<HTMLTextAreaElement>(null);
  const caret = useRef<number | null>(null);

  // A new snapshot changed the body: a draft nobody touched follows it.
  let current = edit;
  if (edit.from !== task.body) {
    current = followBody(edit, task.body);
    setEdit(current);
  }
  const draft = current.draft;
  const latest = useRef({ draft, body: task.body, readOnly, onClose });
  latest.current = { draft, body: task.body, readOnly, onClose };

  useLayoutEffect(() => {
    if (id !== null) memory?.setEditor(id, edit);
  }, [memory, id, edit]);

  useLayoutEffect(() => {
    const field = fieldRef.current;
    if (!field) return undefined;
    if (resumed === undefined) {
      field.focus();
      field.setSelectionRange(field.value.length, field.value.length);
    } else {
      const spot = id !== null ? memory?.focus(id) : undefined;
      if (spot?.in === 'editor') placeFocus(field, spot.caret);
    }
    return () => {
      const spot = focusInField(field);
      if (spot && id !== null) memory?.leaveFocus(id, spot);
    };
  }, []);

  useLayoutEffect(() => {
    const field = fieldRef.current;
    if (field && caret.current !== null) {
      field.setSelectionRange(caret.current, caret.current);
      caret.current = null;
    }
  }, [draft]);

  useEffect(() => {
    const place = () => setBox(editorBox(contentArea(), { width: window.innerWidth, height: window.innerHeight }));
    const onPointerDown = (event: PointerEvent) => {
      const target = event.target as Node | null;
      if (!target || ref.current?.contains(target) || cardRef.current?.contains(target)) return;
      const { draft: current, body, readOnly: viewer, onClose: close } = latest.current;
      if (viewer || current === body) close();
    };
    window.addEventListener('resize', place);
    window.addEventListener('scroll', place, true);
    window.addEventListener('pointerdown', onPointerDown, true);
    return () => {
      window.removeEventListener('resize', place);
      window.removeEventListener('scroll', place, true);
      window.removeEventListener('pointerdown', onPointerDown, true);
    };
  }, [cardRef]);

  const trimmed = draft.trim();
  const saveable = canSaveBody(draft, task.body, readOnly, busy);
  const save = async () => {
    if (readOnly || busy) return;
    if (trimmed === task.body || trimmed.length === 0) {
      if (trimmed === task.body) onClose();
      return;
    }
    if (await onSave(trimmed)) onClose();
  };

  const heading = readOnly ? '任务正文 · 只读' : '编辑任务正文';
  return createPortal(
    <section
      ref={ref}
      role="dialog"
      aria-label={heading}
      className={`body-editor${readOnly ? ' is-read-only' : ''}`}
      style={{ position: 'fixed', left: box.left, top: box.top, width: box.width, height: box.height }}
      onKeyDown={stop}
      onClick={stop}
      onContextMenu={stop}
      onDragStart={stop}
      onPointerDown={stop}
      onMouseDown={stop}
    >
      <header className="body-editor__header">
        <h2>{heading}</h2>
        {task.source_path !== undefined && <span className="body-editor__source mono">{task.source_path}</span>}
      </header>
      <textarea
        ref={fieldRef}
        className="body-editor__field"
        aria-label="任务正文 Markdown"
        spellCheck={false}
        readOnly={readOnly}
        value={draft}
        onChange={(event) => {
          const field = event.target;
          const at = field.selectionStart ?? field.value.length;
          const next = singleLine(field.value);
          if (next !== field.value) caret.current = singleLine(field.value.slice(0, at)).length;
          setEdit((now) => ({ ...now, draft: next }));
        }}
        onKeyDown={(event) => {
          if (event.key === 'Escape' && !event.nativeEvent.isComposing) {
            event.preventDefault();
            onClose();
            return;
          }
          if (isSubmitEnter(event)) {
            event.preventDefault();
            void save();
          }
        }}
      />
      {!readOnly && draft !== task.body && trimmed.length > 0 && (
        <div className="body-editor__preview" aria-label="渲染预览" role="region">
          <InlineMarkdown text={draft} />
        </div>
      )}
      <p className="body-editor__hint">
        {readOnly ? '来源只读：可选择并复制文字。' : '支持 **粗体**、`代码`、*斜体*、~~删除线~~、[链接](url)。回车保存，Esc 取消。'}
      </p>
      <footer className="body-editor__actions">
        <button type="button" className="button" onClick={onClose}>
          {readOnly ? '关闭' : '取消'}
        </button>
        {!readOnly && (
          <button type="button" className="button button--solid" disabled={!saveable && trimmed !== task.body} onClick={() => void save()}>
            {busy ? '写入中' : '保存'}
          </button>
        )}
      </footer>
    </section>,
    document.body,
  );
}
