// The session records as the desktop answers them, with the shape checks every
// result passes before the panel sees it.

import { ShapeError } from '../workspaces/types';

export type SessionStatus = 'active' | 'completed' | 'interrupted';

export interface SessionSummary {
  id: string;
  goal: string;
  status: string;
  started_at: number;
  finished_at: number | null;
  next_actions: string[];
  task_ids: string[];
  file_name: string;
}

export interface LinkedTask {
  id: string;
  found: boolean;
  completed: boolean;
  column: string | null;
  body: string;
}

export interface SessionResume {
  latest: SessionSummary | null;
  summary_markdown: string;
  changed_files: string[];
  outstanding: string[];
  linked_tasks: LinkedTask[];
}

export interface ValidationEntry {
  command: string;
  result: string;
  evidence: string;
}

/** What `session_finish` takes, in the desktop's field order. */
export interface SessionFinishInput {
  completed: string[];
  decisions: string[];
  validation: ValidationEntry[];
  unresolved: string[];
  next_actions: string[];
  task_ids: string[];
  context_for_next: string;
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const isText = (v: unknown): v is string => typeof v === 'string';
const isNum = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const isTexts = (v: unknown): v is string[] => Array.isArray(v) && v.every(isText);

function summary(v: unknown): boolean {
  return (
    isObj(v) && isText(v.id) && isText(v.goal) && isText(v.status) && isNum(v.started_at) &&
    (v.finished_at === null || isNum(v.finished_at)) && isTexts(v.next_actions) && isTexts(v.task_ids) &&
    isText(v.file_name)
  );
}

function linked(v: unknown): boolean {
  return (
    isObj(v) && isText(v.id) && typeof v.found === 'boolean' && typeof v.completed === 'boolean' &&
    (v.column === null || isText(v.column)) && isText(v.body)
  );
}

export function checkSessionList(command: string) {
  return (v: unknown): SessionSummary[] => {
    if (!Array.isArray(v) || !v.every(summary)) throw new ShapeError(command);
    return v as SessionSummary[];
  };
}

export function checkResume(command: string) {
  return (v: unknown): SessionResume => {
    const ok =
      isObj(v) && (v.latest === null || summary(v.latest)) && isText(v.summary_markdown) && isTexts(v.changed_files) &&
      isTexts(v.outstanding) && Array.isArray(v.linked_tasks) && v.linked_tasks.every(linked);
    if (!ok) throw new ShapeError(command);
    return v as unknown as SessionResume;
  };
}
