// End to end against the real desktop side: a link served by a loopback page
// server is added in the inbox, turns from pending to parsed when the
// background parse reports, opens in the reader, keeps its scroll position
// across a reload, takes a highlight with a note that is drawn again after a
// reload, and is exported to Markdown, whose file is then read from disk.
// Skipped when the transport executable has not been built.

import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, realpathSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { openApp, sharedBrowser, until } from './harness.mjs';
import { TransportBridge, findTransport } from './transport-bridge.mjs';
import { highlighted, selectInReader } from './reading-support.mjs';

const executable = findTransport();
const shared = sharedBrowser(undefined, { enabled: Boolean(executable) });

const HOST = 'essays.example';
const SENTENCE = '读书笔记最要紧的是记下为什么读它。';

function page() {
  const paragraphs = [];
  for (let i = 1; i <= 40; i += 1) {
    paragraphs.push(
      `<p>第 ${i} 段。把稍后阅读的文章和项目放在一起，读的时候才知道它为什么重要。Reading later only works when the reason stays next to the page, paragraph ${i}.</p>`,
    );
  }
  paragraphs.splice(2, 0, `<p>开头之后的一段：${SENTENCE}其余的内容照常展开。</p>`);
  return `<!doctype html><html lang="zh"><head><meta charset="utf-8"><title>稍后阅读的方法</title>
<meta property="og:site_name" content="Essays"></head>
<body><header><nav><a href="/">首页</a></nav></header>
<article><h1>稍后阅读的方法</h1>${paragraphs.join('\n')}</article>
<footer>版权所有</footer></body></html>`;
}

async function pageServer() {
  const server = createServer((req, res) => {
    if (req.url === '/posts/read-later') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(page());
      return;
    }
    res.writeHead(404).end();
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  return { port: server.address().port, close: () => new Promise((done) => server.close(done)) };
}

async function openInbox(p) {
  await p.getByRole('navigation', { name: '主要视图' }).getByRole('button', { name: /收件箱/ }).click();
  await p.getByTestId('reading-inbox').waitFor();
}

test('a saved link is parsed, read with its position kept, highlighted with a note, and exported to Markdown', { skip: executable ? false : 'vorn_test_transport is not built' }, async () => {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'orlix-reading-e2e-')));
  const home = join(root, 'home');
  const exports = join(root, 'exports');
  mkdirSync(home, { recursive: true });
  mkdirSync(exports, { recursive: true });
  const site = await pageServer();
  const bridge = await new TransportBridge(executable, {
    HOME: home,
    TZ: 'UTC',
    VORN_AI_STORE: join(home, 'ai.json'),
    VORN_WORKSPACE_STORE: join(root, 'registry'),
    VORN_READING_STORE: join(root, 'reading'),
    VORN_TEST_RESOLVE: `${HOST}:${site.port}:127.0.0.1`,
    VORN_TEST_ALLOW_LOOPBACK: '1',
  }).start();
  let app;
  try {
    app = await openApp(shared.browser, shared.server.url, { transport: bridge, reducedMotion: 'reduce' });
    const p = app.page;
    await openInbox(p);
    await p.getByRole('heading', { name: '收件箱还是空的' }).waitFor();

    // Add the link: it answers at once as pending, then the parse event turns it parsed.
    const url = `http://${HOST}:${site.port}/posts/read-later`;
    await p.getByRole('textbox', { name: '收件箱输入：链接存文章，文本记随记' }).fill(url);
    await p.getByRole('button', { name: '添加文章' }).click();
    const card = p.getByTestId('reading-card').first();
    await card.waitFor();
    const added = await bridge.callsOf('reading_quick_add')[0];
    assert.deepEqual(added.args, { url });
    await until(() => bridge.events.some((e) => e.event === 'reading://parsed'), 20000);
    await until(async () => (await card.getAttribute('data-parse-status')) === 'ok', 10000);
    const id = await card.getAttribute('data-article');
    await card.getByRole('button', { name: '打开：稍后阅读的方法' }).click();

    // Read: the parsed body is there; scroll down and let the window lose the focus.
    const body = p.getByTestId('reader-body');
    await body.getByText(SENTENCE, { exact: false }).waitFor();
    await p.locator('.reader__pane').evaluate((n) => {
      n.scrollTop = (n.scrollHeight - n.clientHeight) * 0.5;
    });
    await until(async () => Number(await p.getByRole('progressbar', { name: '阅读进度' }).getAttribute('aria-valuenow')) > 30);
    await p.evaluate(() => window.dispatchEvent(new Event('blur')));
    await until(() => bridge.callsOf('reading_progress').length === 1);
    const saved = bridge.callsOf('reading_progress')[0].args;
    assert.match(saved.anchor, /^idx:\d+$/);
    // (the call is recorded as it is sent: the library has it once it answered)
    let stored;
    await until(async () => (stored = await bridge.invoke('reading_get', { id })).progress_percent === saved.percent);
    assert.equal(stored.progress_anchor, saved.anchor);

    // Reload the window: the article opens where it was left.
    await p.reload();
    await openInbox(p);
    await p.getByRole('button', { name: `继续阅读 · ${saved.percent}%` }).click();
    const resume = p.getByRole('status').filter({ hasText: '已回到上次读到的位置' });
    await resume.getByRole('button', { name: '从头开始' }).waitFor();
    await until(async () => ((await p.locator(`[data-r-idx="${saved.anchor.slice(4)}"]`).getAttribute('class')) ?? '').includes('reader-last-read'));

    // Highlight a sentence and write a note on it.
    await body.getByText(SENTENCE, { exact: false }).scrollIntoViewIfNeeded();
    await selectInReader(p, SENTENCE);
    await p.getByRole('toolbar', { name: '标记操作' }).getByRole('button', { name: '标记并写笔记' }).click();
    const notes = p.getByRole('complementary', { name: '标记与笔记' });
    const editor = notes.getByRole('textbox', { name: '笔记内容' });
    await editor.fill('记下原因，以后才找得回来');
    await notes.getByRole('button', { name: '保存' }).click();
    await notes.getByRole('heading', { name: '标记与笔记 1 条标记 · 1 条笔记' }).waitFor();
    const text = await body.evaluate((n) => n.textContent);
    const annotations = (await bridge.invoke('reading_get', { id })).annotations;
    assert.equal(annotations.length, 1);
    assert.equal(annotations[0].quote, SENTENCE);
    assert.equal(annotations[0].note, '记下原因，以后才找得回来');
    assert.equal(text.slice(annotations[0].start, annotations[0].end), SENTENCE);

    // Reload: the highlight is drawn again from the stored offsets.
    await p.reload();
    await openInbox(p);
    await p.getByTestId('reading-card').first().getByRole('button', { name: /打开：/ }).click();
    await p.getByTestId('reader-body').getByText(SENTENCE, { exact: false }).waitFor();
    await until(async () => (await highlighted(p, 'reading-mark')).length === 1);
    assert.deepEqual(await highlighted(p, 'reading-mark'), [SENTENCE]);
    await p.getByRole('complementary', { name: '标记与笔记' }).getByText('记下原因，以后才找得回来').waitFor();

    // Back to the list and export it as Markdown into the chosen folder.
    await p.getByRole('button', { name: '返回列表' }).click();
    bridge.dialogAnswer = exports;
    await p.getByTestId('reading-card').first().click({ button: 'right', position: { x: 300, y: 12 } });
    await p.getByRole('menu', { name: '另存文章' }).getByRole('menuitem', { name: '另存为 Markdown' }).click();
    const notice = p.getByTestId('reading-export-notice');
    await notice.getByText(/^已保存到 .*（图片 \d+ 张）$/).waitFor({ timeout: 20000 });
    const result = bridge.callsOf('reading_export_article')[0];
    assert.deepEqual(result.args, { id, format: 'markdown', dir: exports, prefix: '', suffix: ' - Pemtor Orlix' });
    const folders = readdirSync(exports);
    assert.equal(folders.length, 1);
    const files = readdirSync(join(exports, folders[0])).filter((f) => f.endsWith('.md'));
    assert.equal(files.length, 1);
    const markdown = readFileSync(join(exports, folders[0], files[0]), 'utf8');
    assert.match(markdown, /稍后阅读的方法/);
    assert.ok(markdown.includes(SENTENCE), markdown.slice(0, 400));
    assert.ok(markdown.includes(url), 'the export names its source');
    assert.match(await notice.textContent(), new RegExp(files[0].replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
    assert.deepEqual(app.errors, []);
  } finally {
    await app?.close();
    await bridge.stop();
    await site.close();
    rmSync(root, { recursive: true, force: true });
  }
});
