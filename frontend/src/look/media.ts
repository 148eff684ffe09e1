import { useSyncExternalStore } from 'react';

function mediaHook(query: string) {
  const subscribe = (onChange: () => void) => {
    if (typeof window === 'undefined' || !window.matchMedia) return () => {};
    const list = window.matchMedia(query);
    list.addEventListener('change', onChange);
    return () => list.removeEventListener('change', onChange);
  };
  const get = () => (typeof window !== 'undefined' && window.matchMedia ? window.matchMedia(query).matches : false);
  return () => useSyncExternalStore(subscribe, get, () => false);
}

export const DARK_QUERY = '(prefers-color-scheme: dark)';
export const REDUCED_MOTION_QUERY = '(prefers-reduced-motion: reduce)';
export const NARROW_QUERY = '(max-width: 719px)';

export const usePrefersDark = mediaHook(DARK_QUERY);
export const usePrefersReducedMotion = mediaHook(REDUCED_MOTION_QUERY);
export const useNarrowWindow = mediaHook(NARROW_QUERY);
