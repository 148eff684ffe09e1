// The top of the inbox: one input for a link or a quick note, the tools that
// bring in more (a browser page's HTML, a local file, a batch of links), the
// batch panel and its result, and the offer to import links found on the
// clipboard.

import { useEffect, useRef, useState, type FormEvent } from 'react';
import { Dialog } from '../ui/Dialog';
import { Icon } from '../look/icons';
import { isComposing } from '../ui/ime';
import { clipboardFingerprint, CLIPBOARD_HANDLED_KEY } from '../settings/device-keys';
import { readText, writeText, type KeyValueStorage } from '../settings/storage';
import { displayHost } from './derive';
import { extractLinks, isLinkInput, LINK_SCOPES, normalizeLink, type LinkScope } from './links';
import type { ReadingModel, ReadingState } from './model';

const MOBILE_AGENT = /android|iphone|ipad/i;

export function AddForm({ model, state, narrow, onBatch }: { model: ReadingModel; state: ReadingState; narrow: boolean; onBatch(): void }) {
  const [text, setText] = useState('');
  const [browserSave, setBrowserSave] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const blank = text.trim() === '';
  const linkMode = isLinkInput(text);
  const locked = state.adding || state.batch.running;
  const api = model.api;

  const submit = async () => {
    if (locked || blank) return;
    const links = extractLinks(text, 'all');
    if (links.length > 1) {
      setText('');
      input.current?.focus();
      await model.addBatch(links);
      return;
    }
    const ok = normalizeLink(text) !== null ? await model.add(text) : await model.noteAppend(text);
    if (ok) {
      setText('');
      input.current?.focus();
    }
  };

  const formClass = ['inbox-add', state.adding ? 'is-busy' : '', blank ? '' : linkMode ? 'is-link' : 'is-note'].filter(Boolean).join(' ');
  const showBrowserSave = !MOBILE_AGENT.test(typeof navigator === 'undefined' ? '' : navigator.userAgent) && api.can('reading_import_browser');
  const showFileImport = api.can('reading_import_file');

  return (
    <div className="inbox-add-area">
      <form
        className={formClass}
        onSubmit={(event: FormEvent) => {
          event.preventDefault();
          void submit();
        }}
      >
        <Icon name={linkMode ? 'link' : 'capture'} />
        <input
          ref={input}
          type="text"
          value={text}
          autoComplete="off"
          spellCheck={false}
          aria-label="收件箱输入：链接存文章，文本记随记"
          placeholder={narrow ? '粘贴链接或打字记随记' : '粘贴链接存文章，打字记随记'}
          disabled={state.adding}
          onChange={(event) => {
            setText(event.target.value);
            if (state.addError) model.clearAddError();
          }}
          onKeyDown={(event) => {
            if (event.key === 'Enter' && isComposing(event)) event.preventDefault();
          }}
        />
        <button type="submit" className="button button--solid" disabled={state.adding || blank}>
          {state.adding ? '处理中…' : linkMode ? '添加文章' : '存入随记'}
        </button>
      </form>
      <p className="inbox-add__hint" style={{ visibility: blank ? 'hidden' : 'visible' }}>
        {linkMode ? '检测到链接 → 存为文章，正文自动抓取解析' : '直接打字 → 存入随记'}
      </p>
      {state.addError && (
        <p role="alert" className="reading-alert">
          {state.addError}
        </p>
      )}
      <div className="inbox-tools">
        {showBrowserSave && (
          <button
            type="button"
            className="button button--small"
            disabled={locked}
            title="从浏览器保存当前页——抓取浏览器当前标签页的正文，解析后存为文章（桌面端功能）。"
            onClick={() => setBrowserSave(true)}
          >
            <Icon name="download" /> 浏览器保存
          </button>
        )}
        {showFileImport && (
          <button
            type="button"
            className="button button--small"
            disabled={locked}
            title="打开本地文件导入——支持 HTML / Markdown / 纯文本；在文件管理器里「打开方式」选 Orlix 同效，都落进收件箱。"
            onClick={() => {
              void (async () => {
                let path: string | null;
                try {
                  path = await api.chooseImportFile();
                } catch {
                  path = null;
                }
                if (path) await model.importFile(path);
              })();
            }}
          >
            <Icon name="folder" /> 打开文件
          </button>
        )}
        <button
          type="button"
          className="button button--small"
          disabled={locked}
          title="批量导入——粘贴多行链接一次存为多篇，自动忽略链接之外的文字，支持微信公众号与 X（推特）链接。"
          onClick={onBatch}
        >
          <Icon name="inbox" /> 批量导入
        </button>
      </div>
      {browserSave && (
        <BrowserSaveDialog
          onClose={() => setBrowserSave(false)}
          onSave={(url, html) => {
            setBrowserSave(false);
            void model.importBrowserPage(url, html);
          }}
        />
      )}
    </div>
  );
}

/** Saving a browser page: its address, then its HTML pasted into a multi-line area. */
export function BrowserSaveDialog({ onClose, onSave }: { onClose(): void; onSave(url: string, html: string): void }) {
  const [url, setUrl] = useState('');
  const [html, setHtml] = useState('');
  const ready = url.trim() !== '' && html.trim() !== '';
  return (
    <Dialog label="浏览器保存" onClose={onClose} className="reading-browser-save">
      <form
        onSubmit={(event) => {
          event.preventDefault();
          if (ready) onSave(url.trim(), html);
        }}
      >
        <h2>浏览器保存</h2>
        <label>
          <span>粘贴浏览器当前页面的 URL</span>
          <input type="text" value={url} autoFocus spellCheck={false} autoComplete="off" onChange={(e) => setUrl(e.target.value)} />
        </label>
        <label>
          <span>粘贴浏览器复制的页面 HTML（开发者工具中复制 outerHTML）</span>
          <textarea rows={10} value={html} spellCheck={false} onChange={(e) => setHtml(e.target.value)} />
        </label>
        <div className="reading-dialog__foot">
          <button type="button" className="button" onClick={onClose}>
            取消
          </button>
          <button type="submit" className="button button--solid" disabled={!ready}>
            保存
          </button>
        </div>
      </form>
    </Dialog>
  );
}

export function BatchPanel({ model, state, onClose }: { model: ReadingModel; state: ReadingState; onClose(): void }) {
  const [text, setText] = useState('');
  const [scope, setScope] = useState<LinkScope>('all');
  const running = state.batch.running;
  const found = LINK_SCOPES.map((s) => ({ ...s, links: extractLinks(text, s.scope) }));
  const active = found.find((s) => s.scope === scope)!;
  return (
    <section className="reading-batch" aria-label="批量导入">
      <textarea
        rows={5}
        aria-label="批量导入内容"
        placeholder="粘贴包含链接的内容，例如聊天记录或笔记。链接之外的文字会被忽略。"
        value={text}
        disabled={running}
        onChange={(event) => setText(event.target.value)}
      />
      <div role="group" aria-label="导入范围" className="reading-chips">
        {found.map((s) => (
          <button
            key={s.scope}
            type="button"
            className={`reading-filter${s.scope === scope ? ' is-active' : ''}`}
            aria-pressed={s.scope === scope}
            disabled={running}
            onClick={() => setScope(s.scope)}
          >
            {s.label} <span className="reading-filter__count">{s.links.length}</span>
          </button>
        ))}
      </div>
      <p className="reading-hint">全部类型同时支持普通网页文章</p>
      <div className="reading-batch__actions">
        <button
          type="button"
          className="button button--solid"
          disabled={active.links.length === 0 || running}
          onClick={() => {
            void model.addBatch(active.links).then(() => {
              setText('');
              onClose();
            });
          }}
        >
          {running ? '正在放入列表…' : '导入'}
        </button>
        <button type="button" className="button" onClick={onClose}>
          关闭
        </button>
      </div>
    </section>
  );
}

export function BatchResult({ state }: { state: ReadingState }) {
  const { batch, batchErrors } = state;
  if (batch.total === 0 || batch.running) return null;
  return (
    <div className="reading-batch-result" role="status">
      <p>
        {`已放入 ${batch.ok} 条，正文在后台解析；可直接继续添加。`}
        {batch.failed > 0 && ` 另有 ${batch.failed} 条链接无法识别。`}
      </p>
      {batchErrors.length > 0 && (
        <ul>
          {batchErrors.slice(-5).map((e, i) => (
            <li key={i} title={e.url}>{`${e.url} — ${e.message}`}</li>
          ))}
        </ul>
      )}
    </div>
  );
}

export interface ClipboardOffer {
  urls: string[];
  fingerprint: string;
}

/** The clipboard's links worth offering, or null (no links, or this text was answered before). */
export function clipboardOffer(text: string | null, storage: KeyValueStorage | null): ClipboardOffer | null {
  if (!text || !/https?:\/\//i.test(text)) return null;
  const urls = extractLinks(text, 'all');
  if (urls.length === 0) return null;
  const fingerprint = clipboardFingerprint(text);
  if (readText(storage, CLIPBOARD_HANDLED_KEY) === fingerprint) return null;
  return { urls, fingerprint };
}

/** Reads the clipboard when the inbox is shown and whenever the setting changes; a late answer is dropped. */
export function useClipboardOffer(model: ReadingModel, enabled: boolean, storage: KeyValueStorage | null) {
  const [offer, setOffer] = useState<ClipboardOffer | null>(null);
  useEffect(() => {
    if (!enabled) {
      setOffer(null);
      return undefined;
    }
    let alive = true;
    void model.api.clipboardText().then((text) => {
      if (alive) setOffer(clipboardOffer(text, storage));
    });
    return () => {
      alive = false;
    };
  }, [enabled, model, storage]);
  const answer = (importing: boolean) => {
    if (!offer) return;
    writeText(storage, CLIPBOARD_HANDLED_KEY, offer.fingerprint);
    setOffer(null);
    if (!importing) return;
    if (offer.urls.length === 1) void model.add(offer.urls[0]!);
    else void model.addBatch(offer.urls);
  };
  return { offer, answer };
}

export function ClipboardOfferLine({ offer, onAnswer }: { offer: ClipboardOffer; onAnswer(importing: boolean): void }) {
  const one = offer.urls.length === 1;
  return (
    <div className="reading-clipboard" role="status" aria-label="剪贴板链接">
      <span>{one ? `剪贴板里有链接 ${displayHost(offer.urls[0]!)}，要导入吗？` : `剪贴板里有 ${offer.urls.length} 条链接，要全部导入吗？`}</span>
      <button type="button" className="button button--small button--solid" onClick={() => onAnswer(true)}>
        {one ? '导入' : '批量导入'}
      </button>
      <button type="button" className="button button--small" onClick={() => onAnswer(false)}>
        忽略
      </button>
    </div>
  );
}
