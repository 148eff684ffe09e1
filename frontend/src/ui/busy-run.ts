// One piece of work at a time for a panel: `run` starts the work unless some
// is already going, marks which phase is busy, and keeps the failure's text.
// Nothing is set once the panel is gone; `alive` lets the work check that too
// before it sets state of its own.

import { useState } from 'react';
import { useAlive } from './alive';

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function useBusyRun<Phase extends string>(idle: Phase) {
  const [busy, setBusy] = useState<Phase>(idle);
  const [error, setError] = useState<string | null>(null);
  const alive = useAlive();

  const run = async (phase: Phase, work: () => Promise<void>) => {
    if (busy !== idle) return;
    setBusy(phase);
    setError(null);
    try {
      await work();
    } catch (e) {
      if (alive.current) setError(message(e));
    } finally {
      if (alive.current) setBusy(idle);
    }
  };

  return { busy, error, run, alive };
}
