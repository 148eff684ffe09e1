import { describe, expect, it } from 'vitest';
import { DesktopBridgeError, HttpError, bannerFor, classifyError, toBridgeError } from './errors';

describe('classifyError', () => {
  it.each([
    // the core's own texts
    ['optimistic lock failed: file changed since it was read; rebase required', 'conflict'],
    ['timed out after 2000ms waiting for advisory lock /p/.VORN.md.lock', 'locked'],
    ['git conflict marker found on line 3; file is read-only', 'parse'],
    ['not a VORN.md task file: missing frontmatter with vorn-spec: 1', 'no_project'],
    ['no project is open', 'no_project'],
    ['invalid frontmatter: mapping values are not allowed here at line 2 column 5', 'parse'],
    ['task not found: zz9zz9', 'unknown'],
    ['write validation failed: changed lines [3, 4] exceeded expected lines [3]', 'unknown'],
    ['project changed before this write; reload and retry', 'unknown'],
    ['desktop backend lock is poisoned', 'locked'],
    // the substring groups and their order
    ['merge conflict while holding the lock', 'conflict'],
    ['no project open; parse skipped', 'no_project'],
    ['BUSY: try again', 'locked'],
    ['FrontMatter is odd', 'parse'],
    ['项目未打开', 'no_project'],
    ['文件已被外部更新', 'conflict'],
    ['', 'unknown'],
  ])('%j is %s', (message, kind) => {
    expect(classifyError(message)).toBe(kind);
  });
});

describe('toBridgeError', () => {
  it('keeps a DesktopBridgeError and an explicit kind', () => {
    const error = new DesktopBridgeError('此来源已定义任务列，请重新读取。', 'conflict');
    expect(toBridgeError(error)).toBe(error);
    expect(error.kind).toBe('conflict');
    expect(error.name).toBe('DesktopBridgeError');
  });

  it('makes an HTTP 409 a conflict whatever its words, other statuses by their words', () => {
    expect(toBridgeError(new HttpError('columns already set', 409)).kind).toBe('conflict');
    const other = toBridgeError(new HttpError('请求失败（HTTP 500）', 500));
    expect(other.kind).toBe('unknown');
    expect(other.message).toBe('请求失败（HTTP 500）');
  });

  it('turns a bare rejection text into an error with that text, anything else into the fixed text', () => {
    const fromText = toBridgeError('timed out after 2000ms waiting for advisory lock /p/.VORN.md.lock');
    expect(fromText).toBeInstanceOf(DesktopBridgeError);
    expect(fromText.message).toBe('timed out after 2000ms waiting for advisory lock /p/.VORN.md.lock');
    expect(fromText.kind).toBe('locked');
    expect(toBridgeError(new TypeError('no project is open')).kind).toBe('no_project');
    expect(toBridgeError({ code: 7 }).message).toBe('桌面后端返回了未知错误');
    expect(toBridgeError(undefined).message).toBe('桌面后端返回了未知错误');
  });
});

describe('bannerFor', () => {
  it.each([
    ['optimistic lock failed: file changed since it was read; rebase required', 'warning', '文件已在外部更新，请重试', '已放弃这次写入，并尝试重新载入 VORN.md 的最新状态。'],
    ['timed out after 2000ms waiting for advisory lock /p/.VORN.md.lock', 'warning', '项目文件暂时繁忙', '等待文件锁超时，本次操作没有写入。稍后重试即可。'],
    ['git conflict marker found on line 3; file is read-only', 'error', 'VORN.md 暂时无法解析', '界面保持只读，修复 frontmatter 或 Git 冲突标记后再重新载入。'],
    ['no project is open', 'info', '尚未打开项目', '选择一个包含 VORN.md 的仓库后再继续。'],
    ['task not found: zz9zz9', 'error', '操作没有完成', 'task not found: zz9zz9'],
    ['', 'error', '操作没有完成', '桌面后端返回了未知错误，请重试。'],
  ])('%j', (message, tone, title, detail) => {
    expect(bannerFor(message)).toEqual({ tone, title, detail });
    expect(bannerFor(new Error(message))).toEqual({ tone, title, detail });
  });

  it('follows an explicit kind over the words', () => {
    expect(bannerFor(new DesktopBridgeError('任务已变化；仅能开始处理未归列、未完成的可写任务。', 'conflict')).title).toBe(
      '文件已在外部更新，请重试',
    );
  });
});
