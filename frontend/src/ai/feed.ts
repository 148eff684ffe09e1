// The feed controller: the AI feed's records as the AI view and the
// navigation's attention count see them, and the actions on a record. It lives
// as long as the main window (the sidebar shows its count whichever view is
// open) and reloads on every "desktop://ai-changed".

import type { OpenSessionMode } from '../backend/desktop';
import type { AiList, AiRecord, AiState, AiToTaskResult, Snapshot } from '../backend/types';
import { DEFAULT_VISIBLE, inProject, needsAttention, recordKey, type ConversionTarget } from './model';

export type Scope = 'project' | 'all';

/** What the controller needs of the backend layer. */
export interface FeedBackend {
  aiList(workspace?: string | null): Promise<AiList>;
  aiAck(source: string, session: string, confirmDigest?: string | null): Promise<AiRecord>;
  aiRemove(source: string, session: string): Promise<AiRecord>;
  aiToTask(source: string, session: string, column: string | null, sourcePath: string | null, projectPath: string | null): Promise<AiToTaskResult>;
  openSession(url: string, mode: OpenSessionMode | string): Promise<void>;
  subscribeAi(listener: () => void): () => void;
}

export interface FeedOptions {
  backend: FeedBackend;
  /** Hands a snapshot answered by a write to the project data controller. */
  applySnapshot(snapshot: Snapshot): void;
  /** How "打开会话" opens a link, read at the moment it is pressed. */
  openMode(): OpenSessionMode | string;
  /** Against the HTTP service, which sends no events: reload every 5 s while the page is visible. */
  poll?: boolean;
}

export interface FeedState {
  /** Every record the desktop answered, hidden ones included. */
  all: AiRecord[];
  connected: boolean;
  loading: boolean;
  error: string | null;
  busy: ReadonlySet<string>;
  visible: ReadonlySet<AiState>;
  scope: Scope;
  /** The open project's directory (model.projectDirectory), or null. */
  projectDir: string | null;
}

export interface FeedView extends FeedState {
  /** Not hidden, within the scope. */
  records: AiRecord[];
  /** Not hidden, any scope. */
  totalVisible: number;
  canScope: boolean;
  /** Records in scope that need attention. */
  attention: number;
}

export const POLL_MS = 5000;
export const SNAPSHOT_LATE = (reason: string) => `任务已创建，但列表刷新未完成：${reason}`;

const message = (error: unknown) => (error instanceof Error ? error.message : typeof error === 'string' ? error : String(error));

export function viewOf(state: FeedState): FeedView {
  const shown = state.all.filter((r) => !r.hidden);
  const canScope = state.projectDir !== null;
  const scoped = canScope && state.scope === 'project' ? shown.filter((r) => inProject(r, state.projectDir)) : shown;
  return {
    ...state,
    records: scoped,
    totalVisible: shown.length,
    canScope,
    attention: scoped.filter(needsAttention).length,
  };
}

export class FeedController {
  private state: FeedState = {
    all: [],
    connected: false,
    loading: true,
    error: null,
    busy: new Set(),
    visible: new Set(DEFAULT_VISIBLE),
    scope: 'project',
    projectDir: null,
  };
  private view: FeedView = viewOf(this.state);
  private listeners = new Set<() => void>();
  private requests = 0;
  private stops: (() => void)[] = [];

  constructor(private readonly options: FeedOptions) {}

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };
  getState = (): FeedView => this.view;

  private set(patch: Partial<FeedState>) {
    this.state = { ...this.state, ...patch };
    this.view = viewOf(this.state);
    for (const listener of [...this.listeners]) listener();
  }

  start(): void {
    this.stop();
    this.stops.push(this.options.backend.subscribeAi(() => void this.refresh()));
    if (this.options.poll) {
      const timer = setInterval(() => {
        if (typeof document === 'undefined' || document.visibilityState === 'visible') void this.refresh();
      }, POLL_MS);
      this.stops.push(() => clearInterval(timer));
    }
    void this.refresh();
  }

  stop(): void {
    for (const stop of this.stops.splice(0)) stop();
  }

  setProjectDir(dir: string | null): void {
    if (dir !== this.state.projectDir) this.set({ projectDir: dir });
  }
  setScope = (scope: Scope) => this.set({ scope });
  toggleVisible = (state: AiState) => {
    const visible = new Set(this.state.visible);
    if (!visible.delete(state)) visible.add(state);
    this.set({ visible });
  };
  clearError = () => this.set({ error: null });

  /** Reads every workspace's records; an answer to an older request is dropped. */
  refresh = async (): Promise<void> => {
    const request = ++this.requests;
    try {
      const list = await this.options.backend.aiList(null);
      if (request !== this.requests) return;
      this.set({ all: list.records, connected: list.connected, loading: false, error: null });
    } catch (error) {
      if (request !== this.requests) return;
      this.set({ loading: false, error: message(error) });
    }
  };

  private replace(record: AiRecord) {
    const key = recordKey(record);
    this.set({ all: this.state.all.map((r) => (recordKey(r) === key ? record : r)) });
  }

  private async run<T>(busyKey: string, work: () => Promise<T>): Promise<T | null> {
    const busy = new Set(this.state.busy);
    busy.add(busyKey);
    this.set({ busy });
    try {
      const result = await work();
      return result;
    } catch (error) {
      this.set({ error: message(error) });
      return null;
    } finally {
      const after = new Set(this.state.busy);
      after.delete(busyKey);
      this.set({ busy: after });
    }
  }

  ack = (record: AiRecord): Promise<AiRecord | null> =>
    this.run(recordKey(record), async () => {
      const answered = await this.options.backend.aiAck(record.source, record.session_id, record.params_digest ?? null);
      this.replace(answered);
      this.set({ error: null });
      void this.refresh();
      return answered;
    });

  remove = (record: AiRecord): Promise<AiRecord | null> =>
    this.run(recordKey(record), async () => {
      const answered = await this.options.backend.aiRemove(record.source, record.session_id);
      this.replace(answered);
      this.set({ error: null });
      void this.refresh();
      return answered;
    });

  toTask = (record: AiRecord, target: ConversionTarget, projectPath: string | null): Promise<AiToTaskResult | null> =>
    this.run(recordKey(record), async () => {
      const result = await this.options.backend.aiToTask(record.source, record.session_id, target.column, target.sourcePath, projectPath);
      this.replace(result.record);
      if (result.snapshot) this.options.applySnapshot(result.snapshot);
      this.set({ error: result.snapshot ? null : SNAPSHOT_LATE(result.snapshot_error ?? '') });
      void this.refresh();
      return result;
    });

  open = async (record: AiRecord): Promise<boolean> => {
    const url = record.open_url;
    if (!url) return false;
    const done = await this.run(`open:${recordKey(record)}`, async () => {
      await this.options.backend.openSession(url, this.options.openMode());
      this.set({ error: null });
      return true;
    });
    return done === true;
  };
}
