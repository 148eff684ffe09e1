// Error kinds of the desktop side's failures and the banners they lead to.
//
// The desktop side reports every failure as a bare message text. The kind is
// found from telling substrings of that text; it travels with the error as
// `DesktopBridgeError.kind`.

export type ErrorKind = 'no_project' | 'conflict' | 'locked' | 'parse' | 'unknown';

const NO_PROJECT = ['no project', 'not a vorn.md task file', 'not task file', '未打开'];
const CONFLICT = ['rebase', 'conflict', '外部更新'];
const LOCKED = ['lock', 'timeout', 'busy'];
const PARSE = ['parse', 'marker', 'frontmatter'];

// The core reports a file with merge leftovers as "git conflict marker found
// on line N; file is read-only". That is a file that cannot be parsed until the
// user removes the markers (the parse banner says so), not an edit conflict
// that a reload resolves; it must not fall into the conflict group through the
// word "conflict".
const CONFLICT_MARKER = 'conflict marker';

const includesAny = (text: string, needles: readonly string[]) => needles.some((n) => text.includes(n));

export function classifyError(message: string): ErrorKind {
  const text = message.toLowerCase();
  if (includesAny(text, NO_PROJECT)) return 'no_project';
  if (text.includes(CONFLICT_MARKER)) return 'parse';
  if (includesAny(text, CONFLICT)) return 'conflict';
  if (includesAny(text, LOCKED)) return 'locked';
  if (includesAny(text, PARSE)) return 'parse';
  return 'unknown';
}

export class DesktopBridgeError extends Error {
  readonly kind: ErrorKind;

  constructor(message: string, kind?: ErrorKind) {
    super(message);
    this.name = 'DesktopBridgeError';
    this.kind = kind ?? classifyError(message);
  }
}

export class HttpError extends Error {
  readonly status: number;

  constructor(message: string, status: number) {
    super(message);
    this.name = 'HttpError';
    this.status = status;
  }
}

export const UNKNOWN_BRIDGE_ERROR = '桌面后端返回了未知错误';

/** Turns any failure of a desktop call into a `DesktopBridgeError`. */
export function toBridgeError(error: unknown): DesktopBridgeError {
  if (error instanceof DesktopBridgeError) return error;
  if (error instanceof HttpError && error.status === 409) return new DesktopBridgeError(error.message, 'conflict');
  if (error instanceof Error) return new DesktopBridgeError(error.message);
  if (typeof error === 'string') return new DesktopBridgeError(error);
  return new DesktopBridgeError(UNKNOWN_BRIDGE_ERROR);
}

export type BannerTone = 'warning' | 'error' | 'info';

export interface Banner {
  tone: BannerTone;
  title: string;
  detail: string;
}

const BANNERS: Record<Exclude<ErrorKind, 'unknown'>, Banner> = {
  conflict: { tone: 'warning', title: '文件已在外部更新，请重试', detail: '已放弃这次写入，并尝试重新载入 VORN.md 的最新状态。' },
  locked: { tone: 'warning', title: '项目文件暂时繁忙', detail: '等待文件锁超时，本次操作没有写入。稍后重试即可。' },
  parse: { tone: 'error', title: 'VORN.md 暂时无法解析', detail: '界面保持只读，修复 frontmatter 或 Git 冲突标记后再重新载入。' },
  no_project: { tone: 'info', title: '尚未打开项目', detail: '选择一个包含 VORN.md 的仓库后再继续。' },
};

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  if (error && typeof error === 'object' && 'message' in error) return String((error as { message: unknown }).message ?? '');
  return error === undefined || error === null ? '' : String(error);
}

/** The banner for a failure; an error that is not yet a `DesktopBridgeError` is classified by its message. */
export function bannerFor(error: unknown): Banner {
  const bridgeError = error instanceof DesktopBridgeError ? error : new DesktopBridgeError(messageOf(error));
  if (bridgeError.kind !== 'unknown') return { ...BANNERS[bridgeError.kind] };
  return {
    tone: 'error',
    title: '操作没有完成',
    detail: bridgeError.message.length > 0 ? bridgeError.message : '桌面后端返回了未知错误，请重试。',
  };
}
