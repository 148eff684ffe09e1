// The backend in a browser connected to the command-line tool's HTTP project
// service (`vorn serve`): every board, history, source and AI call is one
// request to the service, whose answers pass the same checks as the desktop's.

import { browserPart, BROWSER_NO_SHORTCUT } from './browser';
import { readAiToTask, type BackendImpl, type DesktopIntent } from './desktop';
import { DesktopBridgeError, HttpError } from './errors';
import { checkColumnOptions, checkColumnPreview, normalizeAiList, normalizeAiRecord, normalizeSnapshot } from './normalize';

export interface HttpCapabilities {
  writable: boolean;
  project: unknown;
}

/** How long the boot waits for the service's health answer before it shows the demo data. */
export const HEALTH_TIMEOUT_MS = 3000;

export const READ_ONLY_MUTATE = '服务端处于只读模式，无法修改任务';
export const READ_ONLY_ACK = '服务端处于只读模式，无法标记会话';
export const READ_ONLY_REMOVE = '服务端处于只读模式，无法移除会话';
export const READ_ONLY_LINK = '服务端处于只读模式，无法关联任务';
export const READ_ONLY_TO_TASK = '服务端处于只读模式，无法创建任务';
export const NO_CAPTURES = 'HTTP 项目服务不开放个人随记，请使用桌面版。';
export const RESTORE_NEEDS_VERSION = '请从历史列表发起恢复';
export const ALIGNMENT_PROMPT_FAILED = '读取对齐提示词失败';

const LOOPBACK_HOSTS = new Set(['localhost', '[::1]']);

/** A host of the loopback interface: localhost, [::1] or any 127.x.y.z. */
function isLoopbackHost(hostname: string): boolean {
  return LOOPBACK_HOSTS.has(hostname) || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(hostname);
}

/**
 * The service base: the `api` query parameter without one trailing "/", else
 * the page origin + "/api/v1". The parameter is taken only when it is an
 * http(s) address (or a path) of the page's own origin or an address of the
 * loopback interface; a link that names any other site cannot send the page's
 * reads and writes there.
 */
export function serviceBase(location: { search: string; origin: string }): string {
  const fallback = `${location.origin}/api/v1`;
  const api = new URLSearchParams(location.search).get('api');
  if (api === null || api === '') return fallback;
  let url: URL;
  try {
    url = new URL(api, `${location.origin}/`);
  } catch {
    return fallback;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return fallback;
  if (url.username !== '' || url.password !== '') return fallback;
  if (url.origin !== location.origin && !isLoopbackHost(url.hostname)) return fallback;
  return api.endsWith('/') ? api.slice(0, -1) : api;
}

export type FetchLike = (
  url: string,
  init?: { method?: string; headers?: Record<string, string>; body?: string; signal?: AbortSignal },
) => Promise<{
  ok: boolean;
  status: number;
  text(): Promise<string>;
}>;

/**
 * The answer's JSON; an empty answer is null, and so is one that is not JSON
 * (an error page of a proxy), which the result checks then refuse.
 */
function readJson(text: string): unknown {
  if (text === '') return null;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return null;
  }
}

/** One request; non-2xx answers fail with `HttpError` carrying the service's `error` text. */
export async function httpRequest(
  fetchImpl: FetchLike,
  base: string,
  path: string,
  options: { method?: string; body?: unknown } = {},
): Promise<unknown> {
  const init: { method: string; headers?: Record<string, string>; body?: string } = { method: options.method ?? 'GET' };
  if (options.body !== undefined) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(options.body);
  }
  const response = await fetchImpl(base + path, init);
  const value = readJson(await response.text());
  if (!response.ok) {
    const message =
      typeof value === 'object' && value !== null && !Array.isArray(value) && 'error' in value
        ? String((value as { error: unknown }).error)
        : `请求失败（HTTP ${response.status}）`;
    throw new HttpError(message, response.status);
  }
  return value;
}

/**
 * GET {base}/health: the service's capabilities, or null when there is no
 * usable service. A service that does not answer within `timeoutMs` counts as
 * none, so a hanging service never leaves the window blank.
 */
export async function probeService(fetchImpl: FetchLike, base: string, timeoutMs = HEALTH_TIMEOUT_MS): Promise<HttpCapabilities | null> {
  const abort = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<null>((resolve) => {
    timer = setTimeout(() => {
      abort.abort();
      resolve(null);
    }, timeoutMs);
  });
  const probe = (async (): Promise<HttpCapabilities | null> => {
    try {
      const response = await fetchImpl(`${base}/health`, { signal: abort.signal });
      if (!response.ok) return null;
      const body = JSON.parse(await response.text()) as unknown;
      if (typeof body !== 'object' || body === null || (body as { ok?: unknown }).ok !== true) return null;
      const health = body as { read_only?: unknown; project?: unknown };
      return { writable: health.read_only !== true, project: health.project ?? null };
    } catch {
      return null;
    }
  })();
  try {
    return await Promise.race([probe, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

/** One path segment: ids, names and versions never reshape the route. */
const segment = (value: string | number) => encodeURIComponent(String(value));

/** `path` with the given query parameters (absent values left out), each URL-encoded. */
function withQuery(path: string, params: [string, string | null | undefined][]): string {
  const parts = params
    .filter((p): p is [string, string] => typeof p[1] === 'string')
    .map(([key, value]) => `${key}=${encodeURIComponent(value)}`);
  if (parts.length === 0) return path;
  return `${path}${path.includes('?') ? '&' : '?'}${parts.join('&')}`;
}

const withSource = (path: string, sourcePath: string | null | undefined) => withQuery(path, [['source', sourcePath ?? null]]);

/** The single-file task route of an intent and its body. */
function taskRoute(intent: DesktopIntent): { path: string; body: Record<string, unknown> } {
  const task = (action: string) => `/tasks/${segment(String(intent.id ?? ''))}/${action}`;
  const withCompletion = (body: Record<string, unknown>) => {
    if (intent.note !== undefined) body.note = intent.note;
    if (intent.evidence !== undefined) body.evidence = intent.evidence;
    return body;
  };
  switch (intent.type) {
    case 'add_task':
      return { path: '/tasks', body: { body: intent.body, column: intent.column ?? null } };
    case 'set_completed':
      return { path: task('completed'), body: withCompletion({ completed: intent.completed }) };
    case 'set_partial':
      return { path: task('progress'), body: { percent: intent.percent, note: intent.note } };
    case 'set_failed':
      return { path: task('fail'), body: { note: intent.note } };
    case 'set_body':
      return { path: task('body'), body: { body: intent.body } };
    case 'set_priority':
      return { path: task('priority'), body: { priority: intent.priority ?? null, scope: intent.scope ?? 'task' } };
    default:
      return { path: task('move'), body: withCompletion({ column: intent.column }) };
  }
}

const isEmptyReport = (report: unknown) => {
  const r = typeof report === 'object' && report !== null ? (report as Record<string, unknown>) : {};
  const count = (list: unknown) => (Array.isArray(list) ? list.length : 0);
  return count(r.loose_checkboxes) + count(r.code_comments) === 0;
};

export function createHttpBackend(fetchImpl: FetchLike, base: string, capabilities: HttpCapabilities): BackendImpl {
  const get = (path: string) => httpRequest(fetchImpl, base, path);
  const post = (path: string, body: unknown) => httpRequest(fetchImpl, base, path, { method: 'POST', body });
  const writable = (readOnlyText: string) => {
    if (!capabilities.writable) throw new DesktopBridgeError(readOnlyText);
  };
  const session = (source: string, id: string, action: string) => `/ai/sessions/${segment(source)}/${segment(id)}/${action}`;
  const noCaptures = () => Promise.reject(new DesktopBridgeError(NO_CAPTURES));

  return {
    ...browserPart(),
    status: async () => ({ startup_ms: null, shortcut_status: { status: 'error', message: BROWSER_NO_SHORTCUT } }),

    async snapshot(sourcePath = null, looseSources = []) {
      const loose = looseSources.length > 0 ? looseSources.join('\n') : null;
      return normalizeSnapshot(await get(withQuery('/snapshot', [['source', sourcePath], ['loose', loose]])));
    },

    async mutate(intent, sourcePath = null, multiSource = false) {
      writable(READ_ONLY_MUTATE);
      if (multiSource || sourcePath != null) {
        return normalizeSnapshot(await post('/mutate', { source_path: sourcePath ?? null, intent }));
      }
      const route = taskRoute(intent);
      return normalizeSnapshot(await post(route.path, route.body));
    },

    async scanRepository(markdown, comments, importInto = null, sourcePath = null) {
      const flags: [string, string][] = [
        ['markdown', String(markdown)],
        ['comments', String(comments)],
      ];
      const report = await get(withQuery('/scan', [...flags, ['source', sourcePath]]));
      let rewrite: unknown = null;
      if (importInto != null && !isEmptyReport(report)) {
        rewrite = await post(withSource('/scan/import', sourcePath), {
          column: importInto,
          markdown,
          comments,
          source_path: sourcePath ?? null,
        });
      }
      return { report, rewrite };
    },

    contractCheck: () => get('/contract-check'),

    async applyRewrite(rewrite, op, sourcePath = null, column = null, version = null) {
      let path: string;
      if (op === 'restore') {
        if (version == null) throw new DesktopBridgeError(RESTORE_NEEDS_VERSION);
        path = `/history/${segment(version)}/restore`;
      } else {
        path = '/scan/import';
      }
      const body = { column: column ?? null, source_path: sourcePath ?? null, confirm_base_hash: rewrite.base_hash };
      return normalizeSnapshot(await post(withSource(path, sourcePath), body));
    },

    historyList: (sourcePath = null) => get(withSource('/history', sourcePath)),
    historyPreview: (version, sourcePath = null) => get(withSource(`/history/${segment(version)}/diff`, sourcePath)),

    async alignmentPrompt(sourcePath = null) {
      const response = await fetchImpl(base + withSource('/align/prompt', sourcePath), { method: 'GET' });
      const text = await response.text();
      if (!response.ok) throw new HttpError(ALIGNMENT_PROMPT_FAILED, response.status);
      return text;
    },

    previewAdopt: (sourcePath, loose) => post('/sources/adopt/preview', { source_path: sourcePath, loose }),
    applyAdopt: async (sourcePath, baseHash, _projectPath, loose) =>
      normalizeSnapshot(await post('/sources/adopt', { source_path: sourcePath, base_hash: baseHash, loose })),

    columnSetupOptions: async (sourcePath, expectedProjectPath) =>
      checkColumnOptions(
        await get(withQuery('/sources/columns', [['source', sourcePath], ['expected_project_path', expectedProjectPath]])),
        sourcePath,
      ),
    previewColumns: async (sourcePath, selection, expectedProjectPath) =>
      checkColumnPreview(
        await post('/sources/columns/preview', { source_path: sourcePath, selection, expected_project_path: expectedProjectPath }),
        sourcePath,
        selection,
      ),
    applyColumns: async (setup, expectedProjectPath) =>
      normalizeSnapshot(
        await post('/sources/columns', {
          source_path: setup.source_path,
          base_hash: setup.base_hash,
          selection: setup.selection,
          expected_project_path: expectedProjectPath,
        }),
      ),

    captureList: async () => [],
    captureAppend: noCaptures,
    captureDelete: noCaptures,
    captureTriage: noCaptures,

    aiList: async (workspace = null) => normalizeAiList(await get(withQuery('/ai/sessions?all=1', [['workspace', workspace]]))),
    async aiAck(source, id, confirmDigest = null) {
      writable(READ_ONLY_ACK);
      return normalizeAiRecord(await post(session(source, id, 'ack'), confirmDigest != null ? { confirm_digest: confirmDigest } : {}));
    },
    async aiRemove(source, id) {
      writable(READ_ONLY_REMOVE);
      return normalizeAiRecord(await post(session(source, id, 'remove'), {}));
    },
    async aiLink(source, id, taskId) {
      writable(READ_ONLY_LINK);
      return normalizeAiRecord(await post(session(source, id, 'link'), { task_id: taskId }));
    },
    async aiToTask(source, id, column, sourcePath) {
      writable(READ_ONLY_TO_TASK);
      return readAiToTask(await post(session(source, id, 'to-task'), { column, source_path: sourcePath }), false);
    },

    // The service sends no events; the AI view polls it instead.
    subscribe: () => () => {},
    subscribeAi: () => () => {},
  };
}
