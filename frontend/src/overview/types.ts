// The overview's records as the desktop answers them, with their shape check.

import { ShapeError } from '../workspaces/types';

export interface ProjectOverview {
  id: string;
  name: string;
  root_path: string;
  path_status: string;
  lifecycle_status: string;
  current_milestone: string;
  next_action: string;
  blockers: string;
  session_status: string | null;
  session_goal: string | null;
  outstanding: string[];
  knowledge_documents: number;
  unclassified_documents: number;
}

export interface OverviewSummary {
  projects: ProjectOverview[];
  total_projects: number;
  missing_projects: number;
  active_sessions: number;
  unclassified_documents: number;
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const isText = (v: unknown): v is string => typeof v === 'string';
const isNum = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const textOrNull = (v: unknown) => v === null || isText(v);

function isProject(v: unknown): boolean {
  return (
    isObj(v) && isText(v.id) && isText(v.name) && isText(v.root_path) && isText(v.path_status) &&
    isText(v.lifecycle_status) && isText(v.current_milestone) && isText(v.next_action) && isText(v.blockers) &&
    textOrNull(v.session_status) && textOrNull(v.session_goal) && Array.isArray(v.outstanding) &&
    v.outstanding.every(isText) && isNum(v.knowledge_documents) && isNum(v.unclassified_documents)
  );
}

export function checkSummary(command: string) {
  return (v: unknown): OverviewSummary => {
    const ok =
      isObj(v) && Array.isArray(v.projects) && v.projects.every(isProject) && isNum(v.total_projects) &&
      isNum(v.missing_projects) && isNum(v.active_sessions) && isNum(v.unclassified_documents);
    if (!ok) throw new ShapeError(command);
    return v as unknown as OverviewSummary;
  };
}
