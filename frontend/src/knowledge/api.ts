// KnowledgeApi: the Markdown documents of a registered project as the desktop
// indexes them. Inside the desktop every operation is one command; elsewhere
// an empty index stands in (demo mode): scans find nothing.

import { backendMode, desktopInvoke, toBridgeError } from '../backend/index';
import {
  checkContent,
  checkDocument,
  checkHits,
  checkScanReport,
  type KnowledgeDocument,
  type KnowledgeDocumentContent,
  type KnowledgeScanReport,
  type KnowledgeSearchHit,
} from './types';

export interface KnowledgeApi {
  scan(projectId: string): Promise<KnowledgeScanReport>;
  search(projectId: string, query: string): Promise<KnowledgeSearchHit[]>;
  read(documentId: string): Promise<KnowledgeDocumentContent>;
  confirm(documentId: string, logicalType: string): Promise<KnowledgeDocument>;
  /** The documents as indexed, without scanning (used by the demo overview). */
  list(projectId: string): Promise<KnowledgeDocument[]>;
}

async function call<T>(command: string, args: Record<string, unknown>, check: (v: unknown) => T): Promise<T> {
  const value = await desktopInvoke(command, args);
  try {
    return check(value);
  } catch (error) {
    throw toBridgeError(error);
  }
}

export function desktopKnowledgeApi(): KnowledgeApi {
  return {
    scan: (projectId) => call('knowledge_scan', { projectId }, checkScanReport('knowledge_scan')),
    search: (projectId, query) => call('knowledge_search', { projectId, query }, checkHits('knowledge_search')),
    read: (documentId) => call('knowledge_read', { documentId }, checkContent('knowledge_read')),
    confirm: (documentId, logicalType) =>
      call('knowledge_confirm', { documentId, logicalType }, checkDocument('knowledge_confirm')),
    list: (projectId) =>
      call('knowledge_list', { projectId }, (v) => {
        if (!Array.isArray(v)) throw toBridgeError('knowledge_list 返回的结果格式无效');
        return v.map(checkDocument('knowledge_list'));
      }),
  };
}

/** The demo index: no folders to walk, so no documents. */
export function memoryKnowledgeApi(): KnowledgeApi {
  const fail = (text: string) => Promise.reject(toBridgeError(text));
  return {
    scan: async () => ({ scanned: 0, indexed: 0, unchanged: 0, tombstoned: 0, documents: [] }),
    search: async () => [],
    read: (documentId) => fail(`文档不存在: ${documentId}`),
    confirm: (documentId) => fail(`文档不存在: ${documentId}`),
    list: async () => [],
  };
}

let shared: KnowledgeApi | null = null;
let sharedMode: string | null = null;

export function knowledgeApi(): KnowledgeApi {
  const mode = backendMode();
  if (!shared || sharedMode !== mode) {
    shared = mode === 'desktop' ? desktopKnowledgeApi() : memoryKnowledgeApi();
    sharedMode = mode;
  }
  return shared;
}
