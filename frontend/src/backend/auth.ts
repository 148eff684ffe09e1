// `authApi`: the sign-in wrapper. On the desktop each call is a command whose
// answer (the sign-in status) is handed over unchecked; outside the desktop a
// demo status in memory stands in.

import { activeBridge, backendMode, desktopInvoke } from './index';

export interface AuthStatus {
  signed_in: boolean;
  sub: string | null;
  device_name: string | null;
  bound_at: number | null;
  token_expires_at: number | null;
  pending: boolean;
  proxy_base: string;
  proxy_enabled: boolean;
  error: string | null;
  [key: string]: unknown;
}

export const SIGNED_OUT: Readonly<AuthStatus> = Object.freeze({
  signed_in: false,
  sub: null,
  device_name: null,
  bound_at: null,
  token_expires_at: null,
  pending: false,
  proxy_base: '',
  proxy_enabled: false,
  error: null,
});

let demoStatus: AuthStatus = { ...SIGNED_OUT };

const onDesktop = () => backendMode() === 'desktop';

export const authApi = {
  async status(): Promise<AuthStatus> {
    if (onDesktop()) return (await desktopInvoke('auth_status')) as AuthStatus;
    return { ...demoStatus };
  },
  async login(): Promise<AuthStatus> {
    if (onDesktop()) return (await desktopInvoke('auth_start_login')) as AuthStatus;
    demoStatus = { ...SIGNED_OUT, signed_in: true, sub: 'demo', device_name: 'Demo device', bound_at: Math.floor(Date.now() / 1000) };
    return { ...demoStatus };
  },
  async refresh(): Promise<AuthStatus> {
    if (onDesktop()) return (await desktopInvoke('auth_refresh')) as AuthStatus;
    return { ...demoStatus };
  },
  async unbind(): Promise<AuthStatus> {
    if (onDesktop()) return (await desktopInvoke('auth_unbind')) as AuthStatus;
    demoStatus = { ...SIGNED_OUT };
    return { ...demoStatus };
  },
  subscribe(listener: (status: AuthStatus) => void): () => void {
    const bridge = activeBridge();
    if (!bridge) return () => {};
    return bridge.listen('auth://changed', ({ payload }) => listener(payload as AuthStatus));
  },
};
