import { describe, expect, it } from 'vitest';
import { addModel, modelAfterSwitch } from '../settings/ProviderDialog';
import { dropIndex, remainingText, tabStatus, withTab, withoutTab } from './tab-order';

const row = [0, 1, 2].map((i) => ({ left: i * 100, right: i * 100 + 80, top: 0, bottom: 40 }));

describe('bottom-navigation editor', () => {
  it.each([
    ['inside the second chip', 150, 20, 1],
    ['in the 6 px margin after the first chip', 85, 20, 0],
    ['in the gap, nearer the second centre', 93, 20, 1],
    ['far below: the nearest centre', 260, 300, 2],
    ['left of everything', -50, 20, 0],
  ])('drop index %s', (_name, x, y, index) => {
    expect(dropIndex(row, x, y)).toBe(index);
  });

  it('keeps two to six tabs', () => {
    expect(withoutTab(['goal', 'reading'], 'goal')).toEqual(['goal', 'reading']);
    expect(withoutTab(['goal', 'reading', 'ai'], 'goal')).toEqual(['reading', 'ai']);
    const six = ['goal', 'reading', 'ai', 'review', 'contract', 'overview'] as const;
    expect(withTab([...six], 'quadrant')).toEqual([...six]);
    expect([2, 3, 5, 6].map(tabStatus)).toEqual(['至少保留 2 个视图', '', '', '最多 6 个视图，其余收纳在「我的」']);
  });
});

describe('account and provider rules', () => {
  it.each([
    [30, '不到 1 分钟'],
    [90, '1 小时'],
    [-10, '不到 1 分钟'],
    [5400, '2 小时'],
    [3 * 3600 + 100, '3 小时'],
  ])('a token expiring in %i s shows %s', (left, text) => {
    expect(remainingText(1_000_000 + left, 1_000_000)).toBe(text);
  });

  it.each([
    ['anthropic', 'openai', 'claude-fable-5', 'gpt-5.6-sol'],
    ['openai', 'anthropic', 'gpt-5.6-terra', 'claude-opus-5'],
    ['anthropic', 'openai', 'my-model', 'my-model'],
  ] as const)('switching %s → %s turns %s into %s', (from, to, model, next) => {
    expect(modelAfterSwitch(from, to, model)).toBe(next);
  });

  it('adds a typed model once', () => {
    const base = { provider: 'anthropic' as const, api_key: '', base_url: '', model: '  ', custom_models: ['x'] };
    expect(addModel(base).status).toBe('先输入要加入目录的模型 ID。');
    expect(addModel({ ...base, model: 'x' }).status).toBe('这个模型已经在当前目录中。');
    expect(addModel({ ...base, model: 'claude-opus-5' }).status).toBe('这个模型已经在当前目录中。');
    expect(addModel({ ...base, model: ' y ' })).toEqual({
      settings: { ...base, model: 'y', custom_models: ['x', 'y'] },
      status: '已把 y 加入本地目录。',
    });
  });
});
