// The knowledge section's pure rules: the scan's status line, the query a
// search sends, and the re-scan timer that a burst of board changes re-arms.

import type { KnowledgeDocument, KnowledgeScanReport } from './types';

export const RESCAN_DELAY_MS = 5000;

export function scanStatus(report: KnowledgeScanReport): string {
  return `文档扫描完成：${report.scanned} 个文件，建议 ${report.indexed} 项分类`;
}

/** The query to send, or null when it is blank (no request then). */
export function searchQuery(text: string): string | null {
  const trimmed = text.trim();
  return trimmed === '' ? null : trimmed;
}

export function replaceDocument(list: KnowledgeDocument[], changed: KnowledgeDocument): KnowledgeDocument[] {
  return list.map((d) => (d.id === changed.id ? changed : d));
}

/** A timer that each trigger restarts; one run after the last trigger. */
export class Debouncer {
  private timer: ReturnType<typeof setTimeout> | null = null;
  constructor(
    private readonly delay: number,
    private readonly fire: () => void,
  ) {}
  trigger(): void {
    this.cancel();
    this.timer = setTimeout(() => {
      this.timer = null;
      this.fire();
    }, this.delay);
  }
  cancel(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}
