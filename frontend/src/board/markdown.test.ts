import { describe, expect, it } from 'vitest';
import { parseInline, plainText, type MdNode } from './markdown';

/** A compact form of the tree: text as is, elements as tag(…), links as [href](…). */
function show(nodes: readonly MdNode[]): string {
  return nodes
    .map((n) => {
      switch (n.kind) {
        case 'text':
          return n.text;
        case 'code':
          return `code(${n.text})`;
        case 'link':
          return `link<${n.href}>(${show(n.children)})`;
        default:
          return `${n.kind}(${show(n.children)})`;
      }
    })
    .join('|');
}

describe('inline Markdown of a task body', () => {
  it.each([
    // code spans and emphasis
    ['fix `a*b` and *this*', 'fix |code(a*b)| and |em(this)'],
    ['snake_case_name', 'snake_case_name'],
    ['a **bold** word', 'a |strong(bold)| word'],
    ['__also bold__', 'strong(also bold)'],
    ['~~gone~~ now', 'del(gone)| now'],
    ['_lean_ word', 'em(lean)| word'],
    ['**outer *inner* outer**', 'strong(outer |em(inner)| outer)'],
    // openers need a non-space after them, closers a non-space before them
    ['a * b * c', 'a * b * c'],
    ['*a *b*', 'em(a *b)'],
    ['** not bold**', '** not bold**'],
    ['*unclosed', '*unclosed'],
    ['**', '**'],
    ['*a*b*', 'em(a)|b*'],
    // underscores inside words neither open nor close
    ['_a_b_', 'em(a_b)'],
    ['x_a_ y', 'x_a_ y'],
    // a single delimiter skips a doubled one; closers skip code spans and escapes
    ['*a **b** c*', 'em(a |strong(b)| c)'],
    ['*a `*` b*', 'em(a |code(*)| b)'],
    ['*a \\* b*', 'em(a * b)'],
    // backtick runs
    ['``a ` b``', 'code(a ` b)'],
    ['` padded `', 'code(padded)'],
    ['` a`', 'code( a)'],
    ['`  `', 'code(  )'],
    ['``unmatched`', '``unmatched`'],
    ['`code` and `more', 'code(code)| and `more'],
    // escapes
    ['\\*not em\\*', '*not em*'],
    ['\\`tick\\`', '`tick`'],
    ['a \\q b', 'a \\q b'],
    // links
    ['see [the docs](https://example.com/d) now', 'see |link<https://example.com/d>(the docs)| now'],
    ['[**b**](http://x.io)', 'link<http://x.io>(strong(b))'],
    ['[mail](  MAILTO:me@x.io )', 'link<MAILTO:me@x.io>(mail)'],
    ['[x](javascript:alert(1))', '[x](javascript:alert(1))'],
    ['[x](file:///etc/passwd)', '[x](file:///etc/passwd)'],
    ['[x](relative/path.md)', '[x](relative/path.md)'],
    // no labelled link: the address inside the brackets is still a bare link
    ['[](https://e.com)', '[](|link<https://e.com>(https://e.com)|)'],
    ['[a ](https://e.com)', '[a ](|link<https://e.com>(https://e.com)|)'],
    ['[a]]b](https://e.com)', 'link<https://e.com>(a]]b)'],
    ['[a] (https://e.com)', '[a] (|link<https://e.com>(https://e.com)|)'],
    // bare web addresses
    ['go https://e.com/a?b=1.', 'go |link<https://e.com/a?b=1>(https://e.com/a?b=1)|.'],
    ['(http://e.com/x)', '(|link<http://e.com/x>(http://e.com/x)|)'],
    ['见https://e.com，好', '见https://e.com，好'],
    ['见 https://e.com，好', '见 |link<https://e.com>(https://e.com)|，好'],
    ['HTTPS://E.COM', 'HTTPS://E.COM'],
    ['https://', 'https://'],
    ['url:https://e.com/*x*', 'url:|link<https://e.com/*x>(https://e.com/*x)|*'],
    ['<https://e.com>', '<|link<https://e.com>(https://e.com)|>'],
    // nothing here is markup
    ['<img src=x onerror=alert(1)>', '<img src=x onerror=alert(1)>'],
  ])('%s', (body, expected) => {
    expect(show(parseInline(body))).toBe(expected);
  });

  it('gives the plain text of a body with the markup removed', () => {
    expect(plainText('Ship the **parser** `fast` via [docs](https://e.com) \\*now\\*')).toBe('Ship the parser fast via docs *now*');
    expect(plainText('')).toBe('');
  });
});
