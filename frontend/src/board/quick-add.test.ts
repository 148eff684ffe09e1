import { describe, expect, it } from 'vitest';
import { A, B, cid, snapshotOf, twoSources } from '../test-support/board-fixtures';
import {
  canSubmit,
  defaultColumn,
  displayName,
  isLocalServiceAddress,
  isQuickAddShortcut,
  keptColumn,
  newTaskTarget,
  offeredColumns,
  placeholder,
  sourceBlock,
  writableSources,
} from './quick-add';

const single = snapshotOf({
  columns: [
    { id: 'done', name: 'Done', done: true },
    { id: 'todo', name: 'Todo' },
    { id: 'doing', name: 'Doing' },
  ],
});
const multi = snapshotOf(
  twoSources({
    columns: [
      { id: 'todo', name: 'Todo', source_path: A },
      { id: 'done', name: 'Done', done: true, source_path: A },
    ],
    sources: [{ path: A }, { path: B }, { path: '/p/c.md', status: 'unmanaged', writable: false }, { path: '/p/d.md', writable: false }],
  }),
);

// One writable source beside an unmanaged and a read-only one: the usual
// project of one VORN.md (the desktop always lists the sources).
const oneWritable = snapshotOf(
  twoSources({
    columns: [
      { id: 'todo', name: 'Todo', source_path: A },
      { id: 'doing', name: 'Doing', source_path: A },
    ],
    sources: [{ path: A }, { path: '/p/c.md', status: 'unmanaged', writable: false }, { path: '/p/d.md', writable: false }],
  }),
);
const noneWritable = snapshotOf(twoSources({ columns: [], sources: [{ path: '/p/c.md', status: 'unmanaged', writable: false }] }));

describe('quick add: destination', () => {
  it.each([
    ['single file: every column', single, null, ['done', 'todo', 'doing']],
    ['several sources, none chosen: no columns', multi, null, []],
    ['several sources: the chosen source only', multi, A, [cid(A, 'todo'), cid(A, 'done')]],
    ['a source without columns', multi, B, []],
    ['one writable source, none chosen: its columns', oneWritable, null, [cid(A, 'todo'), cid(A, 'doing')]],
    ['no project', null, null, []],
  ])('%s', (_name, snapshot, source, ids) => {
    expect(offeredColumns(snapshot, source).map((c) => c.id)).toEqual(ids);
  });

  it.each([
    ['the first open column', [{ id: 'done', name: 'Done', done: true }, { id: 'a', name: 'A', done: false }], 'a'],
    ['only done columns: the first', [{ id: 'd1', name: 'D', done: true }, { id: 'd2', name: 'E', done: true }], 'd1'],
    ['no columns', [], null],
  ])('default column: %s', (_name, columns, id) => {
    expect(defaultColumn(columns)).toBe(id);
  });

  it('keeps a chosen column while it is offered and falls back otherwise', () => {
    expect(keptColumn('doing', single.columns)).toBe('doing');
    expect(keptColumn('gone', single.columns)).toBe('todo');
    expect(keptColumn(null, [])).toBeNull();
  });

  it.each([
    ['a single file needs no source', single, null, null],
    ['one writable source, none chosen: that one, implicitly', oneWritable, null, A],
    ['one writable source, another chosen: the chosen one', oneWritable, '/p/d.md', '/p/d.md'],
    ['one writable source shown by the board: that one', { ...oneWritable, selected_source: A }, null, A],
    ['one writable source while the board shows another: none', { ...oneWritable, selected_source: '/p/c.md' }, null, null],
    ['two writable sources, none chosen: none', multi, null, null],
    ['two writable sources, one chosen', multi, B, B],
    ['no writable source: none', noneWritable, null, null],
  ])('the target of a new task: %s', (_name, snapshot, chosen, target) => {
    expect(newTaskTarget(snapshot, chosen)).toBe(target);
  });

  it('offers only managed, writable sources', () => {
    expect(writableSources(multi).map((s) => s.path)).toEqual([A, B]);
    expect(writableSources(single)).toEqual([]);
  });
});

describe('quick add: when a line may be sent', () => {
  const base = { snapshot: single, newTaskSource: null, text: 'Fix the login #auth @lin !2', readOnly: false, adding: false };
  it.each([
    ['a single file with text', {}, true],
    ['blank text', { text: '   \n ' }, false],
    ['read-only', { readOnly: true }, false],
    ['while adding', { adding: true }, false],
    ['no project', { snapshot: null }, false],
    ['several sources, none chosen', { snapshot: multi }, false],
    ['several sources, a writable one chosen', { snapshot: multi, newTaskSource: B }, true],
    ['several sources, a read-only one chosen', { snapshot: multi, newTaskSource: '/p/d.md' }, false],
    ['several sources, an unmanaged one chosen', { snapshot: multi, newTaskSource: '/p/c.md' }, false],
    ['one writable source, none chosen', { snapshot: oneWritable }, true],
    ['one writable source, a read-only one chosen', { snapshot: oneWritable, newTaskSource: '/p/d.md' }, false],
    ['no writable source', { snapshot: noneWritable }, false],
  ])('%s', (_name, patch, expected) => {
    expect(canSubmit({ ...base, ...patch })).toBe(expected);
  });

  it.each([
    ['a single file', single, null, null],
    ['one writable source, none chosen', oneWritable, null, null],
    ['two writable sources, none chosen', multi, null, '先选择来源（共 2 个）'],
    ['a read-only source chosen', oneWritable, '/p/d.md', '所选来源不可写'],
    ['one writable source while the board shows another', { ...oneWritable, selected_source: '/p/c.md' }, null, '先选择来源'],
    ['no writable source', noneWritable, null, '没有可写来源'],
  ])('says why a line cannot go to a source: %s', (_name, snapshot, chosen, text) => {
    expect(sourceBlock(snapshot, chosen)?.text ?? null).toBe(text);
  });

  it.each([
    [true, true, '只读模式下不能新增任务'],
    [false, true, '快速新增 Project Task…'],
    [false, false, '先选择一个项目'],
  ])('placeholder (read-only %s, project %s)', (readOnly, project, text) => {
    expect(placeholder(readOnly, project)).toBe(text);
  });
});

describe('command bar texts and keys', () => {
  it.each([
    ['/home/u/proj/VORN.md', 'proj'],
    ['C:\\work\\app', 'app'],
    ['/home/u/proj/', 'proj'],
    ['/VORN.md', '当前项目'],
    ['/', '当前项目'],
    [null, '选择项目'],
  ])('display name of %s is %s', (path, name) => {
    expect(displayName(path)).toBe(name);
  });

  it.each([
    ['http://127.0.0.1:3017/', true],
    ['http://localhost:3017/', true],
    ['http://[::1]:3017/', true],
    ['http://localhost:3017', true],
    ['http://localhost:3017/x', false],
    ['https://127.0.0.1:3017/', false],
    ['http://user:pw@127.0.0.1:3017/', false],
    ['http://127.0.0.1:3017/?a=1', false],
    ['http://127.0.0.1:3017/#top', false],
    ['http://127.0.0.1:3017/?', false],
    ['http://10.0.0.1:3017/', false],
    ['http://127.0.0.1.evil.test/', false],
    ['not a url', false],
  ])('service address %s accepted: %s', (address, ok) => {
    expect(isLocalServiceAddress(address)).toBe(ok);
  });

  it.each([
    [{ key: 'k', metaKey: true, ctrlKey: false }, true],
    [{ key: 'K', metaKey: false, ctrlKey: true }, true],
    [{ key: 'k', metaKey: false, ctrlKey: false }, false],
    [{ key: 'k', metaKey: false, ctrlKey: true, altKey: true }, false],
    [{ key: 'j', metaKey: true, ctrlKey: false }, false],
  ])('shortcut %o: %s', (event, expected) => {
    expect(isQuickAddShortcut(event)).toBe(expected);
  });
});
