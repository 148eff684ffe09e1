import { isDeepStrictEqual } from 'node:util';
import { describe, expect, it } from 'vitest';
import aiListFixture from '../fixtures/ai-list.json';
import projectFixture from '../fixtures/project-snapshot.json';
import singleFixture from '../fixtures/single-snapshot.json';
import { DesktopBridgeError } from './errors';
import {
  checkColumnOptions,
  checkColumnPreview,
  checkDesktopStatus,
  compositeId,
  normalizeAiList,
  normalizeAiRecord,
  normalizeSnapshot,
  normalizeTask,
  unwrapCommandValue,
} from './normalize';

const clone = <T>(value: T): T => JSON.parse(JSON.stringify(value)) as T;
const MAIN = '/home/dev/app/VORN.md';
const DOCS = '/home/dev/app/docs/VORN.md';
const RO = '/home/dev/app/ro/VORN.md';

function failure(run: () => unknown): DesktopBridgeError {
  try {
    run();
  } catch (error) {
    expect(error).toBeInstanceOf(DesktopBridgeError);
    return error as DesktopBridgeError;
  }
  throw new Error('expected a failure');
}

describe('normalizeSnapshot: a multi-source project snapshot from the core', () => {
  const snapshot = normalizeSnapshot(clone(projectFixture));

  it('gives tasks and columns project-wide IDs and keeps their local IDs', () => {
    const first = snapshot.tasks[0]!;
    expect(first.id).toBe(JSON.stringify([MAIN, 'a1b2c3']));
    expect(first.local_id).toBe('a1b2c3');
    expect(first.column).toBe(JSON.stringify([MAIN, 'doing']));
    expect(first.source_path).toBe(MAIN);
    const child = snapshot.tasks[3]!;
    expect(child.parent_id).toBe(JSON.stringify([MAIN, 'a1b2c3']));
    expect(snapshot.columns.map((c) => c.id)).toEqual([
      JSON.stringify([MAIN, 'todo']),
      JSON.stringify([MAIN, 'doing']),
      JSON.stringify([MAIN, 'done']),
      JSON.stringify([RO, 'todo']),
    ]);
    expect(snapshot.columns[3]).toEqual({ id: JSON.stringify([RO, 'todo']), name: 'Todo', done: false, source_path: RO, local_id: 'todo' });
  });

  it('keeps a task without stable ID without an ID', () => {
    const noId = snapshot.tasks[2]!;
    expect(noId.id).toBeNull();
    expect(noId.local_id).toBeNull();
    expect(noId.evidence_availability).toEqual({ status: 'unavailable', reason: 'task has no stable ID' });
  });

  it('lets only tasks of managed, writable sources be written', () => {
    const writable = Object.fromEntries(snapshot.tasks.map((t) => [t.body, t.source_writable]));
    expect(writable).toEqual({
      'Ship the **parser** \\"fast\\"': true,
      'Write docs': true,
      'line without id': true,
      'sub step': true,
      'Shipped v0': true,
      'draft idea': false, // unmanaged source
      'read only task': false, // managed but not writable
    });
  });

  it('makes every bucket entry the same object as its task', () => {
    expect(snapshot.today.overdue[0]).toBe(snapshot.tasks[0]);
    expect(snapshot.today.today[0]).toBe(snapshot.tasks[1]);
    expect(snapshot.today.upcoming[0]).toBe(snapshot.tasks[6]);
    // the entry without an ID stays its own normalised copy
    expect(snapshot.today.next[0]).toEqual(snapshot.tasks[2]);
    expect(snapshot.today.next[1]).toBe(snapshot.tasks[3]);
  });

  it('normalises a bucket entry that the task list does not hold, by its local ID in its source', () => {
    const raw = clone(projectFixture) as Record<string, unknown> & { today: Record<string, unknown[]> };
    raw.today.overdue = [{ id: 'gone01', local_id: 'gone02', source_path: MAIN, body: 'gone', column: 'todo', priority: 9 }];
    const snapshot = normalizeSnapshot(raw);
    const entry = snapshot.today.overdue[0]!;
    expect(entry).toMatchObject({ id: JSON.stringify([MAIN, 'gone02']), local_id: 'gone02', column: JSON.stringify([MAIN, 'todo']), body: 'gone', priority: null });
    expect(snapshot.tasks.map((t) => t.id)).not.toContain(entry.id);
  });

  it('passes the sources through and keeps selection and warnings', () => {
    expect(snapshot.sources).toEqual(projectFixture.sources);
    expect(snapshot.selected_source).toBeNull();
    expect(snapshot.warnings).toEqual(['docs/VORN.md is not managed yet']);
    expect(snapshot.completion_policy).toBe('normal');
  });

  it('keeps the available evidence range and the other fields of a full task', () => {
    expect(snapshot.tasks[0]).toMatchObject({
      body: 'Ship the **parser** \\"fast\\"',
      completed: false,
      indent_level: 0,
      due: '2026-08-29',
      priority: 2,
      tags: ['core', 'p0'],
      progress: 40,
      failed_on: null,
      note: 'needs review',
      evidence: 'abc1234..def5678',
      evidence_availability: { status: 'available', from: 'abc1234', to: 'def5678' },
    });
  });

  it('treats a task without a source path in a multi-source snapshot as not writable', () => {
    const input = clone(projectFixture) as Record<string, unknown> & { tasks: Record<string, unknown>[] };
    delete input.tasks[0]!.source_path;
    const result = normalizeSnapshot(input);
    expect(result.tasks[0]!.source_writable).toBe(false);
    expect(result.tasks[0]!.id).toBe('a1b2c3');
  });

  it('honours an explicit source_writable false and a local_id given by the input', () => {
    const input = clone(projectFixture) as { tasks: Record<string, unknown>[] };
    input.tasks[1]!.source_writable = false;
    input.tasks[1]!.local_id = 'zz9zz9';
    const task = normalizeSnapshot(input).tasks[1]!;
    expect(task.source_writable).toBe(false);
    expect(task.local_id).toBe('zz9zz9');
    expect(task.id).toBe(JSON.stringify([MAIN, 'zz9zz9']));
  });

  it('treats the docs source tasks by their own source', () => {
    expect(snapshot.tasks[5]!.id).toBe(JSON.stringify([DOCS, 'k1k1k1']));
    expect(snapshot.tasks[5]!.column).toBeNull();
  });
});

describe('normalizeSnapshot: single-file and malformed snapshots', () => {
  it('uses plain local IDs without a sources list', () => {
    const snapshot = normalizeSnapshot(clone(singleFixture));
    expect(snapshot.sources).toBeUndefined();
    expect(snapshot.selected_source).toBeUndefined();
    expect(snapshot.tasks.map((t) => t.id)).toEqual(['d4e5f6', 'done1x']);
    expect(snapshot.tasks[0]!.source_writable).toBeUndefined();
    expect(snapshot.columns[0]).toEqual({ id: 'todo', name: 'Vorn', done: false });
    expect(snapshot.completion_policy).toBe('strict');
    expect(snapshot.today.today[0]).toBe(snapshot.tasks[0]);
  });

  it.each([
    ['no revision', { project_path: '/p' }],
    ['a numeric revision', { project_path: '/p', revision: 7 }],
    ['no project path', { revision: 'r' }],
    ['nothing at all', undefined],
    ['a list', []],
  ])('fails on %s', (_name, input) => {
    expect(failure(() => normalizeSnapshot(input)).message).toBe('桌面后端返回的 Snapshot 不完整');
  });

  it('fills what a minimal snapshot leaves out', () => {
    expect(normalizeSnapshot({ project_path: '/p', revision: 'r', completion_policy: 'STRICT' })).toEqual({
      project_path: '/p',
      revision: 'r',
      completion_policy: 'normal',
      columns: [],
      tasks: [],
      today: { overdue: [], today: [], upcoming: [], next: [] },
    });
  });

  it('names a column by its name, else its ID, else nothing', () => {
    const snapshot = normalizeSnapshot({ project_path: '/p', revision: 'r', columns: [{ id: 'x' }, { id: 3, name: 4, done: 1 }, {}] });
    expect(snapshot.columns).toEqual([
      { id: 'x', name: 'x', done: false },
      { id: '3', name: '4', done: true },
      { id: '', name: '', done: false },
    ]);
  });
});

describe('normalizeSnapshot with an earlier snapshot of the project', () => {
  type Raw = Record<string, unknown> & { project_path: string; tasks: Record<string, unknown>[]; sources?: Record<string, unknown>[] };
  const raw = (fixture: unknown) => clone(fixture) as Raw;

  it.each([
    ['a multi-source snapshot', projectFixture],
    ['a single-file snapshot', singleFixture],
  ])('takes over every task of %s that reads the same', (_name, fixture) => {
    const earlier = normalizeSnapshot(raw(fixture));
    const again = normalizeSnapshot(raw(fixture), earlier);
    expect(again).toStrictEqual(normalizeSnapshot(raw(fixture)));
    again.tasks.forEach((task, i) => expect(task === earlier.tasks[i]).toBe(task.id !== null));
    // the due lists hold the task list's objects
    for (const entry of Object.values(again.today).flat()) if (entry.id !== null) expect(again.tasks).toContain(entry);
  });

  // Each change to the first task of the multi-source fixture; `same` says
  // whether it still reads as before once normalised.
  it.each<[string, (r: Raw) => void, boolean]>([
    ['body', (r) => void (r.tasks[0]!.body = 'Ship it'), false],
    ['completed', (r) => void (r.tasks[0]!.completed = true), false],
    ['column', (r) => void (r.tasks[0]!.column = 'todo'), false],
    ['indent', (r) => void (r.tasks[0]!.indent_level = 2), false],
    ['parent', (r) => void (r.tasks[0]!.parent_id = 'd4e5f6'), false],
    ['due date', (r) => void (r.tasks[0]!.due = null), false],
    ['priority out of range', (r) => void (r.tasks[0]!.priority = 9), false],
    ['progress', (r) => void (r.tasks[0]!.progress = 41), false],
    ['failed on', (r) => void (r.tasks[0]!.failed_on = '2026-08-30'), false],
    ['empty note', (r) => void (r.tasks[0]!.note = ''), false],
    ['evidence', (r) => void (r.tasks[0]!.evidence = null), false],
    ['evidence range', (r) => void (r.tasks[0]!.evidence_availability = { status: 'available', from: 'abc1234', to: 'fff0000' }), false],
    ['evidence verdict', (r) => void (r.tasks[0]!.evidence_availability = { status: 'unavailable' }), false],
    ['one tag fewer', (r) => void (r.tasks[0]!.tags = ['core']), false],
    ['one tag more', (r) => void (r.tasks[0]!.tags = ['core', 'p0', 'x']), false],
    ['local ID', (r) => void (r.tasks[0]!.local_id = 'zz9zz9'), false],
    ['written as read-only', (r) => void (r.tasks[0]!.source_writable = false), false],
    ['its source turned read-only', (r) => void (r.sources![0]!.writable = false), false],
    ['no source path', (r) => void delete r.tasks[0]!.source_path, false],
    ['a tag that is no text', (r) => void (r.tasks[0]!.tags = ['core', 7, 'p0']), true],
    ['a priority written again', (r) => void (r.tasks[0]!.priority = 2), true],
  ])('a change of its %s', (_name, change, same) => {
    const earlier = normalizeSnapshot(raw(projectFixture));
    const input = raw(projectFixture);
    change(input);
    const again = normalizeSnapshot(input, earlier);
    expect(again).toStrictEqual(normalizeSnapshot(clone(input)));
    expect(again.tasks[0] === earlier.tasks[0]).toBe(same);
    // a task is taken over exactly when it reads as before
    again.tasks.forEach((task, i) => expect(task === earlier.tasks[i]).toBe(task.id !== null && isDeepStrictEqual(task, earlier.tasks[i])));
  });

  it('takes nothing over from a snapshot of another project', () => {
    const earlier = normalizeSnapshot(raw(projectFixture));
    const other = raw(projectFixture);
    other.project_path = '/home/dev/other';
    const again = normalizeSnapshot(other, earlier);
    expect(again.tasks.some((task, i) => task === earlier.tasks[i])).toBe(false);
  });

  it('takes no task of a multi-source snapshot into a single-file one', () => {
    const single = raw(singleFixture);
    const earlier = normalizeSnapshot({ ...raw(projectFixture), project_path: single.project_path });
    const again = normalizeSnapshot(single, earlier);
    expect(again).toStrictEqual(normalizeSnapshot(raw(singleFixture)));
    expect(again.tasks.some((task) => earlier.tasks.includes(task))).toBe(false);
  });
});

describe('normalizeTask field rules', () => {
  it.each([
    ['priority 5', { priority: 5 }, { priority: null }],
    ['priority "2"', { priority: '2' }, { priority: null }],
    ['priority 4', { priority: 4 }, { priority: 4 }],
    ['progress 0', { progress: 0 }, { progress: null }],
    ['progress 100', { progress: 100 }, { progress: null }],
    ['progress 99', { progress: 99 }, { progress: 99 }],
    ['an empty note', { note: '' }, { note: null }],
    ['an empty evidence', { evidence: '' }, { evidence: null }],
    ['mixed tags', { tags: ['a', 1, null, 'b'] }, { tags: ['a', 'b'] }],
    ['tags that are not a list', { tags: 'a' }, { tags: [] }],
    ['a text indent', { indent_level: '2' }, { indent_level: 0 }],
    ['a truthy completed', { completed: 1 }, { completed: true }],
    ['a body that is not text', { body: 5 }, { body: '' }],
    ['available evidence without an end', { evidence_availability: { status: 'available', from: 'a' } }, {
      evidence_availability: { status: 'unavailable', reason: '当前任务没有可用的 Git 物证区间。' },
    }],
    ['no evidence availability', {}, { evidence_availability: { status: 'unavailable', reason: '当前任务没有可用的 Git 物证区间。' } }],
  ])('%s', (_name, input, expected) => {
    expect(normalizeTask(input)).toMatchObject(expected);
  });
});

describe('compositeId', () => {
  it('is the JSON pair with a source path and the local ID without one', () => {
    expect(compositeId('/a/"b"/VORN.md', 'x1')).toBe('["/a/\\"b\\"/VORN.md","x1"]');
    expect(compositeId(null, 'x1')).toBe('x1');
  });

  it.each([
    ['plain', 'docs/VORN.md', 'a1b2c3'],
    ['quote and backslash', 'a"b\\c.md', 'x"1'],
    ['control characters', 'a\tb\u0001.md', 'x\n1'],
    ['a pair of surrogates', 'notes/😀.md', 'x1'],
    ['a lone surrogate', 'a\ud800b.md', 'x\udfff'],
    ['line separators and DEL', 'a\u2028b\u007f.md', '任务'],
  ])('reads as the JSON text of the pair (%s)', (_name, path, id) => {
    expect(compositeId(path, id)).toBe(JSON.stringify([path, id]));
    expect(JSON.parse(compositeId(path, id))).toEqual([path, id]);
  });
});

describe('AI records', () => {
  const list = normalizeAiList(clone(aiListFixture));

  it('normalises the core records and keeps their action fields', () => {
    expect(list.connected).toBe(true);
    expect(list.records).toHaveLength(3);
    expect(list.records[0]).toMatchObject({
      source: 'claude',
      session_id: 's-1',
      state: 'waiting',
      outcome: null,
      reply: null,
      action: 'run_migrations',
      params: '{"db":"main"}',
      params_digest: '9c1f',
      acked_at: null,
    });
    expect(list.records[1]).toMatchObject({ changed_files: ['a.ts', 'b.ts'], changed_file_count: 3, reply_truncated: true, task_id: 'a1b2c3' });
    // empty reply and address become null; a record without action has none
    expect(list.records[2]).toMatchObject({ reply: null, open_url: null, hidden: true, action: null, params_digest: null, outcome: 'max-tokens' });
    expect('ai_feed_source_revision' in list.records[0]!).toBe(false);
  });

  it('raises a count smaller than the list and drops odd entries', () => {
    const record = normalizeAiRecord({ source: 's', session_id: 'x', state: 'seen', changed_files: ['a', 2, 'b'], changed_file_count: 1 });
    expect(record.changed_files).toEqual(['a', 'b']);
    expect(record.changed_file_count).toBe(2);
    expect(normalizeAiRecord({ source: 's', session_id: 'x', state: 'seen', changed_files: ['a'] }).changed_file_count).toBe(1);
  });

  it('turns an unknown outcome into null, flags only exactly true, missing times into 0', () => {
    const record = normalizeAiRecord({ source: 's', session_id: 'x', state: 'running', outcome: 'exploded', hidden: 'yes', reply_truncated: 1 });
    expect(record).toMatchObject({ outcome: null, hidden: false, reply_truncated: false, event_at: 0, received_at: 0, workspace: '' });
  });

  it('fails the whole list when one record has a state outside the list', () => {
    const input = clone(aiListFixture) as { records: Record<string, unknown>[] };
    input.records[1]!.state = 'sleeping';
    expect(failure(() => normalizeAiList(input)).message).toBe('AI 会话记录不完整');
  });

  it('fails without a records list and reads connected only when exactly true', () => {
    expect(failure(() => normalizeAiList({ connected: true })).message).toBe('ai_list 没有返回记录列表');
    expect(normalizeAiList({ records: [], connected: 'true' }).connected).toBe(false);
  });
});

describe('checkDesktopStatus', () => {
  it.each([
    [{ startup_ms: 412, shortcut_status: { status: 'registered' } }, { startup_ms: 412, shortcut_status: { status: 'registered' } }],
    [{ startup_ms: null, shortcut_status: { status: 'pending' } }, { startup_ms: null, shortcut_status: { status: 'pending' } }],
    [
      { startup_ms: 9, shortcut_status: { status: 'error', message: 'Super+Shift+Space is taken' } },
      { startup_ms: 9, shortcut_status: { status: 'error', message: 'Super+Shift+Space is taken' } },
    ],
  ])('accepts %j', (input, expected) => {
    expect(checkDesktopStatus(input)).toEqual(expected);
  });

  it.each([
    [{ shortcut_status: { status: 'registered' } }, 'desktop_status.startup_ms 格式无效'],
    [{ startup_ms: '12', shortcut_status: { status: 'registered' } }, 'desktop_status.startup_ms 格式无效'],
    [{ startup_ms: 1, shortcut_status: { status: 'error' } }, 'desktop_status.shortcut_status 格式无效'],
    [{ startup_ms: 1, shortcut_status: 'registered' }, 'desktop_status.shortcut_status 格式无效'],
  ])('refuses %j', (input, message) => {
    expect(failure(() => checkDesktopStatus(input)).message).toBe(message);
  });
});

describe('column set-up checks', () => {
  const options = {
    source_path: MAIN,
    base_hash: 'h1',
    configured: false,
    headings: [{ name: 'Todo', line: 3, selectable: true, reason: null }],
  };

  it('accepts options of the requested source and refuses another source or a bad heading', () => {
    expect(checkColumnOptions(options, MAIN)).toBe(options);
    const text = '任务列选项不完整或来源不一致，请重新读取。';
    expect(failure(() => checkColumnOptions(options, DOCS)).message).toBe(text);
    expect(failure(() => checkColumnOptions({ ...options, headings: [{ ...options.headings[0], line: 0 }] }, MAIN)).message).toBe(text);
    expect(failure(() => checkColumnOptions({ ...options, base_hash: '' }, MAIN)).message).toBe(text);
  });

  const preview = {
    source_path: MAIN,
    base_hash: 'h1',
    selection: { mode: 'existing', headings: [{ name: 'Todo', done: false }, { name: 'Done', done: true }] },
    columns: [{ id: 'todo', name: 'Todo', done: false, created: false }],
    proposed: '---\nvorn-spec: 1\n---\n',
    diff: { added: 3, removed: 0, hunks: [{ kind: 'added', text: '---', left_line: null, right_line: 1 }] },
  };

  it('accepts a preview of the same selection and refuses a different one', () => {
    const selection = { mode: 'existing' as const, headings: [{ name: 'Todo', done: false }, { name: 'Done', done: true }] };
    expect(checkColumnPreview(preview, MAIN, selection)).toBe(preview);
    const text = '任务列预览不完整，或来源、选择不一致；请重新预览。';
    expect(failure(() => checkColumnPreview(preview, MAIN, { mode: 'existing', headings: [{ name: 'Todo', done: false }] })).message).toBe(text);
    expect(failure(() => checkColumnPreview(preview, MAIN, { mode: 'defaults' })).message).toBe(text);
    expect(failure(() => checkColumnPreview({ ...preview, columns: [] }, MAIN, selection)).message).toBe(text);
    const badHunk = { ...preview, diff: { ...preview.diff, hunks: [{ kind: 'moved', text: '', left_line: null, right_line: null }] } };
    expect(failure(() => checkColumnPreview(badHunk, MAIN, selection)).message).toBe(text);
  });

  it('requires the same task for a start selection', () => {
    const start = { ...preview, selection: { mode: 'defaults_and_start', task_id: 'a1b2c3' } };
    expect(checkColumnPreview(start, MAIN, { mode: 'defaults_and_start', task_id: 'a1b2c3' })).toBe(start);
    expect(() => checkColumnPreview(start, MAIN, { mode: 'defaults_and_start', task_id: 'zz9zz9' })).toThrow(DesktopBridgeError);
  });
});

describe('unwrapCommandValue', () => {
  const snapshot = { project_path: '/p', revision: 'r' };
  it('reads the two forms and refuses anything else', () => {
    expect(unwrapCommandValue({ status: 'available', value: snapshot }, normalizeSnapshot).value?.revision).toBe('r');
    expect(unwrapCommandValue({ status: 'unavailable', message: 'no project is open' }, normalizeSnapshot)).toEqual({
      value: null,
      error: 'no project is open',
    });
    expect(unwrapCommandValue({ status: 'unavailable' }, normalizeSnapshot).error).toBe('后端结果暂时不可用');
    expect(failure(() => unwrapCommandValue({ status: 'ok' }, normalizeSnapshot)).message).toBe('后端返回了未知的 CommandValue');
    expect(failure(() => unwrapCommandValue({ status: 'available', value: {} }, normalizeSnapshot)).message).toBe(
      '桌面后端返回的 Snapshot 不完整',
    );
  });
});
