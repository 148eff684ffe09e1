// The sync panel's texts and its controller: the manual run, cancel, the
// automatic mode and what the sync events do to the panel.

import { toBridgeError } from '../../backend/index';
import type { SyncConfig } from '../../settings/sync-config';
import type { SyncApi } from './api';
import { IDLE_LINK, parseLink, parseProgress, parseReport, type LinkState, type SyncProgress, type SyncReport } from './types';

/** The maker's own sync service, offered until the user saves another. */
export const DEFAULT_SYNC_SERVER = 'https://sync.pemtor.com';
export const TOKEN_PLACEHOLDER = 'vorn-sync-token 的值';
export const IDLE_TOOLTIP = '与 vorn-sync 服务器双向对账';
export const LABEL_LIMIT = 22;

/** "下行 2 · 上行 0 · 已取消 · E", or "同步已在进行中" for a skipped run. */
export function reportText(report: SyncReport): string {
  if (report.skipped) return '同步已在进行中';
  const parts = [`下行 ${report.pulled}`, `上行 ${report.pushed}`];
  if (report.cancelled) parts.push('已取消');
  if (report.errors.length > 0) parts.push(report.errors[0]!);
  return parts.join(' · ');
}

/** The first 22 characters and "…" for a longer label. */
export function cutLabel(label: string): string {
  const chars = Array.from(label);
  return chars.length > LABEL_LIMIT ? `${chars.slice(0, LABEL_LIMIT).join('')}…` : label;
}

export function progressText(p: SyncProgress): string {
  if (p.stage === 'reconcile') return '正在读取服务器清单…';
  if (p.stage === 'push') return `正在上传 ${p.done + 1}/${p.total}：${cutLabel(p.label)}`;
  if (p.stage === 'pull') return `正在取 ${p.done + 1}/${p.total}：${cutLabel(p.label)}`;
  return '对账完成';
}

export function linkText(link: LinkState): string {
  if (link.state === 'online') return '自动同步已连接';
  if (link.state === 'connecting') return '正在连接…';
  if (link.state === 'offline') return link.retry_in > 0 ? `离线，${link.retry_in}s 后重试` : '离线';
  return '自动同步未启用';
}

export type DotState = 'busy' | 'online' | 'offline' | 'idle';

/** The status button's text and dot, running first. */
export function buttonFace(running: boolean, link: LinkState): { text: string; dot: DotState } {
  if (running) return { text: '同步中…', dot: 'busy' };
  if (link.state === 'online') return { text: '已同步', dot: 'online' };
  if (link.state === 'connecting') return { text: '连接中…', dot: 'busy' };
  if (link.state === 'offline') return { text: '离线', dot: 'offline' };
  return { text: '同步', dot: 'idle' };
}

export function buttonTooltip(link: LinkState): string {
  return link.state === 'idle' ? IDLE_TOOLTIP : linkText(link);
}

export interface SyncPanelState {
  open: boolean;
  server: string;
  token: string;
  running: boolean;
  progress: SyncProgress | null;
  result: string | null;
  error: string | null;
  link: LinkState;
}

/** Where the saved configuration lives (the settings store and the credential store). */
export interface SyncConfigStore {
  load(): Promise<SyncConfig | null>;
  save(config: SyncConfig): Promise<unknown>;
  clear(): Promise<void>;
}

/** Subscribes to one application event; returns the unsubscribe. */
export type EventSource = (name: string, handler: (payload: unknown) => void) => () => void;

export const SYNC_EVENTS = [
  'reading://link',
  'reading://sync-start',
  'reading://sync-progress',
  'reading://synced',
  'reading://sync-error',
] as const;

const message = (error: unknown) => toBridgeError(error).message;

export class SyncPanelController {
  private state: SyncPanelState = {
    open: false,
    server: DEFAULT_SYNC_SERVER,
    token: '',
    running: false,
    progress: null,
    result: null,
    error: null,
    link: IDLE_LINK,
  };
  private listeners = new Set<() => void>();
  private stops: (() => void)[] = [];
  private shown = false;
  private edited = false;

  constructor(
    private readonly api: SyncApi,
    private readonly config: SyncConfigStore,
    private readonly refresh: () => void,
    private readonly events: EventSource,
  ) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };
  getState = (): SyncPanelState => this.state;

  private set(change: Partial<SyncPanelState>): void {
    this.state = { ...this.state, ...change };
    for (const listener of [...this.listeners]) listener();
  }

  /** The control appeared: follow the events, load the saved configuration and start the automatic mode with it. */
  async show(): Promise<void> {
    if (this.shown) return;
    this.shown = true;
    this.stops = SYNC_EVENTS.map((name) => this.events(name, (payload) => this.onEvent(name, payload)));
    const saved = await this.config.load().catch(() => null);
    if (!saved || !this.shown) return;
    if (!this.edited) this.set({ server: saved.base, token: saved.token });
    try {
      await this.api.watchStart(saved);
    } catch (error) {
      this.set({ error: message(error) });
    }
  }

  hide(): void {
    this.shown = false;
    for (const stop of this.stops) stop();
    this.stops = [];
  }

  close(): void {
    if (this.state.open) this.set({ open: false });
  }

  toggle(): void {
    this.set({ open: !this.state.open });
  }
  setServer(server: string): void {
    this.edited = true;
    this.set({ server });
  }
  setToken(token: string): void {
    this.edited = true;
    this.set({ token });
  }

  canRun(): boolean {
    return !this.state.running && this.state.server.trim() !== '' && this.state.token.trim() !== '';
  }

  async runNow(): Promise<void> {
    if (!this.canRun()) return;
    const config = { base: this.state.server.trim(), token: this.state.token.trim() };
    this.set({ running: true, error: null, progress: null });
    try {
      const report = await this.api.now(config);
      // Only a configuration that worked is remembered.
      await this.config.save(config).catch(() => undefined);
      this.set({ result: reportText(report) });
      this.refresh();
      void this.api.watchStart(config).catch(() => undefined);
    } catch (error) {
      this.set({ error: message(error) });
    } finally {
      this.set({ running: false });
    }
  }

  async cancel(): Promise<void> {
    try {
      await this.api.cancel();
    } catch (error) {
      this.set({ error: message(error) });
    }
  }

  async disconnect(): Promise<void> {
    await this.config.clear().catch(() => undefined);
    await this.api.watchStop().catch(() => undefined);
    this.set({ link: IDLE_LINK, result: null, error: null });
  }

  onEvent(name: string, payload: unknown): void {
    switch (name) {
      case 'reading://link': {
        const link = parseLink(payload);
        if (!link) return;
        const change: Partial<SyncPanelState> = { link };
        if (link.state === 'offline' && link.error) change.error = link.error;
        if (link.state === 'online') change.error = null;
        this.set(change);
        return;
      }
      case 'reading://sync-start':
        this.set({ running: true, progress: null });
        return;
      case 'reading://sync-progress': {
        const progress = parseProgress(payload);
        if (progress) this.set({ progress });
        return;
      }
      case 'reading://synced': {
        const report = parseReport(payload);
        if (!report) return;
        this.set({ running: false, progress: null, error: null, result: reportText(report) });
        if (report.pulled > 0) this.refresh();
        return;
      }
      case 'reading://sync-error':
        this.set({ running: false, progress: null, error: typeof payload === 'string' ? payload : message(payload) });
        return;
    }
  }
}
