// Support for the board's browser tests: raw snapshots, a fake bridge that
// keeps a board and applies the intents it is sent (enough of the desktop's
// rules for the views to be driven end to end), and a browser whose contexts
// time the snapshot answers inside the page.

import { FakeBridge, enrolledStorage } from './harness.mjs';

export const A = '/p/a.md';
export const B = '/p/b.md';
export const cid = (source, local) => JSON.stringify([source, local]);

export function task(t) {
  return {
    id: t.id,
    body: t.body,
    completed: t.completed ?? false,
    column: t.column ?? null,
    indent_level: t.indent_level ?? 0,
    parent_id: null,
    due: t.due ?? null,
    priority: t.priority ?? null,
    tags: t.tags ?? [],
    progress: t.progress ?? null,
    failed_on: t.failed_on ?? null,
    note: t.note ?? null,
    evidence: t.evidence ?? null,
    evidence_availability: t.evidence_availability ?? { status: 'unavailable', reason: '没有 Git 仓库' },
    source_path: t.source_path ?? A,
  };
}

export function source(path, extra = {}) {
  return {
    path,
    status: 'managed',
    writable: true,
    preview: '',
    preview_truncated: false,
    loose_candidates: 0,
    loose: false,
    error: null,
    revision: 'x',
    task_count: 1,
    completion_policy: 'normal',
    ...extra,
  };
}

/** A one-source project (a.md with Todo/Doing/Done) holding `tasks` as given. */
export function oneSourceBoard(tasks, today = { overdue: [], today: [], upcoming: [], next: [] }) {
  return {
    project_path: '/p',
    revision: 'r1',
    completion_policy: 'normal',
    columns: [
      { id: 'todo', name: 'Todo', done: false, source_path: A },
      { id: 'doing', name: 'Doing', done: false, source_path: A },
      { id: 'done', name: 'Done', done: true, source_path: A },
    ],
    tasks,
    today,
    sources: [source(A, { task_count: tasks.length })],
    selected_source: null,
    warnings: [],
  };
}

/** A two-source project: a.md with Todo/Doing/Done, b.md with Later/Now/Shipped. */
export function twoSourceBoard({ tasks, policyA = 'normal' } = {}) {
  const board = oneSourceBoard(
    (
      tasks ?? [
        { id: 't1', body: 'write the **parser**', column: 'todo', priority: 2 },
        { id: 't2', body: 'ship it', column: 'doing', progress: 40, note: 'half way' },
        { id: 'u1', body: 'other file task', column: 'later', source_path: B },
      ]
    ).map(task),
  );
  board.columns.push(
    { id: 'later', name: 'Later', done: false, source_path: B },
    { id: 'now', name: 'Now', done: false, source_path: B },
    { id: 'shipped', name: 'Shipped', done: true, source_path: B },
  );
  board.sources = [source(A, { completion_policy: policyA }), source(B)];
  return board;
}

const PARTIAL_DONE = 'task has partial or failed state; record the outcome instead of moving into Done';

/**
 * A fake desktop with one project in memory (its sources enrolled on this
 * device). Writes apply the intent to the board (with the desktop's main
 * refusals), bump the revision and answer with the fresh snapshot.
 */
export class BoardBridge extends FakeBridge {
  constructor(board) {
    super();
    this.storage = enrolledStorage(board);
    this.board = structuredClone(board);
    this.writes = [];
    this.revision = 1;
    const snapshot = () => structuredClone(this.board);
    this.answer('desktop_status', { startup_ms: 40, shortcut_status: { status: 'registered' } })
      .answer('snapshot', snapshot)
      .answer('project_snapshot', snapshot)
      .answer('credential_get', null)
      .answer('mutate', ({ intent }) => this.apply(null, intent))
      .answer('project_mutate', ({ sourcePath, intent }) => this.apply(sourcePath, intent));
  }

  apply(sourcePath, intent) {
    this.writes.push({ sourcePath, intent });
    const path = sourcePath ?? A;
    const t = this.board.tasks.find((x) => x.id === intent.id && (x.source_path ?? A) === path);
    if (intent.type !== 'add_task' && !t) throw `task not found: ${intent.id}`;
    const column = (id) => this.board.columns.find((c) => c.id === id && c.source_path === path);
    const strict = this.board.sources.find((s) => s.path === path)?.completion_policy === 'strict';
    switch (intent.type) {
      case 'set_completed':
        if (intent.completed && strict && !intent.note?.trim()) throw 'operation would create an invalid task line: strict completion requires a note for done';
        t.completed = intent.completed;
        if (intent.completed) {
          t.progress = null;
          t.failed_on = null;
        }
        if (intent.note !== undefined) t.note = intent.note;
        if (intent.evidence) t.evidence = `${intent.evidence.from}..${intent.evidence.to}`;
        break;
      case 'set_partial':
        t.progress = intent.percent;
        t.note = intent.note;
        break;
      case 'set_failed':
        t.failed_on = '2026-08-31';
        t.note = intent.note;
        break;
      case 'set_body':
        t.body = intent.body.trim();
        break;
      case 'set_priority':
        t.priority = intent.priority ?? null;
        break;
      case 'move_task': {
        const to = column(intent.column);
        if (!to) throw `column not found: ${intent.column}`;
        if (to.done && !t.completed && (t.progress !== null || t.failed_on !== null) && !intent.note) throw `operation would create an invalid task line: ${PARTIAL_DONE}`;
        this.board.tasks = this.board.tasks.filter((x) => x !== t);
        const first = this.board.tasks.findIndex((x) => x.column === to.id && (x.source_path ?? A) === path);
        this.board.tasks.splice(first < 0 ? this.board.tasks.length : first, 0, t);
        t.column = to.id;
        t.completed = to.done;
        if (intent.note) t.note = intent.note;
        if (to.done) {
          t.progress = null;
          t.failed_on = null;
        }
        break;
      }
      case 'add_task':
        this.board.tasks.push(task({ id: `n${this.writes.length}`, body: intent.body, column: intent.column, source_path: path }));
        break;
      default:
        throw `unknown variant \`${intent.type}\``;
    }
    this.revision += 1;
    this.board.revision = `r${this.revision}`;
    return structuredClone(this.board);
  }
}
