// The completion, move and priority flows between the board views and the
// project data controller, and the state of the three dialogs they open:
// the completion confirmation, the outcome dialog (with a mandatory note) and
// the priority-scope dialog.

import type { Column, EvidenceAvailability, Priority, Snapshot, Task } from '../backend/types';
import type { EvidenceRange, PriorityScope } from '../project/intents';
import { singleLine } from './card-model';

export interface FlowController {
  setCompleted(id: string, completed: boolean, note?: string, evidence?: EvidenceRange): Promise<boolean>;
  setPartial(id: string, percent: number, note: string): Promise<boolean>;
  setFailed(id: string, note: string): Promise<boolean>;
  setPriority(id: string, priority: Priority | null, scope?: PriorityScope): Promise<boolean>;
  moveTask(id: string, column: string, extra?: { note?: string; evidence?: EvidenceRange }): Promise<boolean>;
}

export interface FlowDeps {
  controller: FlowController;
  snapshot(): Snapshot | null;
  readOnly(): boolean;
  confirmCompletion(): boolean;
  track(event: 'task_complete' | 'task_reopen'): void;
}

export interface FlowState {
  confirm: { taskId: string } | null;
  outcome: { taskId: string; destination: string | null; serial: number } | null;
  scope: { taskId: string; priority: Priority | null; subtasks: number } | null;
}

export type Outcome =
  | { kind: 'done'; note: string; evidence?: EvidenceRange }
  | { kind: 'partial'; percent: number; note: string }
  | { kind: 'failed'; note: string };

export interface CompletionFlows {
  getState(): FlowState;
  subscribe(listener: () => void): () => void;
  onSetCompleted(id: string, completed: boolean): Promise<boolean>;
  onMove(id: string, column: string): Promise<boolean>;
  onSetPriority(id: string, priority: Priority | null): Promise<boolean>;
  confirm(): Promise<boolean>;
  submitOutcome(outcome: Outcome): Promise<boolean>;
  chooseScope(scope: PriorityScope): Promise<boolean>;
  cancel(dialog: keyof FlowState): void;
  /** Closes every dialog; a pending move answers false. */
  closeAll(): void;
  /**
   * Closes each dialog whose task is no longer in the snapshot (the file
   * changed under it); a pending move of a vanished task answers false.
   */
  dropVanished(present: (taskId: string) => boolean): void;
}

/** The completion policy of a task: its source's, else the snapshot's. */
export function completionPolicy(snapshot: Snapshot, task: Task): 'strict' | 'normal' {
  const source = task.source_path === undefined ? undefined : snapshot.sources?.find((s) => s.path === task.source_path);
  const policy = source?.completion_policy ?? snapshot.completion_policy;
  return policy === 'strict' ? 'strict' : 'normal';
}

/** The subtasks of a task: the tasks right after it in the same column (and source) with a deeper indent. */
export function subtaskCount(snapshot: Snapshot, task: Task): number {
  const start = snapshot.tasks.indexOf(task);
  if (start < 0) return 0;
  let n = 0;
  for (let i = start + 1; i < snapshot.tasks.length; i += 1) {
    const next = snapshot.tasks[i] as Task;
    if (next.column !== task.column || next.source_path !== task.source_path || next.indent_level <= task.indent_level) break;
    n += 1;
  }
  return n;
}

export function createCompletionFlows(deps: FlowDeps): CompletionFlows {
  let state: FlowState = { confirm: null, outcome: null, scope: null };
  const listeners = new Set<() => void>();
  let serial = 0;
  let settle: ((written: boolean) => void) | null = null;

  const set = (patch: Partial<FlowState>) => {
    state = { ...state, ...patch };
    for (const listener of [...listeners]) listener();
  };
  const findTask = (id: string) => deps.snapshot()?.tasks.find((t) => t.id === id);
  const writable = (task: Task | undefined): task is Task => task !== undefined && !deps.readOnly() && task.source_writable !== false;

  const answerPending = (written: boolean) => {
    const pending = settle;
    settle = null;
    pending?.(written);
  };

  function openOutcome(taskId: string, destination: string | null): Promise<boolean> | null {
    answerPending(false);
    serial += 1;
    set({ outcome: { taskId, destination, serial } });
    if (destination === null) return null;
    return new Promise<boolean>((resolve) => {
      settle = resolve;
    });
  }

  const flows: CompletionFlows = {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },

    async onSetCompleted(id, completed) {
      deps.track(completed ? 'task_complete' : 'task_reopen');
      if (!completed) return deps.controller.setCompleted(id, false);
      const snapshot = deps.snapshot();
      const task = findTask(id);
      if (!snapshot || !writable(task)) return false;
      if (completionPolicy(snapshot, task) === 'strict') {
        openOutcome(id, null);
        return false;
      }
      if (deps.confirmCompletion()) {
        set({ confirm: { taskId: id } });
        return false;
      }
      return deps.controller.setCompleted(id, true);
    },

    async onMove(id, columnId) {
      const snapshot = deps.snapshot();
      const task = findTask(id);
      const column: Column | undefined = snapshot?.columns.find((c) => c.id === columnId);
      if (!snapshot || !column || !writable(task)) return false;
      const partial = task.progress !== null || task.failed_on !== null;
      if (column.done && !task.completed && (completionPolicy(snapshot, task) === 'strict' || partial)) {
        return (await openOutcome(id, columnId)) ?? false;
      }
      return deps.controller.moveTask(id, columnId);
    },

    async onSetPriority(id, priority) {
      const snapshot = deps.snapshot();
      const task = findTask(id);
      if (!snapshot || !task) return false;
      const subtasks = subtaskCount(snapshot, task);
      if (subtasks === 0) return deps.controller.setPriority(id, priority, 'task');
      set({ scope: { taskId: id, priority, subtasks } });
      return false;
    },

    async confirm() {
      const open = state.confirm;
      if (!open) return false;
      const ok = await deps.controller.setCompleted(open.taskId, true);
      if (ok && state.confirm === open) set({ confirm: null });
      return ok;
    },

    async submitOutcome(outcome) {
      const open = state.outcome;
      if (!open) return false;
      const id = open.taskId;
      const note = singleLine(outcome.note).trim();
      let ok: boolean;
      if (outcome.kind === 'done') {
        const extra = outcome.evidence ? { note, evidence: outcome.evidence } : { note };
        ok =
          open.destination !== null
            ? await deps.controller.moveTask(id, open.destination, extra)
            : await deps.controller.setCompleted(id, true, note, outcome.evidence);
      } else if (outcome.kind === 'partial') {
        ok = await deps.controller.setPartial(id, outcome.percent, note);
      } else {
        ok = await deps.controller.setFailed(id, note);
      }
      if (ok && state.outcome === open) {
        answerPending(outcome.kind === 'done' && open.destination !== null);
        set({ outcome: null });
      }
      return ok;
    },

    async chooseScope(scope) {
      const open = state.scope;
      if (!open) return false;
      const ok = await deps.controller.setPriority(open.taskId, open.priority, scope);
      if (ok && state.scope === open) set({ scope: null });
      return ok;
    },

    cancel(dialog) {
      if (dialog === 'outcome') answerPending(false);
      if (state[dialog] !== null) set({ [dialog]: null });
    },

    closeAll() {
      answerPending(false);
      if (state.confirm || state.outcome || state.scope) set({ confirm: null, outcome: null, scope: null });
    },

    dropVanished(present) {
      for (const dialog of ['confirm', 'outcome', 'scope'] as const) {
        const open = state[dialog];
        if (open && !present(open.taskId)) flows.cancel(dialog);
      }
    },
  };
  return flows;
}

// ----- the outcome dialog's form -----

export interface OutcomeDraft {
  kind: Outcome['kind'];
  percent: number;
  note: string;
  attachEvidence: boolean;
}

export const initialOutcomeDraft = (task: Task): OutcomeDraft => ({
  kind: 'done',
  percent: task.progress ?? 50,
  note: '',
  attachEvidence: task.evidence_availability.status === 'available',
});

/** The outcome a draft confirms, or null while it cannot be confirmed. */
export function outcomeOf(draft: OutcomeDraft, evidence: EvidenceAvailability): Outcome | null {
  const note = draft.note;
  if (note.trim().length === 0) return null;
  if (draft.kind === 'partial') {
    const p = draft.percent;
    return Number.isInteger(p) && p >= 1 && p <= 99 ? { kind: 'partial', percent: p, note } : null;
  }
  if (draft.kind === 'failed') return { kind: 'failed', note };
  if (draft.attachEvidence && evidence.status === 'available') return { kind: 'done', note, evidence: { from: evidence.from, to: evidence.to } };
  return { kind: 'done', note };
}

export const OUTCOME_OPTIONS: readonly { kind: Outcome['kind']; label: string; detail: string; noteLabel: string }[] = [
  { kind: 'done', label: '完成', detail: '验收通过，关闭任务', noteLabel: '完成说明' },
  { kind: 'partial', label: '部分完成', detail: '保留任务，记录当前进度', noteLabel: '进度说明' },
  { kind: 'failed', label: '失败', detail: '保留任务，记录失败原因', noteLabel: '失败原因' },
];
