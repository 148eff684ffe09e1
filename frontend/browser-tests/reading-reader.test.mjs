// The article reader against a fake desktop: a long article prepared for
// reading (sanitised, local pictures, bare links, numbered blocks), progress
// written after a pause or when the window loses the focus and restored on the
// next opening, highlights and notes with UTF-16 offsets, a highlight found
// again by its quote, links through the link menu, the picture viewer, the
// reading context and the narrow notes sheet; a very long article shown from
// its first screen while the rest is cleaned and comes in behind it, and the
// cleaning in pieces held against cleaning at once.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { GALLERY, launchBrowser, openApp, sharedBrowser, startServer, until } from './harness.mjs';
import { article, highlighted, readingBridge, readingSkip, selectInReader as selectText } from './reading-support.mjs';

const skip = readingSkip();
const shared = sharedBrowser(undefined, { enabled: !skip });

const SENTENCE = '读书笔记的重点是记下为什么读它。';

function longHtml() {
  const paragraphs = [];
  for (let i = 0; i < 60; i += 1) paragraphs.push(`<p>第 ${i} 段：这是一段用来滚动的正文，带一点 English text 与 emoji 👍 的混排内容。</p>`);
  paragraphs.splice(3, 0, `<p>开头的表情 🎉🇨🇳 之后：${SENTENCE}后面还有话。</p>`);
  paragraphs.splice(5, 0, '<p>出处见 https://example.org/wiki/Foo_(bar). 以及 <a href="javascript:alert(1)">坏链接</a> 和 <a href="/relative">相对链接</a></p>');
  paragraphs.splice(6, 0, '<pre><code>curl https://example.com/in-code</code></pre>');
  paragraphs.splice(7, 0, '<figure><img src="images/pic one.png" alt=""><figcaption>图注</figcaption></figure>');
  paragraphs.splice(8, 0, '<script>window.__pwned = 1</script><img src="x" onerror="window.__pwned = 2">');
  return `<h2>小标题</h2>${paragraphs.join('')}`;
}

/** Opens the app and the article `id` in the reader; `inPage` runs in the page right before the article is opened. */
async function openReader(library, id, { inPage, ...options } = {}) {
  const app = await openApp(shared.browser, shared.server.url, { transport: library.bridge, reducedMotion: 'reduce', ...options });
  const { page } = app;
  await page.getByRole('navigation', { name: '主要视图' }).getByRole('button', { name: /收件箱/ }).click();
  if (inPage) await page.evaluate(inPage);
  const title = library.items.find((i) => i.id === id).title;
  await page.getByRole('button', { name: `打开：${title}` }).click();
  await page.getByTestId('reader').waitFor();
  return app;
}

test('a long article is prepared for reading: sanitised, local pictures from the library, bare links, numbered blocks', { skip }, async () => {
  const library = readingBridge([article('long', { title: '长文章', content_html: longHtml(), reading_minutes: 12, byline: '作者甲' })]);
  const app = await openReader(library, 'long');
  const { page } = app;
  try {
    const body = page.getByTestId('reader-body');
    await body.getByText(SENTENCE, { exact: false }).waitFor();
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await body.locator('script').count(), 0);
    assert.equal(
      await body.locator('figure img').getAttribute('src'),
      'asset://localhost/' + encodeURIComponent('/home/u/.vorn/reading/images/long/pic one.png'),
    );
    // The bare link loses the full stop and the unbalanced closing parenthesis together.
    assert.equal(await body.locator('a[href^="https://example.org"]').getAttribute('href'), 'https://example.org/wiki/Foo_(bar');
    assert.equal(await body.locator('a[href^="https://example.org"]').getAttribute('rel'), 'noopener noreferrer');
    assert.equal(await body.locator('pre a').count(), 0);
    assert.equal(await body.locator('[data-r-idx]').first().evaluate((n) => n.tagName), 'H2');
    assert.ok((await body.locator('[data-r-idx]').count()) >= 64);
    const meta = await page.locator('.reader__meta').textContent();
    assert.equal(meta, '作者甲 · Example · 12 分钟 · 已读 0%');

    // Links open the link menu; other targets are swallowed; nothing navigates.
    const url = page.url();
    await body.locator('a', { hasText: '坏链接' }).click();
    await body.locator('a', { hasText: '相对链接' }).click();
    assert.equal(await page.getByRole('menu', { name: '链接操作' }).count(), 0);
    await body.locator('a[href^="https://example.org"]').click();
    const menu = page.getByRole('menu', { name: '链接操作' });
    await menu.getByRole('menuitem', { name: '在浏览器打开' }).click();
    await until(() => library.bridge.callsOf('open_external').length === 1);
    assert.deepEqual(library.bridge.callsOf('open_external')[0].args, { url: 'https://example.org/wiki/Foo_(bar' });
    assert.equal(page.url(), url);

    // The picture opens in the viewer; Escape closes it.
    // (the picture itself does not load here: the asset scheme is the shell's)
    await body.locator('figure img').dispatchEvent('click');
    const viewer = page.getByRole('dialog', { name: '图片预览' });
    assert.equal(await viewer.getAttribute('data-outside-close'), 'on');
    await page.keyboard.press('Escape');
    await viewer.waitFor({ state: 'detached' });
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});

test('progress follows the scroll, is written when the window loses the focus, and brings the reader back next time', { skip }, async () => {
  const library = readingBridge([article('long', { title: '长文章', content_html: longHtml() })]);
  let app = await openReader(library, 'long');
  try {
    const pane = app.page.locator('.reader__pane');
    // Opening writes nothing.
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(library.bridge.callsOf('reading_progress').length, 0);
    await pane.evaluate((node) => {
      node.scrollTop = node.scrollHeight * 0.45;
    });
    await until(async () => Number(await app.page.getByRole('progressbar', { name: '阅读进度' }).getAttribute('aria-valuenow')) > 40);
    await app.page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await until(() => library.bridge.callsOf('reading_progress').length === 1);
    const saved = library.bridge.callsOf('reading_progress')[0].args;
    assert.equal(saved.id, 'long');
    assert.match(saved.anchor, /^idx:\d+$/);
    assert.ok(saved.percent > 40 && saved.percent < 100, String(saved.percent));
    // The same position is not written twice.
    await app.page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await app.page.getByRole('button', { name: '返回列表' }).click();
    await app.page.getByTestId('reading-inbox').waitFor();
    assert.equal(library.bridge.callsOf('reading_progress').length, 1);
    await app.close();

    // A new window: the reader returns to the anchored block and offers to start over.
    app = await openReader(library, 'long');
    const block = app.page.locator(`[data-r-idx="${saved.anchor.slice(4)}"]`);
    await until(async () => ((await block.getAttribute('class')) ?? '').includes('reader-last-read'));
    const offset = await block.evaluate((node) => node.getBoundingClientRect().top - node.closest('.reader__pane').getBoundingClientRect().top);
    assert.ok(Math.abs(offset - 12) <= 3, `block sits ${offset} px below the pane's top`);
    const resume = app.page.getByRole('status').filter({ hasText: '已回到上次读到的位置' });
    assert.equal(await resume.locator('.reader__resume-box > span').textContent(), `已回到上次读到的位置 · ${saved.percent}%`);
    await resume.getByRole('button', { name: '从头开始' }).click();
    assert.equal(await app.page.locator('.reader__pane').evaluate((n) => n.scrollTop), 0);
    // The reader's later second look at the layout leaves a choice made before it alone.
    await new Promise((r) => setTimeout(r, 600));
    assert.equal(await app.page.locator('.reader__pane').evaluate((n) => n.scrollTop), 0);
    await app.page.getByRole('button', { name: '返回列表' }).click();
    await until(() => library.bridge.callsOf('reading_progress').length === 2);
    assert.deepEqual(library.bridge.callsOf('reading_progress')[1].args, { id: 'long', percent: 0, anchor: null });
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});

test('a selection becomes a highlight with a note at its UTF-16 offsets; removing it deletes it', { skip }, async () => {
  const library = readingBridge([article('long', { title: '长文章', content_html: longHtml() })]);
  const app = await openReader(library, 'long');
  const { page } = app;
  try {
    const notes = page.getByRole('complementary', { name: '标记与笔记' });
    await notes.getByText('选中正文任意段落即可添加标记，再为标记写笔记。').waitFor();
    // Whitespace alone gives no toolbar.
    await selectText(page, ' ');
    await new Promise((r) => setTimeout(r, 50));
    assert.equal(await page.getByRole('toolbar', { name: '标记操作' }).count(), 0);

    await selectText(page, SENTENCE);
    const toolbar = page.getByRole('toolbar', { name: '标记操作' });
    await toolbar.getByRole('button', { name: '标记并写笔记' }).click();
    await until(() => library.bridge.callsOf('reading_annotation_upsert').length === 1);
    const sent = library.bridge.callsOf('reading_annotation_upsert')[0].args.annotation;
    const text = await page.getByTestId('reader-body').evaluate((n) => n.textContent);
    assert.equal(sent.quote, SENTENCE);
    assert.equal(sent.start, text.indexOf(SENTENCE));
    assert.equal(sent.end, sent.start + SENTENCE.length);
    assert.equal(text.slice(sent.start, sent.end), SENTENCE);
    assert.match(sent.id, /^annotation-[0-9a-z]+$/);
    assert.deepEqual(Object.keys(sent), ['id', 'article_id', 'quote', 'start', 'end', 'note']);
    assert.deepEqual(await highlighted(page, 'reading-mark-selected'), [SENTENCE]);

    const editor = notes.getByRole('textbox', { name: '笔记内容' });
    await editor.fill('  为什么要记下原因  ');
    await editor.press('Control+Enter');
    await until(() => library.bridge.callsOf('reading_annotation_upsert').length === 2);
    assert.equal(library.bridge.callsOf('reading_annotation_upsert')[1].args.annotation.note, '为什么要记下原因');
    await notes.getByRole('heading', { name: '标记与笔记 1 条标记 · 1 条笔记' }).waitFor();
    const card = notes.getByTestId('reader-note');
    await card.getByText('为什么要记下原因').waitFor();

    // Clicking elsewhere deselects; clicking the highlight brings its toolbar.
    await page.getByTestId('reader-body').getByText('第 20 段', { exact: false }).click();
    assert.deepEqual(await highlighted(page, 'reading-mark'), [SENTENCE]);
    await page.getByTestId('reader-body').getByText(SENTENCE, { exact: false }).scrollIntoViewIfNeeded();
    await page.getByTestId('reader-body').getByText(SENTENCE, { exact: false }).evaluate((node) => {
      const range = document.createRange();
      const text = node.firstChild;
      const at = text.data.indexOf('重点');
      range.setStart(text, at);
      range.setEnd(text, at + 1);
      const box = range.getBoundingClientRect();
      node.dispatchEvent(new MouseEvent('click', { bubbles: true, clientX: box.left + box.width / 2, clientY: box.top + box.height / 2 }));
    });
    await toolbar.getByRole('button', { name: '取消标记' }).click();
    await until(() => library.bridge.callsOf('reading_annotation_delete').length === 1);
    assert.deepEqual(library.bridge.callsOf('reading_annotation_delete')[0].args, { id: sent.id });
    await notes.getByText('选中正文任意段落即可添加标记，再为标记写笔记。').waitFor();
    assert.deepEqual(await highlighted(page, 'reading-mark'), []);
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});

test('stored highlights are drawn after a reload, found again by their quote when the offsets drifted, and listed without one when the quote is gone', { skip }, async () => {
  const html = longHtml();
  const annotation = (id, quote, start, end, note = '') => ({ id, article_id: 'long', quote, start, end, note, created_at: start, updated_at: 1 });
  const library = readingBridge([
    article('long', {
      title: '长文章',
      content_html: html,
      annotations: [
        annotation('drifted', SENTENCE, 3, 3 + SENTENCE.length, '看这里'),
        annotation('gone', '这句话已经不在正文里', 10, 20, '   '),
      ],
    }),
  ]);
  const app = await openReader(library, 'long');
  const { page } = app;
  try {
    const notes = page.getByRole('complementary', { name: '标记与笔记' });
    await notes.getByRole('heading', { name: '标记与笔记 2 条标记 · 1 条笔记' }).waitFor();
    await until(async () => (await highlighted(page, 'reading-mark')).length === 1);
    assert.deepEqual(await highlighted(page, 'reading-mark'), [SENTENCE]);
    // Locating the lost one selects nothing.
    await notes.getByRole('button', { name: '这句话已经不在正文里' }).click();
    assert.deepEqual(await highlighted(page, 'reading-mark-selected'), []);
    await notes.getByRole('button', { name: SENTENCE }).click();
    assert.deepEqual(await highlighted(page, 'reading-mark-selected'), [SENTENCE]);
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});

test('the reading context saves a changed field on leaving it, links a project and copies the reference card', { skip }, async () => {
  const item = article('ctx', { title: 'Context article' });
  item.context.revisit_condition = '下次部署时';
  const library = readingBridge([item]);
  const app = await openReader(library, 'ctx', { permissions: undefined });
  const { page } = app;
  try {
    await app.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: shared.server.url });
    const panel = page.getByTestId('reading-context');
    const toggle = panel.getByRole('button', { name: '阅读上下文' });
    assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
    await toggle.click();
    const reason = panel.getByRole('textbox', { name: '收藏原因' });
    await reason.focus();
    await panel.getByRole('textbox', { name: '未来关注点' }).focus();
    assert.equal(library.bridge.callsOf('reading_update_context').length, 0);
    await reason.fill('研究部署流程');
    await panel.getByRole('textbox', { name: '个人笔记' }).focus();
    await panel.getByRole('status').filter({ hasText: '上下文已保存' }).waitFor();
    assert.deepEqual(library.bridge.callsOf('reading_update_context')[0].args, {
      id: 'ctx',
      context: { saved_reason: '研究部署流程', focus_questions: '', revisit_condition: '下次部署时', personal_notes: '', revisit_type: 'NONE' },
    });
    const link = panel.getByRole('textbox', { name: /输入项目或任务 ID/ });
    await link.fill('  proj-1  ');
    await panel.getByRole('button', { name: '关联项目' }).click();
    await panel.getByRole('button', { name: '移除关联 proj-1' }).waitFor();
    assert.deepEqual(library.bridge.callsOf('reading_link_project')[0].args, { id: 'ctx', projectRef: 'proj-1', label: '' });
    assert.equal(await link.inputValue(), '');
    await panel.getByRole('button', { name: '导出引用' }).click();
    await panel.getByRole('status').filter({ hasText: '引用卡片已复制到剪贴板' }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '> [Context article](https://example.com/ctx)\n');
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});

test('on a narrow window the notes are a sheet behind a toggle', { skip }, async () => {
  const item = article('n', { title: 'Narrow', content_html: longHtml() });
  item.annotations = [{ id: 'a1', article_id: 'n', quote: SENTENCE, start: 0, end: 0, note: '', created_at: 1, updated_at: 1 }];
  const library = readingBridge([item]);
  const app = await openReader(library, 'n', { viewport: { width: 900, height: 700 } });
  const { page } = app;
  try {
    const toggle = page.getByRole('button', { name: '标记与笔记，1 条标记 · 0 条笔记' });
    assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
    assert.equal(await page.getByRole('complementary', { name: '标记与笔记' }).count(), 0);
    await toggle.click();
    const sheet = page.getByRole('complementary', { name: '标记与笔记' });
    await sheet.waitFor();
    // A highlight found by its quote is drawn once the whole body is in.
    await until(async () => (await highlighted(page, 'reading-mark')).length === 1);
    const top = await page.locator('.reader__pane').evaluate((n) => n.scrollTop);
    await sheet.getByRole('button', { name: SENTENCE }).click();
    await until(async () => (await highlighted(page, 'reading-mark-selected')).length === 1);
    assert.deepEqual(await highlighted(page, 'reading-mark-selected'), [SENTENCE]);
    assert.equal(await page.locator('.reader__pane').evaluate((n) => n.scrollTop), top);
    await page.keyboard.press('Escape');
    await sheet.waitFor({ state: 'hidden' });
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});

// ---- A very long article ----

const PARAGRAPHS = 3000;
const FAR = 2900;
const paragraph = (i) => `第 ${i} 段：长文的一段，English words 与 emoji 👍 混排，足够在阅读栏里折成两三行，编号 ${i}。`;

/** 3,000 paragraphs (nothing between them, so the body's text is theirs joined); far down a few that must be cleaned. */
function hugeArticle(over = {}) {
  const parts = [];
  const texts = [];
  for (let i = 0; i < PARAGRAPHS; i += 1) {
    parts.push(`<p>${paragraph(i)}</p>`);
    texts.push(paragraph(i));
  }
  parts[2000] = `<p>${paragraph(2000)}<img src="x" onerror="window.__pwned = 3"><a href="javascript:window.__pwned = 4">坏链接</a></p>`;
  texts[2000] = `${paragraph(2000)}坏链接`;
  parts[2001] = `<p>${paragraph(2001)}</p><script>window.__pwned = 5</script>`;
  parts[2002] = `<p>出处 https://example.org/far 。${paragraph(2002)}</p>`;
  texts[2002] = `出处 https://example.org/far 。${paragraph(2002)}`;
  return { item: article('huge', { title: '很长的文章', content_html: parts.join(''), ...over }), text: texts.join('') };
}

/** Records, from the page's first commit on, whether the body was shown in part and every unsafe node that ever went into it. */
function watchBody() {
  window.__seen = { partial: null, unsafe: [] };
  new MutationObserver((records) => {
    const body = document.querySelector('[data-testid="reader-body"]');
    if (!body) return;
    if (window.__seen.partial === null && body.querySelector('[data-r-idx]')) window.__seen.partial = body.querySelector('.reader-rest') !== null;
    for (const record of records) {
      for (const node of record.addedNodes) {
        if (!(node instanceof Element) || !body.contains(node)) continue;
        for (const el of [node, ...node.querySelectorAll('*')]) {
          if (/^(script|iframe|object|embed)$/i.test(el.localName)) window.__seen.unsafe.push(el.localName);
          for (const attr of el.attributes) if (/^on/i.test(attr.name) || /^\s*javascript:/i.test(attr.value)) window.__seen.unsafe.push(`${el.localName} ${attr.name}`);
        }
      }
    }
  }).observe(document, { childList: true, subtree: true });
}

const whole = (page) => page.getByTestId('reader-body').locator('.reader-rest').waitFor({ state: 'detached', timeout: 20000 });

test('a very long article shows its first screen with the rest still to come; the rest comes in behind it, cleaned, in order', { skip }, async () => {
  const { item, text } = hugeArticle();
  const library = readingBridge([item]);
  const app = await openReader(library, 'huge', { inPage: watchBody });
  const { page } = app;
  try {
    const body = page.getByTestId('reader-body');
    await body.getByText(paragraph(0)).waitFor();
    assert.equal(await page.evaluate(() => window.__seen.partial), true);
    // End goes to the end: what lies between is brought in on the way.
    await page.keyboard.press('End');
    await until(async () => body.getByText(paragraph(PARAGRAPHS - 1)).isVisible(), 10000);
    await whole(page);
    assert.equal(await body.evaluate((n) => n.textContent), text);
    const numbers = await body.evaluate((n) => [...n.querySelectorAll('[data-r-idx]')].map((b) => Number(b.dataset.rIdx)));
    assert.deepEqual(numbers, [...numbers.keys()]);
    assert.equal(numbers.length, PARAGRAPHS);
    assert.equal(await body.locator('a[href="https://example.org/far"]').count(), 1);
    assert.deepEqual(await page.evaluate(() => window.__seen.unsafe), []);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});

test('a very long article returns to a block far down at once, and its highlights far down are drawn once their text is in', { skip }, async () => {
  const { text } = hugeArticle();
  const far = paragraph(FAR);
  const drifted = paragraph(FAR + 50);
  const annotation = (id, quote, start) => ({ id, article_id: 'huge', quote, start, end: start + quote.length, note: '', created_at: start, updated_at: 1 });
  const { item } = hugeArticle({
    progress_percent: 80,
    progress_anchor: 'idx:2500',
    annotations: [annotation('far', far, text.indexOf(far)), annotation('drifted', drifted, 7)],
  });
  const library = readingBridge([item]);
  const app = await openReader(library, 'huge', { inPage: watchBody });
  const { page } = app;
  try {
    const block = page.locator('[data-r-idx="2500"]');
    await block.waitFor();
    assert.match(await block.getAttribute('class'), /reader-last-read/);
    const offset = await block.evaluate((node) => node.getBoundingClientRect().top - node.closest('.reader__pane').getBoundingClientRect().top);
    assert.ok(Math.abs(offset - 12) <= 3, `block sits ${offset} px below the pane's top`);
    await page.getByRole('status').locator('.reader__resume-box').filter({ hasText: '已回到上次读到的位置 · 80%' }).waitFor();

    await until(async () => (await highlighted(page, 'reading-mark')).length === 2, 20000);
    assert.deepEqual((await highlighted(page, 'reading-mark')).sort(), [far, drifted].sort());
    // Locating one brings it on screen.
    await page.getByRole('complementary', { name: '标记与笔记' }).getByRole('button', { name: far }).click();
    assert.deepEqual(await highlighted(page, 'reading-mark-selected'), [far]);
    await until(async () => page.getByTestId('reader-body').getByText(far).isVisible());
    assert.deepEqual(await page.evaluate(() => window.__seen.unsafe), []);
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});

test('cleaning an untrusted document in pieces gives what cleaning it at once gives', async () => {
  // The corpus of the sanitiser's XSS test, here as it comes (not natively cleaned first), and shapes that parse specially.
  const corpus = readFileSync(new URL('../../tests/core/reading/fixtures/xss_vectors.txt', import.meta.url), 'utf8')
    .split(/^#### .*\n/m)
    .slice(1)
    .map((v) => v.replace(/\n$/, ''));
  const shapes = [
    '\n  <p>white space in front</p> and text after',
    'text at the top<!-- a comment --><p>then a paragraph</p>',
    '<title>a title</title><p>body</p>',
    '<li>loose</li><li>items</li>',
    '<tr><td>a loose row</td></tr><p>after',
    '<svg><p>html in svg</p></svg><math><mi>x</mi></math>',
    '<form id="f"><input name="attributes"><p>in a form</p></form>',
    '<noscript><p>n</p></noscript><template><p>t</p></template>',
    '<body onload="x()"><p>a body tag</p></body>',
    '<img name="body"><p id="cookie">named</p>',
    hugeArticle().item.content_html,
    '',
  ];
  const browser = await launchBrowser();
  const server = await startServer(GALLERY);
  try {
    const page = await (await browser.newContext()).newPage();
    // Only the page itself loads.
    await page.route('**/*', (route) => (route.request().url().startsWith(server.url) ? route.continue() : route.abort()));
    await page.goto(`${server.url}gallery.html`);
    await page.waitForFunction(() => window.__clean);
    const differing = await page.evaluate((documents) => {
      const out = [];
      for (const html of documents) {
        const once = window.__clean.whole(html);
        for (const size of [1, 3, 48]) if (window.__clean.inParts(html, size).join('') !== once) out.push([size, html.slice(0, 80)]);
      }
      return out;
    }, [...corpus, ...shapes]);
    assert.ok(corpus.length > 50);
    assert.deepEqual(differing, []);
  } finally {
    await browser.close();
    await server.close();
  }
});
