import { describe, expect, it } from 'vitest';
import { CardMemory, followBody } from './card-memory';

describe('followBody', () => {
  it.each([
    { name: 'same body: the draft stays', saved: { draft: 'mine', from: 'old' }, body: 'old', draft: 'mine' },
    { name: 'untouched draft follows a renamed task', saved: { draft: 'old', from: 'old' }, body: 'new', draft: 'new' },
    { name: 'edited draft survives a renamed task', saved: { draft: 'mine', from: 'old' }, body: 'new', draft: 'mine' },
    { name: 'edited draft equal to the new body stays', saved: { draft: 'new', from: 'old' }, body: 'new', draft: 'new' },
  ])('$name', ({ saved, body, draft }) => {
    expect(followBody(saved, body)).toEqual({ draft, from: body });
  });

  it('a draft that followed once is compared with the new body from then on', () => {
    const once = followBody({ draft: 'a', from: 'a' }, 'b');
    expect(followBody({ ...once, draft: 'typed' }, 'c')).toEqual({ draft: 'typed', from: 'c' });
    expect(followBody(once, 'c')).toEqual({ draft: 'c', from: 'c' });
  });
});

describe('CardMemory', () => {
  it('keeps an editor and a form per task until each is cleared, then forgets the task', () => {
    const memory = new CardMemory();
    memory.setEditor('a', { draft: 'x', from: 'y' });
    memory.setForm('a', { kind: 'partial', percent: 30, note: 'n' });
    memory.setForm('b', { kind: 'failed', percent: 50, note: '' });
    memory.setEditor('a', null);
    expect(memory.editor('a')).toBeUndefined();
    expect(memory.form('a')).toEqual({ kind: 'partial', percent: 30, note: 'n' });
    memory.setForm('a', null);
    memory.setForm('c', null);
    expect(memory.size).toBe(1);
    expect(memory.form('b')?.kind).toBe('failed');
  });

  it('forgets the tasks no longer present', () => {
    const memory = new CardMemory();
    for (const id of ['a', 'b', 'c']) memory.setEditor(id, { draft: id, from: id });
    memory.keepOnly((id) => id !== 'b');
    expect([memory.editor('a')?.draft, memory.editor('b'), memory.editor('c')?.draft]).toEqual(['a', undefined, 'c']);
  });

  it('holds a left focus only until the current job ends, and keeps the rest of the entry', async () => {
    const memory = new CardMemory();
    memory.setForm('a', { kind: 'partial', percent: 30, note: 'n' });
    memory.leaveFocus('a', { in: 'card', control: { kind: 'INPUT..text', nth: 0 }, caret: { start: 1, end: 1 } });
    memory.leaveFocus('b', { in: 'editor', caret: null });
    expect(memory.focus('a')).toEqual({ in: 'card', control: { kind: 'INPUT..text', nth: 0 }, caret: { start: 1, end: 1 } });
    expect(memory.focus('b')).toEqual({ in: 'editor', caret: null });
    await Promise.resolve();
    expect(memory.focus('a')).toBeUndefined();
    expect(memory.focus('b')).toBeUndefined();
    expect(memory.form('a')?.note).toBe('n');
    expect(memory.size).toBe(1);
    // a later one is held again
    memory.leaveFocus('a', { in: 'card', control: null, caret: null });
    expect(memory.focus('a')?.in).toBe('card');
    await Promise.resolve();
    expect(memory.focus('a')).toBeUndefined();
  });
});
