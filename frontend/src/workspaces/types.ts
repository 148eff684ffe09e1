// The registry's records as the desktop answers them, with the shape checks
// every result passes before a view sees it.

export interface RegisteredProject {
  id: string;
  root_path: string;
  name: string;
  path_status: string;
  created_at: number;
  updated_at: number;
  last_opened_at: number | null;
  workspace_ids: string[];
}

export interface Workspace {
  id: string;
  name: string;
  description: string;
  created_at: number;
  updated_at: number;
  projects: RegisteredProject[];
}

export interface AddResult {
  project: RegisteredProject;
  created: boolean;
}

export interface ProjectProfile {
  description: string;
  project_type: string;
  lifecycle_status: string;
  tech_stack: string[];
  current_milestone: string;
  progress_summary: string;
  blockers: string;
  next_action: string;
  updated_at: number;
}

export interface ObservedCommand {
  name: string;
  source: string;
}

export interface ObservedEnvironment {
  package_manager: string | null;
  runtimes: string[];
  commands: ObservedCommand[];
  services: string[];
  ports: string[];
  env_var_names: string[];
  source_files: string[];
}

export interface EnvironmentProfile {
  declared_json: string;
  observed: ObservedEnvironment | null;
  scanned_at: number | null;
  confirmed_at: number | null;
  status: 'unscanned' | 'scanned' | 'confirmed';
}

export const PROJECT_TYPES = ['', 'web', 'desktop', 'backend', 'library', 'infra', 'game', 'other'] as const;
export const LIFECYCLES = ['active', 'paused', 'maintenance', 'completed', 'archived'] as const;

export class ShapeError extends Error {
  constructor(command: string) {
    super(`${command} 返回的结果格式无效`);
    this.name = 'ShapeError';
  }
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const isText = (v: unknown): v is string => typeof v === 'string';
const isNum = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const isTexts = (v: unknown): v is string[] => Array.isArray(v) && v.every(isText);

function project(v: unknown): RegisteredProject | null {
  if (!isObj(v)) return null;
  const ok =
    isText(v.id) && isText(v.root_path) && isText(v.name) && isText(v.path_status) && isNum(v.created_at) &&
    isNum(v.updated_at) && (v.last_opened_at === null || isNum(v.last_opened_at)) && isTexts(v.workspace_ids);
  return ok ? (v as unknown as RegisteredProject) : null;
}

function workspace(v: unknown): Workspace | null {
  if (!isObj(v) || !isText(v.id) || !isText(v.name) || !isText(v.description) || !Array.isArray(v.projects)) return null;
  return v.projects.every((p) => project(p) !== null) ? (v as unknown as Workspace) : null;
}

export function checkWorkspaceList(command: string) {
  return (v: unknown): Workspace[] => {
    if (!Array.isArray(v) || !v.every((w) => workspace(w) !== null)) throw new ShapeError(command);
    return v as Workspace[];
  };
}

export function checkAddResult(command: string) {
  return (v: unknown): AddResult => {
    if (!isObj(v) || typeof v.created !== 'boolean' || project(v.project) === null) throw new ShapeError(command);
    return v as unknown as AddResult;
  };
}

export function checkProfile(command: string) {
  return (v: unknown): ProjectProfile => {
    const ok =
      isObj(v) && isText(v.description) && isText(v.project_type) && isText(v.lifecycle_status) && isTexts(v.tech_stack) &&
      isText(v.current_milestone) && isText(v.progress_summary) && isText(v.blockers) && isText(v.next_action) &&
      isNum(v.updated_at);
    if (!ok) throw new ShapeError(command);
    return v as unknown as ProjectProfile;
  };
}

function observed(v: unknown): boolean {
  if (v === null) return true;
  return (
    isObj(v) && (v.package_manager === null || isText(v.package_manager)) && isTexts(v.runtimes) &&
    Array.isArray(v.commands) && v.commands.every((c) => isObj(c) && isText(c.name) && isText(c.source)) &&
    isTexts(v.services) && isTexts(v.ports) && isTexts(v.env_var_names) && isTexts(v.source_files)
  );
}

export function checkEnvironment(command: string) {
  return (v: unknown): EnvironmentProfile => {
    const ok =
      isObj(v) && isText(v.declared_json) && observed(v.observed) && (v.scanned_at === null || isNum(v.scanned_at)) &&
      (v.confirmed_at === null || isNum(v.confirmed_at)) &&
      (v.status === 'unscanned' || v.status === 'scanned' || v.status === 'confirmed');
    if (!ok) throw new ShapeError(command);
    return v as unknown as EnvironmentProfile;
  };
}

export const emptyProfile = (): ProjectProfile => ({
  description: '',
  project_type: '',
  lifecycle_status: '',
  tech_stack: [],
  current_milestone: '',
  progress_summary: '',
  blockers: '',
  next_action: '',
  updated_at: 0,
});
