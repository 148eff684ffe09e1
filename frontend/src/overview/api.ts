// OverviewApi: the dashboard across registered projects. Inside the desktop it
// is the command overview_summary; in demo mode the same summary is assembled
// here from the demo registry, profiles, sessions and documents.

import { backendMode, desktopInvoke, toBridgeError } from '../backend/index';
import { knowledgeApi } from '../knowledge/api';
import { sessionApi } from '../sessions/api';
import { workspaceApi } from '../workspaces/api';
import type { RegisteredProject } from '../workspaces/types';
import { assembleSummary, type DemoProject } from './model';
import { checkSummary, type OverviewSummary } from './types';

export interface OverviewApi {
  summary(): Promise<OverviewSummary>;
}

export function desktopOverviewApi(): OverviewApi {
  return {
    async summary() {
      const value = await desktopInvoke('overview_summary', {});
      try {
        return checkSummary('overview_summary')(value);
      } catch (error) {
        throw toBridgeError(error);
      }
    },
  };
}

export function demoOverviewApi(): OverviewApi {
  return {
    async summary() {
      const workspaces = await workspaceApi().list();
      const seen = new Map<string, RegisteredProject>();
      for (const w of workspaces) for (const p of w.projects) if (!seen.has(p.id)) seen.set(p.id, p);
      const projects: DemoProject[] = [];
      for (const p of seen.values()) {
        const [profile, resume, documents] = await Promise.all([
          workspaceApi().getProfile(p.id),
          sessionApi().resume(p.id),
          knowledgeApi().list(p.id),
        ]);
        projects.push({
          id: p.id,
          name: p.name,
          root_path: p.root_path,
          path_status: p.path_status,
          lifecycle_status: profile.lifecycle_status,
          current_milestone: profile.current_milestone,
          next_action: profile.next_action,
          blockers: profile.blockers,
          latest: resume.latest ? { status: resume.latest.status, goal: resume.latest.goal } : null,
          outstanding: resume.outstanding,
          documents,
        });
      }
      return assembleSummary(projects);
    },
  };
}

export function overviewApi(): OverviewApi {
  return backendMode() === 'desktop' ? desktopOverviewApi() : demoOverviewApi();
}
