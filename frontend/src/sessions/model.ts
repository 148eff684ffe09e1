// The panel's pure parts: the finish form turned into the finish input, and the
// status badges.

import type { SessionFinishInput } from './types';

/** The nine texts of the finish form. */
export interface FinishForm {
  completed: string;
  decisions: string;
  command: string;
  result: string;
  evidence: string;
  unresolved: string;
  nextActions: string;
  taskIds: string;
  context: string;
}

export const emptyFinishForm = (): FinishForm => ({
  completed: '',
  decisions: '',
  command: '',
  result: '',
  evidence: '',
  unresolved: '',
  nextActions: '',
  taskIds: '',
  context: '',
});

/** One item per line: lines trimmed, empty ones dropped. */
export function lineItems(text: string): string[] {
  return text
    .split(/\r\n|\r|\n/)
    .map((line) => line.trim())
    .filter((line) => line !== '');
}

/** Task IDs separated by any run of commas, whitespace, "，" and "、". */
export function taskIdItems(text: string): string[] {
  return text
    .split(/[,\s，、]+/u)
    .map((part) => part.trim())
    .filter((part) => part !== '');
}

export function finishInput(form: FinishForm): SessionFinishInput {
  return {
    completed: lineItems(form.completed),
    decisions: lineItems(form.decisions),
    validation: form.command.trim() === '' ? [] : [{ command: form.command, result: form.result, evidence: form.evidence }],
    unresolved: lineItems(form.unresolved),
    next_actions: lineItems(form.nextActions),
    task_ids: taskIdItems(form.taskIds),
    context_for_next: form.context,
  };
}

export function statusBadge(status: string): { label: string; className: string } {
  if (status === 'active') return { label: '进行中', className: 'ws-badge ws-badge--active' };
  if (status === 'completed') return { label: '已完成', className: 'ws-badge ws-badge--reachable' };
  return { label: '已中断', className: 'ws-badge ws-badge--missing' };
}
