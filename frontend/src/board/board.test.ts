import { describe, expect, it } from 'vitest';
import type { Column } from '../backend/types';
import { A, B, cid, deferred, flush, snapshotOf, twoSources } from '../test-support/board-fixtures';
import { alreadyThere, boardModel, canMoveTask, dropDestination, emptyBoard, startableWithoutColumns } from './board-model';
import { cardFlags, dueState, editorBox, menuLines, priorityEntries, priorityForKey, quickMoves, singleLine } from './card-model';
import { createCompletionFlows, initialOutcomeDraft, outcomeOf, subtaskCount, type FlowController } from './completion';
import { columnRoles, moveTargets } from './roles';

const col = (id: string, name = id, done = false, source_path?: string): Column => ({ id, name, done, ...(source_path ? { source_path } : {}) });
const names = (columns: (Column | null)[]) => columns.map((c) => c?.name ?? null);

describe('column roles', () => {
  it.each<[string, Column[], string | null, string[], string[]]>([
    ['Backlog/Doing/Done', [col('backlog', 'Backlog'), col('doing', 'Doing'), col('done', 'Done', true)], 'Doing', ['Backlog'], ['Done']],
    ['Inbox/Next/Later: the second open column', [col('inbox', 'Inbox'), col('next', 'Next'), col('later', 'Later')], 'Next', ['Inbox', 'Later'], []],
    ['one open column is the focus column', [col('todo', 'Todo'), col('done', 'Done', true)], 'Todo', [], ['Done']],
    ['only done columns', [col('done', 'Done', true), col('old', 'Archive', true)], null, [], ['Done', 'Archive']],
    ['no columns', [], null, [], []],
    ['WIP first', [col('w', 'WIP'), col('a', 'Ideas'), col('b', 'Later')], 'WIP', ['Ideas', 'Later'], []],
    ['进行中 first', [col('c1', '进行中'), col('c2', '想法')], '进行中', ['想法'], []],
    ['matched by ID', [col('ideas', 'Ideas'), col('x', 'Later'), col('in-progress', '当前工作')], '当前工作', ['Ideas', 'Later'], []],
    ['"In Progress" as words', [col('a', 'Ideas'), col('b', 'Review'), col('c', 'In Progress')], 'In Progress', ['Ideas', 'Review'], []],
    ['a done column never focuses', [col('a', 'Ideas'), col('b', 'Doing', true), col('c', 'Later')], 'Later', ['Ideas'], ['Doing']],
    // words that only contain a focus word are not focus names
    ['Unknown', [col('unknown', 'Unknown'), col('ideas', 'Ideas'), col('later', 'Later')], 'Ideas', ['Unknown', 'Later'], []],
    ['Inactive', [col('a', 'Inactive'), col('b', 'Soon'), col('c', 'Snowflakes')], 'Soon', ['Inactive', 'Snowflakes'], []],
    ['Known issues', [col('k', 'Known issues'), col('n', 'Now')], 'Now', ['Known issues'], []],
    // a lower-to-upper case boundary starts or ends a word, and plurals count
    ['InProgress', [col('backlog', 'Backlog'), col('review', 'Review'), col('x', 'InProgress'), col('done', 'Done', true)], 'InProgress', ['Backlog', 'Review'], ['Done']],
    ['inProgress by ID', [col('a', 'Ideas'), col('b', 'Review'), col('inProgress', 'Working on')], 'Working on', ['Ideas', 'Review'], []],
    ['WIPs', [col('a', 'Ideas'), col('b', 'Review'), col('c', 'WIPs')], 'WIPs', ['Ideas', 'Review'], []],
    ['NowDoing', [col('a', 'Ideas'), col('b', 'Review'), col('c', 'NowDoing')], 'NowDoing', ['Ideas', 'Review'], []],
    ['Currents', [col('a', 'Ideas'), col('b', 'Review'), col('c', 'Currents')], 'Currents', ['Ideas', 'Review'], []],
    // ... but a word that only contains the pattern is still refused
    ['Inprogress, Reactivate, Snowdrift', [col('a', 'Inprogress'), col('i', 'Ideas'), col('b', 'Reactivate'), col('c', 'Snowdrift')], 'Ideas', ['Inprogress', 'Reactivate', 'Snowdrift'], []],
    ['Wipe, Nowhere, Progressive', [col('a', 'Wipe'), col('i', 'Ideas'), col('b', 'Nowhere'), col('c', 'Progressive')], 'Ideas', ['Wipe', 'Nowhere', 'Progressive'], []],
    ['ACTIVESTATE, Currently', [col('a', 'ACTIVESTATE'), col('i', 'Ideas'), col('b', 'Currently')], 'Ideas', ['ACTIVESTATE', 'Currently'], []],
  ])('%s', (_name, columns, focus, backlog, done) => {
    const roles = columnRoles(columns);
    expect(roles.focus?.name ?? null).toBe(focus);
    expect(names(roles.backlog)).toEqual(backlog);
    expect(names(roles.done)).toEqual(done);
  });

  it('computes roles per source and joins them', () => {
    const roles = columnRoles(snapshotOf(twoSources()).columns);
    expect(names(roles.focusColumns)).toEqual(['Doing', 'Later']);
    expect(roles.focus?.name).toBe('Doing');
    expect(names(roles.backlog)).toEqual(['Todo']);
    expect(names(roles.done)).toEqual(['Done', 'Shipped']);
  });
});

describe('the board model', () => {
  const snapshot = snapshotOf({
    columns: [
      { id: 'todo', name: 'Todo' },
      { id: 'doing', name: 'Doing' },
      { id: 'later', name: 'Later' },
      { id: 'done', name: 'Done', done: true },
    ],
    tasks: [
      { id: 'a', body: 'a', column: 'todo' },
      { id: 'b', body: 'b', column: 'todo', due: '2026-01-01' },
      { id: 'c', body: 'c', column: 'doing' },
      { id: 'd', body: 'd', column: 'later' },
      { id: 'e', body: 'e', column: null },
      { id: 'f', body: 'f', column: 'done' },
      { id: 'g', body: 'g', column: 'todo', completed: true },
      { id: 'h', body: 'h', column: 'doing', due: '2026-01-01' },
    ],
    today: { today: ['b', 'h'], overdue: ['e'] },
  });

  it('sorts tasks into the focus lane, the to-do lanes, the unfiled lane and the done list', () => {
    const model = boardModel(snapshot, 'all');
    expect(model.focusTitle).toBe('Doing');
    expect(model.focusTasks.map((t) => t.id)).toEqual(['c', 'h']);
    expect(model.lanes.map((l) => [l.column.name, l.shown.map((t) => t.id)])).toEqual([
      ['Todo', ['a', 'b']],
      ['Later', ['d']],
    ]);
    expect(model.unfiled.map((t) => t.id)).toEqual(['e']);
    expect(model.todoTitle).toBe('待办');
    expect(model.todoCount).toBe(4);
    expect(model.done.map((d) => [d.task.id, d.stillIn])).toEqual([
      ['f', null],
      ['g', 'Todo'],
    ]);
    expect(model.counts).toEqual({ all: 6, overdue: 1, today: 2, upcoming: 0 });
  });

  it('filters only the to-do and unfiled lanes by due bucket', () => {
    const model = boardModel(snapshot, 'today');
    expect(model.lanes.map((l) => l.shown.map((t) => t.id))).toEqual([['b'], []]);
    expect(model.lanes[1]!.tasks.map((t) => t.id)).toEqual(['d']);
    expect(model.unfiledShown).toEqual([]);
    expect(model.focusTasks.map((t) => t.id)).toEqual(['c', 'h']);
    expect(model.done).toHaveLength(2);
  });

  it('titles a single lane and hides the done region when nothing is done', () => {
    const model = boardModel(snapshotOf({ columns: [{ id: 'todo', name: 'Inbox' }, { id: 'now', name: 'Now' }], tasks: [] }), 'all');
    expect([model.todoTitle, model.focusTitle, model.showDone]).toEqual(['Inbox', 'Now', false]);
  });
});

describe('drag and drop rules', () => {
  const snapshot = snapshotOf(
    twoSources({
      sources: [{ path: A }, { path: B }, { path: '/p/ro.md', writable: false }, { path: '/p/new.md' }],
      tasks: [
        { id: 't1', body: 'first', column: 'todo', source_path: A },
        { id: 'u1', body: 'other file', column: 'todo', source_path: B },
        { id: 'r1', body: 'read only', source_path: '/p/ro.md' },
        { id: 'n1', body: 'no columns yet', source_path: '/p/new.md' },
      ],
    }),
  );
  const task = (id: string) => snapshot.tasks.find((t) => t.local_id === id)!;
  const roles = columnRoles(snapshot.columns);

  it('resolves a role target among the dragged task’s own source', () => {
    expect(dropDestination(snapshot, task('u1'), { column: roles.done[0]!, role: 'done' })?.id).toBe(cid(B, 'done'));
    expect(dropDestination(snapshot, task('t1'), { column: roles.done[0]!, role: 'done' })?.id).toBe(cid(A, 'done'));
    expect(dropDestination(snapshot, task('u1'), { column: roles.focus, role: 'focus' })?.id).toBe(cid(B, 'todo'));
    expect(dropDestination(snapshot, task('n1'), { column: roles.focus, role: 'focus' })).toBeNull();
    // a lane is its own column, whoever is dragged (the controller refuses other sources)
    expect(dropDestination(snapshot, task('u1'), { column: roles.backlog[0]!, role: null })?.id).toBe(cid(A, 'todo'));
  });

  it('lets only writable tasks of managed sources move', () => {
    expect(canMoveTask(snapshot, task('t1'), false)).toBe(true);
    expect(canMoveTask(snapshot, task('t1'), true)).toBe(false);
    expect(canMoveTask(snapshot, task('r1'), false)).toBe(false);
    expect(startableWithoutColumns(snapshot, task('n1'))).toBe(true);
    expect(startableWithoutColumns(snapshot, task('r1'))).toBe(true);
    expect(startableWithoutColumns(snapshot, task('t1'))).toBe(false);
    expect(alreadyThere(task('t1'), snapshot.columns[0]!)).toBe(true);
  });

  it('chooses the empty board for each kind of project', () => {
    expect(emptyBoard(snapshotOf({}), true).kind).toBe('single-file');
    expect(emptyBoard(snapshotOf({ sources: [] }), true).kind).toBe('no-sources');
    const empty = snapshotOf({ sources: [{ path: A, task_count: 0, loose_candidates: 3 }, { path: B, task_count: 0, loose_candidates: 2 }] });
    expect(emptyBoard(empty, true)).toMatchObject({ kind: 'no-checkboxes', paths: [A, B], loose: { candidates: 5 } });
    expect(emptyBoard(empty, false)).toMatchObject({ kind: 'no-checkboxes', loose: null });
    expect(emptyBoard(snapshotOf({ sources: [{ path: A, task_count: 0 }, { path: B, task_count: 4 }], selected: A }), true).kind).toBe(
      'no-checkboxes',
    );
    expect(emptyBoard(snapshotOf({ sources: [{ path: A, task_count: 0 }, { path: B, task_count: 4 }] }), true).kind).toBe('connected');
    expect(emptyBoard(snapshotOf({ sources: [{ path: A, status: 'unmanaged' }] }), true).kind).toBe('connected');
  });
});

describe('the task card and its menu', () => {
  const columns = [col('backlog', 'Backlog'), col('doing', 'Doing'), col('done', 'Done', true)];
  const targets = moveTargets(columns);
  const task = (patch: Record<string, unknown> = {}) =>
    snapshotOf({ columns, tasks: [{ id: 'x', body: 'x', column: 'backlog', ...patch }] }).tasks[0]!;
  const moves = (patch: Record<string, unknown>) => quickMoves(task(patch), targets).map((m) => m.label);

  it.each<[string, Record<string, unknown>, string[]]>([
    ['open in the backlog', {}, ['开始处理（Doing）', '标为完成（Done）']],
    ['open in the doing column', { column: 'doing' }, ['移回 Backlog', '标为完成（Done）']],
    ['open without a column', { column: null }, ['开始处理（Doing）', '移回 Backlog', '标为完成（Done）']],
    ['completed outside the done column', { completed: true }, ['归档到（Done）', '继续处理（Doing）', '恢复到 Backlog']],
    ['completed in the done column', { completed: true, column: 'done' }, ['继续处理（Doing）', '恢复到 Backlog']],
  ])('quick moves of a task %s', (_name, patch, expected) => {
    expect(moves(patch)).toEqual(expected);
  });

  it('lists each column once, the first entry winning', () => {
    const one = [col('todo', 'Todo'), col('done', 'Done', true)];
    expect(quickMoves(task({ column: null }), moveTargets(one)).map((m) => m.label)).toEqual(['开始处理（Todo）', '标为完成（Done）']);
  });

  it('keeps a card’s moves inside its own source', () => {
    const snapshot = snapshotOf(twoSources());
    const other = snapshot.tasks.find((t) => t.local_id === 'u1')!;
    const flags = cardFlags({
      task: other,
      columns: snapshot.columns,
      targets: moveTargets(snapshot.columns),
      busy: false,
      readOnly: false,
      canSetPriority: true,
      canSetBody: true,
      canConfigureColumns: false,
    });
    expect(names(flags.columns)).toEqual(['Later', 'Shipped']);
    expect(quickMoves(other, flags.targets).map((m) => m.label)).toEqual(['标为完成（Shipped）']);
  });

  it('builds the menu of a source without columns', () => {
    const snapshot = snapshotOf({ sources: [{ path: A }], tasks: [{ id: 'n', body: 'n', source_path: A }] });
    const t = snapshot.tasks[0]!;
    const flags = cardFlags({
      task: t,
      columns: [],
      targets: { backlog: null, doing: null, done: null },
      busy: false,
      readOnly: false,
      canSetPriority: true,
      canSetBody: true,
      canConfigureColumns: true,
    });
    expect(flags.menuAvailable).toBe(true);
    expect(menuLines(t, flags, 'n', true).map((l) => l.kind)).toEqual(['caption', 'start', 'priority', 'move-to', 'hint', 'configure']);
  });

  it('disables the current priority unless allowed, and reads digit keys', () => {
    expect(priorityEntries(2, false).map((e) => [e.label, e.disabled])).toEqual([
      ['!1 最高', false],
      ['!2 高', true],
      ['!3 中', false],
      ['!4 低', false],
      ['清除优先级', false],
    ]);
    expect(priorityEntries(2, true).some((e) => e.disabled)).toBe(false);
    expect(priorityEntries(null, false).at(-1)!.disabled).toBe(true);
    expect(['0', '3', '5', 'a'].map(priorityForKey)).toEqual([null, 3, undefined, undefined]);
  });

  it('makes a pasted body one line and marks overdue tasks', () => {
    expect(singleLine('first line  \r\n\n  second\tline\nthird')).toBe('first line second\tline third');
    expect(dueState(task({ due: '2026-01-01' }), '2026-01-02')).toBe('overdue');
    expect(dueState(task({ due: '2026-01-02' }), '2026-01-02')).toBe('normal');
    expect(dueState(task({ due: '2026-01-01', completed: true }), '2026-01-02')).toBe('normal');
  });

  it('places the body editor inside the content area and the viewport', () => {
    expect(editorBox({ left: 216, top: 0, width: 964, height: 780 }, { width: 1180, height: 780 })).toEqual({
      left: 216 + (964 - 597.68) / 2,
      top: (780 - 405.6) / 2,
      width: 597.68,
      height: 405.6,
    });
    expect(editorBox({ left: 0, top: 0, width: 300, height: 200 }, { width: 300, height: 200 })).toEqual({
      left: 8,
      top: 8,
      width: 284,
      height: 184,
    });
  });
});

describe('the completion flows', () => {
  function setup(input = twoSources(), confirm = true) {
    const calls: unknown[][] = [];
    const answers: ReturnType<typeof deferred<boolean>>[] = [];
    const record =
      (name: string) =>
      (...args: unknown[]) => {
        calls.push([name, ...args]);
        const d = deferred<boolean>();
        answers.push(d);
        return d.promise;
      };
    const controller = {
      setCompleted: record('setCompleted'),
      setPartial: record('setPartial'),
      setFailed: record('setFailed'),
      setPriority: record('setPriority'),
      moveTask: record('moveTask'),
    } as FlowController;
    const tracked: string[] = [];
    const snapshot = snapshotOf(input);
    const flows = createCompletionFlows({
      controller,
      snapshot: () => snapshot,
      readOnly: () => false,
      confirmCompletion: () => confirm,
      track: (e) => tracked.push(e),
    });
    return { flows, calls, answers, tracked, snapshot };
  }

  it('completes at once without confirmation, confirms first with it, and reopens at once', async () => {
    const quick = setup(twoSources(), false);
    const done = quick.flows.onSetCompleted(cid(A, 't1'), true);
    await flush();
    expect(quick.calls).toEqual([['setCompleted', cid(A, 't1'), true]]);
    quick.answers[0]!.resolve(true);
    expect(await done).toBe(true);

    const careful = setup();
    expect(await careful.flows.onSetCompleted(cid(A, 't1'), true)).toBe(false);
    expect(careful.flows.getState().confirm).toEqual({ taskId: cid(A, 't1') });
    const confirmed = careful.flows.confirm();
    careful.answers[0]!.resolve(true);
    expect(await confirmed).toBe(true);
    expect(careful.flows.getState().confirm).toBeNull();
    const reopened = careful.flows.onSetCompleted(cid(A, 't1'), false);
    careful.answers[1]!.resolve(true);
    expect(await reopened).toBe(true);
    expect(careful.tracked).toEqual(['task_complete', 'task_reopen']);
  });

  it('asks a strict source for the outcome, and a move answers when the dialog settles', async () => {
    const strict = setup(twoSources({ sources: [{ path: A, completion_policy: 'strict' }, { path: B }] }));
    expect(await strict.flows.onSetCompleted(cid(A, 't1'), true)).toBe(false);
    expect(strict.flows.getState().outcome).toMatchObject({ taskId: cid(A, 't1'), destination: null });
    const move = strict.flows.onMove(cid(A, 't2'), cid(A, 'done'));
    await flush();
    expect(strict.flows.getState().outcome).toMatchObject({ taskId: cid(A, 't2'), destination: cid(A, 'done') });
    const submitted = strict.flows.submitOutcome({ kind: 'done', note: ' shipped\nfor real ', evidence: { from: 'a', to: 'b' } });
    await flush();
    expect(strict.calls).toEqual([['moveTask', cid(A, 't2'), cid(A, 'done'), { note: 'shipped for real', evidence: { from: 'a', to: 'b' } }]]);
    strict.answers[0]!.resolve(true);
    expect(await submitted).toBe(true);
    expect(await move).toBe(true);
    // the other source is normal: its moves go straight through
    const plain = strict.flows.onMove(cid(B, 'u1'), cid(B, 'done'));
    strict.answers[1]!.resolve(true);
    expect(await plain).toBe(true);
  });

  it('a partial outcome of a move leaves the task and answers the move false', async () => {
    const { flows, calls, answers } = setup(
      twoSources({ tasks: [{ id: 't1', body: 'half', column: 'todo', source_path: A, progress: 40 }] }),
    );
    const move = flows.onMove(cid(A, 't1'), cid(A, 'done'));
    await flush();
    const submitted = flows.submitOutcome({ kind: 'partial', percent: 60, note: 'more' });
    answers[0]!.resolve(true);
    expect(await submitted).toBe(true);
    expect(await move).toBe(false);
    expect(calls).toEqual([['setPartial', cid(A, 't1'), 60, 'more']]);
  });

  it('a failed write keeps the dialog; closing everything answers the pending move false', async () => {
    const { flows, answers } = setup(twoSources({ policy: 'strict', sources: [{ path: A, completion_policy: 'strict' }, { path: B }] }));
    const move = flows.onMove(cid(A, 't1'), cid(A, 'done'));
    await flush();
    const failing = flows.submitOutcome({ kind: 'failed', note: 'broke' });
    answers[0]!.resolve(false);
    expect(await failing).toBe(false);
    expect(flows.getState().outcome).not.toBeNull();
    flows.closeAll();
    expect(await move).toBe(false);
    expect(flows.getState()).toEqual({ confirm: null, outcome: null, scope: null });
  });

  it('a dialog whose task left the file closes, and its pending move answers false', async () => {
    const { flows } = setup(twoSources({ sources: [{ path: A, completion_policy: 'strict' }, { path: B }] }));
    const move = flows.onMove(cid(A, 't1'), cid(A, 'done'));
    await flush();
    flows.dropVanished((id) => id !== cid(A, 't2'));
    expect(flows.getState().outcome?.taskId).toBe(cid(A, 't1'));
    flows.dropVanished((id) => id !== cid(A, 't1'));
    expect(await move).toBe(false);
    expect(flows.getState()).toEqual({ confirm: null, outcome: null, scope: null });
  });

  it('a new outcome dialog replaces the open one and answers its move false', async () => {
    const { flows } = setup(twoSources({ sources: [{ path: A, completion_policy: 'strict' }, { path: B }] }));
    const first = flows.onMove(cid(A, 't1'), cid(A, 'done'));
    await flush();
    void flows.onMove(cid(A, 't2'), cid(A, 'done'));
    expect(await first).toBe(false);
    expect(flows.getState().outcome?.taskId).toBe(cid(A, 't2'));
  });

  it('asks for the scope of a priority when the task has subtasks in its column', async () => {
    const input = {
      columns: [
        { id: 'todo', name: 'Todo' },
        { id: 'doing', name: 'Doing' },
      ],
      tasks: [
        { id: 'p', body: 'parent', column: 'todo' },
        { id: 'c1', body: 'child', column: 'todo', indent_level: 1 },
        { id: 'c2', body: 'grandchild', column: 'todo', indent_level: 2 },
        { id: 'o', body: 'elsewhere', column: 'doing', indent_level: 3 },
        { id: 'q', body: 'alone', column: 'todo' },
      ],
    };
    const { flows, calls, answers, snapshot } = setup(input);
    expect(subtaskCount(snapshot, snapshot.tasks[0]!)).toBe(2);
    expect(await flows.onSetPriority('p', 1)).toBe(false);
    expect(flows.getState().scope).toEqual({ taskId: 'p', priority: 1, subtasks: 2 });
    const chosen = flows.chooseScope('subtree');
    answers[0]!.resolve(true);
    expect(await chosen).toBe(true);
    const direct = flows.onSetPriority('q', null);
    answers[1]!.resolve(true);
    expect(await direct).toBe(true);
    expect(calls).toEqual([
      ['setPriority', 'p', 1, 'subtree'],
      ['setPriority', 'q', null, 'task'],
    ]);
  });

  it('the outcome form needs a note, keeps 1..99 and attaches evidence only to a done outcome', () => {
    const snapshot = snapshotOf({
      tasks: [{ id: 'e', body: 'e', progress: 40, evidence_availability: { status: 'available', from: 'a1', to: 'b2' } }],
    });
    const task = snapshot.tasks[0]!;
    const draft = initialOutcomeDraft(task);
    expect(draft).toEqual({ kind: 'done', percent: 40, note: '', attachEvidence: true });
    expect(outcomeOf(draft, task.evidence_availability)).toBeNull();
    expect(outcomeOf({ ...draft, note: 'ok' }, task.evidence_availability)).toEqual({ kind: 'done', note: 'ok', evidence: { from: 'a1', to: 'b2' } });
    expect(outcomeOf({ ...draft, kind: 'partial', note: 'ok' }, task.evidence_availability)).toEqual({ kind: 'partial', percent: 40, note: 'ok' });
    expect(outcomeOf({ ...draft, kind: 'partial', percent: 100, note: 'ok' }, task.evidence_availability)).toBeNull();
    expect(outcomeOf({ ...draft, kind: 'failed', note: 'ok' }, task.evidence_availability)).toEqual({ kind: 'failed', note: 'ok' });
  });
});
