// The reading view of the main window: the inbox list, or the reader while an
// article is open.

import { memo, useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode, type RefObject } from 'react';
import { useAppSettings } from '../settings/use-settings';
import { browserStorage } from '../settings/storage';
import { Menu } from '../ui/Menu';
import { Icon } from '../look/icons';
import { libraryCounts, visibleItems, type KindFilter, type StateFilter } from './derive';
import { ExportController, type ExportNotice } from './exports';
import { AddForm, BatchPanel, BatchResult, ClipboardOfferLine, useClipboardOffer } from './InboxAdd';
import { NoteEditorDrawer, type EditedNote } from './NoteEditorDrawer';
import { ReadingCard, type CardActions } from './ReadingCards';
import { ArticleReader } from './ArticleReader';
import { useReadingState } from './use-reading';
import { useRowWindow } from './use-window';
import type { ReadingModel } from './model';
import type { ReadingArticle } from './types';
import { settingsStore } from '../settings/app-settings';
import type { ExportRecord } from '../settings/device-keys';
import './reading.css';

/** Every card has the same height, so a long list shows only the rows in view. */
const ROW_HEIGHT = 128;

const KIND_CHIPS: readonly { value: KindFilter; label: string }[] = [
  { value: 'all', label: '全部' },
  { value: 'article', label: '文章' },
  { value: 'note', label: '随记' },
];
const STATE_CHIPS: readonly { value: StateFilter; label: string }[] = [
  { value: 'all', label: '全部' },
  { value: 'unread', label: '未读' },
  { value: 'reading', label: '进行中' },
  { value: 'read', label: '已读' },
];

export interface ReadingViewProps {
  model: ReadingModel;
  /** Switches to the capture-sorting view. */
  onSortCaptures(): void;
  /** The sync control of the header (it reloads the list itself through the model). */
  sync?: ReactNode;
  openExternal: ((url: string) => Promise<void>) | null;
}

export function ReadingView(props: ReadingViewProps) {
  const state = useReadingState(props.model);
  if (state.open) {
    return <ArticleReader key={state.open.id} model={props.model} article={state.open} openExternal={props.openExternal} />;
  }
  return <InboxView {...props} />;
}

function InboxView({ model, onSortCaptures, sync }: ReadingViewProps) {
  const state = useReadingState(model);
  const settings = useAppSettings();
  const storage = browserStorage();
  const api = model.api;
  const [narrow] = useState(() => typeof window !== 'undefined' && window.innerWidth <= 719);
  const [batchOpen, setBatchOpen] = useState(false);
  const [editing, setEditing] = useState<EditedNote | null>(null);
  const [menu, setMenu] = useState<{ id: string; x: number; y: number } | null>(null);
  const exports = useMemo(() => new ExportController(api, storage, () => settingsStore().read()), [api, storage]);
  const exportState = useSyncExternalStore(exports.subscribe, exports.getState, exports.getState);
  useEffect(() => () => exports.stop(), [exports]);
  const clipboard = useClipboardOffer(model, settings.clipboardImport && api.can('reading_clipboard_text'), storage);
  const canExport = api.desktop ? api.can('reading_export_article') : true;

  const counts = useMemo(() => libraryCounts(state.articles), [state.articles]);
  const visible = useMemo(() => visibleItems(state.articles, state.filter, state.kindFilter), [state.articles, state.filter, state.kindFilter]);
  const scroller = useRef<HTMLElement>(null);

  const exportRunning = exportState.running;
  const actions = useMemo<CardActions>(
    () => ({
      open: (id) => void model.openArticle(id),
      retry: (id) => void model.retryParse(id),
      setRead: (id, read) => void model.setRead(id, read),
      remove: (item: ReadingArticle) => {
        const question = item.kind === 'note' ? `删除随记「${item.title}」？` : `删除「${item.title}」？本地正文、图片与笔记都会一并删除。`;
        if (!window.confirm(question)) return;
        if (item.kind !== 'note') exports.forget(item.id);
        void model.remove(item.id);
      },
      editNote: (id) => {
        void model.getDetail(id).then(
          (detail) => setEditing({ id, title: detail.title, markdown: detail.markdown ?? '', lastEdited: detail.updated_at }),
          () => {},
        );
      },
      exportMenu: (id, x, y) => {
        if (canExport && !exports.getState().running) setMenu({ id, x, y });
      },
      openExportDir: (record) => void exports.openRecordDir(record),
    }),
    [model, exports, canExport],
  );
  const closeMenu = useCallback(() => setMenu(null), []);

  let body: ReactNode;
  if (state.loading) body = <p className="reading-empty">正在读取收件箱…</p>;
  else if (state.articles.length === 0) {
    body = (
      <div className="reading-empty">
        <h2>收件箱还是空的</h2>
        <p>粘贴链接存文章，直接打字记随记；文件管理器里「打开方式」选 Orlix 的内容也落在这里。</p>
      </div>
    );
  } else if (visible.length === 0) {
    body = (
      <div className="reading-empty">
        <h2>这个筛选下没有内容</h2>
        <p>换一个类型或状态看看，或者从上面的输入框添加。</p>
      </div>
    );
  } else {
    body = (
      <InboxList
        scroller={scroller}
        items={visible}
        busy={state.busy}
        opening={state.opening}
        toAsset={api.toAsset}
        records={exportState.records}
        actions={actions}
      />
    );
  }

  return (
    <section ref={scroller} className="reading-view" data-testid="reading-inbox" aria-label="收件箱">
      <header className="inbox-header">
        <h1>收件箱</h1>
        <p className="inbox-header__counts">
          {`${counts.articles} 文章`}
          <span aria-hidden="true"> · </span>
          {`${counts.notes} 随记`}
          <span aria-hidden="true"> · </span>
          {`${counts.unread} 未读`}
        </p>
        {/* The reading sync control sits here. */}
        {sync}
      </header>
      <AddForm model={model} state={state} narrow={narrow} onBatch={() => setBatchOpen(true)} />
      {batchOpen && <BatchPanel model={model} state={state} onClose={() => setBatchOpen(false)} />}
      <BatchResult state={state} />
      <div className="reading-toolbar">
        <div role="group" aria-label="按类型筛选" className="reading-chips">
          {KIND_CHIPS.map((chip) => (
            <FilterChip
              key={chip.value}
              label={chip.label}
              count={chip.value === 'all' ? counts.all : chip.value === 'article' ? counts.articles : counts.notes}
              active={state.kindFilter === chip.value}
              onClick={() => model.setKindFilter(chip.value)}
            />
          ))}
        </div>
        <span className="reading-toolbar__divider" aria-hidden="true" />
        <div role="group" aria-label="按阅读状态筛选" className="reading-chips">
          {STATE_CHIPS.map((chip) => (
            <FilterChip
              key={chip.value}
              label={chip.label}
              count={chip.value === 'all' ? counts.all : counts[chip.value]}
              active={state.filter === chip.value}
              onClick={() => model.setFilter(chip.value)}
            />
          ))}
        </div>
        <button type="button" className="reading-toolbar__sort" title="随记分拣：把收件箱里的随记转成项目任务，原话留档" onClick={onSortCaptures}>
          随记分拣 <Icon name="arrow" />
        </button>
      </div>
      {clipboard.offer && <ClipboardOfferLine offer={clipboard.offer} onAnswer={clipboard.answer} />}
      {state.error && (
        <p role="alert" className="reading-alert">
          {state.error}
        </p>
      )}
      {exportState.notice && <ExportNoticeLine notice={exportState.notice} exports={exports} running={exportRunning} />}
      {body}
      {menu && (
        <Menu
          x={menu.x}
          y={menu.y}
          label="另存文章"
          onClose={closeMenu}
          entries={[
            { label: '另存为 HTML', onSelect: () => void exports.exportArticle(menu.id, 'html') },
            { label: '另存为 Markdown', onSelect: () => void exports.exportArticle(menu.id, 'markdown') },
          ]}
        />
      )}
      {editing && (
        <NoteEditorDrawer
          note={editing}
          onClose={() => setEditing(null)}
          onSave={(markdown) => model.noteUpdate(editing.id, markdown)}
          onDelete={() => {
            if (!window.confirm(`删除随记「${editing.title}」？`)) return;
            void model.remove(editing.id);
            setEditing(null);
          }}
        />
      )}
    </section>
  );
}

interface InboxListProps {
  scroller: RefObject<HTMLElement | null>;
  items: ReadingArticle[];
  busy: ReadonlySet<string>;
  opening: string | null;
  toAsset: ((path: string) => string) | null;
  records: Record<string, ExportRecord>;
  actions: CardActions;
}

/** The cards in view of a list of any length; scrolling renders only this list again. */
const InboxList = memo(function InboxList({ scroller, items, busy, opening, toAsset, records, actions }: InboxListProps) {
  const list = useRef<HTMLUListElement>(null);
  const rows = useRowWindow(scroller, list, items.length, ROW_HEIGHT);
  return (
    <ul ref={list} className="reading-list" aria-label="收件箱条目" style={{ height: items.length * ROW_HEIGHT }}>
      {items.slice(rows.start, rows.end).map((item, i) => (
        <li
          key={item.id}
          aria-setsize={items.length}
          aria-posinset={rows.start + i + 1}
          style={{ top: (rows.start + i) * ROW_HEIGHT, height: ROW_HEIGHT - 8 }}
        >
          <ReadingCard
            item={item}
            busy={busy.has(item.id)}
            opening={opening === item.id}
            toAsset={toAsset}
            saved={records[item.id] ?? null}
            actions={actions}
          />
        </li>
      ))}
    </ul>
  );
});

function FilterChip({ label, count, active, onClick }: { label: string; count: number; active: boolean; onClick(): void }) {
  return (
    <button type="button" className={`reading-filter${active ? ' is-active' : ''}`} aria-pressed={active} onClick={onClick}>
      {label} <span className="reading-filter__count">{count}</span>
    </button>
  );
}

function ExportNoticeLine({ notice, exports, running }: { notice: ExportNotice; exports: ExportController; running: boolean }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return undefined;
    const timer = setTimeout(() => setCopied(false), 1200);
    return () => clearTimeout(timer);
  }, [copied]);
  const alert = notice.kind !== 'status';
  return (
    <div className={`reading-export-notice reading-export-notice--${notice.kind}`} data-testid="reading-export-notice" role={alert ? 'alert' : 'status'}>
      <span>{notice.message}</span>
      {notice.kind === 'dir-missing' && notice.redo ? (
        <button type="button" className="button button--small" disabled={running} onClick={() => void exports.exportArticle(notice.redo!.id, notice.redo!.format)}>
          <Icon name="download" /> 重新下载
        </button>
      ) : (
        <>
          {notice.path && (
            <button type="button" className="button button--small" onClick={() => void exports.openFile(notice.path!)}>
              <Icon name="external" /> 打开
            </button>
          )}
          {notice.dir && (
            <>
              <button type="button" className="button button--small" onClick={() => void exports.openDir(notice.dir!, notice.redo)}>
                <Icon name="folder" /> 打开目录
              </button>
              <button
                type="button"
                className="button button--small"
                onClick={() => {
                  navigator.clipboard.writeText(notice.dir!).then(() => setCopied(true), () => {});
                }}
              >
                <Icon name="copy" /> {copied ? '已复制' : '复制路径'}
              </button>
            </>
          )}
        </>
      )}
    </div>
  );
}
