import { describe, expect, it } from 'vitest';
import {
  APP_SETTINGS_KEY,
  createSettingsStore,
  defaultAppSettings,
  exportNamingParts,
  normalizeAppSettings,
  normalizeTabOrder,
} from './app-settings';
import { clipboardFingerprint, forgetExport, isClipboardHandled, markClipboardHandled, readExportRecords, recordExport } from './device-keys';
import { clampFocusLimit, readGoalLayout, writeGoalLayout, GOAL_LAYOUT_KEY } from './goal-layout';
import {
  cancelFirstSourceEnrollment,
  confirmSourceEnrollment,
  readLooseSources,
  readNewSource,
  readSelectedSource,
  readSourceEnrollment,
  sourceEnrollmentKey,
  writeLooseSources,
  writeSelectedSource,
} from './project-keys';
import { memoryStorage, type KeyValueStorage } from './storage';

/** Storage that refuses every access, as a webview with storage blocked does. */
const refusingStorage: KeyValueStorage = {
  getItem() {
    throw new DOMException('denied', 'SecurityError');
  },
  setItem() {
    throw new DOMException('denied', 'SecurityError');
  },
  removeItem() {
    throw new DOMException('denied', 'SecurityError');
  },
};

describe('application settings normalisation', () => {
  it.each([
    ['a density outside the list', { density: 'compact' }, { density: 'normal' }],
    ['a boolean of the wrong type', { confirmCompletion: 'false' }, { confirmCompletion: true }],
    ['a known open-session mode', { openSession: 'new-tab' }, { openSession: 'new-tab' }],
    ['an unknown tab style', { mobileTabStyle: 'material' }, { mobileTabStyle: 'apple' }],
    ['custom export naming', { exportNaming: 'custom', exportPrefix: '[R] ', exportSuffix: 7 }, {
      exportNaming: 'custom',
      exportPrefix: '[R] ',
      exportSuffix: '',
    }],
    ['a tab bar with another version', { mobileTabBar: { order: ['ai', 'goal'], version: 9 } }, {
      mobileTabBar: { order: ['ai', 'goal'], version: 1 },
    }],
  ])('%s', (_name, stored, expected) => {
    expect(normalizeAppSettings(stored)).toMatchObject(expected);
  });

  it('gives the defaults for anything that is not an object', () => {
    for (const value of [undefined, null, 'x', 3, []]) expect(normalizeAppSettings(value)).toEqual(defaultAppSettings());
  });

  it.each([
    [['capture', 'goal', 'goal', 'nope'], ['goal', 'reading', 'overview']],
    [['goal', 'reading', 'overview', 'ai', 'review', 'contract', 'quadrant'], ['goal', 'reading', 'overview', 'ai', 'review', 'contract']],
    [['ai', 'capture', 'review'], ['ai', 'review']],
    ['goal,ai', ['goal', 'reading', 'overview']],
  ])('tab order %j reads as %j', (stored, expected) => {
    expect(normalizeTabOrder(stored)).toEqual(expected);
  });

  it('writes its fields in their fixed order', () => {
    expect(Object.keys(normalizeAppSettings({ mobileTabStyle: 'classic', density: 'medium' }))).toEqual([
      'confirmCompletion',
      'density',
      'openSession',
      'usageAnalytics',
      'clipboardImport',
      'lightboxOutsideClose',
      'exportNaming',
      'exportPrefix',
      'exportSuffix',
      'mobileTabBar',
      'mobileTabStyle',
    ]);
  });
});

describe('the settings store', () => {
  it('upgrades an older stored value in place when the first subscriber registers', () => {
    const storage = memoryStorage({ [APP_SETTINGS_KEY]: JSON.stringify({ density: 'compact', usageAnalytics: false }) });
    const store = createSettingsStore(storage);
    expect(store.read().density).toBe('normal');
    expect(JSON.parse(storage.dump()[APP_SETTINGS_KEY]!).density).toBe('compact');
    store.subscribe(() => {});
    const rewritten = JSON.parse(storage.dump()[APP_SETTINGS_KEY]!);
    expect(rewritten).toEqual({ ...defaultAppSettings(), usageAnalytics: false });
  });

  it('writes nothing at subscription when nothing is stored', () => {
    const storage = memoryStorage();
    createSettingsStore(storage).subscribe(() => {});
    expect(storage.dump()).toEqual({});
  });

  it('merges, normalises, writes and notifies on update', () => {
    const storage = memoryStorage();
    const store = createSettingsStore(storage);
    const seen: string[] = [];
    const stop = store.subscribe((s) => seen.push(s.density));
    store.update({ density: 'efficient' });
    store.update({ density: 'bogus' as never, mobileTabStyle: 'classic' });
    stop();
    store.update({ density: 'medium' });
    expect(seen).toEqual(['efficient', 'normal']);
    expect(JSON.parse(storage.dump()[APP_SETTINGS_KEY]!)).toMatchObject({ density: 'medium', mobileTabStyle: 'classic' });
  });

  it('keeps working in memory when storage refuses access or is full', () => {
    for (const storage of [refusingStorage, memoryStorage({}, 10), null]) {
      const store = createSettingsStore(storage);
      expect(store.read()).toEqual(defaultAppSettings());
      let notified = 0;
      store.subscribe(() => (notified += 1));
      expect(store.update({ confirmCompletion: false }).confirmCompletion).toBe(false);
      expect(store.read().confirmCompletion).toBe(false);
      expect(notified).toBe(1);
    }
  });

  it('reads an unreadable stored value as the defaults', () => {
    const store = createSettingsStore(memoryStorage({ [APP_SETTINGS_KEY]: '{not json' }));
    expect(store.read()).toEqual(defaultAppSettings());
  });
});

describe('export naming', () => {
  it.each([
    [{ exportNaming: 'plain', exportPrefix: 'a', exportSuffix: 'b' }, { prefix: '', suffix: '' }],
    [{ exportNaming: 'custom', exportPrefix: 'a', exportSuffix: 'b' }, { prefix: 'a', suffix: 'b' }],
    [{ exportNaming: 'product-suffix', exportPrefix: 'a', exportSuffix: 'b' }, { prefix: '', suffix: ' - Pemtor Orlix' }],
  ] as const)('%j', (settings, expected) => {
    expect(exportNamingParts(settings)).toEqual(expected);
  });
});

describe('per-project keys', () => {
  const P = '/home/dev/app';

  it('reads loose sources without duplicates and odd entries, anything unreadable as empty', () => {
    const storage = memoryStorage({ [`vorn.loose-sources.v1:${P}`]: JSON.stringify(['/a.md', 3, '/a.md', '/b.md']) });
    expect(readLooseSources(storage, P)).toEqual(['/a.md', '/b.md']);
    expect(readLooseSources(memoryStorage({ [`vorn.loose-sources.v1:${P}`]: '{"a":1}' }), P)).toEqual([]);
    expect(readLooseSources(refusingStorage, P)).toEqual([]);
    writeLooseSources(storage, P, ['/c.md', '/c.md']);
    expect(storage.dump()[`vorn.loose-sources.v1:${P}`]).toBe('["/c.md"]');
  });

  it('keeps the key of a project path with backslashes and spaces unchanged', () => {
    const storage = memoryStorage();
    writeSelectedSource(storage, 'C:\\Users\\me\\my app', 'C:\\Users\\me\\my app\\VORN.md');
    expect(storage.dump()['vorn.selected-source:C:\\Users\\me\\my app']).toBe('"C:\\\\Users\\\\me\\\\my app\\\\VORN.md"');
    expect(readSelectedSource(storage, 'C:\\Users\\me\\my app')).toBe('C:\\Users\\me\\my app\\VORN.md');
    writeSelectedSource(storage, P, null);
    expect(storage.dump()[`vorn.selected-source:${P}`]).toBe('null');
    expect(readSelectedSource(storage, P)).toBeNull();
    expect(readNewSource(memoryStorage({ [`vorn.new-source:${P}`]: '42' }), P)).toBeNull();
  });

  it('reads source enrolment only with a text list, seen falling back to enrolled', () => {
    const read = (value: unknown) => readSourceEnrollment(memoryStorage({ [sourceEnrollmentKey(P)]: JSON.stringify(value) }), P);
    expect(read({ enrolled: ['/a', '/a', '/b'], seen: ['/a', '/b', '/c', '/c'] })).toEqual({ enrolled: ['/a', '/b'], seen: ['/a', '/b', '/c'] });
    expect(read({ enrolled: ['/a'], seen: 'all' })).toEqual({ enrolled: ['/a'], seen: ['/a'] });
    expect(read({ enrolled: ['/a', 2] })).toBeNull();
    expect(read(['/a'])).toBeNull();
  });

  it('stores the enrolment of a confirmed and of a cancelled first dialog', () => {
    const storage = memoryStorage();
    expect(confirmSourceEnrollment(storage, P, ['/b'], ['/a', '/b', '/c'])).toEqual({ enrolled: ['/b'], seen: ['/a', '/b', '/c'] });
    expect(readSourceEnrollment(storage, P)).toEqual({ enrolled: ['/b'], seen: ['/a', '/b', '/c'] });
    expect(cancelFirstSourceEnrollment(storage, P, ['/a', '/b'])).toEqual({ enrolled: ['/a', '/b'], seen: ['/a', '/b'] });
  });
});

describe('goal layout', () => {
  it.each([
    [9, 5],
    [2.4, 2],
    [2.5, 3],
    [0, 1],
    ['x', 1],
    [null, 1],
    [Number.NaN, 1],
    [Number.POSITIVE_INFINITY, 1],
  ])('focusLimit %j reads as %j', (stored, expected) => {
    expect(clampFocusLimit(stored)).toBe(expected);
  });

  it('reads defaults from nothing and writes the normalised layout', () => {
    const storage = memoryStorage();
    expect(readGoalLayout(storage)).toEqual({ focusLimit: 1, vornCollapsed: false, doneCollapsed: false });
    writeGoalLayout(storage, { focusLimit: 7, vornCollapsed: true, doneCollapsed: false });
    expect(JSON.parse(storage.dump()[GOAL_LAYOUT_KEY]!)).toEqual({ focusLimit: 5, vornCollapsed: true, doneCollapsed: false });
    expect(writeGoalLayout(refusingStorage, { focusLimit: 2, vornCollapsed: false, doneCollapsed: true }).focusLimit).toBe(2);
  });
});

describe('device keys', () => {
  it('fingerprints the trimmed clipboard text', () => {
    expect(clipboardFingerprint('abc')).toBe('3:193485963');
    expect(clipboardFingerprint('  abc\n')).toBe('3:193485963');
    expect(clipboardFingerprint('')).toBe('0:5381');
    // the hash keeps to 32 bits over long texts
    expect(clipboardFingerprint('x'.repeat(10_000))).toMatch(/^10000:\d+$/);
    expect(Number(clipboardFingerprint('x'.repeat(10_000)).split(':')[1])).toBeLessThan(2 ** 32);
  });

  it('does not offer the same clipboard twice', () => {
    const storage = memoryStorage();
    expect(isClipboardHandled(storage, 'https://example.com/a')).toBe(false);
    markClipboardHandled(storage, ' https://example.com/a ');
    expect(isClipboardHandled(storage, 'https://example.com/a')).toBe(true);
    expect(isClipboardHandled(storage, 'https://example.com/b')).toBe(false);
  });

  it('records and forgets article exports', () => {
    const storage = memoryStorage();
    const record = { articleId: 'r1', path: '/x/a.md', dir: '/x', format: 'markdown', images: 2, savedAt: 1767225600000 };
    recordExport(storage, record);
    recordExport(storage, { ...record, articleId: 'r2' });
    forgetExport(storage, 'r1');
    expect(Object.keys(readExportRecords(storage))).toEqual(['r2']);
  });
});
