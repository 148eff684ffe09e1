import { describe, expect, it } from 'vitest';
import { snapshotOf } from '../test-support/board-fixtures';
import { busyText } from './use-card-lists';

describe('busyText', () => {
  const tasks = snapshotOf({
    tasks: [
      { id: 'aaaaaa', body: 'one' },
      { id: null, body: 'no id' },
      { id: 'bbbbbb', body: 'two' },
      { id: 'cccccc', body: 'three' },
    ],
  }).tasks;
  const [a, , b, c] = tasks.map((t) => t.id);
  const other = snapshotOf({ tasks: [{ id: 'dddddd', body: 'elsewhere' }] }).tasks[0]?.id;

  it.each([
    { name: 'nothing busy', keys: [], text: '' },
    { name: 'keys of other kinds', keys: ['task:new', 'columns:/p/a.md', 'project', 'capture:new', 'adopt:/p/a.md'], text: '' },
    { name: 'one busy task', keys: [`task:${b}`], text: `${b}` },
    { name: 'busy tasks in list order', keys: [`task:${c}`, 'project', `task:${a}`], text: `${a}\n${c}` },
    { name: 'a busy task of another list', keys: [`task:${other}`], text: '' },
    { name: 'an ID alone is not a task key', keys: [`${a}`, `tasks:${b}`], text: '' },
  ])('$name', ({ keys, text }) => {
    expect(busyText(tasks, new Set(keys))).toBe(text);
  });
});
