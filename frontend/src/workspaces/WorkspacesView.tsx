// The workspaces view: user-made workspaces holding registered project
// folders; a project may be in several. Register, relink, remove, delete,
// open on the board, and unfold a project's detail panel.

import { useCallback, useEffect, useState } from 'react';
import { Icon } from '../look/icons';
import { useAlive } from '../ui/alive';
import type { WorkspaceApi } from './api';
import { ProjectPanel } from './ProjectPanel';
import type { RegisteredProject, Workspace } from './types';
import './workspaces.css';

export const DEFAULT_WORKSPACE = '默认工作空间';
const message = (error: unknown) => (error instanceof Error ? error.message : String(error));

export interface WorkspacesViewProps {
  api: WorkspaceApi;
  /** The root path of the project open on the board, else null. */
  openRoot: string | null;
  /** Hands a registered project to the frame, which opens it on the board. */
  onOpen(projectId: string): void;
}

export function WorkspacesView({ api, openRoot, onOpen }: WorkspacesViewProps) {
  const [workspaces, setWorkspaces] = useState<Workspace[] | null>(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const [name, setName] = useState('');
  const [panel, setPanel] = useState<string | null>(null);
  const alive = useAlive();

  const load = useCallback(async () => {
    try {
      let list = await api.list();
      if (list.length === 0) {
        await api.create(DEFAULT_WORKSPACE, '');
        list = await api.list();
      }
      if (!alive.current) return;
      setWorkspaces(list);
      setError('');
    } catch (e) {
      if (alive.current) setError(message(e));
    }
  }, [api]);

  useEffect(() => {
    void load();
  }, [load]);

  /** Runs a change under its busy key; reloads after success. Returns whether it succeeded. */
  const change = async (key: string, work: () => Promise<unknown>): Promise<boolean> => {
    setBusy(key);
    try {
      await work();
      if (alive.current) setError('');
      await load();
      return true;
    } catch (e) {
      if (alive.current) setError(message(e));
      return false;
    } finally {
      if (alive.current) setBusy(null);
    }
  };

  const create = async () => {
    const trimmed = name.trim();
    if (trimmed === '') return;
    if (await change('create', () => api.create(trimmed, ''))) {
      setName('');
      setCreating(false);
    }
  };

  const addProject = async (w: Workspace) => {
    setBusy(`add:${w.id}`);
    let path: string | null;
    try {
      path = await api.pickDirectory('选择项目根目录');
    } catch (e) {
      setError(message(e));
      setBusy(null);
      return;
    }
    if (path === null) {
      setBusy(null);
      return;
    }
    const chosen = path;
    let created: RegisteredProject | null = null;
    await change(`add:${w.id}`, async () => {
      const result = await api.addProject(w.id, chosen);
      if (result.created) created = result.project;
    });
    const opened = created as RegisteredProject | null;
    if (opened) onOpen(opened.id);
  };

  const relink = async (p: RegisteredProject) => {
    const path = await api.pickDirectory('重新关联项目目录').catch((e: unknown) => {
      setError(message(e));
      return null;
    });
    if (path === null) return;
    await change(`relink:${p.id}`, () => api.relinkProject(p.id, path));
  };

  const removeWorkspace = async (w: Workspace) => {
    if (!window.confirm(`删除工作空间「${w.name}」？项目记录与目录都会保留。`)) return;
    await change(`del:${w.id}`, () => api.remove(w.id));
  };

  const deleteProject = async (p: RegisteredProject) => {
    if (!window.confirm(`从注册表删除「${p.name}」？磁盘目录不会被删除。`)) return;
    await change(`delproj:${p.id}`, () => api.deleteProject(p.id));
  };

  if (workspaces === null) {
    return (
      <section className="workspaces-view">
        <p className="ws-loading">{error || '正在载入工作空间…'}</p>
      </section>
    );
  }

  return (
    <section className="workspaces-view" aria-label="工作空间">
      <header className="ws-toolbar">
        <h1>工作空间</h1>
        <button type="button" className="ws-button" onClick={() => setCreating((on) => !on)}>
          <Icon name="plus" /> 新建工作空间
        </button>
      </header>
      {creating && (
        <form
          className="ws-create"
          onSubmit={(e) => {
            e.preventDefault();
            void create();
          }}
        >
          <input
            autoFocus
            aria-label="工作空间名称"
            placeholder="工作空间名称，例如 Personal、Client Work"
            value={name}
            onChange={(e) => setName(e.target.value)}
          />
          <button type="submit" className="ws-button" disabled={name.trim() === '' || busy !== null}>
            创建
          </button>
        </form>
      )}
      {error && (
        <p className="ws-error" role="alert">
          {error}
        </p>
      )}
      {workspaces.map((w) => (
        <section key={w.id} className="ws-block" data-workspace={w.id} aria-label={w.name}>
          <header className="ws-block__head">
            <h2>{w.name}</h2>
            <button type="button" className="ws-button" title="添加项目目录" disabled={busy !== null} onClick={() => void addProject(w)}>
              <Icon name="plus" /> 添加项目
            </button>
            <button
              type="button"
              className="ws-icon"
              title="删除工作空间（项目保留）"
              aria-label="删除工作空间（项目保留）"
              disabled={busy !== null}
              onClick={() => void removeWorkspace(w)}
            >
              <Icon name="trash" />
            </button>
          </header>
          {w.projects.length === 0 ? (
            <p className="ws-empty">还没有项目。添加一个真实目录，或从其他工作空间共享项目。</p>
          ) : (
            w.projects.map((p) => {
              const missing = p.path_status !== 'reachable';
              return (
                <article
                  key={p.id}
                  className={`reading-card ws-project${missing ? ' ws-project--missing' : ''}`}
                  data-project={p.id}
                  aria-label={p.name}
                >
                  <div className="ws-project__head">
                    <strong className="ws-project__name">{p.name}</strong>
                    <span className={`ws-badge ws-badge--${p.path_status}`}>{missing ? '目录缺失' : '正常'}</span>
                    {openRoot !== null && p.root_path === openRoot && <span className="ws-badge ws-badge--open">当前打开</span>}
                  </div>
                  <p className="ws-project__path" title={p.root_path}>
                    {p.root_path}
                  </p>
                  <p className="ws-project__id">
                    ID {p.id}
                    {p.workspace_ids.length > 1 && ` · 属于 ${p.workspace_ids.length} 个工作空间`}
                  </p>
                  <div className="ws-project__actions">
                    <button type="button" className="ws-button" aria-expanded={panel === p.id} onClick={() => setPanel((open) => (open === p.id ? null : p.id))}>
                      <Icon name="book" /> 档案
                    </button>
                    {missing ? (
                      <button type="button" className="ws-button" onClick={() => void relink(p)}>
                        <Icon name="link" /> 重新关联
                      </button>
                    ) : (
                      <button type="button" className="ws-button" disabled={busy !== null} onClick={() => onOpen(p.id)}>
                        <Icon name="folder" /> 打开
                      </button>
                    )}
                    <button
                      type="button"
                      className="ws-icon"
                      title="从该工作空间移除（项目记录保留）"
                      aria-label="从该工作空间移除（项目记录保留）"
                      onClick={() => void change(`rmws:${p.id}`, () => api.removeProject(w.id, p.id))}
                    >
                      <Icon name="minus" />
                    </button>
                    {missing && (
                      <button type="button" className="ws-icon" title="重新关联项目目录" aria-label="重新关联项目目录" onClick={() => void relink(p)}>
                        <Icon name="refresh" />
                      </button>
                    )}
                    <button
                      type="button"
                      className="ws-icon"
                      title="从注册表删除项目（目录不受影响）"
                      aria-label="从注册表删除项目（目录不受影响）"
                      onClick={() => void deleteProject(p)}
                    >
                      <Icon name="trash" />
                    </button>
                  </div>
                  {panel === p.id && <ProjectPanel api={api} projectId={p.id} projectName={p.name} />}
                </article>
              );
            })
          )}
        </section>
      ))}
    </section>
  );
}
