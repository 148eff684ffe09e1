// The part of a long list of equal rows that is on screen: a library of
// thousands of items keeps only the rows in view (and a few around them) in
// the document, so that showing and scrolling it stays cheap.

import { useEffect, useState, type RefObject } from 'react';

export interface RowWindow {
  start: number;
  end: number;
}

/** Rows [start, end) to render for a list `listTop` px into a scroll area. */
export function rowWindow(count: number, rowHeight: number, scrollTop: number, viewHeight: number, listTop: number, overscan: number): RowWindow {
  const first = Math.floor((scrollTop - listTop) / rowHeight);
  const last = Math.ceil((scrollTop + viewHeight - listTop) / rowHeight);
  const start = Math.max(0, Math.min(count, first - overscan));
  const end = Math.max(start, Math.min(count, last + overscan));
  return { start, end };
}

/**
 * Follows the scroll position of `scroller` and answers which rows of `list`
 * are in view, re-evaluated at most once per animation frame.
 */
export function useRowWindow(
  scroller: RefObject<HTMLElement | null>,
  list: RefObject<HTMLElement | null>,
  count: number,
  rowHeight: number,
  overscan = 6,
): RowWindow {
  const [range, setRange] = useState<RowWindow>(() => ({ start: 0, end: Math.min(count, 12 + overscan) }));
  useEffect(() => {
    const area = scroller.current;
    if (!area) return undefined;
    let frame = 0;
    const measure = () => {
      frame = 0;
      const listTop = list.current ? list.current.getBoundingClientRect().top - area.getBoundingClientRect().top + area.scrollTop : 0;
      const next = rowWindow(count, rowHeight, area.scrollTop, area.clientHeight, listTop, overscan);
      setRange((current) => (current.start === next.start && current.end === next.end ? current : next));
    };
    const schedule = () => {
      if (!frame) frame = requestAnimationFrame(measure);
    };
    measure();
    area.addEventListener('scroll', schedule, { passive: true });
    window.addEventListener('resize', schedule);
    return () => {
      if (frame) cancelAnimationFrame(frame);
      area.removeEventListener('scroll', schedule);
      window.removeEventListener('resize', schedule);
    };
  }, [scroller, list, count, rowHeight, overscan]);
  return { start: Math.min(range.start, count), end: Math.min(range.end, count) };
}
