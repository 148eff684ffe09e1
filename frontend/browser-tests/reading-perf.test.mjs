// How the reading screens hold up with a big library in Chromium: the first
// screen of a 5,000-article inbox, the long tasks while scrolling through it,
// and opening a 1 MB article in the reader (its first screen, the frame that
// shows it, and the rest of the body coming in behind it). The times are measured inside the
// page and reported as test diagnostics; they are not asserted (a shared
// machine's timing is no test).

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openApp, sharedBrowser, until } from './harness.mjs';
import { article, readingBridge, readingSkip, summary } from './reading-support.mjs';

const skip = readingSkip();
const shared = sharedBrowser(undefined, { enabled: !skip });

const ARTICLES = 5000;

function bigLibrary() {
  const items = [];
  for (let i = 0; i < ARTICLES; i += 1) {
    items.push(
      article(`r${String(i).padStart(5, '0')}`, {
        title: i % 3 === 0 ? `第 ${i} 篇：把任务清单留在仓库里的理由` : `Article ${i}: reading later, reading well`,
        excerpt: '原创 作者 一段摘要，说明这篇文章讲了什么，以及为什么值得一读。'.repeat(2),
        site_name: i % 2 ? 'Example' : '',
        progress_percent: i % 7 === 0 ? 40 : i % 11 === 0 ? 100 : 0,
        annotation_count: i % 5,
        parse_status: i % 97 === 0 ? 'pending' : i % 89 === 0 ? 'failed' : 'ok',
        parse_error: i % 89 === 0 ? '页面返回 404' : '',
        kind: i % 13 === 0 ? 'note' : 'article',
      }),
    );
  }
  return items;
}

/** About 1 MB of article HTML: headings, paragraphs in Chinese and English, lists, code, links. */
function megabyteArticle() {
  const parts = [];
  let size = 0;
  for (let i = 0; size < 1_000_000; i += 1) {
    const block =
      i % 25 === 0
        ? `<h2>第 ${i / 25} 节</h2>`
        : i % 17 === 0
          ? `<ul><li>要点 ${i}：看 https://example.com/ref/${i} 的说明。</li><li>Second point ${i}</li></ul>`
          : i % 29 === 0
            ? `<pre><code>const x${i} = load("https://example.com/${i}");</code></pre>`
            : `<p>第 ${i} 段。任务清单与代码放在一起，评审时一眼就能看到计划与进度 👍。The same paragraph in English keeps the text long enough to wrap over several lines in the reader pane, number ${i}.</p>`;
    parts.push(block);
    size += Buffer.byteLength(block);
  }
  return parts.join('');
}

// Inside the page: when answers arrive, when the document changed, and the long tasks.
function instrument() {
  window.__answers = [];
  window.__longTasks = [];
  let bridge;
  Object.defineProperty(window, '__ORLIX__', {
    configurable: true,
    get: () => bridge,
    set(value) {
      bridge = Object.freeze({
        ...value,
        invoke: (cmd, args) =>
          value.invoke(cmd, args).then((result) => {
            window.__answers.push({ cmd, at: performance.now() });
            return result;
          }),
      });
    },
  });
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.__longTasks.push({ start: entry.startTime, duration: entry.duration });
  }).observe({ type: 'longtask', buffered: true });
}

function timed(browser) {
  return {
    newContext: async (options) => {
      const context = await browser.newContext(options);
      await context.addInitScript(instrument);
      return context;
    },
  };
}

test('a 5,000-article inbox: first screen, scrolling, and a 1 MB article opening', { skip }, async (t) => {
  const items = bigLibrary();
  const big = article('big', { title: '一篇 1 MB 的长文', content_html: megabyteArticle(), added_at: Date.parse('2027-01-01T00:00:00Z') });
  items.push(big);
  const library = readingBridge(items);
  // The list is answered from a prepared text so that the fake side costs nothing measurable.
  const listed = [...items].sort((a, b) => b.added_at - a.added_at).map(summary);
  library.bridge.answer('reading_list', () => listed);

  const app = await openApp(timed(shared.browser), shared.server.url, { transport: library.bridge, reducedMotion: 'reduce' });
  const { page } = app;
  try {
    // Cards on screen, recorded right after each commit.
    await page.evaluate(() => {
      window.__screens = [];
      window.__screenWatch = new MutationObserver(() => {
        const at = performance.now();
        const cards = document.getElementsByClassName('reading-card').length;
        if (cards === 0) return;
        void document.documentElement.offsetHeight;
        window.__screens.push({ at, laidOut: performance.now(), cards });
      });
      window.__screenWatch.observe(document, { childList: true, subtree: true });
    });
    // The model loaded the library at start; switching to the view shows the loaded list and loads it again.
    await until(async () => (await page.evaluate(() => window.__answers.filter((a) => a.cmd === 'reading_list').length)) >= 1, 20000);
    // The switch is timed from the click as the page receives it.
    await page.evaluate(() => document.addEventListener('click', () => (window.__clickAt ??= performance.now()), true));
    await page.getByRole('navigation', { name: '主要视图' }).getByRole('button', { name: /收件箱/ }).click();
    const clickAt = await page.evaluate(() => window.__clickAt);
    await page.locator('.reading-card').first().waitFor();
    const firstScreen = await page.evaluate((from) => {
      const shown = window.__screens.find((s) => s.at >= from);
      return shown ? shown.laidOut - from : null;
    }, clickAt);
    const onScreen = await page.evaluate(() => [...document.querySelectorAll('.reading-card')].filter((c) => c.getBoundingClientRect().top < window.innerHeight).length);
    // The recording of commits has done its work; it would only add to the scroll's frames.
    await page.evaluate(() => window.__screenWatch.disconnect());
    // Scroll through the list with the mouse wheel, 240 px a notch, and collect the long tasks meanwhile.
    const box = await page.locator('.reading-list').boundingBox();
    await page.mouse.move(box.x + 200, 400);
    const from = await page.evaluate(() => performance.now());
    const started = Date.now();
    const notches = 250;
    for (let i = 0; i < notches; i += 1) await page.mouse.wheel(0, 240);
    await page.waitForTimeout(300);
    const scroll = await page.evaluate((since) => {
      const view = document.querySelector('.reading-view');
      const tasks = window.__longTasks.filter((task) => task.start >= since);
      return {
        top: view.scrollTop,
        cards: document.getElementsByClassName('reading-card').length,
        longTasks: tasks.length,
        over50: tasks.filter((task) => task.duration > 50).length,
        longest: Math.max(0, ...tasks.map((task) => task.duration)),
      };
    }, from);
    scroll.ms = Date.now() - started;
    scroll.steps = notches;

    // Open the 1 MB article: from the click to the prepared, laid-out body,
    // to the next frame, and to the whole body in (its placeholder gone).
    await page.evaluate(() => {
      window.__bodyReady = null;
      window.__bodyPainted = null;
      window.__bodyWhole = null;
      new MutationObserver(() => {
        const body = document.querySelector('[data-testid="reader-body"]');
        if (window.__bodyReady === null && body && body.childElementCount > 0) {
          void document.documentElement.offsetHeight;
          window.__bodyReady = performance.now();
          requestAnimationFrame(() => setTimeout(() => (window.__bodyPainted = performance.now()), 0));
        }
        if (window.__bodyReady !== null && window.__bodyWhole === null && !body.querySelector('.reader-rest')) window.__bodyWhole = performance.now();
      }).observe(document, { childList: true, subtree: true });
    });
    await page.locator('.reading-view').evaluate((n) => {
      n.scrollTop = 0;
    });
    await page.evaluate(() => {
      window.__clickAt = undefined;
    });
    await page.getByRole('button', { name: '打开：一篇 1 MB 的长文' }).click();
    const openAt = await page.evaluate(() => window.__clickAt);
    await page.getByTestId('reader').waitFor();
    await until(async () => (await page.evaluate(() => window.__bodyWhole)) !== null, 20000);
    const opening = await page.evaluate((from) => {
      const answer = window.__answers.filter((a) => a.cmd === 'reading_get').at(-1).at;
      const tasks = window.__longTasks.filter((task) => task.start >= window.__bodyReady && task.start < window.__bodyWhole);
      return {
        fromClick: window.__bodyReady - from,
        fromAnswer: window.__bodyReady - answer,
        painted: window.__bodyPainted - from,
        whole: window.__bodyWhole - from,
        longest: Math.max(0, ...tasks.map((task) => task.duration)),
      };
    }, openAt);
    const blocks = await page.locator('[data-r-idx]').count();

    t.diagnostic(`inbox of ${listed.length} items: first screen ${firstScreen?.toFixed(1)} ms after the switch (${onScreen} cards in view)`);
    t.diagnostic(
      `scrolling ${scroll.steps} wheel notches (${Math.round(scroll.top)} px, about ${Math.round(scroll.top / 128)} cards) in ${scroll.ms} ms, ${scroll.cards} cards in the document at the end: ${scroll.longTasks} long tasks, ${scroll.over50} over 50 ms, longest ${scroll.longest.toFixed(1)} ms`,
    );
    t.diagnostic(
      `1 MB article (${Buffer.byteLength(big.content_html)} bytes, ${blocks} blocks): body ready ${opening.fromClick.toFixed(1)} ms after the click, ${opening.fromAnswer.toFixed(1)} ms after the answer, next frame ${opening.painted.toFixed(1)} ms after the click; whole body in ${opening.whole.toFixed(1)} ms after the click, longest task meanwhile ${opening.longest.toFixed(1)} ms`,
    );
    assert.ok(onScreen > 0);
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});
