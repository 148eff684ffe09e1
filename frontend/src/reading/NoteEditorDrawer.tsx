// The Markdown editor of a quick note, opened from its card.

import { useEffect, useRef, useState } from 'react';
import { Dialog } from '../ui/Dialog';
import { fullTime, relativeTime } from '../look/time';
import { isComposing } from '../ui/ime';

export interface EditedNote {
  id: string;
  title: string;
  markdown: string;
  lastEdited: number | null;
}

/** The text with `open` and `close` around the selection; the caret goes after the opening and the selected text. */
export function wrapSelection(text: string, from: number, to: number, open: string, close: string): { text: string; caret: number } {
  const selected = text.slice(from, to);
  return { text: text.slice(0, from) + open + selected + close + text.slice(to), caret: from + open.length + selected.length };
}

const FORMATS: readonly { label: string; open: string; close: string }[] = [
  { label: 'B', open: '**', close: '**' },
  { label: 'I', open: '*', close: '*' },
  { label: '• 列表', open: '\n- ', close: '' },
  { label: '☑ 任务', open: '\n- [ ] ', close: '' },
  { label: '— 线', open: '\n---\n', close: '' },
];

export function NoteEditorDrawer({
  note,
  onSave,
  onDelete,
  onClose,
}: {
  note: EditedNote;
  onSave(markdown: string): Promise<boolean>;
  onDelete(): void;
  onClose(): void;
}) {
  const [text, setText] = useState(note.markdown);
  const [saving, setSaving] = useState(false);
  const area = useRef<HTMLTextAreaElement>(null);
  const caret = useRef<number | null>(null);

  useEffect(() => {
    area.current?.focus();
  }, []);
  useEffect(() => {
    if (caret.current === null || !area.current) return;
    area.current.focus();
    area.current.setSelectionRange(caret.current, caret.current);
    caret.current = null;
  }, [text]);

  const save = async () => {
    if (saving || text.trim() === '') return;
    setSaving(true);
    const ok = await onSave(text);
    setSaving(false);
    if (ok) onClose();
  };

  return (
    <Dialog label="编辑随记" onClose={onClose} className="inbox-drawer">
      <header className="inbox-drawer__head">
        <span className="reading-chip">随记</span>
        <h2>编辑随记</h2>
        {note.lastEdited != null && <time title={fullTime(note.lastEdited)}>{`最后编辑 ${relativeTime(note.lastEdited)}`}</time>}
        <button type="button" className="icon-button" aria-label="关闭" onClick={onClose}>
          ×
        </button>
      </header>
      <div className="inbox-drawer__formats">
        {FORMATS.map((f) => (
          <button
            key={f.label}
            type="button"
            className="button button--small"
            onClick={() => {
              const node = area.current;
              const from = node?.selectionStart ?? text.length;
              const to = node?.selectionEnd ?? text.length;
              const next = wrapSelection(text, from, to, f.open, f.close);
              caret.current = next.caret;
              setText(next.text);
            }}
          >
            {f.label}
          </button>
        ))}
      </div>
      <textarea
        ref={area}
        className="inbox-drawer__text"
        aria-label="随记正文（Markdown）"
        spellCheck={false}
        value={text}
        onChange={(event) => setText(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === 'Enter' && (event.metaKey || event.ctrlKey) && !isComposing(event)) {
            event.preventDefault();
            void save();
          }
        }}
      />
      <footer className="inbox-drawer__foot">
        <button type="button" className="button reading-danger" disabled={saving} onClick={onDelete}>
          删除
        </button>
        <span className="reading-hint">
          <kbd>⌘ / Ctrl + Enter</kbd> 保存
        </span>
        <button type="button" className="button button--solid" disabled={saving || text.trim() === ''} onClick={() => void save()}>
          {saving ? '保存中…' : '保存'}
        </button>
      </footer>
    </Dialog>
  );
}
