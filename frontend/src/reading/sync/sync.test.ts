import { describe, expect, it } from 'vitest';
import type { SyncConfig } from '../../settings/sync-config';
import type { SyncApi, SyncConfigInput } from './api';
import {
  buttonFace,
  buttonTooltip,
  cutLabel,
  linkText,
  progressText,
  reportText,
  SyncPanelController,
  type EventSource,
  type SyncConfigStore,
} from './model';
import { parseLink, parseReport, type SyncReport } from './types';

const report = (change: Partial<SyncReport> = {}): SyncReport => ({
  pulled: 0,
  pushed: 0,
  skipped: false,
  cancelled: false,
  errors: [],
  ...change,
});

describe('texts', () => {
  it('reports a run', () => {
    const cases: [SyncReport, string][] = [
      [report({ pulled: 2, cancelled: true, errors: ['E', 'F'] }), '下行 2 · 上行 0 · 已取消 · E'],
      [report({ pulled: 1, pushed: 3 }), '下行 1 · 上行 3'],
      [report({ skipped: true, pulled: 9 }), '同步已在进行中'],
    ];
    for (const [r, text] of cases) expect(reportText(r)).toBe(text);
  });

  it('tells progress with labels cut at 22 characters', () => {
    const thirty = '一二三四五六七八九十abcdefghijklmnopqrst';
    expect(cutLabel(thirty)).toBe('一二三四五六七八九十abcdefghijkl…');
    expect(cutLabel('x'.repeat(22))).toBe('x'.repeat(22));
    expect(progressText({ stage: 'push', done: 0, total: 5, label: thirty })).toBe('正在上传 1/5：一二三四五六七八九十abcdefghijkl…');
    expect(progressText({ stage: 'pull', done: 2, total: 3, label: 'T' })).toBe('正在取 3/3：T');
    expect(progressText({ stage: 'reconcile', done: 0, total: 0, label: '读取服务器清单' })).toBe('正在读取服务器清单…');
    expect(progressText({ stage: 'done', done: 3, total: 3, label: '' })).toBe('对账完成');
  });

  it('tells the link state and the button face', () => {
    expect(linkText({ state: 'offline', retry_in: 10, error: 'x' })).toBe('离线，10s 后重试');
    expect(linkText({ state: 'offline', retry_in: 0, error: null })).toBe('离线');
    expect(linkText({ state: 'online', retry_in: 0, error: null })).toBe('自动同步已连接');
    expect(linkText({ state: 'connecting', retry_in: 0, error: null })).toBe('正在连接…');
    expect(linkText({ state: 'idle', retry_in: 0, error: null })).toBe('自动同步未启用');
    const online = { state: 'online', retry_in: 0, error: null } as const;
    expect(buttonFace(true, online)).toEqual({ text: '同步中…', dot: 'busy' });
    expect(buttonFace(false, online)).toEqual({ text: '已同步', dot: 'online' });
    expect(buttonFace(false, { state: 'connecting', retry_in: 0, error: null })).toEqual({ text: '连接中…', dot: 'busy' });
    expect(buttonFace(false, { state: 'offline', retry_in: 5, error: null })).toEqual({ text: '离线', dot: 'offline' });
    expect(buttonFace(false, { state: 'idle', retry_in: 0, error: null })).toEqual({ text: '同步', dot: 'idle' });
    expect(buttonTooltip({ state: 'idle', retry_in: 0, error: null })).toBe('与 vorn-sync 服务器双向对账');
    expect(buttonTooltip({ state: 'offline', retry_in: 5, error: null })).toBe('离线，5s 后重试');
  });

  it('reads both forms of retry_in and refuses malformed payloads', () => {
    expect(parseLink({ state: 'connecting', retry_in: null, error: null })).toEqual({ state: 'connecting', retry_in: 0, error: null });
    expect(parseLink({ state: 'offline', retry_in: 10, error: 'e' })).toEqual({ state: 'offline', retry_in: 10, error: 'e' });
    expect(parseLink({ state: 'gone', retry_in: 0, error: null })).toBeNull();
    expect(parseLink({ state: 'online', retry_in: -1, error: null })).toBeNull();
    expect(parseReport({ pulled: 1, pushed: 0, skipped: false, cancelled: false, errors: [1] })).toBeNull();
    expect(parseReport(report())).toEqual(report());
  });
});

// A controller over scripted commands, a memory configuration and an event source the test fires.
function setup(saved: SyncConfig | null = null) {
  const calls: string[] = [];
  let now: (config: SyncConfigInput) => Promise<SyncReport> = async () => report({ pulled: 1 });
  let watchStart: () => Promise<void> = async () => undefined;
  const api: SyncApi = {
    now: (config) => (calls.push(`now ${config.base} ${config.token}`), now(config)),
    cancel: async () => void calls.push('cancel'),
    watchStart: (config) => (calls.push(`watch ${config.base} ${config.token}`), watchStart()),
    watchStop: async () => void calls.push('stop'),
  };
  const store = { saved };
  const config: SyncConfigStore = {
    load: async () => store.saved,
    save: async (c) => void (store.saved = c),
    clear: async () => void (store.saved = null),
  };
  const handlers = new Map<string, (payload: unknown) => void>();
  const events: EventSource = (name, handler) => {
    handlers.set(name, handler);
    return () => void handlers.delete(name);
  };
  let refreshed = 0;
  const controller = new SyncPanelController(api, config, () => void refreshed++, events);
  return {
    controller,
    calls,
    store,
    fire: (name: string, payload: unknown) => handlers.get(name)?.(payload),
    handlers,
    refreshed: () => refreshed,
    setNow: (f: typeof now) => void (now = f),
    setWatchStart: (f: typeof watchStart) => void (watchStart = f),
  };
}

describe('SyncPanelController', () => {
  it('starts the automatic mode with a saved configuration and shows its failure', async () => {
    const t = setup({ base: 'https://s.example', token: 'tok' });
    t.setWatchStart(async () => Promise.reject('需要服务器地址和 token'));
    await t.controller.show();
    expect(t.calls).toEqual(['watch https://s.example tok']);
    expect(t.controller.getState()).toMatchObject({ server: 'https://s.example', token: 'tok', error: '需要服务器地址和 token' });
    expect(t.handlers.size).toBe(5);
    t.controller.hide();
    expect(t.handlers.size).toBe(0);
  });

  it('runs now with trimmed texts, remembers only a configuration that worked, and restarts the automatic mode', async () => {
    const t = setup();
    await t.controller.show();
    expect(t.calls).toEqual([]);
    t.controller.setServer(' https://s.example/ ');
    t.controller.setToken('  ');
    await t.controller.runNow();
    expect(t.calls).toEqual([]); // a blank token runs nothing

    t.controller.setToken(' bad ');
    t.setNow(async () => Promise.reject('服务器拒绝访问（检查 token）：401'));
    await t.controller.runNow();
    expect(t.controller.getState()).toMatchObject({ running: false, error: '服务器拒绝访问（检查 token）：401' });
    expect(t.store.saved).toBeNull();

    t.controller.setToken('good');
    t.setNow(async () => report({ pulled: 2, pushed: 1 }));
    await t.controller.runNow();
    expect(t.store.saved).toEqual({ base: 'https://s.example/', token: 'good' });
    expect(t.controller.getState()).toMatchObject({ running: false, error: null, result: '下行 2 · 上行 1' });
    expect(t.refreshed()).toBe(1);
    expect(t.calls.slice(-2)).toEqual(['now https://s.example/ good', 'watch https://s.example/ good']);
  });

  it('follows the events of automatic runs and of the link', async () => {
    const t = setup();
    await t.controller.show();
    t.fire('reading://sync-start', null);
    expect(t.controller.getState().running).toBe(true);
    t.fire('reading://sync-progress', { stage: 'pull', done: 0, total: 2, label: 'A' });
    expect(t.controller.getState().progress).toEqual({ stage: 'pull', done: 0, total: 2, label: 'A' });
    t.fire('reading://synced', report({ pulled: 0, skipped: true }));
    expect(t.controller.getState()).toMatchObject({ running: false, progress: null, result: '同步已在进行中' });
    expect(t.refreshed()).toBe(0);
    t.fire('reading://synced', report({ pulled: 3 }));
    expect(t.refreshed()).toBe(1);

    t.fire('reading://link', { state: 'offline', retry_in: 5, error: '服务器返回 401 Unauthorized' });
    expect(t.controller.getState()).toMatchObject({ link: { state: 'offline', retry_in: 5 }, error: '服务器返回 401 Unauthorized' });
    t.fire('reading://link', { state: 'online', retry_in: 0, error: null });
    expect(t.controller.getState().error).toBeNull();
    t.fire('reading://sync-start', null);
    t.fire('reading://sync-error', '连接服务器失败：x');
    expect(t.controller.getState()).toMatchObject({ running: false, progress: null, error: '连接服务器失败：x' });
  });

  it('disconnecting forgets the configuration and stops the link but keeps the fields', async () => {
    const t = setup({ base: 'https://s.example', token: 'tok' });
    await t.controller.show();
    t.fire('reading://link', { state: 'online', retry_in: 0, error: null });
    await t.controller.disconnect();
    expect(t.store.saved).toBeNull();
    expect(t.calls).toContain('stop');
    expect(t.controller.getState()).toMatchObject({
      link: { state: 'idle', retry_in: 0, error: null },
      result: null,
      error: null,
      server: 'https://s.example',
      token: 'tok',
    });
  });
});
