// Links typed or pasted into the inbox: one link normalised, and every link
// pulled out of a longer text (chat logs, notes) by scope.

export type LinkScope = 'all' | 'wechat' | 'x';

export const LINK_SCOPES: readonly { scope: LinkScope; label: string }[] = [
  { scope: 'all', label: '全部类型' },
  { scope: 'wechat', label: '微信文章' },
  { scope: 'x', label: 'X（推特）' },
];

export const X_HOSTS: readonly string[] = ['x.com', 'mobile.x.com', 'twitter.com', 'mobile.twitter.com'];
export const WECHAT_HOST = 'mp.weixin.qq.com';
const KNOWN_HOSTS = [...X_HOSTS, WECHAT_HOST];

const SCHEME = /^[a-z][a-z0-9+.-]*:\/\//i;
const TWO_LINKS = /https?:\/\//i;

/** The text as one http(s) link in its normal form, or null. A missing scheme means https. */
export function normalizeLink(text: string): string | null {
  const trimmed = text.trim();
  if (trimmed === '' || /\s/.test(trimmed)) return null;
  const candidate = SCHEME.test(trimmed) ? trimmed : `https://${trimmed}`;
  let url: URL;
  try {
    url = new URL(candidate);
  } catch {
    return null;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
  if (!url.hostname.includes('.') && url.hostname !== 'localhost') return null;
  if (TWO_LINKS.test(url.pathname)) return null;
  return url.href;
}

const bareHost = (url: URL) => (url.hostname.startsWith('www.') ? url.hostname.slice(4) : url.hostname).toLowerCase();

export function isXLink(link: string): boolean {
  try {
    const url = new URL(link);
    return X_HOSTS.includes(bareHost(url)) && /(?:^|\/)(?:status|statuses)\/\d+/.test(url.pathname);
  } catch {
    return false;
  }
}

export function isWechatLink(link: string): boolean {
  try {
    return new URL(link).hostname.toLowerCase() === WECHAT_HOST;
  } catch {
    return false;
  }
}

const onXHost = (link: string) => {
  try {
    return X_HOSTS.includes(bareHost(new URL(link)));
  } catch {
    return false;
  }
};

// Where a run ends: white space, < > " ' and the full-width brackets and marks.
const STOP = `\\s<>"'（）【】《》「」，。；：？！、`;
const WITH_SCHEME = new RegExp(`https?://[^${STOP}]+`, 'giu');
const escape = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
// A scheme-less link of a known host at the start of the text or after white
// space or an opening mark.
const WITHOUT_SCHEME = new RegExp(
  `(?:^|(?<=[\\s（(<【「"',，;；]))(?:${KNOWN_HOSTS.map(escape).join('|')})/[^${STOP}]*`,
  'giu',
);
const TRAILING = /[)）\]】」』.,;；:：!！?？'"、，。]+$/u;

/** Every distinct link of `text` in the chosen scope, in order of first appearance. */
export function extractLinks(text: string, scope: LinkScope): string[] {
  const candidates: string[] = [];
  for (const pattern of [WITH_SCHEME, WITHOUT_SCHEME]) {
    for (const match of text.matchAll(pattern)) {
      if (!candidates.includes(match[0])) candidates.push(match[0]);
    }
  }
  const links: string[] = [];
  for (const candidate of candidates) {
    const link = normalizeLink(candidate.replace(TRAILING, ''));
    if (link === null) continue;
    if (onXHost(link) && !isXLink(link)) continue;
    if (scope === 'wechat' && !isWechatLink(link)) continue;
    if (scope === 'x' && !isXLink(link)) continue;
    if (!links.includes(link)) links.push(link);
  }
  return links;
}

/** Whether the add form treats `input` as links (one that normalises, or several in it). */
export function isLinkInput(input: string): boolean {
  if (input.trim() === '') return false;
  return normalizeLink(input) !== null || extractLinks(input, 'all').length > 1;
}
