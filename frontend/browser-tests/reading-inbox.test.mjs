// The reading inbox against a fake desktop: the empty library, cards turning
// from pending to parsed on the parse event, a failed parse retried, filters
// and counts, adding a link, a note and a batch, the clipboard offer, the
// browser-save dialog, the note editor and the export menu with its notice.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openApp, sharedBrowser, until } from './harness.mjs';
import { article, note, readingBridge, readingSkip } from './reading-support.mjs';

const skip = readingSkip();
const shared = sharedBrowser(undefined, { enabled: !skip });

async function openInbox(library, options = {}) {
  const app = await openApp(shared.browser, shared.server.url, { transport: library.bridge, reducedMotion: 'reduce', ...options });
  await app.page.getByRole('navigation', { name: '主要视图' }).getByRole('button', { name: /收件箱/ }).click();
  await app.page.getByTestId('reading-inbox').waitFor();
  return app;
}

const card = (page, id) => page.locator(`[data-testid="reading-card"][data-article="${id}"]`);

test('an empty library shows the empty state, zero counts and no badge; the library was loaded once and pending parses resumed', { skip }, async () => {
  const library = readingBridge([]);
  const app = await openInbox(library);
  const { page } = app;
  try {
    await page.getByRole('heading', { name: '收件箱还是空的' }).waitFor();
    assert.equal(await page.locator('.inbox-header__counts').textContent(), '0 文章 · 0 随记 · 0 未读');
    assert.equal(library.bridge.callsOf('reading_resume_pending').length, 1);
    assert.ok(library.bridge.callsOf('reading_list').length >= 1);
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});

test('a pending link cannot be opened and turns parsed on the parse event; a failed one shows its error and is retried', { skip }, async () => {
  const library = readingBridge([
    article('pend', { parse_status: 'pending', title: '等待解析的文章' }),
    article('fail', { parse_status: 'failed', parse_error: '页面返回 404', title: 'Broken page' }),
    article('ok', { title: '可读的文章', progress_percent: 40 }),
  ]);
  const app = await openInbox(library);
  const { page } = app;
  try {
    const pending = card(page, 'pend');
    await pending.waitFor();
    assert.equal(await pending.getAttribute('data-parse-status'), 'pending');
    assert.ok((await pending.getAttribute('class')).includes('is-unparsed'));
    assert.equal(await pending.getByRole('button', { name: '打开：等待解析的文章' }).isDisabled(), true);
    await pending.locator('.reading-chip', { hasText: '解析中…' }).waitFor();

    const failed = card(page, 'fail');
    await failed.getByText('页面返回 404').waitFor();
    assert.equal(await failed.getByRole('button', { name: '打开：Broken page' }).isDisabled(), true);
    // "继续阅读 · 40%" on a started article
    await card(page, 'ok').getByRole('button', { name: '继续阅读 · 40%' }).waitFor();

    // The background parse finishes: the event reloads the list.
    library.items[0].parse_status = 'ok';
    library.items[0].context.parse_status = 'ok';
    const loads = library.bridge.callsOf('reading_list').length;
    await library.bridge.emit('reading://parsed', { id: 'pend', status: 'ok', error: '' });
    await until(async () => (await pending.getAttribute('data-parse-status')) === 'ok');
    assert.equal(library.bridge.callsOf('reading_list').length, loads + 1);
    assert.equal(await pending.getByRole('button', { name: '打开：等待解析的文章' }).isDisabled(), false);

    await failed.getByRole('button', { name: '重试解析' }).click();
    await until(async () => (await failed.getAttribute('data-parse-status')) === 'pending');
    assert.deepEqual(library.bridge.callsOf('reading_retry_parse').map((c) => c.args), [{ id: 'fail' }]);
    // A sync that pulled nothing does not reload; one that pulled does.
    const before = library.bridge.callsOf('reading_list').length;
    await library.bridge.emit('reading://synced', { pulled: 0, pushed: 1, skipped: false, cancelled: false, errors: [] });
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(library.bridge.callsOf('reading_list').length, before);
    // (the sync control in the header reloads too: at least one load)
    await library.bridge.emit('reading://synced', { pulled: 2, pushed: 0, skipped: false, cancelled: false, errors: [] });
    await until(() => library.bridge.callsOf('reading_list').length >= before + 1);
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});

test('filters narrow the list while the counts and the badge cover the whole library', { skip }, async () => {
  const library = readingBridge([
    article('a1', { title: 'Unread article' }),
    article('a2', { title: 'Done article', progress_percent: 100 }),
    note('n1', '一条随记'),
  ]);
  const app = await openInbox(library);
  const { page } = app;
  try {
    await card(page, 'a1').waitFor();
    assert.equal(await page.locator('.inbox-header__counts').textContent(), '2 文章 · 1 随记 · 2 未读');
    // The badge beside "收件箱" counts everything not read, the note included.
    await page.getByRole('navigation', { name: '主要视图' }).getByRole('button', { name: /收件箱/ }).getByText('2').waitFor();
    // 100 % without a read time is read.
    await card(page, 'a2').locator('.reading-chip', { hasText: '已读' }).waitFor();
    await page.getByRole('group', { name: '按阅读状态筛选' }).getByRole('button', { name: /已读/ }).click();
    await page.getByRole('group', { name: '按类型筛选' }).getByRole('button', { name: /随记/ }).click();
    await page.getByRole('heading', { name: '这个筛选下没有内容' }).waitFor();
    assert.equal(await page.locator('.inbox-header__counts').textContent(), '2 文章 · 1 随记 · 2 未读');
    const chips = await page.getByRole('group', { name: '按阅读状态筛选' }).getByRole('button').allTextContents();
    assert.deepEqual(chips, ['全部 3', '未读 2', '进行中 0', '已读 1']);
    await page.getByRole('group', { name: '按类型筛选' }).getByRole('button', { name: /全部/ }).click();
    assert.deepEqual(await page.locator('[data-testid="reading-card"]').evaluateAll((n) => n.map((e) => e.dataset.article)), ['a2']);
  } finally {
    await app.close();
  }
});

test('the add form saves a link as a pending article, text as a note, several links as a batch; a refusal keeps the text', { skip }, async () => {
  const library = readingBridge([article('old')]);
  const app = await openInbox(library);
  const { page } = app;
  const input = page.getByRole('textbox', { name: '收件箱输入：链接存文章，文本记随记' });
  try {
    await card(page, 'old').waitFor();
    await input.fill('example.org/posts/1');
    await page.getByText('检测到链接 → 存为文章，正文自动抓取解析').waitFor();
    await page.getByRole('button', { name: '添加文章' }).click();
    await until(async () => (await input.inputValue()) === '');
    assert.deepEqual(library.bridge.callsOf('reading_quick_add').map((c) => c.args), [{ url: 'https://example.org/posts/1' }]);
    const first = page.locator('[data-testid="reading-card"]').first();
    assert.equal(await first.getAttribute('data-parse-status'), 'pending');

    await input.fill('读到一半的想法 https://example.com/x');
    await page.getByText('直接打字 → 存入随记').waitFor();
    await page.getByRole('button', { name: '存入随记' }).click();
    await until(async () => (await input.inputValue()) === '');
    assert.deepEqual(library.bridge.callsOf('reading_note_append').at(-1).args, { markdown: '读到一半的想法 https://example.com/x' });

    await input.fill('两篇：https://a.example.com/1 和 https://b.example.com/2。');
    await page.getByRole('button', { name: '添加文章' }).click();
    await page.getByText('已放入 2 条，正文在后台解析；可直接继续添加。').waitFor();
    assert.deepEqual(library.bridge.callsOf('reading_quick_add').slice(-2).map((c) => c.args.url), ['https://a.example.com/1', 'https://b.example.com/2']);

    library.bridge.answer('reading_quick_add', () => {
      throw '只支持 http/https 链接';
    });
    await input.fill('https://c.example.com/3');
    await page.getByRole('button', { name: '添加文章' }).click();
    await page.getByRole('alert').filter({ hasText: '只支持 http/https 链接' }).waitFor();
    assert.equal(await input.inputValue(), 'https://c.example.com/3');
    await input.fill('https://c.example.com/');
    assert.equal(await page.getByRole('alert').filter({ hasText: '只支持 http/https 链接' }).count(), 0);
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});

test('the batch panel imports the links of its scope and reports the failures', { skip }, async () => {
  const library = readingBridge([]);
  library.bridge.answer('reading_quick_add', ({ url }) => {
    if (url.includes('fails')) throw '页面无法访问';
    const item = article(`q${library.items.length}`, { url, parse_status: 'pending' });
    library.items.push(item);
    const { content_html, markdown, image_dir, annotations, context, ...summary } = item;
    return summary;
  });
  const app = await openInbox(library);
  const { page } = app;
  try {
    await page.getByRole('button', { name: '批量导入' }).click();
    const panel = page.getByRole('region', { name: '批量导入' });
    await panel.getByRole('textbox', { name: '批量导入内容' }).fill(
      '聊天记录：https://x.com/a/status/1 看看，https://x.com/a 主页，mp.weixin.qq.com/s/wx1 还有 https://fails.example.com/p 和 https://ok.example.com/p',
    );
    const scopes = panel.getByRole('group', { name: '导入范围' });
    assert.deepEqual(await scopes.getByRole('button').allTextContents(), ['全部类型 4', '微信文章 1', 'X（推特） 1']);
    await scopes.getByRole('button', { name: /X（推特）/ }).click();
    await scopes.getByRole('button', { name: /全部类型/ }).click();
    await panel.getByRole('button', { name: '导入' }).click();
    await page.getByText('已放入 3 条，正文在后台解析；可直接继续添加。 另有 1 条链接无法识别。').waitFor();
    await page.getByText('https://fails.example.com/p — 页面无法访问').waitFor();
    assert.equal(await panel.count(), 0);
  } finally {
    await app.close();
  }
});

test('the clipboard offer imports a link once and does not come back for the same text', { skip }, async () => {
  const library = readingBridge([]);
  library.clipboard = '看看这个 https://www.example.net/post/9';
  const app = await openInbox(library);
  const { page } = app;
  try {
    const offer = page.getByRole('status', { name: '剪贴板链接' });
    await offer.getByText('剪贴板里有链接 example.net，要导入吗？').waitFor();
    await offer.getByRole('button', { name: '导入' }).click();
    await until(() => library.bridge.callsOf('reading_quick_add').length === 1);
    assert.equal(await offer.count(), 0);
    // Back to the inbox: the same text is not offered again.
    await page.getByRole('navigation', { name: '主要视图' }).getByRole('button', { name: /总览/ }).click();
    await page.getByRole('navigation', { name: '主要视图' }).getByRole('button', { name: /收件箱/ }).click();
    await page.getByTestId('reading-inbox').waitFor();
    await until(() => library.bridge.callsOf('reading_clipboard_text').length === 2);
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(await page.getByRole('status', { name: '剪贴板链接' }).count(), 0);
  } finally {
    await app.close();
  }
});

test('browser save takes the page HTML from a multi-line area; a note opens in its editor and saves', { skip }, async () => {
  const library = readingBridge([note('n1', '第一行\n更多内容', { updated_at: Date.parse('2026-12-10T07:00:00Z') })]);
  const app = await openInbox(library);
  const { page } = app;
  try {
    await page.getByRole('button', { name: '浏览器保存' }).click();
    const dialog = page.getByRole('dialog', { name: '浏览器保存' });
    await dialog.getByRole('textbox', { name: '粘贴浏览器当前页面的 URL' }).fill('https://example.com/page');
    const html = '<html><body>\n<article><p>多行</p>\n<p>HTML</p></article>\n</body></html>';
    await dialog.getByRole('textbox', { name: /粘贴浏览器复制的页面 HTML/ }).fill(html);
    await dialog.getByRole('button', { name: '保存' }).click();
    await until(() => library.bridge.callsOf('reading_import_browser').length === 1);
    assert.deepEqual(library.bridge.callsOf('reading_import_browser')[0].args, { url: 'https://example.com/page', html });
    await page.locator('[data-testid="reading-card"]', { hasText: 'Saved page' }).waitFor();

    await page.getByRole('button', { name: '编辑随记：第一行' }).click();
    const drawer = page.getByRole('dialog', { name: '编辑随记' });
    const area = drawer.getByRole('textbox', { name: '随记正文（Markdown）' });
    assert.equal(await area.inputValue(), '第一行\n更多内容');
    await area.evaluate((node) => node.setSelectionRange(0, 3));
    await drawer.getByRole('button', { name: 'B', exact: true }).click();
    assert.equal(await area.inputValue(), '**第一行**\n更多内容');
    await area.press('Control+Enter');
    await until(() => library.bridge.callsOf('reading_note_update').length === 1);
    assert.deepEqual(library.bridge.callsOf('reading_note_update')[0].args, { id: 'n1', markdown: '**第一行**\n更多内容' });
    await drawer.waitFor({ state: 'detached' });
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});

test('the export menu saves an article to a chosen folder; a folder that went away offers a new download', { skip }, async () => {
  const library = readingBridge([article('a1', { title: 'Export me' })]);
  library.bridge.dialogAnswer = '/home/u/Documents';
  const app = await openInbox(library);
  const { page } = app;
  try {
    await card(page, 'a1').click({ button: 'right', position: { x: 300, y: 10 } });
    const menu = page.getByRole('menu', { name: '另存文章' });
    await menu.getByRole('menuitem', { name: '另存为 Markdown' }).click();
    const notice = page.getByTestId('reading-export-notice');
    await notice.getByText('已保存到 /home/u/Documents/Export me/Export me.md（图片 2 张）').waitFor();
    assert.deepEqual(library.bridge.dialogs.at(-1), { directory: true, multiple: false, title: '选择保存目录（将写入文章的包裹目录：正文 + img/）' });
    assert.deepEqual(library.bridge.callsOf('reading_export_article')[0].args, {
      id: 'a1',
      format: 'markdown',
      dir: '/home/u/Documents',
      prefix: '',
      suffix: ' - Pemtor Orlix',
    });
    // The card remembers the export.
    await card(page, 'a1').locator('.reading-chip', { hasText: '已保存' }).waitFor();

    library.bridge.answer('open_exported_dir', () => {
      throw '目录不存在：No such file or directory (os error 2)';
    });
    await card(page, 'a1').getByRole('button', { name: '打开目录' }).click();
    await notice.getByText('目录可能被移动或删除，可以重新下载').waitFor();
    assert.equal(await notice.getAttribute('role'), 'alert');
    await notice.getByRole('button', { name: '重新下载' }).click();
    await until(() => library.bridge.callsOf('reading_export_article').length === 2);
    assert.equal(library.bridge.callsOf('reading_export_article')[1].args.format, 'markdown');
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});
