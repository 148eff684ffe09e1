// The capture window's sheet: one text area for writing a thought down at
// once. Saving (button, ⌘/Ctrl+Enter, or the window losing focus) sends the
// text as a capture note and hides the window; Escape throws it away. A
// failed save keeps the text and says why.

import { useCallback, useEffect, useRef, useState, type ChangeEvent } from 'react';
import { Icon } from '../look/icons';
import './capture.css';

export interface CaptureSheetApi {
  /** Stores the text as a capture note (the text exactly as typed). */
  append(text: string): Promise<unknown>;
  /** Hides this window; does nothing outside the desktop. */
  hide(): Promise<void>;
  /** True on the desktop; outside it the sheet confirms a save itself. */
  desktop: boolean;
}

const message = (e: unknown) => (e instanceof Error ? e.message : typeof e === 'string' ? e : String(e));
const encoder = new TextEncoder();

/** The text's size in UTF-8 bytes with zh-CN digit grouping, against the shown scale. */
export function byteCounter(text: string): string {
  return `${encoder.encode(text).length.toLocaleString('zh-CN')} / 65,536 bytes`;
}

const nextFrame = (run: () => void) => {
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(run);
  else setTimeout(run, 0);
};

export function CaptureSheet({ api }: { api: CaptureSheetApi }) {
  const [text, setText] = useState('');
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState('');
  const [saved, setSaved] = useState(false);
  const area = useRef<HTMLTextAreaElement>(null);
  // What the window listeners read: always the latest values.
  const latest = useRef({ text: '', dirty: false, lastSubmitted: '', saving: false, skipNextBlur: false });

  const focusArea = useCallback(() => nextFrame(() => area.current?.focus()), []);

  const reset = () => {
    latest.current.text = '';
    latest.current.dirty = false;
    latest.current.lastSubmitted = '';
    setText('');
  };

  const hide = useCallback(() => {
    latest.current.skipNextBlur = true;
    void api.hide().catch(() => undefined);
  }, [api]);

  const save = useCallback(async () => {
    const now = latest.current;
    if (!now.dirty || now.text.trim() === '' || now.saving || now.text === now.lastSubmitted) return;
    const sent = now.text;
    now.lastSubmitted = sent;
    now.saving = true;
    setSaving(true);
    setError('');
    setSaved(false);
    try {
      await api.append(sent);
      if (latest.current.text === sent) reset();
      setSaved(true);
      hide();
    } catch (e) {
      latest.current.lastSubmitted = '';
      setError(message(e));
      focusArea();
    } finally {
      latest.current.saving = false;
      setSaving(false);
    }
  }, [api, hide, focusArea]);

  const discard = useCallback(() => {
    reset();
    setError('');
    hide();
  }, [hide]);

  const onChange = (event: ChangeEvent<HTMLTextAreaElement>) => {
    const value = event.target.value;
    latest.current.text = value;
    latest.current.dirty = true;
    latest.current.lastSubmitted = '';
    setText(value);
    setSaved(false);
    setError('');
  };

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.isComposing) return;
      if (event.key === 'Escape') {
        event.preventDefault();
        discard();
      } else if (event.key === 'Enter' && (event.metaKey || event.ctrlKey)) {
        event.preventDefault();
        void save();
      }
    };
    const onFocus = () => focusArea();
    const onBlur = () => {
      if (latest.current.skipNextBlur) {
        latest.current.skipNextBlur = false;
        return;
      }
      void save();
    };
    window.addEventListener('keydown', onKey);
    window.addEventListener('focus', onFocus);
    window.addEventListener('blur', onBlur);
    focusArea();
    return () => {
      window.removeEventListener('keydown', onKey);
      window.removeEventListener('focus', onFocus);
      window.removeEventListener('blur', onBlur);
    };
  }, [discard, save, focusArea]);

  const blank = text.trim() === '';

  return (
    <main className="capture-window">
      <header className="capture-window__header">
        <span className="capture-window__mark" aria-hidden="true">
          Or
        </span>
        <h1>快速随记</h1>
        <button type="button" className="capture-window__close" aria-label="关闭速记窗口" onClick={discard}>
          <kbd>Esc</kbd>
        </button>
      </header>
      <section className="capture-window__sheet">
        <p className="capture-window__caption">CAPTURE / 01</p>
        <label htmlFor="capture-window-text">现在想到什么？</label>
        <textarea
          id="capture-window-text"
          ref={area}
          rows={5}
          value={text}
          placeholder="记下原话，不用整理……"
          disabled={saving}
          onChange={onChange}
        />
        <hr />
      </section>
      <footer className="capture-window__footer">
        <span className="capture-window__counter">{byteCounter(text)}</span>
        <button type="button" className="capture-save" disabled={blank || saving} onClick={() => void save()}>
          {saving ? '正在存入…' : '存入随记'}
          <span className="capture-save__keys" aria-hidden="true">
            <kbd>⌘</kbd>/<kbd>Ctrl</kbd> + <kbd>↵</kbd>
          </span>
        </button>
      </footer>
      {error !== '' && (
        <div className="capture-window__error" role="alert">
          <Icon name="alert" />
          <strong>没有保存，原文仍在。</strong>
          <span>{error}</span>
        </div>
      )}
      {!api.desktop && saved && (
        <p className="capture-window__saved" role="status">
          已存入随记。
        </p>
      )}
    </main>
  );
}
