import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge } from '../test-support/fake-bridge';
import { desktopReadingCalls } from '../backend/reading';
import { NOT_BUILT_COMMANDS } from '../backend/commands';
import { memoryStorage } from '../settings/storage';
import { readExportRecords } from '../settings/device-keys';
import { emitAppEvent, READING_RELOAD } from '../frame/app-events';
import { memoryReadingCalls, toReadingError, withReadingErrors, type ReadingApi } from './api';
import { displayHost, libraryCounts, readState, resumable, tidyExcerpt, unreadBadge, visibleItems } from './derive';
import { ExportController } from './exports';
import { extractLinks, normalizeLink } from './links';
import { ADD_NEEDS_LINK, ReadingModel } from './model';
import { wrapSelection } from './NoteEditorDrawer';
import { anchorOf, parseAnchor, scrollPercent, splitLinks, trimLinkEnd } from './reader-body';
import { contextInput, startsExpanded } from './ContextPanel';
import { rowWindow } from './use-window';
import type { ReadingAnnotation, ReadingArticle, ReadingArticleDetail } from './types';

let clock = 1_700_000_000_000;

function item(id: string, over: Partial<ReadingArticle> = {}): ReadingArticle {
  return {
    id,
    url: `https://example.com/${id}`,
    title: `Title ${id}`,
    site_name: '',
    excerpt: '',
    byline: null,
    cover_path: null,
    word_count: 100,
    reading_minutes: 1,
    added_at: clock,
    last_opened_at: null,
    progress_percent: 0,
    progress_anchor: null,
    read_at: null,
    annotation_count: 0,
    parse_status: 'ok',
    parse_error: '',
    kind: 'article',
    updated_at: null,
    ...over,
  };
}

function detail(id: string, over: Partial<ReadingArticleDetail> = {}): ReadingArticleDetail {
  return {
    ...item(id),
    content_html: '<p>x</p>',
    markdown: null,
    image_dir: `/home/u/.vorn/reading/images/${id}`,
    annotations: [],
    context: {
      saved_reason: '',
      focus_questions: '',
      revisit_condition: '',
      personal_notes: '',
      revisit_type: 'NONE',
      parse_status: 'ok',
      project_links: [],
      task_links: [],
    },
    ...over,
  };
}

/** A scripted reading API: each operation answers what the test sets (the demo library by default). */
function scripted(over: Partial<ReadingApi> = {}): ReadingApi {
  return withReadingErrors({ ...memoryReadingCalls(() => clock, async () => {}), ...over } as ReadingApi);
}

/** A promise the test settles. */
function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe('derived values', () => {
  it.each([
    [{ read_at: null, progress_percent: 0 }, 'unread', false],
    [{ read_at: null, progress_percent: 9 }, 'reading', false],
    [{ read_at: null, progress_percent: 10 }, 'reading', true],
    [{ read_at: null, progress_percent: 99 }, 'reading', true],
    [{ read_at: null, progress_percent: 100 }, 'read', false],
    [{ read_at: 5, progress_percent: 40 }, 'read', false],
  ] as const)('%o is %s (resumable %s)', (progress, state, canResume) => {
    expect(readState(progress)).toBe(state);
    expect(resumable(progress)).toBe(canResume);
  });

  it('counts the whole library, notes in the unread badge, whatever the filters', () => {
    const items = [
      item('a'),
      item('b', { progress_percent: 100 }),
      item('c', { progress_percent: 30 }),
      item('n1', { kind: 'note' }),
      item('n2', { kind: 'note', read_at: 3 }),
    ];
    expect(libraryCounts(items)).toEqual({ articles: 3, notes: 2, unread: 2, reading: 1, read: 2, all: 5 });
    expect(unreadBadge(items)).toBe(3);
    expect(visibleItems(items, 'read', 'note').map((i) => i.id)).toEqual(['n2']);
    expect(visibleItems([items[0]!, items[3]!], 'read', 'note')).toEqual([]);
  });

  it.each([
    ['https://www.example.com/a', 'example.com'],
    ['http://sub.www.example.com/', 'sub.www.example.com'],
    ['note://rnote1', 'rnote1'],
    ['file:///home/u/a.md', 'file:///home/u/a.md'],
    ['不是链接', '不是链接'],
  ])('display host of %s is %s', (url, host) => expect(displayHost(url)).toBe(host));

  it.each([
    ['原创 张三 这是一段摘要', '原创 张三 · 这是一段摘要'],
    ['原创，李四 正文开始', '原创，李四 · 正文开始'],
    ['原创张三', '原创张三'],
    ['普通摘要 原创 张三 x', '普通摘要 原创 张三 x'],
  ])('excerpt %s is shown as %s', (excerpt, shown) => expect(tidyExcerpt(excerpt)).toBe(shown));
});

describe('links of the add form', () => {
  it.each([
    ['example.com/post/1', 'https://example.com/post/1'],
    ['  HTTP://Example.com/a  ', 'http://example.com/a'],
    ['localhost:3000/notes', 'https://localhost:3000/notes'],
    ['word', null],
    ['two words.com', null],
    ['ftp://example.com/file', null],
    ['https://a.com/xhttps://b.com/y', null],
    ['', null],
  ])('normalizeLink(%j) = %j', (text, link) => expect(normalizeLink(text)).toBe(link));

  it('pulls links out of prose: trailing marks dropped, duplicates once, scheme-less known hosts, X profiles ignored', () => {
    const text =
      '看这篇（https://example.com/a）。还有 https://example.com/a 和 https://en.example.org/wiki/Foo_(bar)。' +
      ' 推文 x.com/someone/status/12345，主页 https://x.com/someone 以及 mp.weixin.qq.com/s/abc 。';
    expect(extractLinks(text, 'all')).toEqual([
      'https://example.com/a',
      'https://en.example.org/wiki/Foo_(bar',
      'https://x.com/someone/status/12345',
      'https://mp.weixin.qq.com/s/abc',
    ]);
    expect(extractLinks(text, 'x')).toEqual(['https://x.com/someone/status/12345']);
    expect(extractLinks(text, 'wechat')).toEqual(['https://mp.weixin.qq.com/s/abc']);
  });

  it('two links written together are no link; the same link twice is one', () => {
    expect(extractLinks('https://a.com/xhttps://b.com/y', 'all')).toEqual([]);
    expect(extractLinks('https://a.com/x https://a.com/x', 'all')).toEqual(['https://a.com/x']);
  });
});

describe('ReadingModel', () => {
  beforeEach(() => {
    clock = 1_700_000_000_000;
  });

  it('applies only the latest list load; loading ends with it', async () => {
    const loads = [deferred<ReadingArticle[]>(), deferred<ReadingArticle[]>()];
    let n = 0;
    const model = new ReadingModel(scripted({ list: () => loads[n++]!.promise }));
    const first = model.refresh();
    const second = model.refresh();
    loads[1]!.resolve([item('new')]);
    await second;
    expect(model.getState().articles.map((a) => a.id)).toEqual(['new']);
    expect(model.getState().loading).toBe(false);
    loads[0]!.resolve([item('stale')]);
    await first;
    expect(model.getState().articles.map((a) => a.id)).toEqual(['new']);
  });

  it('a failed load keeps the list and shows the message', async () => {
    let fail = false;
    const model = new ReadingModel(scripted({ list: async () => (fail ? Promise.reject('阅读库不可用：无法确定用户主目录') : [item('a')]) }));
    await model.refresh();
    fail = true;
    await model.refresh();
    expect(model.getState().articles.map((a) => a.id)).toEqual(['a']);
    expect(model.getState().error).toBe('阅读库不可用：无法确定用户主目录');
  });

  it('reloads on the reload signal; the desktop model does not also follow the parse event itself', async () => {
    const list = vi.fn(async () => [item('a')]);
    const parsedHandlers: (() => void)[] = [];
    const model = new ReadingModel(scripted({ list, desktop: true, can: () => true, onParsed: (h) => (parsedHandlers.push(h), () => {}) }));
    model.start();
    emitAppEvent(READING_RELOAD);
    emitAppEvent(READING_RELOAD);
    await Promise.resolve();
    expect(list).toHaveBeenCalledTimes(3);
    expect(parsedHandlers).toHaveLength(0);
    model.stop();
    emitAppEvent(READING_RELOAD);
    expect(list).toHaveBeenCalledTimes(3);
  });

  it('lays a returned summary over the list item and the open article; failures keep the item and clear busy', async () => {
    const model = new ReadingModel(
      scripted({
        list: async () => [item('a'), item('b')],
        get: async (id) => detail(id, { annotations: [] }),
        setRead: async (id, read) => (read ? item(id, { read_at: 9 }) : Promise.reject(new Error('阅读记录不存在: ' + id))),
      }),
    );
    await model.refresh();
    await model.openArticle('a');
    expect(await model.setRead('a', true)).toBe(true);
    expect(model.getState().articles[0]!.read_at).toBe(9);
    expect(model.getState().open!.read_at).toBe(9);
    expect(model.getState().open!.content_html).toBe('<p>x</p>');
    expect(await model.setRead('b', false)).toBe(false);
    expect(model.getState().error).toBe('阅读记录不存在: b');
    expect(model.getState().busy.size).toBe(0);
  });

  it('removing the open article closes the reader', async () => {
    const model = new ReadingModel(scripted({ list: async () => [item('a')], get: async (id) => detail(id), remove: async () => {} }));
    await model.refresh();
    await model.openArticle('a');
    await model.remove('a');
    expect(model.getState().open).toBeNull();
    expect(model.getState().articles).toEqual([]);
  });

  it('add refuses text that is no link; a saved link goes to the front, replacing its old copy', async () => {
    const model = new ReadingModel(scripted({ list: async () => [item('x'), item('y')], quickAdd: async () => item('y', { parse_status: 'pending' }) }));
    await model.refresh();
    expect(await model.add('not a link')).toBe(false);
    expect(model.getState().addError).toBe(ADD_NEEDS_LINK);
    expect(await model.add('example.com/y')).toBe(true);
    expect(model.getState().articles.map((a) => [a.id, a.parse_status])).toEqual([
      ['y', 'pending'],
      ['x', 'ok'],
    ]);
    expect(model.getState().addError).toBeNull();
  });

  it('a batch of five with one failure saves four in reverse order of sending and lists the failure', async () => {
    const sent: string[] = [];
    const model = new ReadingModel(
      scripted({
        list: async () => [],
        quickAdd: async (url) => {
          sent.push(url);
          if (url.endsWith('/3')) throw new Error('不支持的链接');
          return item(`id${url.slice(-1)}`);
        },
      }),
    );
    await model.refresh();
    const urls = [1, 2, 3, 4, 5].map((n) => `https://example.com/${n}`);
    await model.addBatch(urls);
    expect(sent).toEqual(urls);
    const s = model.getState();
    expect(s.batch).toEqual({ running: false, total: 5, ok: 4, failed: 1 });
    expect(s.batchErrors).toEqual([{ url: 'https://example.com/3', message: '不支持的链接' }]);
    expect(s.articles.map((a) => a.id)).toEqual(['id5', 'id4', 'id2', 'id1']);
  });

  it('a failed note save shows on the list, not under the add form', async () => {
    const model = new ReadingModel(scripted({ list: async () => [item('n', { kind: 'note' })], noteUpdate: async () => Promise.reject('随记内容为空') }));
    await model.refresh();
    expect(await model.noteUpdate('n', ' ')).toBe(false);
    expect(model.getState().error).toBe('随记内容为空');
    expect(model.getState().addError).toBeNull();
  });

  it('keeps the open article\'s annotations sorted by start then creation, with their count', async () => {
    const stored: ReadingAnnotation[] = [];
    const model = new ReadingModel(
      scripted({
        list: async () => [item('a')],
        get: async (id) => detail(id),
        upsertAnnotation: async (p) => {
          clock += 1;
          const a = { ...p, created_at: clock, updated_at: clock };
          stored.push(a);
          return a;
        },
        deleteAnnotation: async () => {},
      }),
    );
    await model.refresh();
    await model.openArticle('a');
    await model.upsertAnnotation({ id: 'late', article_id: 'a', quote: 'q', start: 20, end: 22, note: '' });
    await model.upsertAnnotation({ id: 'early', article_id: 'a', quote: 'q', start: 2, end: 5, note: '' });
    await model.upsertAnnotation({ id: 'same', article_id: 'a', quote: 'q', start: 20, end: 21, note: '' });
    await model.upsertAnnotation({ id: 'early', article_id: 'a', quote: 'q', start: 2, end: 5, note: '想法' });
    const open = model.getState().open!;
    expect(open.annotations.map((a) => a.id)).toEqual(['early', 'late', 'same']);
    expect(open.annotations[0]!.note).toBe('想法');
    expect(open.annotation_count).toBe(3);
    expect(model.getState().articles[0]!.annotation_count).toBe(3);
    await model.deleteAnnotation('a', 'late');
    expect(model.getState().open!.annotation_count).toBe(2);
  });
});

describe('the desktop reading calls', () => {
  it('send exactly the argument keys and reject a malformed answer with the command named', async () => {
    const bridge = new FakeBridge();
    const api = withReadingErrors(desktopReadingCalls(bridge));
    const answer = (cmd: string, value: unknown) =>
      NOT_BUILT_COMMANDS.has(cmd) ? bridge.answerNotYetRegistered(cmd, { value }) : bridge.answer(cmd, { value });
    answer('reading_progress', item('a', { progress_percent: 40 }));
    answer('reading_list', [item('a'), { ...item('b'), progress_percent: -1 }]);
    answer('reading_get', { ...detail('a'), context: { ...detail('a').context, project_links: [{ reference: 'p' }] } });
    answer('reading_export_article', { path: '/tmp/x/a.md', dir: '/tmp/x', images: 2 });
    expect((await api.setProgress('a', 40, 'idx:3')).progress_percent).toBe(40);
    expect(bridge.calls.at(-1)).toEqual({ cmd: 'reading_progress', args: { id: 'a', percent: 40, anchor: 'idx:3' } });
    await expect(api.list()).rejects.toMatchObject({ name: 'ReadingError', message: 'reading_list 返回的结果格式无效' });
    await expect(api.get('a')).rejects.toMatchObject({ message: 'reading_get 返回的结果格式无效' });
    await api.exportArticle('a', 'markdown', '/tmp/x', '', ' - Pemtor Orlix');
    expect(bridge.calls.at(-1)!.args).toEqual({ id: 'a', format: 'markdown', dir: '/tmp/x', prefix: '', suffix: ' - Pemtor Orlix' });
  });

  it('turns every rejection into a ReadingError', () => {
    expect(toReadingError(new Error('x')).message).toBe('x');
    expect(toReadingError('阅读记录不存在: r1').message).toBe('阅读记录不存在: r1');
    expect(toReadingError({ code: 1 }).message).toBe('阅读库返回了未知错误');
    expect(toReadingError(null).name).toBe('ReadingError');
  });
});

describe('the demo library', () => {
  it('answers with the fixed refusals', async () => {
    const api = withReadingErrors(memoryReadingCalls(() => clock, async () => {}));
    await expect(api.noteAppend('  ')).rejects.toThrow('随记内容为空');
    await expect(api.noteUpdate('rmock1', 'x')).rejects.toThrow('该条目不是随记');
    await expect(api.get('nope')).rejects.toThrow('阅读记录不存在: nope');
    await expect(api.importFile('/x')).rejects.toThrow('浏览器模式没有本地文件读取能力，请在桌面应用中使用');
    await expect(api.openSavedDir('/x')).rejects.toThrow('浏览器版无法打开本机目录，请使用桌面端。');
    const saved = await api.quickAdd('https://www.example.net/p');
    expect(saved.title).toBe('示例文章 · example.net');
    const note = await api.noteAppend('# 想法\n正文');
    expect(note).toMatchObject({ id: 'rnote1', url: 'note://rnote1', kind: 'note' });
  });
});

describe('reader body helpers', () => {
  it.each([
    ['https://en.example.org/wiki/Foo_(bar)', 'https://en.example.org/wiki/Foo_(bar)'],
    ['https://en.example.org/wiki/Foo_(bar).', 'https://en.example.org/wiki/Foo_(bar'],
    ['https://example.com/a).', 'https://example.com/a'],
    ['https://example.com/a。”', 'https://example.com/a'],
    ['https://example.com/?q=1&x=2,', 'https://example.com/?q=1&x=2'],
  ])('trimLinkEnd(%s) = %s', (link, trimmed) => expect(trimLinkEnd(link)).toBe(trimmed));

  it('splits a text into plain runs and links; a text without a link stays whole', () => {
    expect(splitLinks('见 https://example.com/a（原文）和 http://x.org/b. 完')).toEqual([
      { text: '见 ' },
      { text: 'https://example.com/a', href: 'https://example.com/a' },
      { text: '（原文）和 ' },
      { text: 'http://x.org/b', href: 'http://x.org/b' },
      { text: '. 完' },
    ]);
    expect(splitLinks('没有链接')).toEqual([{ text: '没有链接' }]);
  });

  it('measures progress, reads anchors and finds the first block below the top', () => {
    expect(scrollPercent(0, 500, 501)).toBe(100);
    expect(scrollPercent(0, 500, 2000)).toBe(25);
    expect(scrollPercent(1500, 500, 2000)).toBe(100);
    expect(parseAnchor('idx:7')).toBe(7);
    expect(parseAnchor('idx:-1')).toBeNull();
    expect(parseAnchor('para:3')).toBeNull();
    const blocks = [10, 40, 120, 118, 300].map((bottom) => ({ getBoundingClientRect: () => ({ bottom }) }));
    expect(anchorOf(blocks, 100)).toBe('idx:2');
    expect(anchorOf(blocks, 0)).toBe('idx:0');
    expect(anchorOf(blocks, 400)).toBeNull();
  });

  it('wraps the selection of the note editor and puts the caret after the opening and the selection', () => {
    expect(wrapSelection('ab cd', 3, 5, '**', '**')).toEqual({ text: 'ab **cd**', caret: 7 });
    expect(wrapSelection('ab', 2, 2, '\n- [ ] ', '')).toEqual({ text: 'ab\n- [ ] ', caret: 9 });
  });
});

describe('reading context', () => {
  const context = detail('a').context;
  it('starts open only with something to read, or after a failed parse', () => {
    expect(startsExpanded({ ...context, revisit_condition: '下次部署时' }, 'ok')).toBe(false);
    expect(startsExpanded({ ...context, personal_notes: 'x' }, 'ok')).toBe(true);
    expect(startsExpanded(context, 'failed')).toBe(true);
  });
  it('sends all four texts and NONE for an empty revisit type', () => {
    expect(contextInput({ saved_reason: 'a', focus_questions: '', revisit_condition: '', personal_notes: 'b', revisit_type: '' })).toEqual({
      saved_reason: 'a',
      focus_questions: '',
      revisit_condition: '',
      personal_notes: 'b',
      revisit_type: 'NONE',
    });
  });
});

describe('ExportController', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function exporter(over: Partial<ReadingApi> = {}) {
    const storage = memoryStorage();
    const calls: unknown[][] = [];
    const api = scripted({
      desktop: true,
      chooseExportDir: async () => '/home/u/Documents',
      exportArticle: async (...args) => {
        calls.push(args);
        return { path: `/home/u/Documents/x/x.${args[1] === 'html' ? 'html' : 'md'}`, dir: '/home/u/Documents/x', images: 3 };
      },
      openSavedDir: async () => Promise.reject('目录不存在'),
      ...over,
    });
    const settings = { exportNaming: 'custom' as const, exportPrefix: '', exportSuffix: '' };
    return { controller: new ExportController(api, storage, () => settings, () => 42), storage, calls };
  }

  it('keeps one record per article, the last one; the success notice hides after 12 s', async () => {
    const { controller, storage, calls } = exporter();
    await controller.exportArticle('a', 'html');
    await controller.exportArticle('a', 'markdown');
    expect(calls.map((c) => c.slice(1))).toEqual([
      ['html', '/home/u/Documents', '', ''],
      ['markdown', '/home/u/Documents', '', ''],
    ]);
    expect(readExportRecords(storage)).toEqual({
      a: { articleId: 'a', path: '/home/u/Documents/x/x.md', dir: '/home/u/Documents/x', format: 'markdown', images: 3, savedAt: 42 },
    });
    expect(controller.getState().notice?.message).toBe('已保存到 /home/u/Documents/x/x.md（图片 3 张）');
    expect(controller.getState().records.a?.format).toBe('markdown');
    vi.advanceTimersByTime(11_999);
    expect(controller.getState().notice).not.toBeNull();
    vi.advanceTimersByTime(1);
    expect(controller.getState().notice).toBeNull();
  });

  it('an error notice hides after 6 s; a cancelled dialog shows nothing', async () => {
    const failing = exporter({ exportArticle: async () => Promise.reject('保存目录为空') });
    await failing.controller.exportArticle('a', 'html');
    expect(failing.controller.getState().notice).toMatchObject({ kind: 'error', message: '保存目录为空' });
    vi.advanceTimersByTime(6_000);
    expect(failing.controller.getState().notice).toBeNull();
    const cancelled = exporter({ chooseExportDir: async () => null });
    await cancelled.controller.exportArticle('a', 'html');
    expect(cancelled.controller.getState()).toMatchObject({ notice: null, running: false });
  });

  it('a folder that has gone offers a fresh download of the same format', async () => {
    const { controller, calls } = exporter();
    await controller.exportArticle('a', 'markdown');
    await controller.openRecordDir(controller.getState().records.a!);
    expect(controller.getState().notice).toEqual({
      kind: 'dir-missing',
      message: '目录可能被移动或删除，可以重新下载',
      dir: '/home/u/Documents/x',
      redo: { id: 'a', format: 'markdown' },
    });
    await controller.exportArticle('a', controller.getState().notice!.redo!.format);
    expect(calls.at(-1)![1]).toBe('markdown');
  });

  it('refuses outside the desktop and without an article', async () => {
    const browser = new ExportController(scripted({ desktop: false }), memoryStorage(), () => ({ exportNaming: 'plain', exportPrefix: '', exportSuffix: '' }));
    await browser.exportArticle('a', 'html');
    expect(browser.getState().notice?.message).toBe('浏览器版不支持另存到本机目录，请使用桌面端。');
    await browser.exportArticle(null, 'html');
    expect(browser.getState().notice?.message).toBe('没有可保存的文章');
  });
});

describe('the rows in view of a long list', () => {
  it.each([
    // count, row, scrollTop, view height, list top, overscan -> [start, end)
    [5000, 128, 0, 780, 300, 6, [0, 10]],
    [5000, 128, 300 + 128 * 100, 780, 300, 6, [94, 113]],
    [5000, 128, 300 + 128 * 4998, 780, 300, 6, [4992, 5000]],
    [3, 128, 0, 780, 300, 6, [0, 3]],
    [0, 128, 0, 780, 300, 6, [0, 0]],
  ])('%i rows of %i px at %i px', (count, row, top, height, listTop, overscan, expected) => {
    const { start, end } = rowWindow(count, row, top, height, listTop, overscan);
    expect([start, end]).toEqual(expected);
  });
});
