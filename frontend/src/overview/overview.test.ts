import { describe, expect, it } from 'vitest';
import { assembleSummary, keeps, nextStep, totals, type DemoProject } from './model';
import type { ProjectOverview } from './types';

const entry = (over: Partial<ProjectOverview> = {}): ProjectOverview => ({
  id: 'p',
  name: 'p',
  root_path: '/p',
  path_status: 'reachable',
  lifecycle_status: 'active',
  current_milestone: '',
  next_action: '',
  blockers: '',
  session_status: null,
  session_goal: null,
  outstanding: [],
  knowledge_documents: 0,
  unclassified_documents: 0,
  ...over,
});

describe('overview rules', () => {
  it('filters by state; a missing folder is never active', () => {
    const missing = entry({ path_status: 'missing' });
    const paused = entry({ lifecycle_status: 'paused', session_status: 'active' });
    const cases: [ProjectOverview, string[]][] = [
      [entry(), ['all', 'active']],
      [missing, ['all', 'missing']],
      [paused, ['all', 'in-flight']],
    ];
    for (const [p, kept] of cases) {
      expect((['all', 'active', 'in-flight', 'missing'] as const).filter((f) => keeps(f, p))).toEqual(kept);
    }
  });

  it('shows the warning totals only above zero, and outstanding items before the next action', () => {
    const base = { projects: [], total_projects: 3, missing_projects: 0, active_sessions: 1, unclassified_documents: 0 };
    expect(totals(base).map((t) => `${t.label}=${t.value}${t.warning ? '!' : ''}`)).toEqual(['项目=3', '路径正常=3', '进行中会话=1']);
    expect(totals({ ...base, missing_projects: 1, unclassified_documents: 4 }).map((t) => `${t.label}=${t.value}${t.warning ? '!' : ''}`)).toEqual([
      '项目=3',
      '路径正常=2',
      '目录缺失=1!',
      '进行中会话=1',
      '未分类文档=4!',
    ]);
    expect(nextStep(entry({ outstanding: ['A', 'B'], next_action: 'N' }))).toBe('A；B');
    expect(nextStep(entry({ next_action: 'N' }))).toBe('N');
    expect(nextStep(entry())).toBe('—');
  });

  it('assembles the demo summary as the desktop counts it', () => {
    const d = (over: object) => ({ id: 'd', project_id: 'a', relative_path: 'x.md', logical_type: 'general', title: 'x', classification_source: 'suggested', modified_at: 0, indexed_at: 0, tombstone: false, ...over });
    const projects: DemoProject[] = [
      {
        id: 'a', name: 'a', root_path: '/a', path_status: 'reachable', lifecycle_status: '', current_milestone: '', next_action: '', blockers: '',
        latest: { status: 'active', goal: 'G' }, outstanding: ['G'],
        documents: [d({}), d({ classification_source: 'confirmed' }), d({ logical_type: 'brief' }), d({ tombstone: true })],
      },
      { id: 'b', name: 'b', root_path: '/b', path_status: 'missing', lifecycle_status: 'paused', current_milestone: '', next_action: '', blockers: '', latest: null, outstanding: [], documents: [] },
    ];
    const s = assembleSummary(projects);
    expect(s.projects[0]).toMatchObject({ lifecycle_status: 'active', session_status: 'active', knowledge_documents: 3, unclassified_documents: 1 });
    expect(s.projects[1]).toMatchObject({ session_status: null, session_goal: null, outstanding: [] });
    expect([s.total_projects, s.missing_projects, s.active_sessions, s.unclassified_documents]).toEqual([2, 1, 1, 1]);
  });
});
