// Progressive rendering of long card lists.

import { useEffect, useRef, useState } from 'react';

const FIRST_CARDS = 120;
const MORE_CARDS = 600;

/**
 * How many cards of a long list to render: the first ones at once, the rest
 * in steps on the following turns of the event loop, so that a board of
 * thousands of tasks shows its top at once. Once complete, a list stays
 * complete.
 */
export function useProgressiveLength(total: number): number {
  const [limit, setLimit] = useState(() => Math.min(total, FIRST_CARDS));
  const complete = useRef(limit >= total);
  if (limit >= total) complete.current = true;
  const shown = complete.current ? total : limit;
  useEffect(() => {
    if (complete.current || limit >= total) return undefined;
    const timer = setTimeout(() => setLimit((n) => n + MORE_CARDS), 0);
    return () => clearTimeout(timer);
  }, [limit, total]);
  return shown;
}
