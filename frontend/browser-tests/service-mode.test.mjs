// The front end outside the desktop: a browser page served from a loopback
// server together with a stand-in project service (the routes of `vorn
// serve`), and the demo data when there is no service.

import assert from 'node:assert/strict';
import { createServer, request } from 'node:http';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openApp, sharedBrowser, until } from './harness.mjs';

const shared = sharedBrowser();

const task = (id, body, column, extra = {}) => ({
  id,
  body,
  completed: false,
  column,
  indent_level: 0,
  parent_id: null,
  due: null,
  priority: null,
  tags: [],
  progress: null,
  failed_on: null,
  note: null,
  evidence: null,
  evidence_availability: { status: 'unavailable', reason: 'not a git repository' },
  ...extra,
});

function fieldBoard() {
  return {
    project_path: '/srv/field/VORN.md',
    revision: '00000000000000a1',
    completion_policy: 'normal',
    columns: [
      { id: 'todo', name: 'Todo', done: false },
      { id: 'doing', name: 'Doing', done: false },
      { id: 'done', name: 'Done', done: true },
    ],
    tasks: [task('ab12cd', 'Survey the north plot', 'todo'), task('ef34gh', 'Label samples', 'todo')],
    today: { overdue: [], today: [], upcoming: [], next: [] },
  };
}

/**
 * A project service on 127.0.0.1: the API under /api/v1 with an in-memory
 * board, every other path passed on to the page server (`pages`), so the page
 * and the service share one origin. `requests` records every API request.
 */
async function startProjectService({ pages = null, readOnly = false, hangHealth = false, project = 'field' } = {}) {
  const board = fieldBoard();
  const requests = [];
  const held = [];
  let revision = 0xa1;
  const changed = () => {
    revision += 1;
    board.revision = revision.toString(16).padStart(16, '0');
    board.today.next = board.tasks.filter((t) => !t.completed);
    return board;
  };
  const routes = [
    ['GET', /^\/api\/v1\/health$/, () => ({ ok: true, read_only: readOnly, project })],
    ['GET', /^\/api\/v1\/snapshot$/, () => board],
    ['GET', /^\/api\/v1\/ai\/sessions$/, () => ({ records: [], connected: true })],
    [
      'POST',
      /^\/api\/v1\/tasks$/,
      (_m, body) => {
        board.tasks.push(task(`n${board.tasks.length}w0001`, body.body, body.column));
        return changed();
      },
    ],
    [
      'POST',
      /^\/api\/v1\/tasks\/([^/]+)\/completed$/,
      (m, body) => {
        const found = board.tasks.find((t) => t.id === decodeURIComponent(m[1]));
        if (!found) return { status: 404, body: { error: `task not found: ${m[1]}` } };
        found.completed = body.completed;
        return changed();
      },
    ],
  ];
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    if (!url.pathname.startsWith('/api/')) {
      if (!pages) return res.writeHead(404).end();
      const upstream = request(new URL(req.url, pages), { method: req.method }, (answer) => {
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
      });
      upstream.end();
      return;
    }
    let text = '';
    req.on('data', (chunk) => (text += chunk));
    req.on('end', () => {
      const cors = { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Headers': 'Content-Type', 'Access-Control-Allow-Methods': 'GET, POST' };
      if (req.method === 'OPTIONS') return res.writeHead(204, cors).end();
      requests.push({ method: req.method, url: req.url, body: text === '' ? undefined : JSON.parse(text) });
      if (hangHealth && url.pathname === '/api/v1/health') {
        held.push(res); // accepted, never answered
        return;
      }
      for (const [method, pattern, handle] of routes) {
        const match = method === req.method ? pattern.exec(url.pathname) : null;
        if (!match) continue;
        const out = handle(match, text === '' ? {} : JSON.parse(text));
        const status = out?.status ?? 200;
        res.writeHead(status, { ...cors, 'Content-Type': 'application/json' });
        res.end(JSON.stringify(out?.status ? out.body : out));
        return;
      }
      res.writeHead(404, { ...cors, 'Content-Type': 'application/json' }).end(JSON.stringify({ error: `no route ${url.pathname}` }));
    });
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  const { port } = server.address();
  return {
    port,
    url: `http://127.0.0.1:${port}/`,
    requests,
    board,
    writes: () => requests.filter((r) => r.method === 'POST'),
    close: () => {
      for (const res of held) res.destroy();
      server.closeAllConnections();
      return new Promise((done) => server.close(done));
    },
  };
}

const field = (page) => page.getByRole('textbox', { name: '快速新增 Project Task' });
const card = (page, id) => page.locator(`.task-card[data-task-id="${id}"]`);
const inboxCount = (page) => page.locator('.sidebar__nav').getByRole('button', { name: '收件箱' }).locator('.count-pill');

describe('connected to a project service', () => {
  let service;
  before(async () => {
    service = await startProjectService({ pages: shared.server.url });
  });
  after(() => service?.close());

  test('boot picks the service: the board loads from it and writes go to its task routes', async () => {
    const app = await openApp(shared.browser, service.url);
    const { page } = app;
    try {
      await page.locator('.command-project', { hasText: 'field' }).waitFor();
      await card(page, 'ab12cd').waitFor();
      assert.equal(service.requests[0].url, '/api/v1/health', 'the health check comes first');
      assert.ok(service.requests.some((r) => r.method === 'GET' && r.url === '/api/v1/snapshot'));
      assert.equal(await page.locator('.read-only-notice').count(), 0);
      assert.equal(await page.locator('.status-line--shortcut .status-line__value').textContent(), '快捷键冲突');

      await field(page).fill('Photograph the transect');
      await field(page).press('Enter');
      await until(() => service.writes().length === 1);
      assert.deepEqual(service.writes()[0], { method: 'POST', url: '/api/v1/tasks', body: { body: 'Photograph the transect', column: 'todo' } });
      await page.locator('.task-card', { hasText: 'Photograph the transect' }).waitFor();

      await card(page, 'ab12cd').getByRole('button', { name: '完成“Survey the north plot”', exact: true }).click();
      await page.getByRole('dialog', { name: '标为完成？' }).getByRole('button', { name: /完成/ }).click();
      await until(() => service.writes().length === 2);
      assert.deepEqual(service.writes()[1], { method: 'POST', url: '/api/v1/tasks/ab12cd/completed', body: { completed: true } });
      await card(page, 'ab12cd').getByRole('button', { name: '将“Survey the north plot”标为未完成' }).waitFor();

      // the reading library is the desktop's: no badge, and its view shows the note
      assert.equal(await inboxCount(page).count(), 0);
      await page.locator('.sidebar__nav').getByRole('button', { name: '收件箱' }).click();
      await page.getByText('HTTP 项目服务不开放个人阅读库，请使用桌面版。').waitFor();
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
    }
  });
});

test('a read-only service: the read-only texts show and nothing is written', async () => {
  const service = await startProjectService({ pages: shared.server.url, readOnly: true, project: 'field' });
  const app = await openApp(shared.browser, service.url);
  const { page } = app;
  try {
    await card(page, 'ab12cd').waitFor();
    assert.equal(await page.locator('.read-only-notice').textContent(), 'RO只读模式此设备仅可查看；新增、完成、拖拽、导入与恢复均已停用。');
    assert.equal(await page.locator('main.workspace').getAttribute('class'), 'workspace is-read-only');
    assert.equal(await field(page).getAttribute('placeholder'), '只读模式下不能新增任务');
    assert.equal(await field(page).isDisabled(), true);
    assert.equal(await page.locator('.quick-add__submit').textContent(), '只读');
    assert.equal(await page.locator('.project-switcher').getAttribute('title'), '查看项目连接方式（当前服务只读）');
    await page.locator('.command-project').click({ force: true });
    const dialog = page.getByRole('dialog', { name: '打开项目' });
    await dialog.getByText('服务端项目：field').waitFor();
    await dialog.getByText('浏览器使用服务端启动时指定的项目，不允许网页任意打开本机目录。切换项目请使用桌面端，或在目标仓库启动另一个项目服务。').waitFor();
    await page.keyboard.press('Escape');
    assert.deepEqual(service.writes(), []);
  } finally {
    await app.close();
    await service.close();
  }
});

test('a health check that never answers falls back to the demo data', async () => {
  const service = await startProjectService({ pages: shared.server.url, hangHealth: true });
  const app = await openApp(shared.browser, service.url);
  const { page } = app;
  try {
    await page.locator('.command-project', { hasText: 'field-notes' }).waitFor({ timeout: 10_000 });
    assert.deepEqual(service.requests.map((r) => r.url), ['/api/v1/health'], 'the demo asks the service nothing more');
    await card(page, 'fn3cite').waitFor();
  } finally {
    await app.close();
    await service.close();
  }
});

describe('the api parameter', () => {
  let home;
  let other;
  before(async () => {
    home = await startProjectService({ pages: shared.server.url, project: 'home' });
    other = await startProjectService({ project: 'other' });
  });
  after(async () => {
    await home?.close();
    await other?.close();
  });

  test('naming another site is ignored: the page keeps its own service', async () => {
    // a name that is not the page's origin nor a loopback name, resolved to 127.0.0.1 by the browser alone
    const browser = await launchBrowser(['--host-resolver-rules=MAP foreign.test 127.0.0.1']);
    const app = await openApp(browser, home.url, { query: `?api=${encodeURIComponent(`http://foreign.test:${other.port}/api/v1`)}` });
    try {
      await app.page.locator('.command-project', { hasText: 'field' }).waitFor();
      await app.page.locator('.project-switcher').click();
      await app.page.getByRole('dialog', { name: '打开项目' }).getByText('服务端项目：home').waitFor();
      assert.ok(home.requests.some((r) => r.url === '/api/v1/health'));
      assert.deepEqual(other.requests, []);
    } finally {
      await app.close();
      await browser.close();
    }
  });

  test('naming a loopback service is followed', async () => {
    const app = await openApp(shared.browser, shared.server.url, { query: `?api=${encodeURIComponent(`http://127.0.0.1:${other.port}/api/v1/`)}` });
    try {
      await card(app.page, 'ab12cd').waitFor();
      assert.equal(other.requests[0].url, '/api/v1/health');
      assert.ok(other.requests.some((r) => r.url === '/api/v1/snapshot'));
    } finally {
      await app.close();
    }
  });
});

describe('demo mode', () => {
  test('a page with no service shows the demo project and applies writes to it', async () => {
    const app = await openApp(shared.browser, shared.server.url);
    const { page } = app;
    try {
      await page.locator('.command-project', { hasText: 'field-notes' }).waitFor();
      assert.equal(await page.locator('.status-line--shortcut .status-line__value').textContent(), 'Super+Shift+Space');
      await card(page, 'fn2tape').waitFor();
      assert.equal(await page.locator('.revision-chip').textContent(), 'REV ock-0000');
      await field(page).fill('整理样方记录');
      await field(page).press('Enter');
      await page.locator('.task-card', { hasText: '整理样方记录' }).waitFor();
      assert.equal(await page.locator('.revision-chip').textContent(), 'REV ock-0001');
      await card(page, 'fn2tape').getByRole('button', { name: '完成“把访谈录音转成文字稿”', exact: true }).click();
      await page.getByRole('dialog', { name: '标为完成？' }).getByRole('button', { name: /完成/ }).click();
      await card(page, 'fn2tape').getByRole('button', { name: '将“把访谈录音转成文字稿”标为未完成' }).waitFor();
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
    }
  });

  test('the variants: no project open, and a task file that does not parse', async () => {
    for (const [query, check] of [
      ['?mock=no-project', (page) => page.getByRole('heading', { name: '选择项目目录' }).waitFor()],
      ['?mock=load-error', (page) => page.getByText('VORN.md 暂时无法解析').waitFor()],
    ]) {
      const app = await openApp(shared.browser, shared.server.url, { query });
      try {
        await check(app.page);
        assert.equal(await app.page.locator('.task-card').count(), 0, query);
      } finally {
        await app.close();
      }
    }
  });
});

describe('opening an agent session outside the desktop', () => {
  const opens = (page) => page.evaluate(() => window.__opened.map(({ url, name, features, opened }) => ({ url, name, features, opener: opened.opener === null })));

  /**
   * The demo AI view with the given way of opening sessions; "打开会话" is
   * pressed on its first record. window.open is recorded instead of opening a
   * page; the browser extension, when present, answers the page's request the
   * way the real one would.
   */
  async function pressOpen(openSession, { extension }) {
    const app = await openApp(shared.browser, shared.server.url, { storage: { 'vorn.app-settings.v1': JSON.stringify({ openSession }) } });
    await app.page.addInitScript((withExtension) => {
      window.__opened = [];
      window.open = (url, name, features) => {
        const opened = { opener: window };
        window.__opened.push({ url, name, features, opened });
        return opened;
      };
      if (!withExtension) return;
      window.addEventListener('message', (event) => {
        const data = event.data;
        if (data?.channel !== 'vorn-zeb-firefox-v1' || data.type !== 'open-session') return;
        window.__asked = data;
        window.postMessage({ channel: data.channel, type: 'open-session-result', requestId: data.requestId, ok: true }, window.location.origin);
      });
    }, extension);
    await app.page.reload();
    await app.page.locator('.sidebar__nav').getByRole('button', { name: 'AI' }).click();
    await app.page.getByRole('article', { name: '迁移采样点数据表' }).getByRole('button', { name: '打开会话' }).click();
    return app;
  }

  test('"reuse-existing": the extension that answers shows the session itself', async () => {
    const app = await pressOpen('reuse-existing', { extension: true });
    try {
      await until(() => app.page.evaluate(() => window.__asked !== undefined));
      const asked = await app.page.evaluate(() => window.__asked);
      assert.equal(asked.url, 'https://agents.example/demo-migrate');
      assert.match(asked.requestId, /^[0-9a-f-]{36}$/);
      await app.page.waitForTimeout(2300);
      assert.deepEqual(await opens(app.page), []);
    } finally {
      await app.close();
    }
  });

  test('"reuse-existing" with no extension opens the named session window after 2 s, without a link back', async () => {
    const app = await pressOpen('reuse-existing', { extension: false });
    try {
      await app.page.waitForTimeout(1500);
      assert.deepEqual(await opens(app.page), [], 'still waiting for the extension');
      await until(async () => (await opens(app.page)).length === 1);
      assert.deepEqual(await opens(app.page), [{ url: 'https://agents.example/demo-migrate', name: 'vorn-zeb', features: undefined, opener: true }]);
    } finally {
      await app.close();
    }
  });

  test('"new-tab" opens a tab with neither opener nor referrer', async () => {
    const app = await pressOpen('new-tab', { extension: false });
    try {
      await until(async () => (await opens(app.page)).length === 1);
      const [opened] = await opens(app.page);
      assert.deepEqual([opened.url, opened.name, opened.features], ['https://agents.example/demo-migrate', '_blank', 'noopener,noreferrer']);
    } finally {
      await app.close();
    }
  });
});
