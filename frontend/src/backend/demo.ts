// The backend of a browser with no project service: a demo project and AI
// feed in memory, and as captures the notes of the demo reading library.
// Nothing here leaves the page; writes change the memory and notify the demo
// listeners a moment later, as the desktop's watcher would. Query parameters
// pick variants of the demo: `mock` ("empty", "no-project", "load-error"),
// `ai` ("none", "empty") and `policy` ("strict").

import { browserPart } from './browser';
import type { BackendImpl, DesktopIntent } from './desktop';
import { DesktopBridgeError } from './errors';
import { DEMO_COLUMNS, DEMO_PROJECT, DemoBoard, demoTasks } from './demo-board';
import { SORTED_WITHOUT_COLUMN, libraryNotes, type DemoNotes } from './demo-notes';
import type { AiRecord, Snapshot, SnapshotEvent } from './types';

export const DEMO_NO_ADOPT = '演示模式不能接管真实文件。';
export const DEMO_NO_COLUMNS = '演示模式不支持配置任务列，请连接真实项目服务或使用桌面版。';
export const DEMO_NO_PROJECT = 'no project is open';
export const DEMO_LOAD_ERROR = 'frontmatter parse failed near vorn-spec';
export const DEMO_DIGEST_REQUIRED = '此记录需要参数摘要确认；请先查看最新参数';
export const DEMO_DIGEST_MISMATCH = '参数摘要不匹配；记录参数已变化，旧审批失效';
export const DEMO_NOTIFY_MS = 24;
export const DEMO_ALIGNMENT_PROMPT =
  '（演示）对齐提示词：请对照 VORN.md 的任务清单，逐条说明你完成了哪些任务、各自的 Git 物证区间，以及仍未完成的部分。';

const WORKSPACE = DEMO_PROJECT.slice(0, -'/VORN.md'.length);
/** Demo times: the morning of the demo's "today". */
const AT = Date.UTC(2026, 7, 31, 1, 0, 0);

const record = (fields: Partial<AiRecord> & Pick<AiRecord, 'source' | 'session_id' | 'state'>): AiRecord => ({
  workspace: WORKSPACE,
  outcome: null,
  title: null,
  question: null,
  reply: null,
  reply_truncated: false,
  changed_files: [],
  changed_file_count: 0,
  open_url: null,
  event_at: AT,
  received_at: AT,
  acked_at: null,
  hidden: false,
  task_id: null,
  action: null,
  params: null,
  params_digest: null,
  ...fields,
});

/** A fresh copy of the demo AI feed. */
export function demoRecords(): AiRecord[] {
  return [
    record({
      source: 'claude',
      session_id: 'demo-migrate',
      state: 'waiting',
      title: '迁移采样点数据表',
      question: '要在主库上执行迁移吗？',
      action: 'run_migration',
      params: '{"db":"field"}',
      params_digest: 'd3m0f1e1d',
      open_url: 'https://agents.example/demo-migrate',
      event_at: AT + 60_000,
      received_at: AT + 61_000,
    }),
    record({
      source: 'codex',
      session_id: 'demo-cite',
      state: 'unread',
      outcome: 'completed',
      title: '补齐第三章引用格式',
      reply: '已统一 12 条引用的格式，并补上缺失的页码。',
      changed_files: ['chapters/03.md', 'refs.bib'],
      changed_file_count: 2,
      task_id: 'fn3cite',
      event_at: AT + 30_000,
      received_at: AT + 30_500,
    }),
    record({ source: 'claude', session_id: 'demo-map', state: 'running', title: '生成采样点地图图层', event_at: AT + 20_000, received_at: AT + 20_000 }),
    record({
      source: 'codex',
      session_id: 'demo-upload',
      state: 'failed',
      outcome: 'error',
      title: '上传采样照片',
      reply: '共享盘返回 507：空间不足。',
      event_at: AT + 10_000,
      received_at: AT + 10_000,
    }),
    record({ source: 'claude', session_id: 'demo-weekly', state: 'seen', outcome: 'completed', title: '整理第 34 周周报', acked_at: AT + 5_000 }),
  ];
}

const DEMO_HISTORY = [
  { version: 3, at: '2026-08-31T09:12:00+08:00', file: 'VORN.md', op: 'board-done', bytes: 1184, blob: '3.md' },
  { version: 2, at: '2026-08-30T18:40:00+08:00', file: 'VORN.md', op: 'board-fail', bytes: 1131, blob: '2.md' },
  { version: 1, at: '2026-08-29T10:05:00+08:00', file: 'VORN.md', op: 'board-add', bytes: 1067, blob: '1.md' },
];

const DEMO_PREVIEW = {
  diff: {
    added: 1,
    removed: 1,
    hunks: [
      { kind: 'context', text: '## 正在推进', left_line: 9, right_line: 9 },
      { kind: 'removed', text: '- [x] 上传采样照片到共享盘 <!--t:fn5foto-->', left_line: 10, right_line: null },
      { kind: 'added', text: '- [ ] 上传采样照片到共享盘 ⚠2026-08-30 <!--t:fn5foto-->', left_line: null, right_line: 10 },
    ],
  },
  proposed: '---\nvorn-spec: 1\n---\n',
  base_hash: 'mock-base-hash',
};

const DEMO_SCAN_REPORT = {
  loose_checkboxes: [{ path: 'notes/interviews.md', line: 14, text: '整理 C 村访谈提纲', completed: false }],
  code_comments: [{ path: 'scripts/plot_sites.py', line: 42, marker: 'FIXME', text: '坐标系换成 CGCS2000' }],
  stats: { files_scanned: 37, files_skipped: 1, duplicates_filtered: 0 },
};

const DEMO_CONTRACT = {
  contract_path: null,
  enforcement: 'guided',
  findings: [
    {
      rule: 'OPC001',
      severity: 'error',
      message: 'no project contract found; expected .orlix/project.yaml under the project root',
      path: '.orlix/project.yaml',
    },
  ],
};

const collapse = (text: string) => text.replace(/\s+/g, ' ').trim();
const sameDigest = (a: string, b: string) => a.trim().toLowerCase() === b.trim().toLowerCase();
const fail = (text: string) => Promise.reject(new DesktopBridgeError(text));

export interface DemoOptions {
  /** The page's query string. */
  search?: string;
  /** The clock of acknowledgements (tests pin it). */
  now?: () => number;
  /** The captures; by default the notes of the page's demo reading library. */
  notes?: DemoNotes;
}

const pageLibraryNotes = () => libraryNotes(async () => (await import('../reading/api')).readingApi());

export function createDemoBackend({ search = '', now = Date.now, notes = pageLibraryNotes() }: DemoOptions = {}): BackendImpl {
  const params = new URLSearchParams(search);
  const variant = params.get('mock');
  const aiVariant = params.get('ai');
  const board = new DemoBoard({ strict: params.get('policy') === 'strict', tasks: variant === 'empty' ? [] : demoTasks() });
  const records = aiVariant === 'none' || aiVariant === 'empty' ? [] : demoRecords();
  const listeners = new Set<(event: SnapshotEvent) => void>();
  const aiListeners = new Set<() => void>();

  /** The demo project, or the failure the chosen variant stands for. */
  function project(): DemoBoard {
    if (variant === 'no-project') throw new DesktopBridgeError(DEMO_NO_PROJECT);
    if (variant === 'load-error') throw new DesktopBridgeError(DEMO_LOAD_ERROR);
    return board;
  }

  const later = (run: () => void) => void setTimeout(run, DEMO_NOTIFY_MS);
  function written(): Snapshot {
    const snapshot = board.snapshot();
    later(() => {
      for (const listener of [...listeners]) listener({ type: 'snapshot', snapshot: board.snapshot() });
    });
    return snapshot;
  }
  const aiChanged = () =>
    later(() => {
      for (const listener of [...aiListeners]) listener();
    });

  function findRecord(source: string, session: string): AiRecord {
    const found = records.find((r) => r.source === source && r.session_id === session);
    if (!found) throw new DesktopBridgeError(`ai session not found: ${source}/${session}`);
    return found;
  }
  const copy = (r: AiRecord): AiRecord => ({ ...r, changed_files: [...r.changed_files] });
  const column = (id: string | null) => (id === null || id === '' ? null : id);

  return {
    ...browserPart(),
    status: async () => ({ startup_ms: 86, shortcut_status: { status: 'registered' } }),

    snapshot: async () => project().snapshot(),

    async mutate(intent: DesktopIntent) {
      project().apply(intent);
      return written();
    },

    async scanRepository(_markdown, _comments, importInto = null) {
      project();
      return { report: structuredClone(DEMO_SCAN_REPORT), rewrite: importInto != null ? structuredClone(DEMO_PREVIEW) : null };
    },
    contractCheck: async () => structuredClone(DEMO_CONTRACT),
    applyRewrite: async () => project().snapshot(),
    historyList: async () => (project(), structuredClone(DEMO_HISTORY)),
    historyPreview: async () => (project(), structuredClone(DEMO_PREVIEW)),
    alignmentPrompt: async () => DEMO_ALIGNMENT_PROMPT,

    previewAdopt: () => fail(DEMO_NO_ADOPT),
    applyAdopt: () => fail(DEMO_NO_ADOPT),
    columnSetupOptions: () => fail(DEMO_NO_COLUMNS),
    previewColumns: () => fail(DEMO_NO_COLUMNS),
    applyColumns: () => fail(DEMO_NO_COLUMNS),

    captureList: () => notes.list(),
    async captureAppend(text) {
      const capture = await notes.append(text);
      return { capture, captures: await notes.list() };
    },
    async captureDelete(id) {
      await notes.remove(id);
      return notes.list();
    },
    async captureTriage(id, columnId) {
      const text = await notes.text(id);
      const taskColumn = column(columnId);
      const taskId = project().addTask(collapse(text), taskColumn);
      const snapshot = written();
      await notes.markTriaged(id, DEMO_COLUMNS.find((c) => c.id === taskColumn)?.name ?? SORTED_WITHOUT_COLUMN);
      return { status: 'completed', task_id: taskId, snapshot, captures: await notes.list(), snapshot_error: null, captures_error: null };
    },

    aiList: async () => ({ records: records.map(copy), connected: aiVariant !== 'none' }),
    async aiAck(source, session, confirmDigest = null) {
      const r = findRecord(source, session);
      if (r.params_digest !== null) {
        if (confirmDigest == null || confirmDigest.trim() === '') throw new DesktopBridgeError(DEMO_DIGEST_REQUIRED);
        if (!sameDigest(confirmDigest, r.params_digest)) throw new DesktopBridgeError(DEMO_DIGEST_MISMATCH);
      }
      r.acked_at = now();
      aiChanged();
      return copy(r);
    },
    async aiRemove(source, session) {
      const r = findRecord(source, session);
      r.hidden = true;
      aiChanged();
      return copy(r);
    },
    async aiLink(source, session, taskId) {
      const r = findRecord(source, session);
      if (taskId.trim() === '') throw new DesktopBridgeError('invalid task ID ``; expected at least 6 lowercase base36 characters');
      r.task_id = taskId.trim();
      aiChanged();
      return copy(r);
    },
    async aiToTask(source, session, columnId) {
      const r = findRecord(source, session);
      const body = collapse(r.title ?? r.question ?? `${r.source} ${r.session_id}`);
      const taskId = project().addTask(body, column(columnId));
      r.task_id = taskId;
      aiChanged();
      return { task_id: taskId, record: copy(r), snapshot: written(), snapshot_error: null };
    },

    subscribe(listener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    subscribeAi(listener) {
      aiListeners.add(listener);
      return () => void aiListeners.delete(listener);
    },
  };
}
