// The application settings under "vorn.app-settings.v1" and the store that
// every view shares. These preferences stay on this machine and never go into
// a project file.

import { isNavViewId, type NavViewId } from '../app/view-ids';
import { browserStorage, readJson, readText, writeText, type KeyValueStorage } from './storage';

export const APP_SETTINGS_KEY = 'vorn.app-settings.v1';

export type Density = 'normal' | 'medium' | 'efficient';
export type OpenSessionSetting = 'reuse' | 'new-tab' | 'reuse-existing';
export type ExportNaming = 'product-suffix' | 'plain' | 'custom';
export type MobileTabStyle = 'apple' | 'classic';

export interface MobileTabBar {
  order: NavViewId[];
  version: 1;
}

export interface AppSettings {
  confirmCompletion: boolean;
  density: Density;
  openSession: OpenSessionSetting;
  usageAnalytics: boolean;
  clipboardImport: boolean;
  lightboxOutsideClose: boolean;
  exportNaming: ExportNaming;
  exportPrefix: string;
  exportSuffix: string;
  mobileTabBar: MobileTabBar;
  mobileTabStyle: MobileTabStyle;
}

export const DEFAULT_TAB_ORDER: readonly NavViewId[] = ['goal', 'reading', 'overview'];
const MAX_TABS = 6;
const MIN_TABS = 2;

export function defaultAppSettings(): AppSettings {
  return {
    confirmCompletion: true,
    density: 'normal',
    openSession: 'reuse',
    usageAnalytics: true,
    clipboardImport: true,
    lightboxOutsideClose: true,
    exportNaming: 'product-suffix',
    exportPrefix: '',
    exportSuffix: '',
    mobileTabBar: { order: [...DEFAULT_TAB_ORDER], version: 1 },
    mobileTabStyle: 'apple',
  };
}

const oneOf = <T extends string>(value: unknown, allowed: readonly T[], fallback: T): T =>
  typeof value === 'string' && (allowed as readonly string[]).includes(value) ? (value as T) : fallback;
const bool = (value: unknown, fallback: boolean) => (typeof value === 'boolean' ? value : fallback);
const text = (value: unknown, fallback: string) => (typeof value === 'string' ? value : fallback);

/** The stored tab order, cleaned: navigation views only, no repeats, at most six; fewer than two give the default. */
export function normalizeTabOrder(value: unknown): NavViewId[] {
  const order: NavViewId[] = [];
  if (Array.isArray(value)) {
    for (const id of value) {
      if (order.length >= MAX_TABS) break;
      if (isNavViewId(id) && !order.includes(id)) order.push(id);
    }
  }
  return order.length < MIN_TABS ? [...DEFAULT_TAB_ORDER] : order;
}

/** Every field that is missing, of the wrong type or outside its values takes its default. Fields come out in their fixed order. */
export function normalizeAppSettings(value: unknown): AppSettings {
  const d = defaultAppSettings();
  const v = typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  const tabBar = typeof v.mobileTabBar === 'object' && v.mobileTabBar !== null ? (v.mobileTabBar as Record<string, unknown>) : {};
  return {
    confirmCompletion: bool(v.confirmCompletion, d.confirmCompletion),
    density: oneOf(v.density, ['normal', 'medium', 'efficient'] as const, d.density),
    openSession: oneOf(v.openSession, ['reuse', 'new-tab', 'reuse-existing'] as const, d.openSession),
    usageAnalytics: bool(v.usageAnalytics, d.usageAnalytics),
    clipboardImport: bool(v.clipboardImport, d.clipboardImport),
    lightboxOutsideClose: bool(v.lightboxOutsideClose, d.lightboxOutsideClose),
    exportNaming: oneOf(v.exportNaming, ['product-suffix', 'plain', 'custom'] as const, d.exportNaming),
    exportPrefix: text(v.exportPrefix, d.exportPrefix),
    exportSuffix: text(v.exportSuffix, d.exportSuffix),
    mobileTabBar: { order: normalizeTabOrder(tabBar.order), version: 1 },
    mobileTabStyle: oneOf(v.mobileTabStyle, ['apple', 'classic'] as const, d.mobileTabStyle),
  };
}

export interface SettingsStore {
  read(): AppSettings;
  update(patch: Partial<AppSettings>): AppSettings;
  subscribe(listener: (settings: AppSettings) => void): () => void;
}

export function createSettingsStore(storage: KeyValueStorage | null): SettingsStore {
  let cached: AppSettings | null = null;
  let upgraded = false;
  const listeners = new Set<(settings: AppSettings) => void>();

  const read = (): AppSettings => {
    if (!cached) cached = normalizeAppSettings(readJson(storage, APP_SETTINGS_KEY));
    return cached;
  };

  return {
    read,
    update(patch) {
      cached = normalizeAppSettings({ ...read(), ...patch });
      writeText(storage, APP_SETTINGS_KEY, JSON.stringify(cached));
      for (const listener of [...listeners]) listener(cached);
      return cached;
    },
    subscribe(listener) {
      if (!upgraded) {
        // The first subscriber upgrades an older stored value in place.
        upgraded = true;
        const stored = readText(storage, APP_SETTINGS_KEY);
        const normal = JSON.stringify(read());
        if (stored !== null && stored !== normal) writeText(storage, APP_SETTINGS_KEY, normal);
      }
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
  };
}

let shared: SettingsStore | null = null;

/** The store of the page, over its local storage. */
export function settingsStore(): SettingsStore {
  if (!shared) shared = createSettingsStore(browserStorage());
  return shared;
}

/** What an article export sends as file-name prefix and suffix. */
export function exportNamingParts(settings: Pick<AppSettings, 'exportNaming' | 'exportPrefix' | 'exportSuffix'>): {
  prefix: string;
  suffix: string;
} {
  switch (settings.exportNaming) {
    case 'plain':
      return { prefix: '', suffix: '' };
    case 'custom':
      return { prefix: settings.exportPrefix, suffix: settings.exportSuffix };
    default:
      return { prefix: '', suffix: ' - Pemtor Orlix' };
  }
}
