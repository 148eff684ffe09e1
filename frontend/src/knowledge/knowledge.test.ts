import { afterEach, describe, expect, it, vi } from 'vitest';
import { Debouncer, replaceDocument, scanStatus, searchQuery } from './model';
import { checkContent, checkHits, checkScanReport, typeLabel, type KnowledgeDocument } from './types';

const doc = (id: string, over: Partial<KnowledgeDocument> = {}): KnowledgeDocument => ({
  id,
  project_id: 'p',
  relative_path: `${id}.md`,
  logical_type: 'general',
  title: id,
  classification_source: 'suggested',
  modified_at: 1,
  indexed_at: 2,
  tombstone: false,
  ...over,
});

describe('knowledge section rules', () => {
  afterEach(() => vi.useRealTimers());

  it('words the scan, skips blank searches and replaces a confirmed document in place', () => {
    expect(scanStatus({ scanned: 12, indexed: 3, unchanged: 9, tombstoned: 0, documents: [] })).toBe('文档扫描完成：12 个文件，建议 3 项分类');
    expect(searchQuery(' \t ')).toBeNull();
    expect(searchQuery('  项目 ')).toBe('项目');
    const list = [doc('a'), doc('b'), doc('c')];
    const changed = doc('b', { logical_type: 'runbook', classification_source: 'confirmed' });
    expect(replaceDocument(list, changed).map((d) => d.logical_type)).toEqual(['general', 'runbook', 'general']);
    expect(typeLabel('agent_instructions')).toBe('Agent 规则');
    expect(typeLabel('odd')).toBe('odd');
  });

  it('re-arms the re-scan timer on every change, so a burst gives one scan', () => {
    vi.useFakeTimers();
    const fired = vi.fn();
    const timer = new Debouncer(5000, fired);
    timer.trigger();
    vi.advanceTimersByTime(4000);
    timer.trigger();
    vi.advanceTimersByTime(4000);
    expect(fired).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1000);
    expect(fired).toHaveBeenCalledTimes(1);
    timer.trigger();
    timer.cancel();
    vi.advanceTimersByTime(10000);
    expect(fired).toHaveBeenCalledTimes(1);
  });

  it('refuses results of the wrong shape with the command named', () => {
    expect(() => checkScanReport('knowledge_scan')({ scanned: 1, indexed: 1, unchanged: 0, tombstoned: 0, documents: [{}] })).toThrow(
      'knowledge_scan 返回的结果格式无效',
    );
    expect(() => checkHits('knowledge_search')([{ document: doc('a'), snippet: null }])).toThrow('knowledge_search');
    expect(() => checkContent('knowledge_read')(doc('a'))).toThrow('knowledge_read');
    expect(checkContent('knowledge_read')({ ...doc('a'), content_html: '<p>x</p>' }).content_html).toBe('<p>x</p>');
  });
});
