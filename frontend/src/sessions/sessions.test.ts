import { describe, expect, it } from 'vitest';
import { memorySessionApi, NO_SESSIONS_MARKDOWN } from './api';
import { emptyFinishForm, finishInput, lineItems, statusBadge, taskIdItems } from './model';
import { checkResume, checkSessionList } from './types';

describe('finishInput', () => {
  it('splits task IDs at commas, full-width commas, "、" and whitespace', () => {
    const cases: [string, string[]][] = [
      ['1pevv2，h4m9zc、 aaaaaa', ['1pevv2', 'h4m9zc', 'aaaaaa']],
      [' 1pevv2, h4m9zc\n\taaaaaa ,, ', ['1pevv2', 'h4m9zc', 'aaaaaa']],
      ['，、 ', []],
    ];
    for (const [text, ids] of cases) expect(taskIdItems(text), text).toEqual(ids);
  });

  it('takes one item per line, trimmed, without empty lines', () => {
    expect(lineItems(' a \r\n\n b\r c \n  ')).toEqual(['a', 'b', 'c']);
  });

  it('sends no validation row while the command is blank, whatever result and evidence say', () => {
    const input = finishInput({ ...emptyFinishForm(), command: '   ', result: '绿', evidence: '148s' });
    expect(input.validation).toEqual([]);
    const typed = finishInput({ ...emptyFinishForm(), command: ' make check ', result: ' 绿', evidence: '148s ' });
    expect(typed.validation).toEqual([{ command: ' make check ', result: ' 绿', evidence: '148s ' }]);
  });

  it('an empty form gives empty lists and an empty context; the context is kept as typed', () => {
    expect(finishInput(emptyFinishForm())).toEqual({
      completed: [],
      decisions: [],
      validation: [],
      unresolved: [],
      next_actions: [],
      task_ids: [],
      context_for_next: '',
    });
    expect(finishInput({ ...emptyFinishForm(), context: '  line one\nline two ' }).context_for_next).toBe('  line one\nline two ');
  });
});

describe('statusBadge', () => {
  it('labels and classes by status, anything else as interrupted', () => {
    expect(statusBadge('active')).toEqual({ label: '进行中', className: 'ws-badge ws-badge--active' });
    expect(statusBadge('completed')).toEqual({ label: '已完成', className: 'ws-badge ws-badge--reachable' });
    expect(statusBadge('interrupted')).toEqual({ label: '已中断', className: 'ws-badge ws-badge--missing' });
    expect(statusBadge('odd').label).toBe('已中断');
  });
});

describe('memorySessionApi', () => {
  it('begins, refuses a second active session, finishes and resumes like the desktop', async () => {
    let clock = 1000;
    const api = memorySessionApi(() => clock);
    expect(await api.resume('p')).toEqual({
      latest: null,
      summary_markdown: NO_SESSIONS_MARKDOWN,
      changed_files: [],
      outstanding: [],
      linked_tasks: [],
    });
    await expect(api.begin('p', '  ')).rejects.toThrow('会话目标不能为空');
    await expect(api.finish('p', finishInput(emptyFinishForm()))).rejects.toThrow('没有进行中的会话');
    await api.begin('p', ' first ');
    await expect(api.begin('p', 'second')).rejects.toThrow('已有进行中的会话；先完成或中断它再开始新会话');
    expect((await api.resume('p')).outstanding).toEqual(['first']);
    clock = 2000;
    await api.finish('p', { ...finishInput(emptyFinishForm()), next_actions: ['next'], task_ids: [' a1b2c3', 'a1b2c3', ''] });
    const resumed = await api.resume('p');
    expect(resumed.latest?.status).toBe('completed');
    expect(resumed.latest?.finished_at).toBe(2000);
    expect(resumed.outstanding).toEqual(['next']);
    expect(resumed.linked_tasks).toEqual([{ id: 'a1b2c3', found: false, completed: false, column: null, body: '' }]);

    clock = 3000;
    await api.begin('p', 'later');
    await api.interrupt('p');
    expect((await api.list('p')).map((s) => [s.goal, s.status])).toEqual([
      ['later', 'interrupted'],
      ['first', 'completed'],
    ]);
    expect(await api.list('other')).toEqual([]);
  });
});

describe('shape checks', () => {
  const summary = {
    id: 's-1',
    goal: 'g',
    status: 'active',
    started_at: 1,
    finished_at: null,
    next_actions: [],
    task_ids: [],
    file_name: 's-1.md',
  };
  it('accept the desktop records and refuse broken ones', () => {
    expect(checkSessionList('session_list')([summary])).toEqual([summary]);
    expect(() => checkSessionList('session_list')([{ ...summary, finished_at: 'x' }])).toThrow('session_list 返回的结果格式无效');
    const resume = {
      latest: summary,
      summary_markdown: '#',
      changed_files: [],
      outstanding: ['g'],
      linked_tasks: [{ id: 'a', found: true, completed: false, column: null, body: 'b' }],
    };
    expect(checkResume('session_resume')(resume)).toEqual(resume);
    expect(() => checkResume('session_resume')({ ...resume, linked_tasks: [{ id: 'a' }] })).toThrow(ShapeErrorText);
  });
});

const ShapeErrorText = 'session_resume 返回的结果格式无效';
