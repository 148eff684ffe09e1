// Whether the component is still mounted, for work that finishes after an
// await: state is set only while `alive.current` holds.

import { useEffect, useRef } from 'react';

export function useAlive() {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}
