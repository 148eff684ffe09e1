// The dialogs of the completion flows: the confirmation, the outcome dialog
// and the priority-scope dialog; and the hook that builds the flows for the
// frame.

import { useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import type { Snapshot, Task } from '../backend/types';
import type { ProjectController } from '../project/controller';
import { trapFocus } from '../ui/focus-trap';
import { isSubmitEnter } from '../ui/ime';
import { PRIORITY_NAMES } from './card-model';
import {
  OUTCOME_OPTIONS,
  createCompletionFlows,
  initialOutcomeDraft,
  outcomeOf,
  type CompletionFlows,
  type OutcomeDraft,
} from './completion';
import { InlineMarkdown } from './Markdown';

export interface FlowSources {
  controller: ProjectController;
  confirmCompletion(): boolean;
  readOnly(): boolean;
  track(event: 'task_complete' | 'task_reopen'): void;
}

/**
 * The completion flows of the main window. Every dialog closes (a pending
 * move answering false) when the project, the selected source or the
 * source-switch flag changes.
 */
export function useCompletionFlows(sources: FlowSources, snapshot: Snapshot | null, sourceBusy: boolean): CompletionFlows {
  const latest = useRef(sources);
  latest.current = sources;
  const flows = useMemo(
    () =>
      createCompletionFlows({
        controller: sources.controller,
        snapshot: () => latest.current.controller.getState().snapshot,
        readOnly: () => latest.current.readOnly(),
        confirmCompletion: () => latest.current.confirmCompletion(),
        track: (event) => latest.current.track(event),
      }),
    [sources.controller],
  );
  const project = snapshot?.project_path ?? null;
  const selected = snapshot?.selected_source ?? null;
  useEffect(() => () => flows.closeAll(), [flows, project, selected, sourceBusy]);
  // A task that left the file takes its dialog with it, so a pending move settles.
  useEffect(() => {
    if (snapshot) flows.dropVanished((id) => snapshot.tasks.some((t) => t.id === id));
  }, [flows, snapshot]);
  return flows;
}

function FlowDialog({
  label,
  className,
  busy,
  onCancel,
  initial,
  children,
  onKeyDown,
}: {
  label: string;
  className: string;
  busy: boolean;
  onCancel(): void;
  initial: React.RefObject<HTMLElement | null>;
  children: ReactNode;
  onKeyDown?(event: React.KeyboardEvent<HTMLElement>): void;
}) {
  const ref = useRef<HTMLElement>(null);
  const latest = useRef({ busy, onCancel });
  latest.current = { busy, onCancel };
  useLayoutEffect(() => {
    const node = ref.current;
    if (!node) return undefined;
    return trapFocus(node, initial.current);
  }, []);
  return createPortal(
    <div
      className="dialog-scrim"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget && !latest.current.busy) latest.current.onCancel();
      }}
    >
      <section
        ref={ref}
        className={`dialog ${className}`}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        tabIndex={-1}
        onKeyDown={(event) => {
          if (event.key === 'Escape' && !event.nativeEvent.isComposing) {
            event.preventDefault();
            event.stopPropagation();
            if (!latest.current.busy) latest.current.onCancel();
            return;
          }
          onKeyDown?.(event);
        }}
      >
        {children}
      </section>
    </div>,
    document.body,
  );
}

function ConfirmDialog({ flows, task, busy }: { flows: CompletionFlows; task: Task; busy: boolean }) {
  const confirmRef = useRef<HTMLButtonElement>(null);
  return (
    <FlowDialog
      label="标为完成？"
      className="confirm-dialog"
      busy={busy}
      initial={confirmRef}
      onCancel={() => flows.cancel('confirm')}
      onKeyDown={(event) => {
        if (event.key !== 'Enter') return;
        event.preventDefault();
        if (!busy && isSubmitEnter(event)) void flows.confirm();
      }}
    >
      <h2>标为完成？</h2>
      <p className="flow-dialog__body">
        <InlineMarkdown text={task.body} />
      </p>
      <p className="flow-dialog__hint">会写入 VORN.md 并建立还原点；可以在设置里关闭这一步确认。</p>
      <footer className="flow-dialog__actions">
        <button type="button" className="button" disabled={busy} onClick={() => flows.cancel('confirm')}>
          取消 <kbd>Esc</kbd>
        </button>
        <button ref={confirmRef} type="button" className="button button--solid" disabled={busy} onClick={() => void flows.confirm()}>
          {busy ? '写入中…' : '完成'} <kbd>⏎</kbd>
        </button>
      </footer>
    </FlowDialog>
  );
}

function OutcomeDialog({ flows, task, busy }: { flows: CompletionFlows; task: Task; busy: boolean }) {
  const [draft, setDraft] = useState<OutcomeDraft>(() => initialOutcomeDraft(task));
  const noteRef = useRef<HTMLTextAreaElement>(null);
  const update = (patch: Partial<OutcomeDraft>) => setDraft((current) => ({ ...current, ...patch }));
  const option = OUTCOME_OPTIONS.find((o) => o.kind === draft.kind) ?? OUTCOME_OPTIONS[0]!;
  const outcome = outcomeOf(draft, task.evidence_availability);
  const evidence = task.evidence_availability;
  const confirm = () => {
    if (outcome && !busy) void flows.submitOutcome(outcome);
  };
  return (
    <FlowDialog label="确认任务结局" className="outcome-dialog" busy={busy} initial={noteRef} onCancel={() => flows.cancel('outcome')}>
      <h2>确认任务结局</h2>
      <p className="flow-dialog__body">
        <InlineMarkdown text={task.body} />
      </p>
      <div className="outcome-dialog__choices" role="radiogroup" aria-label="选择结局">
        {OUTCOME_OPTIONS.map((o) => (
          <label key={o.kind} className={`outcome-choice${draft.kind === o.kind ? ' is-chosen' : ''}`}>
            <input type="radio" name="outcome" value={o.kind} checked={draft.kind === o.kind} onChange={() => update({ kind: o.kind })} />
            <span className="outcome-choice__label">{o.label}</span>
            <span className="outcome-choice__detail">{o.detail}</span>
          </label>
        ))}
      </div>
      {draft.kind === 'partial' && (
        <label className="outcome-dialog__percent">
          <span>完成比例</span>
          <input
            type="number"
            min={1}
            max={99}
            value={Number.isFinite(draft.percent) ? draft.percent : ''}
            onChange={(event) => update({ percent: event.target.value === '' ? Number.NaN : Number(event.target.value) })}
          />
          <small>1–99</small>
        </label>
      )}
      <label className="outcome-dialog__note">
        <span>
          {option.noteLabel} <small className="required">必填</small>
        </span>
        <textarea ref={noteRef} rows={4} value={draft.note} onChange={(event) => update({ note: event.target.value })} />
      </label>
      <p className="flow-dialog__hint">本次结局必须留下说明；旧说明不会自动沿用。</p>
      {evidence.status === 'available' ? (
        <label className="outcome-dialog__evidence">
          <input
            type="checkbox"
            checked={draft.attachEvidence}
            disabled={draft.kind !== 'done'}
            onChange={(event) => update({ attachEvidence: event.target.checked })}
          />
          <span className="outcome-dialog__evidence-label">附带 Git 物证</span>
          <code className="outcome-dialog__range mono">
            {evidence.from}..
            <wbr />
            {evidence.to}
          </code>
        </label>
      ) : (
        <p className="outcome-dialog__evidence is-unavailable" aria-disabled="true">
          <span className="outcome-dialog__evidence-label">物证不可用</span> <span className="outcome-dialog__reason">{evidence.reason}</span>
        </p>
      )}
      <footer className="flow-dialog__actions">
        <button type="button" className="button" disabled={busy} onClick={() => flows.cancel('outcome')}>
          取消
        </button>
        <button type="button" className="button button--solid" disabled={!outcome || busy} onClick={confirm}>
          {busy ? '写入中…' : `确认${option.label}`}
        </button>
      </footer>
    </FlowDialog>
  );
}

function ScopeDialog({
  flows,
  task,
  busy,
  priority,
  subtasks,
}: {
  flows: CompletionFlows;
  task: Task;
  busy: boolean;
  priority: 1 | 2 | 3 | 4 | null;
  subtasks: number;
}) {
  const first = useRef<HTMLButtonElement>(null);
  const target = priority === null ? '未定级' : `!${priority} ${PRIORITY_NAMES[priority]}`;
  return (
    <FlowDialog label="这个任务包含子任务" className="scope-dialog" busy={busy} initial={first} onCancel={() => flows.cancel('scope')}>
      <h2>这个任务包含子任务</h2>
      <p>
        将「<InlineMarkdown text={task.body} />」移到 {target}。选择这次要改动的范围。
      </p>
      <footer className="flow-dialog__actions">
        <button ref={first} type="button" className="button button--solid" disabled={busy} onClick={() => void flows.chooseScope('task')}>
          仅修改这一项
        </button>
        <button type="button" className="button" disabled={busy} onClick={() => void flows.chooseScope('subtree')}>
          同时修改 {subtasks} 个子任务
        </button>
        <button type="button" className="button" disabled={busy} onClick={() => flows.cancel('scope')}>
          取消
        </button>
      </footer>
    </FlowDialog>
  );
}

/** The open dialogs of the flows. */
export function CompletionDialogs({
  flows,
  snapshot,
  busyKeys,
}: {
  flows: CompletionFlows;
  snapshot: Snapshot | null;
  busyKeys: ReadonlySet<string>;
}) {
  const state = useSyncExternalStore(flows.subscribe, flows.getState, flows.getState);
  const find = (id: string | undefined) => (id === undefined ? undefined : snapshot?.tasks.find((t) => t.id === id));
  const busy = (id: string) => busyKeys.has(`task:${id}`);
  const confirmTask = find(state.confirm?.taskId);
  const outcomeTask = find(state.outcome?.taskId);
  const scopeTask = find(state.scope?.taskId);
  return (
    <>
      {state.confirm && confirmTask && <ConfirmDialog flows={flows} task={confirmTask} busy={busy(state.confirm.taskId)} />}
      {state.outcome && outcomeTask && (
        <OutcomeDialog
          key={`${state.outcome.taskId}\u0000${state.outcome.destination ?? ''}\u0000${state.outcome.serial}`}
          flows={flows}
          task={outcomeTask}
          busy={busy(state.outcome.taskId)}
        />
      )}
      {state.scope && scopeTask && (
        <ScopeDialog
          flows={flows}
          task={scopeTask}
          busy={busy(state.scope.taskId)}
          priority={state.scope.priority}
          subtasks={state.scope.subtasks}
        />
      )}
    </>
  );
}
