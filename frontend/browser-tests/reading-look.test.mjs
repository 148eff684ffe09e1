// Looks of the reading screens that broke in the real window: a card after an
// export, Latin punctuation of English articles, the sync panel and Escape,
// and the selection toolbar after a note is saved.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openApp, sharedBrowser } from './harness.mjs';
import { article, readingBridge, readingSkip, selectInReader } from './reading-support.mjs';

const skip = readingSkip();
const shared = sharedBrowser(undefined, { enabled: !skip });

async function openInbox(library, options = {}) {
  library.bridge.answer('capture_list', []);
  const app = await openApp(shared.browser, shared.server.url, { transport: library.bridge, reducedMotion: 'reduce', ...options });
  const nav = (options.viewport?.width ?? 1180) > 719 ? '主要视图' : '底部导航';
  await app.page.getByRole('navigation', { name: nav }).getByRole('button', { name: /收件箱/ }).click();
  await app.page.getByTestId('reading-inbox').waitFor();
  return app;
}

const card = (page, id) => page.locator(`[data-testid="reading-card"][data-article="${id}"]`);

/** Every visible descendant of `selector` that reaches outside its box or is cut by it. */
function clipped(page, selector) {
  return page.locator(selector).evaluate((root) => {
    const box = root.getBoundingClientRect();
    const out = [];
    for (const el of root.querySelectorAll('*')) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      if (r.left < box.left - 0.5 || r.right > box.right + 0.5 || r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5) {
        out.push(`${el.tagName}.${el.className} ${JSON.stringify([r.left, r.top, r.right, r.bottom])}`);
      }
      if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX !== 'visible' && !/ellipsis/.test(getComputedStyle(el).textOverflow)) {
        out.push(`${el.tagName}.${el.className} scrolls ${el.scrollWidth} > ${el.clientWidth}`);
      }
    }
    return out;
  });
}

test('a card keeps its chips and buttons inside it after an export, wide and narrow', { skip }, async () => {
  for (const viewport of [{ width: 1180, height: 780 }, { width: 700, height: 780 }]) {
    const library = readingBridge([
      article('a1', { title: 'A long English title about exporting articles to a folder with their pictures', progress_percent: 40 }),
    ]);
    library.bridge.dialogAnswer = '/home/u/Documents';
    const app = await openInbox(library, { viewport });
    const { page } = app;
    try {
      await card(page, 'a1').click({ button: 'right', position: { x: 100, y: 10 } });
      await page.getByRole('menu', { name: '另存文章' }).getByRole('menuitem', { name: '另存为 HTML' }).click();
      await card(page, 'a1').locator('.reading-chip', { hasText: '已保存' }).waitFor();
      assert.deepEqual(await clipped(page, `[data-testid="reading-card"][data-article="a1"]`), [], `${viewport.width} px`);
    } finally {
      await app.close();
    }
  }
});

test('the sync panel closes with Escape and gives the focus back to its button', { skip }, async () => {
  const library = readingBridge([article('a1')]);
  library.bridge.answer('reading_sync_watch_stop', null);
  const app = await openInbox(library);
  const { page } = app;
  try {
    const button = page.locator('.inbox-sync');
    await button.click();
    const panel = page.getByRole('group', { name: '阅读同步' });
    await panel.getByRole('textbox').first().focus();
    await page.keyboard.press('Escape');
    await panel.waitFor({ state: 'detached' });
    assert.equal(await button.getAttribute('aria-expanded'), 'false');
    assert.equal(await page.evaluate(() => document.activeElement?.className), 'inbox-sync');
    // Escape with the panel closed changes nothing.
    await page.keyboard.press('Escape');
    assert.equal(await panel.count(), 0);
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});

test('after a note is saved no toolbar is left over the text', { skip }, async () => {
  const sentence = 'Saving a reason makes the article worth reading later.';
  const library = readingBridge([article('r1', { title: 'Notes', content_html: `<p>First paragraph. ${sentence} More text.</p><p>Second paragraph.</p>` })]);
  const app = await openInbox(library);
  const { page } = app;
  try {
    await page.getByRole('button', { name: '打开：Notes' }).click();
    await page.getByTestId('reader').waitFor();
    const toolbar = page.getByRole('toolbar', { name: '标记操作' });
    const notes = page.getByRole('complementary', { name: '标记与笔记' });
    const editor = notes.getByRole('textbox', { name: '笔记内容' });
    // Saved with the keys, then (for a note added from the card) with the button.
    await selectInReader(page, sentence);
    await toolbar.getByRole('button', { name: '标记并写笔记' }).click();
    await editor.fill('why it matters');
    await editor.press('Control+Enter');
    await notes.getByTestId('reader-note').getByText('why it matters').waitFor();
    await toolbar.waitFor({ state: 'detached' });

    await selectInReader(page, 'Second paragraph.');
    await toolbar.getByRole('button', { name: '标记并写笔记' }).click();
    await editor.fill('second');
    await notes.getByRole('button', { name: '保存', exact: true }).click();
    await notes.getByTestId('reader-note').getByText('second', { exact: true }).waitFor();
    await toolbar.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => String(window.getSelection())), '');
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});

test('English articles are marked as Latin text in the reader and on their cards; Chinese ones and a kept lang as theirs', { skip }, async () => {
  // (how the marks set in the application's web engine: tests/desktop/text_language_test.cpp)
  const english = '“We received an inquiry,” said WeWork’s spokesperson.';
  const chinese = '稍后阅读清单之所以常常变成“永远不读”，是因为保存时没有理由。';
  const library = readingBridge([
    article('en', {
      title: 'An English article',
      excerpt: english,
      content_html: `<p>${english}</p><p>More English text here, <time datetime="2019-11-20">Nov. 20, 2019</time>.</p>`,
    }),
    article('zh', { title: '中文文章', excerpt: chinese, content_html: `<p>${chinese}</p>` }),
    article('fr', { title: 'Un article', excerpt: '« Bonjour »', content_html: '<div lang="fr"><p>« Bonjour », dit-il.</p></div>' }),
  ]);
  const app = await openInbox(library);
  const { page } = app;
  const marks = (locator) => locator.evaluate((el) => [el.getAttribute('lang'), el.dataset.script ?? null]);
  try {
    assert.deepEqual(await marks(card(page, 'en').locator('.reading-card__text')), ['en', 'latin']);
    assert.deepEqual(await marks(card(page, 'zh').locator('.reading-card__text')), ['zh-CN', 'cjk']);
    for (const [id, title, want] of [
      ['en', 'An English article', ['en', 'latin']],
      ['zh', '中文文章', ['zh-CN', 'cjk']],
      ['fr', 'Un article', ['fr', 'latin']],
    ]) {
      await page.getByRole('button', { name: `打开：${title}` }).click();
      await page.getByTestId('reader-body').locator('p').first().waitFor();
      assert.deepEqual(await marks(page.locator('.reader__paper')), want, id);
      assert.deepEqual(await marks(page.locator('.reader__crumb-title')), want, id);
      if (id === 'en') {
        // The article's own date is set as its text, not in the app's monospace for times.
        const fonts = await page.getByTestId('reader-body').locator('time').evaluate((el) => [getComputedStyle(el).fontFamily, getComputedStyle(el.parentElement).fontFamily]);
        assert.equal(fonts[0], fonts[1]);
      }
      await page.getByRole('button', { name: '返回列表' }).click();
    }
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});
