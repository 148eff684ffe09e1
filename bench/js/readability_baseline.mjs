// The JavaScript baseline for bench_extract: Readability.js on jsdom over the
// pages of the extraction corpus, one warm-up and three timed runs per page,
// the best counting (the DOM is built anew for every run, as a page would be).
// Usage: node readability_baseline.mjs <corpus folder>
import { readFileSync } from 'node:fs';
import { gunzipSync } from 'node:zlib';
import { JSDOM, VirtualConsole } from 'jsdom';
import { Readability } from '@mozilla/readability';

const corpus = process.argv[2];
const truth = JSON.parse(readFileSync(`${corpus}/truth.json`, 'utf8'));
let total = 0, worst = 0, worstId = '';
const quiet = new VirtualConsole();
for (const [id, { url }] of Object.entries(truth)) {
  const html = gunzipSync(readFileSync(`${corpus}/pages/${id}.html.gz`)).toString('utf8');
  let best = Infinity;
  for (let round = 0; round < 4; round++) {
    const start = process.hrtime.bigint();
    const dom = new JSDOM(html, { url, virtualConsole: quiet });
    new Readability(dom.window.document).parse();
    const ms = Number(process.hrtime.bigint() - start) / 1e6;
    dom.window.close();
    if (round > 0) best = Math.min(best, ms);
  }
  total += best;
  if (best > worst) { worst = best; worstId = id; }
}
console.log(`Readability.js + jsdom: ${Object.keys(truth).length} pages, total ${total.toFixed(1)} ms, slowest ${worst.toFixed(1)} ms (${worstId.slice(0, 16)})`);
