// What the two backends outside the desktop webview (the HTTP project service
// and the demo data) answer alike: no global shortcut, no local folders, links
// opened by the browser itself.

import { DesktopBridgeError } from './errors';
import type { BackendImpl } from './desktop';
import { requireWebLink } from './desktop';

export const BROWSER_CANNOT_OPEN = '浏览器不能打开本机目录，请使用桌面端或连接目标仓库的 vorn serve 项目服务。';
export const BROWSER_CANNOT_CREATE = '浏览器不能创建本机文件，请使用桌面端或在仓库里运行 vorn init。';
export const BROWSER_NO_SHORTCUT = '浏览器不提供全局快捷键，请使用桌面版。';

/** The browser window that session pages reuse. */
export const SESSION_WINDOW = 'vorn-zeb';
/** The message channel of the browser extension that can focus an open session tab. */
export const EXTENSION_CHANNEL = 'vorn-zeb-firefox-v1';
export const EXTENSION_WAIT_MS = 2000;
export const EXTENSION_SILENT = 'Firefox 扩展未响应';

type BrowserPart = Pick<
  BackendImpl,
  | 'openProject'
  | 'openRegisteredProject'
  | 'chooseAndOpenProject'
  | 'chooseAndCreateProject'
  | 'openExternal'
  | 'openSession'
  | 'hideCurrentWindow'
>;

const refuse = (text: string) => () => Promise.reject(new DesktopBridgeError(text));

/** A new tab with neither opener nor referrer. */
function openTab(url: string): void {
  window.open(url, '_blank', 'noopener,noreferrer');
}

/**
 * The named session window. It keeps its name (so the next session reuses it)
 * but loses its link back to this page, which a session page has no use for.
 */
function openSessionWindow(url: string): void {
  const opened = window.open(url, SESSION_WINDOW);
  if (opened) {
    try {
      opened.opener = null;
    } catch {
      // a window that is already gone
    }
  }
}

/** Asks the browser extension to show the session; its silence counts as a refusal. */
function askExtension(url: string): Promise<{ ok: boolean; error?: string }> {
  const requestId = crypto.randomUUID();
  return new Promise((resolve) => {
    const done = (answer: { ok: boolean; error?: string }) => {
      window.removeEventListener('message', onMessage);
      clearTimeout(timer);
      resolve(answer);
    };
    const onMessage = (event: MessageEvent) => {
      const data = event.data as Record<string, unknown> | null;
      if (event.source !== window || typeof data !== 'object' || data === null) return;
      if (data.channel !== EXTENSION_CHANNEL || data.type !== 'open-session-result' || data.requestId !== requestId) return;
      done({ ok: data.ok === true, error: typeof data.error === 'string' ? data.error : undefined });
    };
    const timer = setTimeout(() => done({ ok: false, error: EXTENSION_SILENT }), EXTENSION_WAIT_MS);
    window.addEventListener('message', onMessage);
    window.postMessage(
      { channel: EXTENSION_CHANNEL, type: 'open-session', requestId, url, expiresAt: Date.now() + 1500 },
      window.location.origin,
    );
  });
}

export function browserPart(): BrowserPart {
  return {
    openProject: refuse(BROWSER_CANNOT_OPEN),
    openRegisteredProject: refuse(BROWSER_CANNOT_OPEN),
    chooseAndOpenProject: refuse(BROWSER_CANNOT_OPEN),
    chooseAndCreateProject: refuse(BROWSER_CANNOT_CREATE),
    async openExternal(url) {
      requireWebLink(url);
      openTab(url);
    },
    async openSession(url, mode) {
      requireWebLink(url);
      if (mode === 'reuse-existing') {
        const answer = await askExtension(url);
        if (!answer.ok) openSessionWindow(url);
      } else if (mode === 'reuse') {
        openSessionWindow(url);
      } else {
        openTab(url);
      }
    },
    hideCurrentWindow: async () => {},
  };
}
