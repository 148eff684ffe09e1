// The backend outside the desktop webview (the HTTP project service and the
// demo data). Only the answers that are fixed for a browser are here so far;
// the service routes and the demo project are added with their views.

import { DesktopBridgeError } from './errors';
import type { BackendImpl } from './desktop';
import { requireWebLink } from './desktop';

export const BROWSER_CANNOT_OPEN = '浏览器不能打开本机目录，请使用桌面端或连接目标仓库的 vorn serve 项目服务。';
export const BROWSER_CANNOT_CREATE = '浏览器不能创建本机文件，请使用桌面端或在仓库里运行 vorn init。';
export const BROWSER_NOT_YET = '浏览器模式暂不提供这项操作，请使用桌面版。';

export function createBrowserBackend(mode: 'http' | 'mock'): BackendImpl {
  const refuse = (text: string) => () => Promise.reject(new DesktopBridgeError(text));
  const notYet = refuse(BROWSER_NOT_YET);
  return {
    status: async () =>
      mode === 'http'
        ? { startup_ms: null, shortcut_status: { status: 'error', message: '浏览器不提供全局快捷键，请使用桌面版。' } }
        : { startup_ms: 86, shortcut_status: { status: 'registered' } },
    snapshot: notYet,
    openProject: refuse(BROWSER_CANNOT_OPEN),
    openRegisteredProject: refuse(BROWSER_CANNOT_OPEN),
    chooseAndOpenProject: refuse(BROWSER_CANNOT_OPEN),
    chooseAndCreateProject: refuse(BROWSER_CANNOT_CREATE),
    mutate: notYet,
    scanRepository: notYet,
    contractCheck: notYet,
    applyRewrite: notYet,
    historyList: notYet,
    historyPreview: notYet,
    alignmentPrompt: notYet,
    previewAdopt: notYet,
    applyAdopt: notYet,
    columnSetupOptions: notYet,
    previewColumns: notYet,
    applyColumns: notYet,
    captureList: mode === 'http' ? async () => [] : notYet,
    captureAppend: mode === 'http' ? refuse('HTTP 项目服务不开放个人随记，请使用桌面版。') : notYet,
    captureDelete: mode === 'http' ? refuse('HTTP 项目服务不开放个人随记，请使用桌面版。') : notYet,
    captureTriage: mode === 'http' ? refuse('HTTP 项目服务不开放个人随记，请使用桌面版。') : notYet,
    aiList: notYet,
    aiAck: notYet,
    aiRemove: notYet,
    aiLink: notYet,
    aiToTask: notYet,
    async openExternal(url) {
      requireWebLink(url);
      window.open(url, '_blank', 'noopener,noreferrer');
    },
    async openSession(url) {
      requireWebLink(url);
      window.open(url, '_blank', 'noopener,noreferrer');
    },
    subscribe: () => () => {},
    subscribeAi: () => () => {},
    hideCurrentWindow: async () => {},
  };
}
