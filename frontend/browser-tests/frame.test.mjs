import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { FakeBridge, NOT_BUILT_COMMANDS, desktopWithProject, fixture, openApp, sharedBrowser, until } from './harness.mjs';

const shared = sharedBrowser();

const navButton = (page, label) => page.locator('.sidebar__nav').getByRole('button', { name: label, exact: false });

describe('sidebar and routing', () => {
  test('shows the project, the counts and the two status lines', async () => {
    const bridge = desktopWithProject();
    const app = await openApp(shared.browser, shared.server.url, { transport: bridge });
    const { page } = app;
    try {
      await page.locator('.project-switcher strong', { hasText: 'app' }).waitFor();
      assert.equal(await page.locator('.project-switcher').getAttribute('title'), '打开或切换项目');
      // overdue 1 + today 1; three unranked open groups
      assert.equal(await navButton(page, '目标').locator('.count-pill').textContent(), '2');
      assert.equal(await navButton(page, '象限').locator('.count-pill').textContent(), '3');
      assert.equal(await navButton(page, '总览').locator('.count-pill').count(), 0);
      assert.equal(await navButton(page, '目标').getAttribute('aria-current'), 'page');
      assert.equal(await page.locator('.status-light').getAttribute('class'), 'status-light status-light--watching');
      assert.equal(await page.locator('.status-line--sync .status-line__value').textContent(), '正在监听');
      assert.equal(await page.locator('.status-line--shortcut .status-line__value').textContent(), 'Super+Shift+Space');
      assert.deepEqual(
        await page.locator('.sidebar__nav .nav-item__label').allTextContents(),
        ['总览', '收件箱', '工作空间', '目标', '象限', 'AI', '扫描与历史', '规范'],
      );
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
    }
  });

  test('routes each view to its content', async () => {
    const snapshot = { ...fixture('project-snapshot.json'), selected_source: '/home/dev/app/docs/VORN.md' };
    const bridge = desktopWithProject(snapshot);
    const app = await openApp(shared.browser, shared.server.url, { transport: bridge });
    const { page } = app;
    try {
      await page.locator('.project-switcher strong', { hasText: 'app' }).waitFor();
      const rows = [
        ['总览', 'overview'],
        ['收件箱', 'inbox'],
        ['工作空间', 'workspaces'],
        ['AI', 'ai'],
        ['扫描与历史', 'review-needs-source'],
        ['规范', 'contract'],
        ['象限', 'unmanaged-source'],
        ['目标', 'unmanaged-source'],
      ];
      for (const [label, route] of rows) {
        await navButton(page, label).click();
        assert.equal(await page.locator('main.workspace').getAttribute('data-route'), route, label);
        assert.equal(await navButton(page, label).getAttribute('aria-current'), 'page');
      }
      await navButton(page, '扫描与历史').click();
      await page.getByText('扫描、历史与对齐提示词依赖单个来源。请先在「任务来源」选择已管理文件。').waitFor();
    } finally {
      await app.close();
    }
  });

  test('reads the snapshot again when the desktop says it changed', async () => {
    let revision = 0;
    const bridge = desktopWithProject().answer('snapshot', () => ({ ...fixture('project-snapshot.json'), revision: `r${++revision}` }));
    const app = await openApp(shared.browser, shared.server.url, { transport: bridge });
    try {
      await app.page.locator('.project-switcher strong', { hasText: 'app' }).waitFor();
      const before = bridge.callsOf('snapshot').length;
      await bridge.emit('desktop://snapshot-changed', fixture('project-snapshot.json'));
      await until(() => bridge.callsOf('snapshot').length === before + 1);
    } finally {
      await app.close();
    }
  });

  test('shows a failed shortcut registration with its message', async () => {
    const bridge = desktopWithProject().answer('desktop_status', {
      startup_ms: null,
      shortcut_status: { status: 'error', message: 'Super+Shift+Space is already grabbed' },
    });
    const app = await openApp(shared.browser, shared.server.url, { transport: bridge });
    try {
      await app.page.locator('.status-line--shortcut .status-line__value', { hasText: '快捷键冲突' }).waitFor();
      const message = app.page.locator('.status-line__message');
      assert.equal(await message.textContent(), 'Super+Shift+Space is already grabbed');
      assert.equal(await message.getAttribute('title'), 'Super+Shift+Space is already grabbed');
    } finally {
      await app.close();
    }
  });
});

describe('start screens', () => {
  test('loading shows the skeleton while the first snapshot is on its way', async () => {
    const bridge = desktopWithProject().answer('snapshot', () => new Promise(() => {}));
    const app = await openApp(shared.browser, shared.server.url, { transport: bridge });
    try {
      await app.page.getByRole('region', { name: '正在载入桌面工作台' }).waitFor();
      assert.equal(await app.page.locator('.loading-state').count(), 1);
      assert.equal(await app.page.locator('.status-line--sync .status-line__value').textContent(), '等待项目');
    } finally {
      await app.close();
    }
  });

  test('no project: choose a folder, or create VORN.md after the guide', async () => {
    const bridge = desktopWithProject()
      .answer('snapshot', () => {
        throw 'no project is open';
      })
      .answer('create_vorn_md', fixture('project-snapshot.json'));
    const app = await openApp(shared.browser, shared.server.url, { transport: bridge });
    const { page } = app;
    try {
      await page.getByRole('heading', { name: '选择项目目录' }).waitFor();
      assert.equal(await page.locator('.status-banner').count(), 0);
      assert.equal(await page.locator('.project-switcher strong').textContent(), '未选择项目');
      // cancelled dialog: nothing opens
      await page.locator('.project-empty').getByRole('button', { name: '选择项目', exact: true }).click();
      await until(() => bridge.dialogs.length === 1);
      assert.deepEqual(bridge.dialogs[0], { directory: true, multiple: false, title: '选择项目根目录' });
      const toggle = page.getByRole('button', { name: '还没有 VORN.md？' });
      assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
      await toggle.click();
      assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
      await page.getByText('将在所选目录写入一份空的 VORN.md').waitFor();
      bridge.dialogAnswer = '/home/dev/app';
      await page.getByRole('button', { name: '选择目录并创建 VORN.md' }).click();
      await page.locator('.project-switcher strong', { hasText: 'app' }).waitFor();
      assert.equal(bridge.dialogs[1].title, '选择要创建 VORN.md 的目录（将写入 VORN.md）');
      assert.deepEqual(bridge.callsOf('create_vorn_md')[0].args, { dir: '/home/dev/app' });
      assert.equal(await page.locator('main.workspace').getAttribute('data-route'), 'board');
    } finally {
      await app.close();
    }
  });

  test('a failed load shows the error page with its banner and reloads on request', async () => {
    let fail = true;
    const bridge = desktopWithProject().answer('snapshot', () => {
      if (fail) throw 'I/O error for /home/dev/app/VORN.md: Permission denied (os error 13)';
      return fixture('project-snapshot.json');
    });
    const app = await openApp(shared.browser, shared.server.url, { transport: bridge });
    const { page } = app;
    try {
      await page.locator('.project-empty--error').getByRole('heading', { name: '项目没有载入' }).waitFor();
      assert.equal(await page.locator('.status-banner strong').textContent(), '操作没有完成');
      fail = false;
      await page.locator('.project-empty--error').getByRole('button', { name: '重新载入' }).click();
      await page.locator('.project-switcher strong', { hasText: 'app' }).waitFor();
      assert.equal(await page.locator('.status-banner').count(), 0);
    } finally {
      await app.close();
    }
  });
});

describe('boot', () => {
  test('the capture window renders its sheet without choosing a backend', async () => {
    const bridge = new FakeBridge({ label: 'capture' });
    const app = await openApp(shared.browser, shared.server.url, { transport: bridge });
    try {
      await app.page.locator('main.capture-window').waitFor();
      assert.equal(await app.page.locator('.sidebar').count(), 0);
      assert.deepEqual(bridge.calls, []);
    } finally {
      await app.close();
    }
  });

  test('a browser page with ?window=capture shows the capture sheet', async () => {
    const app = await openApp(shared.browser, shared.server.url, { query: '?window=capture' });
    try {
      await app.page.locator('main.capture-window').waitFor();
    } finally {
      await app.close();
    }
  });

  test('moves a stored sync token into the credential store at start and calls no command the desktop lacks', async () => {
    const storage = { 'orlix-sync-config': JSON.stringify({ base: 'https://sync.invalid', token: 't0k' }) };
    const stored = new Map();
    const bridge = desktopWithProject()
      .answer('credential_get', (args) => stored.get(args.name) ?? null)
      .answer('credential_set', (args) => void stored.set(args.name, args.value));
    const app = await openApp(shared.browser, shared.server.url, { transport: bridge, storage });
    try {
      await app.page.locator('.project-switcher strong', { hasText: 'app' }).waitFor();
      await until(() => stored.get('reading-sync-token') === 't0k');
      const left = await app.page.evaluate(() => localStorage.getItem('orlix-sync-config'));
      assert.deepEqual(JSON.parse(left), { base: 'https://sync.invalid' });
      // Every view is visited: none reaches a command the desktop lacks (the
      // sync watch and the capture list wait for theirs).
      const nav = app.page.getByRole('navigation', { name: '主要视图' });
      for (const label of ['总览', '收件箱', '工作空间', '象限', 'AI', '扫描与历史', '规范', '目标']) {
        await nav.getByRole('button', { name: label }).click();
      }
      await app.page.locator('.task-card').first().waitFor();
      assert.deepEqual(bridge.calls.filter((c) => NOT_BUILT_COMMANDS.has(c.cmd)), []);
      assert.equal(await app.page.locator('.status-banner').count(), 0);
    } finally {
      await app.close();
    }
  });
});
