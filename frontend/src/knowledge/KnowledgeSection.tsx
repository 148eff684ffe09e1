// The section "知识文档" of a project's detail panel: scan the project's
// Markdown documents, search them, read one rendered (and cleaned) by the
// desktop, and confirm a document's type. The files are never changed.

import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type MouseEvent } from 'react';
import { commandAvailable } from '../backend/commands';
import { activeBridge, backend, backendMode } from '../backend/index';
import { Icon } from '../look/icons';
import { useLinkActionMenu } from '../look/LinkMenu';
import { linkifyBareLinks } from '../reading/reader-body';
import { sanitizeUntrustedHtml } from '../sanitize/html';
import type { KnowledgeApi } from './api';
import { Debouncer, RESCAN_DELAY_MS, replaceDocument, scanStatus, searchQuery } from './model';
import { DOCUMENT_TYPES, typeLabel, type KnowledgeDocument, type KnowledgeDocumentContent, type KnowledgeSearchHit } from './types';
import './knowledge.css';

const message = (error: unknown) => (error instanceof Error ? error.message : String(error));

export interface KnowledgeSectionProps {
  api: KnowledgeApi;
  projectId: string;
  /** The panel is busy with something that locks its buttons. */
  locked: boolean;
  /** Runs one change under the panel's busy key; clears or sets the panel's error. */
  run(key: string, work: () => Promise<void>): Promise<void>;
  onStatus(text: string): void;
  onError(text: string): void;
}

export function KnowledgeSection({ api, projectId, locked, run, onStatus, onError }: KnowledgeSectionProps) {
  const [documents, setDocuments] = useState<KnowledgeDocument[] | null>(null);
  const [query, setQuery] = useState('');
  const [hits, setHits] = useState<KnowledgeSearchHit[] | null>(null);
  const [reading, setReading] = useState<KnowledgeDocumentContent | null>(null);
  const alive = useRef(true);
  const links = useLinkActionMenu(commandAvailable('open_external') ? (url) => backend.openExternal(url) : null);

  useEffect(() => {
    alive.current = true;
    setDocuments(null);
    setHits(null);
    setReading(null);
    return () => {
      alive.current = false;
    };
  }, [projectId]);

  // Once the list is loaded, a board change re-scans silently 5 s later.
  const loaded = documents !== null;
  useEffect(() => {
    if (!loaded || backendMode() !== 'desktop') return;
    const bridge = activeBridge();
    if (!bridge) return;
    const rescan = new Debouncer(RESCAN_DELAY_MS, () => {
      api.scan(projectId).then(
        (report) => alive.current && setDocuments(report.documents),
        () => undefined,
      );
    });
    const off = bridge.listen('desktop://snapshot-changed', () => rescan.trigger());
    return () => {
      off();
      rescan.cancel();
    };
  }, [api, projectId, loaded]);

  const scan = () =>
    run('knowledge', async () => {
      const report = await api.scan(projectId);
      if (!alive.current) return;
      setDocuments(report.documents);
      setReading(null);
      onStatus(scanStatus(report));
    });

  const search = async () => {
    const q = searchQuery(query);
    if (q === null) {
      setHits([]);
      return;
    }
    try {
      const found = await api.search(projectId, q);
      if (!alive.current) return;
      setHits(found);
      onError('');
    } catch (e) {
      onError(message(e));
    }
  };

  const open = (id: string) =>
    run(`doc:${id}`, async () => {
      const doc = await api.read(id);
      if (alive.current) setReading(doc);
    });

  const confirm = (id: string, type: string) =>
    run(`confirm:${id}`, async () => {
      const doc = await api.confirm(id, type);
      if (alive.current) setDocuments((list) => (list ? replaceDocument(list, doc) : list));
    });

  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter' && !e.nativeEvent.isComposing && e.keyCode !== 229) {
      e.preventDefault();
      void search();
    }
  };
  // The document's HTML comes from files of the project: cleaned here once
  // more, bare addresses made links, and no click on a link leaves the app.
  const body = useRef<HTMLDivElement>(null);
  const html = reading?.content_html;
  useLayoutEffect(() => {
    const el = body.current;
    if (!el || html === undefined) return;
    el.innerHTML = sanitizeUntrustedHtml(html);
    linkifyBareLinks(el);
  }, [html]);
  const onReaderClick = (e: MouseEvent<HTMLDivElement>) => {
    links.takeLinkClick(e);
  };

  return (
    <section className="ws-panel__section kn-section" aria-label="知识文档">
      <div className="ws-panel__head">
        <h3>知识文档</h3>
        <button type="button" className="ws-button" disabled={locked} onClick={() => void scan()}>
          <Icon name="refresh" /> 扫描文档
        </button>
        <span className="kn-note">Markdown 原文件始终保留，索引只读。文件变更后 5 秒自动重建索引。</span>
      </div>

      <div className="kn-search" data-testid="knowledge-search">
        <input
          type="search"
          name="搜索知识文档"
          aria-label="搜索知识文档"
          placeholder="全文搜索（标题与正文）"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={onKey}
        />
        <button type="button" className="ws-button" disabled={locked || query.trim() === ''} onClick={() => void search()}>
          <Icon name="target" /> 搜索
        </button>
      </div>

      {hits !== null &&
        (hits.length === 0 ? (
          <p className="kn-empty">没有匹配的文档。</p>
        ) : (
          <ul className="kn-hits" data-testid="knowledge-search-hits">
            {hits.map((hit) => (
              <li key={hit.document.id}>
                <button type="button" className="kn-hit" disabled={locked} onClick={() => void open(hit.document.id)}>
                  <strong>{hit.document.title}</strong>
                  <span className="kn-path">{hit.document.relative_path}</span>
                  <span className="kn-snippet">{hit.snippet}</span>
                </button>
              </li>
            ))}
          </ul>
        ))}

      {documents !== null &&
        (documents.length === 0 ? (
          <p className="kn-empty">没有找到 Markdown 文档。</p>
        ) : (
          <ul className="kn-docs" data-testid="knowledge-docs">
            {documents.map((doc) => (
              <li key={doc.id} className={doc.tombstone ? 'kn-doc ws-doc--tombstone' : 'kn-doc'}>
                <button type="button" className="kn-doc__open" disabled={doc.tombstone || locked} onClick={() => void open(doc.id)}>
                  <strong>{doc.title}</strong>
                  <span className="kn-path">{doc.relative_path}</span>
                </button>
                <select
                  name={`文档类型 ${doc.title}`}
                  aria-label={`文档类型 ${doc.title}`}
                  value={doc.logical_type}
                  onChange={(e) => void confirm(doc.id, e.target.value)}
                >
                  {(DOCUMENT_TYPES.some((t) => t.type === doc.logical_type) ? DOCUMENT_TYPES : [...DOCUMENT_TYPES, { type: doc.logical_type, label: doc.logical_type }]).map((t) => (
                    <option key={t.type} value={t.type}>
                      {t.label}
                    </option>
                  ))}
                </select>
                <span className="ws-badge">{doc.classification_source === 'confirmed' ? '已确认' : '建议'}</span>
                {doc.tombstone && <span className="ws-badge ws-badge--missing">文件已删除</span>}
              </li>
            ))}
          </ul>
        ))}

      {reading && (
        <article className="kn-reader" data-testid="knowledge-reader">
          <h4>{reading.title}</h4>
          <p className="kn-path">
            {reading.relative_path} · {typeLabel(reading.logical_type)} · HTML 由 Markdown 重建，不落盘
          </p>
          {/* Rendered and cleaned by the desktop; cleaned again and filled in above. */}
          <div
            ref={body}
            className="kn-reader__body"
            onClick={onReaderClick}
            onAuxClick={(e) => {
              if ((e.target as Element).closest?.('a')) e.preventDefault();
            }}
          />
        </article>
      )}
      {links.menu}
    </section>
  );
}
