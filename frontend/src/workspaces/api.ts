// WorkspaceApi: the registry of workspaces and projects, with each project's
// profile and environment. Inside the desktop every operation is one command;
// elsewhere an in-memory registry stands in (demo mode).

import { dialogPath } from '../bridge/native';
import { activeBridge, backendMode, desktopInvoke, toBridgeError } from '../backend/index';
import {
  checkAddResult,
  checkEnvironment,
  checkProfile,
  checkWorkspaceList,
  emptyProfile,
  type AddResult,
  type EnvironmentProfile,
  type ProjectProfile,
  type RegisteredProject,
  type Workspace,
} from './types';

export interface WorkspaceApi {
  list(): Promise<Workspace[]>;
  create(name: string, description: string): Promise<void>;
  remove(id: string): Promise<void>;
  addProject(workspaceId: string, path: string): Promise<AddResult>;
  removeProject(workspaceId: string, projectId: string): Promise<void>;
  relinkProject(projectId: string, path: string): Promise<void>;
  deleteProject(projectId: string): Promise<void>;
  /** The native folder dialog; null when cancelled. */
  pickDirectory(title: string): Promise<string | null>;
  getProfile(projectId: string): Promise<ProjectProfile>;
  setProfile(projectId: string, profile: ProjectProfile): Promise<ProjectProfile>;
  getEnvironment(projectId: string): Promise<EnvironmentProfile>;
  scanEnvironment(projectId: string): Promise<EnvironmentProfile>;
  setDeclaredEnvironment(projectId: string, declaredJson: string): Promise<EnvironmentProfile>;
}

async function call<T>(command: string, args: Record<string, unknown>, check: (v: unknown) => T): Promise<T> {
  const value = await desktopInvoke(command, args);
  try {
    return check(value);
  } catch (error) {
    throw toBridgeError(error);
  }
}
const nothing = () => undefined;

export function desktopWorkspaceApi(): WorkspaceApi {
  return {
    list: () => call('workspace_list', {}, checkWorkspaceList('workspace_list')),
    create: (name, description) => call('workspace_create', { name, description }, nothing),
    remove: (id) => call('workspace_delete', { id }, nothing),
    addProject: (workspaceId, path) =>
      call('workspace_add_project', { workspaceId, path }, checkAddResult('workspace_add_project')),
    removeProject: (workspaceId, projectId) => call('workspace_remove_project', { workspaceId, projectId }, nothing),
    relinkProject: (projectId, path) => call('workspace_relink_project', { projectId, path }, nothing),
    deleteProject: (projectId) => call('workspace_delete_project', { projectId }, nothing),
    async pickDirectory(title) {
      const bridge = activeBridge();
      if (!bridge) return null;
      try {
        return dialogPath(await bridge.openDialog({ directory: true, multiple: false, title }));
      } catch (error) {
        throw toBridgeError(error);
      }
    },
    getProfile: (projectId) => call('project_profile_get', { projectId }, checkProfile('project_profile_get')),
    setProfile: (projectId, profile) =>
      call('project_profile_set', { projectId, profile }, checkProfile('project_profile_set')),
    getEnvironment: (projectId) => call('environment_get', { projectId }, checkEnvironment('environment_get')),
    scanEnvironment: (projectId) => call('environment_scan', { projectId }, checkEnvironment('environment_scan')),
    setDeclaredEnvironment: (projectId, declaredJson) =>
      call('environment_set_declared', { projectId, declaredJson }, checkEnvironment('environment_set_declared')),
  };
}

/** The demo registry: invented folders, nothing stored. */
export function memoryWorkspaceApi(): WorkspaceApi {
  let counter = 0;
  const workspaces: Workspace[] = [];
  const projects = new Map<string, RegisteredProject>();
  const members = new Map<string, string[]>();
  const profiles = new Map<string, ProjectProfile>();
  const environments = new Map<string, EnvironmentProfile>();
  const fail = (text: string) => Promise.reject(toBridgeError(text));
  const copy = <T>(v: T): T => JSON.parse(JSON.stringify(v)) as T;
  const withMemberships = (p: RegisteredProject): RegisteredProject => ({
    ...p,
    workspace_ids: workspaces.filter((w) => (members.get(w.id) ?? []).includes(p.id)).map((w) => w.id),
  });
  const known = (id: string) => projects.has(id);
  const environmentOf = (id: string): EnvironmentProfile =>
    environments.get(id) ?? { declared_json: '{}', observed: null, scanned_at: null, confirmed_at: null, status: 'unscanned' };

  return {
    async list() {
      return copy(
        workspaces.map((w) => ({
          ...w,
          projects: (members.get(w.id) ?? []).map((id) => withMemberships(projects.get(id) as RegisteredProject)),
        })),
      );
    },
    async create(name) {
      const trimmed = name.trim();
      if (trimmed === '') return fail('工作空间名称不能为空');
      const now = Date.now();
      counter += 1;
      workspaces.push({ id: `wsmock${counter}`, name: trimmed, description: '', created_at: now, updated_at: now, projects: [] });
      members.set(`wsmock${counter}`, []);
    },
    async remove(id) {
      const at = workspaces.findIndex((w) => w.id === id);
      if (at < 0) return fail(`工作空间不存在: ${id}`);
      workspaces.splice(at, 1);
      members.delete(id);
    },
    async addProject(workspaceId, path) {
      const list = members.get(workspaceId);
      if (!list) return fail(`工作空间不存在: ${workspaceId}`);
      let project = [...projects.values()].find((p) => p.root_path === path);
      const created = !project;
      if (!project) {
        counter += 1;
        const now = Date.now();
        project = {
          id: `pmock${counter}`,
          root_path: path,
          name: path.split('/').filter(Boolean).pop() ?? path,
          path_status: 'reachable',
          created_at: now,
          updated_at: now,
          last_opened_at: null,
          workspace_ids: [],
        };
        projects.set(project.id, project);
      }
      if (!list.includes(project.id)) list.push(project.id);
      return copy({ project: withMemberships(project), created });
    },
    async removeProject(workspaceId, projectId) {
      const list = members.get(workspaceId);
      const at = list ? list.indexOf(projectId) : -1;
      if (!list || at < 0) return fail(`注册项目不存在: ${projectId}`);
      list.splice(at, 1);
    },
    async relinkProject(projectId, path) {
      const other = [...projects.values()].find((p) => p.root_path === path && p.id !== projectId);
      if (other) return fail(`路径已被其他项目注册: ${path}`);
      const project = projects.get(projectId);
      if (!project) return fail(`注册项目不存在: ${projectId}`);
      Object.assign(project, { root_path: path, path_status: 'reachable', updated_at: Date.now() });
    },
    async deleteProject(projectId) {
      if (!projects.delete(projectId)) return fail(`注册项目不存在: ${projectId}`);
      for (const list of members.values()) {
        const at = list.indexOf(projectId);
        if (at >= 0) list.splice(at, 1);
      }
    },
    async pickDirectory() {
      counter += 1;
      return `/mock/project-${counter}`;
    },
    async getProfile(projectId) {
      if (!known(projectId)) return fail(`注册项目不存在: ${projectId}`);
      return copy(profiles.get(projectId) ?? emptyProfile());
    },
    async setProfile(projectId, profile) {
      if (!known(projectId)) return fail(`注册项目不存在: ${projectId}`);
      const saved = { ...copy(profile), lifecycle_status: profile.lifecycle_status.trim() || 'active', updated_at: Date.now() };
      profiles.set(projectId, saved);
      return copy(saved);
    },
    async getEnvironment(projectId) {
      if (!known(projectId)) return fail(`注册项目不存在: ${projectId}`);
      return copy(environmentOf(projectId));
    },
    async scanEnvironment(projectId) {
      if (!known(projectId)) return fail(`注册项目不存在: ${projectId}`);
      const next: EnvironmentProfile = {
        ...environmentOf(projectId),
        observed: { package_manager: null, runtimes: [], commands: [], services: [], ports: [], env_var_names: [], source_files: [] },
        scanned_at: Date.now(),
        status: 'scanned',
      };
      environments.set(projectId, next);
      return copy(next);
    },
    async setDeclaredEnvironment(projectId, declaredJson) {
      try {
        JSON.parse(declaredJson);
      } catch {
        return fail('工作空间注册表无效: 声明环境必须是合法 JSON');
      }
      if (!known(projectId)) return fail(`注册项目不存在: ${projectId}`);
      const next: EnvironmentProfile = { ...environmentOf(projectId), declared_json: declaredJson, confirmed_at: Date.now(), status: 'confirmed' };
      environments.set(projectId, next);
      return copy(next);
    },
  };
}

let shared: WorkspaceApi | null = null;
let sharedMode: string | null = null;

/** The registry of the chosen backend mode. */
export function workspaceApi(): WorkspaceApi {
  const mode = backendMode();
  if (!shared || sharedMode !== mode) {
    shared = mode === 'desktop' ? desktopWorkspaceApi() : memoryWorkspaceApi();
    sharedMode = mode;
  }
  return shared;
}
