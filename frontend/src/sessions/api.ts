// SessionApi: the agent work sessions of a registered project. Inside the
// desktop every operation is one command; elsewhere an in-memory log stands in
// (demo mode).

import { backendMode, desktopInvoke, toBridgeError } from '../backend/index';
import { checkResume, checkSessionList, type SessionFinishInput, type SessionResume, type SessionSummary } from './types';

export interface SessionApi {
  list(projectId: string): Promise<SessionSummary[]>;
  resume(projectId: string): Promise<SessionResume>;
  begin(projectId: string, goal: string): Promise<void>;
  finish(projectId: string, input: SessionFinishInput): Promise<void>;
  interrupt(projectId: string): Promise<void>;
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

export function desktopSessionApi(): SessionApi {
  return {
    list: (projectId) => call('session_list', { projectId }, checkSessionList('session_list')),
    resume: (projectId) => call('session_resume', { projectId }, checkResume('session_resume')),
    begin: (projectId, goal) => call('session_begin', { projectId, goal }, nothing),
    finish: (projectId, input) => call('session_finish', { projectId, input }, nothing),
    interrupt: (projectId) => call('session_interrupt', { projectId }, nothing),
  };
}

export const NO_SESSIONS_MARKDOWN = '（项目还没有会话记录）';

/** The demo log: sessions kept in memory per project, nothing written. */
export function memorySessionApi(now: () => number = Date.now): SessionApi {
  const logs = new Map<string, SessionSummary[]>();
  const fail = (text: string) => Promise.reject(toBridgeError(text));
  const copy = <T>(v: T): T => JSON.parse(JSON.stringify(v)) as T;
  const log = (projectId: string) => {
    let sessions = logs.get(projectId);
    if (!sessions) {
      sessions = [];
      logs.set(projectId, sessions);
    }
    return sessions;
  };
  const active = (projectId: string) => log(projectId).find((s) => s.status === 'active');
  const close = (projectId: string, status: 'completed' | 'interrupted', change: Partial<SessionSummary> = {}) => {
    const session = active(projectId);
    if (!session) return fail('没有进行中的会话');
    Object.assign(session, change, { status, finished_at: now() });
    return Promise.resolve();
  };

  return {
    async list(projectId) {
      return copy([...log(projectId)].sort((a, b) => b.started_at - a.started_at));
    },
    async resume(projectId) {
      const latest = [...log(projectId)].sort((a, b) => b.started_at - a.started_at)[0] ?? null;
      if (!latest) {
        return { latest: null, summary_markdown: NO_SESSIONS_MARKDOWN, changed_files: [], outstanding: [], linked_tasks: [] };
      }
      return copy({
        latest,
        summary_markdown: `# ${latest.goal}\n`,
        changed_files: [],
        outstanding: latest.status === 'active' ? [latest.goal] : latest.next_actions,
        // The demo has no task file to look the tasks up in.
        linked_tasks: latest.task_ids.map((id) => ({ id, found: false, completed: false, column: null, body: '' })),
      });
    },
    async begin(projectId, goal) {
      const trimmed = goal.trim();
      if (trimmed === '') return fail('会话目标不能为空');
      if (active(projectId)) return fail('已有进行中的会话；先完成或中断它再开始新会话');
      const sessions = log(projectId);
      let started = now();
      while (sessions.some((s) => s.started_at === started)) started += 1;
      sessions.push({
        id: `s-${started}`,
        goal: trimmed,
        status: 'active',
        started_at: started,
        finished_at: null,
        next_actions: [],
        task_ids: [],
        file_name: `s-${started}.md`,
      });
    },
    finish(projectId, input) {
      const ids: string[] = [];
      for (const raw of input.task_ids) {
        const id = raw.trim();
        if (id !== '' && !ids.includes(id)) ids.push(id);
      }
      return close(projectId, 'completed', { next_actions: [...input.next_actions], task_ids: ids });
    },
    interrupt: (projectId) => close(projectId, 'interrupted'),
  };
}

let shared: SessionApi | null = null;
let sharedMode: string | null = null;

/** The session log of the chosen backend mode. */
export function sessionApi(): SessionApi {
  const mode = backendMode();
  if (!shared || sharedMode !== mode) {
    shared = mode === 'desktop' ? desktopSessionApi() : memorySessionApi();
    sharedMode = mode;
  }
  return shared;
}
