// The demo project's task file, held in memory: its columns and tasks, the
// board intents applied to them with the desktop board's rules and refusal
// texts, and the snapshot derived from them with a fixed "today".

import { DesktopBridgeError } from './errors';
import type { DesktopIntent } from './desktop';
import { NO_EVIDENCE_RANGE, normalizeSnapshot } from './normalize';
import type { Priority, Snapshot, Task } from './types';

export const DEMO_PROJECT = '/Users/demo/field-notes/VORN.md';
export const DEMO_TODAY = '2026-08-31';
/** The last day of the "upcoming" bucket: today plus seven days. */
export const DEMO_WEEK_END = '2026-09-07';

export interface DemoColumn {
  id: string;
  name: string;
  done: boolean;
}

/** A task of the demo file: a snapshot task before its evidence is judged. */
export type DemoTask = Omit<Task, 'id' | 'evidence_availability' | 'source_path' | 'local_id' | 'source_writable'> & { id: string };

export const DEMO_COLUMNS: readonly DemoColumn[] = [
  { id: 'triage', name: '待梳理', done: false },
  { id: 'doing', name: '正在推进', done: false },
  { id: 'verify', name: '等待验证', done: false },
  { id: 'done', name: '已完成', done: true },
];

const task = (fields: Partial<DemoTask> & Pick<DemoTask, 'id' | 'body' | 'column'>): DemoTask => ({
  completed: false,
  indent_level: 0,
  parent_id: null,
  due: null,
  priority: null,
  tags: [],
  progress: null,
  failed_on: null,
  note: null,
  evidence: null,
  ...fields,
});

/** A fresh copy of the demo tasks, in file order. */
export function demoTasks(): DemoTask[] {
  return [
    task({ id: 'fn1tags', body: '整理田野笔记的标签体系', column: 'triage', due: '2026-09-03', priority: 2, tags: ['notes'] }),
    task({ id: 'fn2tape', body: '把访谈录音转成文字稿', column: 'triage', tags: ['interview'] }),
    task({ id: 'fn3cite', body: '补齐第三章的引用', column: 'doing', due: '2026-08-28', priority: 1, progress: 40, note: '已核对前两节' }),
    task({ id: 'fn4page', body: '核对引用页码', column: 'doing', indent_level: 1, parent_id: 'fn3cite' }),
    task({ id: 'fn5foto', body: '上传采样照片到共享盘', column: 'doing', due: DEMO_TODAY, failed_on: '2026-08-30', note: '共享盘空间不足' }),
    task({ id: 'fn6plan', body: '请导师审阅大纲', column: 'verify', due: '2026-09-12', priority: 3 }),
    task({ id: 'fn7maps', body: '完成采样点地图', column: 'done', completed: true, tags: ['map'], evidence: '4f2a9c1..b7e03d8' }),
    task({ id: 'fn8week', body: '发布第 34 周周报', column: 'done', completed: true, due: '2026-08-29' }),
  ];
}

const invalid = (text: string): never => {
  throw new DesktopBridgeError(`operation would create an invalid task line: ${text}`);
};
const notFound = (id: string): never => {
  throw new DesktopBridgeError(`task not found: ${id}`);
};
const blank = (text: unknown) => typeof text !== 'string' || text.trim() === '';
const DATE = /^(\d{4})-(\d{2})-(\d{2})$/;

/** A real calendar date in the form YYYY-MM-DD, else null. */
function readDate(text: string | null): string | null {
  const m = text === null ? null : DATE.exec(text);
  if (!m) return null;
  const date = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])));
  return date.toISOString().slice(0, 10) === text ? text : null;
}

/** Urgency: priority ascending (none last), then due date ascending (none last). */
function byUrgency(a: DemoTask, b: DemoTask): number {
  const pa = a.priority ?? 255;
  const pb = b.priority ?? 255;
  if (pa !== pb) return pa - pb;
  const da = readDate(a.due) ?? '9999-99-99';
  const db = readDate(b.due) ?? '9999-99-99';
  return da < db ? -1 : da > db ? 1 : 0;
}

export interface DemoBoardOptions {
  strict: boolean;
  tasks: DemoTask[];
}

/** The demo task file: its tasks and a revision counter that every write moves on. */
export class DemoBoard {
  tasks: DemoTask[];
  readonly strict: boolean;
  private revisionCounter = 0;
  private idCounter = 0;

  constructor(options: DemoBoardOptions) {
    this.tasks = options.tasks;
    this.strict = options.strict;
  }

  get revision(): string {
    return `mock-${String(this.revisionCounter).padStart(4, '0')}`;
  }

  snapshot(): Snapshot {
    const open = this.tasks.filter((t) => !t.completed);
    const bucket = (test: (due: string | null) => boolean) => open.filter((t) => test(readDate(t.due))).sort(byUrgency).map(this.out);
    return normalizeSnapshot({
      project_path: DEMO_PROJECT,
      revision: this.revision,
      completion_policy: this.strict ? 'strict' : 'normal',
      columns: DEMO_COLUMNS.map((c) => ({ ...c })),
      tasks: this.tasks.map(this.out),
      today: {
        overdue: bucket((due) => due !== null && due < DEMO_TODAY),
        today: bucket((due) => due === DEMO_TODAY),
        upcoming: bucket((due) => due !== null && due > DEMO_TODAY && due <= DEMO_WEEK_END),
        next: bucket((due) => due === null),
      },
    });
  }

  private out = (t: DemoTask) => {
    const range = t.evidence?.split('..');
    return {
      ...t,
      tags: [...t.tags],
      evidence_availability:
        range && range.length === 2
          ? { status: 'available', from: range[0], to: range[1] }
          : { status: 'unavailable', reason: NO_EVIDENCE_RANGE },
    };
  };

  /** A fresh stable ID that no task carries. */
  newId(): string {
    let id: string;
    do id = `fnew${(++this.idCounter).toString(36).padStart(3, '0')}`;
    while (this.tasks.some((t) => t.id === id));
    return id;
  }

  /** Adds a task at the end of a column (or of the tasks without one); answers its ID. */
  addTask(body: unknown, column: unknown): string {
    if (blank(body)) invalid('task body cannot be empty');
    const col = typeof column === 'string' ? column : null;
    if (col !== null && !DEMO_COLUMNS.some((c) => c.id === col)) throw new DesktopBridgeError(`column not found: ${col}`);
    const id = this.newId();
    const fresh = task({ id, body: String(body), column: col });
    let at = this.tasks.length;
    for (let i = this.tasks.length - 1; i >= 0; i -= 1) {
      if (this.tasks[i]!.column === col) {
        at = i + 1;
        break;
      }
    }
    this.tasks.splice(at, 0, fresh);
    this.revisionCounter += 1;
    return id;
  }

  /** Applies one board intent; a refusal changes nothing. */
  apply(intent: DesktopIntent): void {
    if (intent.type === 'add_task') {
      this.addTask(intent.body, intent.column);
      return;
    }
    const next = this.tasks.map((t) => ({ ...t, tags: [...t.tags] }));
    const index = next.findIndex((t) => t.id === intent.id);
    switch (intent.type) {
      case 'set_completed':
        this.setCompleted(next, index, intent);
        break;
      case 'set_partial': {
        const percent = intent.percent;
        if (typeof percent !== 'number' || !Number.isInteger(percent) || percent < 1 || percent > 99) {
          invalid('progress must be between 1 and 99');
        }
        if (blank(intent.note)) invalid('partial completion requires a note');
        const t = this.find(next, index, intent);
        t.progress = percent as number;
        t.note = String(intent.note);
        break;
      }
      case 'set_failed': {
        if (blank(intent.note)) invalid('failed attempt requires a note');
        const t = this.find(next, index, intent);
        t.failed_on = DEMO_TODAY;
        t.note = String(intent.note);
        break;
      }
      case 'set_body': {
        const body = typeof intent.body === 'string' ? intent.body.trim() : '';
        if (body === '') invalid('task body cannot be empty');
        if (/[\r\n]/.test(body)) invalid('task body must remain on one line');
        if (body.includes('<!--') || body.includes('-->')) invalid('task body must not contain HTML comment markers');
        this.find(next, index, intent).body = body;
        break;
      }
      case 'set_priority':
        this.setPriority(next, index, intent);
        break;
      case 'move_task':
        this.move(next, index, intent);
        break;
      default:
        throw new DesktopBridgeError(`unknown intent: ${String(intent.type)}`);
    }
    this.tasks = next;
    this.revisionCounter += 1;
  }

  private find(tasks: DemoTask[], index: number, intent: DesktopIntent): DemoTask {
    return tasks[index] ?? notFound(String(intent.id));
  }

  private setCompleted(tasks: DemoTask[], index: number, intent: DesktopIntent) {
    const t = this.find(tasks, index, intent);
    const completed = intent.completed === true;
    if (completed && this.strict && blank(intent.note)) invalid('strict completion requires a note for done');
    if (intent.note != null) t.note = checkedNote(intent.note);
    t.completed = completed;
    if (completed) {
      t.progress = null;
      t.failed_on = null;
    }
    if (intent.evidence != null) t.evidence = evidenceText(intent.evidence);
  }

  private setPriority(tasks: DemoTask[], index: number, intent: DesktopIntent) {
    const priority = intent.priority ?? null;
    if (priority !== null && !(priority === 1 || priority === 2 || priority === 3 || priority === 4)) {
      invalid('priority must be between 1 and 4');
    }
    const first = this.find(tasks, index, intent);
    const range = intent.scope === 'subtree' ? subtreeInColumn(tasks, index) : [first];
    for (const t of range) t.priority = priority as Priority | null;
  }

  private move(tasks: DemoTask[], index: number, intent: DesktopIntent) {
    const t = this.find(tasks, index, intent);
    const column = String(intent.column ?? '');
    const destination = DEMO_COLUMNS.find((c) => c.id === column);
    const done = destination?.done === true;
    if (typeof intent.note === 'string' && /[\r\n]/.test(intent.note)) invalid('completion note must remain on one line');
    const note = typeof intent.note === 'string' && intent.note.trim() !== '' ? intent.note : null;
    const evidence = intent.evidence != null ? evidenceText(intent.evidence) : null;
    if (done && !t.completed) {
      if (this.strict && note === null) invalid('strict completion requires a note for done; record the outcome instead of moving into Done');
      if ((t.progress !== null || t.failed_on !== null) && note === null) {
        invalid('task has partial or failed state; record the outcome instead of moving into Done');
      }
    }
    if (!done && (note !== null || evidence !== null)) invalid('completion details require a done destination');
    if (note !== null) checkedNote(note);
    if (!destination) throw new DesktopBridgeError(`column not found: ${column}`);

    const size = 1 + subtreeSize(tasks, index);
    const moved = tasks.slice(index, index + size);
    const target = (intent.target ?? {}) as { type?: string; task_id?: unknown };
    let anchorIndex = -1;
    if (target.type === 'before' || target.type === 'after') {
      const anchorId = String(target.task_id ?? '');
      anchorIndex = tasks.findIndex((x) => x.id === anchorId);
      if (anchorIndex < 0) notFound(anchorId);
      if (tasks[anchorIndex]!.column !== column) invalid(`move target ${anchorId} does not belong to column ${column}`);
      if (anchorIndex >= index && anchorIndex < index + size) invalid('move target belongs to the task subtree');
    }

    const wasDone = DEMO_COLUMNS.find((c) => c.id === t.column)?.done === true;
    for (const m of moved) m.column = column;
    if (done) {
      if (!t.completed || note !== null) t.note = note;
      t.completed = true;
      t.progress = null;
      t.failed_on = null;
      if (evidence !== null) t.evidence = evidence;
    } else if (wasDone) {
      for (const m of moved) m.completed = false;
    }

    const rest = [...tasks.slice(0, index), ...tasks.slice(index + size)];
    let at: number;
    if (target.type === 'before' || target.type === 'after') {
      const anchor = rest.findIndex((x) => x.id === target.task_id);
      at = target.type === 'before' ? anchor : anchor + 1 + subtreeSize(rest, anchor);
    } else {
      const inColumn = rest.map((x, i) => (x.column === column ? i : -1)).filter((i) => i >= 0);
      if (target.type === 'column_start') at = inColumn.length > 0 ? inColumn[0]! : endOfColumns(rest, column);
      else at = inColumn.length > 0 ? inColumn[inColumn.length - 1]! + 1 : endOfColumns(rest, column);
    }
    tasks.splice(0, tasks.length, ...rest.slice(0, at), ...moved, ...rest.slice(at));
  }
}

function checkedNote(note: unknown): string {
  if (blank(note)) invalid('note text is empty');
  const text = String(note);
  if (text.includes('<!--') || text.includes('-->')) invalid('note text must not contain HTML comment markers');
  return text;
}

function evidenceText(range: unknown): string {
  const r = typeof range === 'object' && range !== null ? (range as Record<string, unknown>) : {};
  if (typeof r.from !== 'string' || typeof r.to !== 'string' || r.from === '' || r.to === '') {
    throw new DesktopBridgeError('evidence range needs two revisions');
  }
  return `${r.from}..${r.to}`;
}

/** How many tasks after `index` are nested under it. */
function subtreeSize(tasks: readonly DemoTask[], index: number): number {
  const level = tasks[index]!.indent_level;
  let n = 0;
  while (index + 1 + n < tasks.length && tasks[index + 1 + n]!.indent_level > level) n += 1;
  return n;
}

/** The task and the deeper tasks right after it that share its column. */
function subtreeInColumn(tasks: DemoTask[], index: number): DemoTask[] {
  const first = tasks[index]!;
  const out = [first];
  for (let i = index + 1; i < tasks.length; i += 1) {
    const t = tasks[i]!;
    if (t.indent_level <= first.indent_level || t.column !== first.column) break;
    out.push(t);
  }
  return out;
}

/** Where an empty column's first task goes: after the tasks of the columns before it. */
function endOfColumns(tasks: readonly DemoTask[], column: string): number {
  const order = DEMO_COLUMNS.findIndex((c) => c.id === column);
  let at = 0;
  tasks.forEach((t, i) => {
    const position = DEMO_COLUMNS.findIndex((c) => c.id === t.column);
    if (position >= 0 && position < order) at = i + 1;
  });
  return at;
}
