// The overview view's pure rules: the filters, the totals shown and a card's
// next step; and the summary assembled from the demo registry.

import type { KnowledgeDocument } from '../knowledge/types';
import type { ProjectOverview, OverviewSummary } from './types';

export type FilterId = 'all' | 'active' | 'in-flight' | 'missing';

export const FILTERS: readonly { id: FilterId; label: string }[] = [
  { id: 'all', label: '全部' },
  { id: 'active', label: '活跃' },
  { id: 'in-flight', label: '有进行中会话' },
  { id: 'missing', label: '目录缺失' },
];

export function keeps(filter: FilterId, p: ProjectOverview): boolean {
  switch (filter) {
    case 'all':
      return true;
    case 'active':
      return p.path_status === 'reachable' && p.lifecycle_status === 'active';
    case 'in-flight':
      return p.session_status === 'active';
    case 'missing':
      return p.path_status !== 'reachable';
  }
}

export interface Total {
  label: string;
  value: number;
  warning: boolean;
}

export function totals(s: OverviewSummary): Total[] {
  const out: Total[] = [
    { label: '项目', value: s.total_projects, warning: false },
    { label: '路径正常', value: s.total_projects - s.missing_projects, warning: false },
  ];
  if (s.missing_projects > 0) out.push({ label: '目录缺失', value: s.missing_projects, warning: true });
  out.push({ label: '进行中会话', value: s.active_sessions, warning: false });
  if (s.unclassified_documents > 0) out.push({ label: '未分类文档', value: s.unclassified_documents, warning: true });
  return out;
}

export function nextStep(p: ProjectOverview): string {
  if (p.outstanding.length > 0) return p.outstanding.join('；');
  return p.next_action || '—';
}

export interface DemoProject {
  id: string;
  name: string;
  root_path: string;
  path_status: string;
  lifecycle_status: string;
  current_milestone: string;
  next_action: string;
  blockers: string;
  latest: { status: string; goal: string } | null;
  outstanding: string[];
  documents: KnowledgeDocument[];
}

/** The summary the desktop would compute, from demo records. */
export function assembleSummary(projects: DemoProject[]): OverviewSummary {
  const entries: ProjectOverview[] = projects.map((p) => {
    const live = p.documents.filter((d) => !d.tombstone);
    return {
      id: p.id,
      name: p.name,
      root_path: p.root_path,
      path_status: p.path_status,
      lifecycle_status: p.lifecycle_status || 'active',
      current_milestone: p.current_milestone,
      next_action: p.next_action,
      blockers: p.blockers,
      session_status: p.latest?.status ?? null,
      session_goal: p.latest?.goal ?? null,
      outstanding: [...p.outstanding],
      knowledge_documents: live.length,
      unclassified_documents: live.filter((d) => d.classification_source !== 'confirmed' && d.logical_type === 'general').length,
    };
  });
  return {
    projects: entries,
    total_projects: entries.length,
    missing_projects: entries.filter((p) => p.path_status !== 'reachable').length,
    active_sessions: entries.filter((p) => p.session_status === 'active').length,
    unclassified_documents: entries.reduce((sum, p) => sum + p.unclassified_documents, 0),
  };
}
