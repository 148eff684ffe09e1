// The knowledge index's records as the desktop answers them, with the shape
// checks every result passes before the section sees it.

import { ShapeError } from '../workspaces/types';

export interface KnowledgeDocument {
  id: string;
  project_id: string;
  relative_path: string;
  logical_type: string;
  title: string;
  classification_source: string;
  modified_at: number;
  indexed_at: number;
  tombstone: boolean;
}

export interface KnowledgeDocumentContent extends KnowledgeDocument {
  content_html: string;
}

export interface KnowledgeScanReport {
  scanned: number;
  indexed: number;
  unchanged: number;
  tombstoned: number;
  documents: KnowledgeDocument[];
}

export interface KnowledgeSearchHit {
  document: KnowledgeDocument;
  snippet: string;
}

/** The document types in the order of the selector, with their labels. */
export const DOCUMENT_TYPES: readonly { type: string; label: string }[] = [
  { type: 'general', label: '未分类' },
  { type: 'brief', label: '项目简介' },
  { type: 'tasks', label: '任务' },
  { type: 'progress', label: '进度' },
  { type: 'architecture', label: '架构' },
  { type: 'environment', label: '环境' },
  { type: 'runbook', label: '运行手册' },
  { type: 'agent_instructions', label: 'Agent 规则' },
  { type: 'decision', label: '决策' },
  { type: 'implementation', label: '实施方案' },
  { type: 'reference', label: '参考资料' },
];

export function typeLabel(type: string): string {
  return DOCUMENT_TYPES.find((t) => t.type === type)?.label ?? type;
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const isText = (v: unknown): v is string => typeof v === 'string';
const isNum = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

export function isDocument(v: unknown): v is KnowledgeDocument {
  return (
    isObj(v) && isText(v.id) && isText(v.project_id) && isText(v.relative_path) && isText(v.logical_type) &&
    isText(v.title) && isText(v.classification_source) && isNum(v.modified_at) && isNum(v.indexed_at) &&
    typeof v.tombstone === 'boolean'
  );
}

export function checkDocument(command: string) {
  return (v: unknown): KnowledgeDocument => {
    if (!isDocument(v)) throw new ShapeError(command);
    return v;
  };
}

export function checkContent(command: string) {
  return (v: unknown): KnowledgeDocumentContent => {
    if (!isDocument(v) || !isText((v as unknown as Obj).content_html)) throw new ShapeError(command);
    return v as KnowledgeDocumentContent;
  };
}

export function checkScanReport(command: string) {
  return (v: unknown): KnowledgeScanReport => {
    const ok =
      isObj(v) && isNum(v.scanned) && isNum(v.indexed) && isNum(v.unchanged) && isNum(v.tombstoned) &&
      Array.isArray(v.documents) && v.documents.every(isDocument);
    if (!ok) throw new ShapeError(command);
    return v as unknown as KnowledgeScanReport;
  };
}

export function checkHits(command: string) {
  return (v: unknown): KnowledgeSearchHit[] => {
    const ok = Array.isArray(v) && v.every((h) => isObj(h) && isDocument(h.document) && isText(h.snippet));
    if (!ok) throw new ShapeError(command);
    return v as KnowledgeSearchHit[];
  };
}
