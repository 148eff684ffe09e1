// Inline Markdown of a task body: one line turned into text runs and a few
// elements (code, strong, emphasis, struck text, links). The result is a
// plain tree that the views build DOM nodes from; nothing here is HTML, so a
// body can never inject markup.

export type MdNode =
  | { kind: 'text'; text: string }
  | { kind: 'code'; text: string }
  | { kind: 'strong' | 'em' | 'del'; children: MdNode[] }
  | { kind: 'link'; href: string; children: MdNode[] };

const ASCII_PUNCTUATION = /[!-/:-@[-`{-~]/;
const LETTER_OR_DIGIT = /[\p{L}\p{N}]/u;
const SPACE = /\s/u;
const LINK_SCHEME = /^(?:https?:|mailto:)/i;
const BARE_STOP = new Set([...' <>()（）「」，。；、']);
const BARE_TRAILING = new Set([...'.,;:!?"\'“”‘’`*_~']);

const isSpace = (ch: string | undefined) => ch !== undefined && SPACE.test(ch);
const isWordChar = (ch: string | undefined) => ch !== undefined && LETTER_OR_DIGIT.test(ch);
const isEscape = (s: string, i: number) => s[i] === '\\' && i + 1 < s.length && ASCII_PUNCTUATION.test(s[i + 1] as string);

/** The length of the run of `ch` starting at `i`. */
function runLength(s: string, i: number, ch: string): number {
  let j = i;
  while (s[j] === ch) j += 1;
  return j - i;
}

/** The start of the backtick run of exactly `n` that closes a code span opened before `from`, or -1. */
function closingRun(s: string, from: number, end: number, n: number): number {
  let j = from;
  while (j < end) {
    if (s[j] === '`') {
      const len = runLength(s, j, '`');
      if (len === n && j + len <= end) return j;
      j += len;
    } else {
      j += 1;
    }
  }
  return -1;
}

/** Where the element that starts at `i` ends, for the constructs that are skipped while looking for a closer. */
function skipSpan(s: string, i: number, end: number): number {
  if (isEscape(s, i)) return i + 2;
  if (s[i] === '`') {
    const n = runLength(s, i, '`');
    const close = closingRun(s, i + n, end, n);
    return close < 0 ? i + n : close + n;
  }
  return i;
}

function findCloser(s: string, open: number, end: number, delim: string): number {
  const single = delim.length === 1;
  const underscore = delim[0] === '_';
  const first = open + delim.length + 1;
  let j = open + delim.length;
  while (j + delim.length <= end) {
    const skipped = skipSpan(s, j, end);
    if (skipped !== j) {
      j = skipped;
      continue;
    }
    if (j >= first && s.startsWith(delim, j)) {
      if (single && s[j + 1] === delim) {
        j += 2;
        continue;
      }
      if (underscore && isWordChar(s[j + delim.length])) {
        j += delim.length;
        continue;
      }
      if (!isSpace(s[j - 1])) return j;
    }
    j += 1;
  }
  return -1;
}

/** The index of the "]" that ends a link label opened at `open`, or -1. */
function labelEnd(s: string, open: number, end: number): number {
  let j = open + 1;
  while (j < end) {
    const skipped = skipSpan(s, j, end);
    if (skipped !== j) {
      j = skipped;
      continue;
    }
    if (s[j] === ']') {
      if (s[j + 1] === ']') {
        j += 2;
        continue;
      }
      if (!isSpace(s[j - 1])) return j;
    }
    j += 1;
  }
  return -1;
}

function bareUrlEnd(s: string, i: number, end: number): number {
  let j = i;
  while (j < end && !isSpace(s[j]) && !BARE_STOP.has(s[j] as string)) j += 1;
  while (j > i && BARE_TRAILING.has(s[j - 1] as string)) j -= 1;
  return j;
}

const DELIMITERS: { delim: string; kind: 'strong' | 'em' | 'del' }[] = [
  { delim: '**', kind: 'strong' },
  { delim: '__', kind: 'strong' },
  { delim: '~~', kind: 'del' },
  { delim: '*', kind: 'em' },
  { delim: '_', kind: 'em' },
];

function parseRange(s: string, start: number, end: number): MdNode[] {
  const out: MdNode[] = [];
  let text = '';
  const pushText = (t: string) => {
    text += t;
  };
  const flush = () => {
    if (text.length > 0) out.push({ kind: 'text', text });
    text = '';
  };

  let i = start;
  outer: while (i < end) {
    const ch = s[i] as string;

    if (isEscape(s, i)) {
      pushText(s[i + 1] as string);
      i += 2;
      continue;
    }

    if (ch === '`') {
      const n = runLength(s, i, '`');
      const close = closingRun(s, i + n, end, n);
      if (close < 0) {
        pushText(s.slice(i, i + n));
        i += n;
        continue;
      }
      let content = s.slice(i + n, close);
      if (content.length > 2 && content.startsWith(' ') && content.endsWith(' ')) content = content.slice(1, -1);
      flush();
      out.push({ kind: 'code', text: content });
      i = close + n;
      continue;
    }

    if (ch === '*' || ch === '_' || ch === '~') {
      for (const { delim, kind } of DELIMITERS) {
        if (!s.startsWith(delim, i) || i + delim.length > end) continue;
        const next = s[i + delim.length];
        if (next === undefined || i + delim.length >= end || isSpace(next)) continue;
        if (delim[0] === '_' && isWordChar(s[i - 1])) continue;
        const close = findCloser(s, i, end, delim);
        if (close < 0) continue;
        flush();
        out.push({ kind, children: parseRange(s, i + delim.length, close) });
        i = close + delim.length;
        continue outer;
      }
      pushText(ch);
      i += 1;
      continue;
    }

    if (ch === '[') {
      const close = labelEnd(s, i, end);
      if (close > i + 1 && s[close + 1] === '(') {
        const urlEnd = s.indexOf(')', close + 2);
        if (urlEnd >= 0 && urlEnd < end) {
          const href = s.slice(close + 2, urlEnd).trim();
          if (LINK_SCHEME.test(href)) {
            flush();
            out.push({ kind: 'link', href, children: parseRange(s, i + 1, close) });
          } else {
            pushText(s.slice(i, urlEnd + 1));
          }
          i = urlEnd + 1;
          continue;
        }
      }
      pushText(ch);
      i += 1;
      continue;
    }

    if ((s.startsWith('http://', i) || s.startsWith('https://', i)) && !isWordChar(s[i - 1])) {
      const scheme = s.startsWith('https://', i) ? 8 : 7;
      const urlEnd = bareUrlEnd(s, i, end);
      if (urlEnd > i + scheme) {
        const href = s.slice(i, urlEnd);
        flush();
        out.push({ kind: 'link', href, children: [{ kind: 'text', text: href }] });
        i = urlEnd;
        continue;
      }
    }

    pushText(ch);
    i += 1;
  }
  flush();
  return out;
}

/** The inline Markdown of one body line. */
export function parseInline(body: string): MdNode[] {
  return parseRange(body, 0, body.length);
}

function collectText(nodes: readonly MdNode[]): string {
  let out = '';
  for (const node of nodes) {
    if (node.kind === 'text' || node.kind === 'code') out += node.text;
    else out += collectText(node.children);
  }
  return out;
}

/** The plain text of a body: what the rendered body reads, markup removed. */
export function plainText(body: string): string {
  return collectText(parseInline(body));
}
