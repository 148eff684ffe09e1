// The JavaScript baselines for bench_html: DOMPurify and turndown on jsdom,
// timed on the same page files. Usage: node html_baseline.mjs <page.html>...
import { readFileSync } from 'node:fs';
import { JSDOM } from 'jsdom';
import createDOMPurify from 'dompurify';
import TurndownService from 'turndown';

const time = (fn) => {
  const start = process.hrtime.bigint();
  const out = fn();
  return [Number(process.hrtime.bigint() - start) / 1e6, out];
};

for (const file of process.argv.slice(2)) {
  const html = readFileSync(file, 'utf8');
  const window = new JSDOM('').window;
  const purify = createDOMPurify(window);
  const [sanitizeMs] = time(() => purify.sanitize(html));
  const rssAfterSanitize = process.memoryUsage().rss;
  const turndown = new TurndownService({ headingStyle: 'atx', codeBlockStyle: 'fenced' });
  const [convertMs] = time(() => turndown.turndown(new JSDOM(html).window.document.body));
  const mib = (n) => (n / 1048576).toFixed(0);
  console.log(`${file}: ${(Buffer.byteLength(html) / 1048576).toFixed(2)} MiB  ` +
    `DOMPurify+jsdom ${sanitizeMs.toFixed(0)} ms  turndown+jsdom ${convertMs.toFixed(0)} ms  ` +
    `rss after sanitize ${mib(rssAfterSanitize)} MiB, after convert ${mib(process.memoryUsage().rss)} MiB`);
}
