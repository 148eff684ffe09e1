import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { FakeBridge, desktopWithProject, launchBrowser, openApp, startServer } from './harness.mjs';

let browser;
let noWebgl;
let server;
before(async () => {
  browser = await launchBrowser();
  noWebgl = await launchBrowser(['--disable-webgl', '--disable-3d-apis']);
  server = await startServer();
});
after(async () => {
  await browser?.close();
  await noWebgl?.close();
  await server?.close();
});

const noProject = () =>
  desktopWithProject().answer('snapshot', () => {
    throw 'no project is open';
  });

describe('colour schemes and motion', () => {
  test('the dark scheme takes the dark tokens', async () => {
    for (const [scheme, background, ink, favicon] of [
      ['light', 'rgb(247, 247, 250)', 'rgb(27, 21, 71)', 'favicon-light.png'],
      ['dark', 'rgb(15, 13, 34)', 'rgb(236, 234, 247)', 'favicon-dark.png'],
    ]) {
      const app = await openApp(browser, server.url, { transport: desktopWithProject(), colorScheme: scheme });
      try {
        await app.page.locator('.project-switcher strong', { hasText: 'app' }).waitFor();
        const look = await app.page.evaluate(() => {
          const body = getComputedStyle(document.body);
          const img = document.querySelector('.brand__mark img');
          return { background: body.backgroundColor, ink: body.color, src: img.currentSrc };
        });
        assert.equal(look.background, background, scheme);
        assert.equal(look.ink, ink, scheme);
        assert.ok(look.src.endsWith(favicon), look.src);
      } finally {
        await app.close();
      }
    }
  });

  test('reduced motion finishes animations at once', async () => {
    for (const [reducedMotion, duration] of [
      ['no-preference', '0.8s'],
      ['reduce', '0s'],
    ]) {
      const app = await openApp(browser, server.url, { transport: desktopWithProject(), reducedMotion });
      try {
        await app.page.locator('.project-switcher strong', { hasText: 'app' }).waitFor();
        const animation = await app.page.locator('.workspace__content').evaluate((el) => getComputedStyle(el).animationDuration);
        assert.equal(animation, duration, reducedMotion);
      } finally {
        await app.close();
      }
    }
  });
});

describe('ribbon', () => {
  test('shows the gradient fallback when the webview has no WebGL', async () => {
    const app = await openApp(noWebgl, server.url, { transport: noProject() });
    try {
      const ribbon = app.page.locator('canvas.ribbon--hero');
      await ribbon.waitFor();
      await app.page.locator('canvas.ribbon--fallback').waitFor();
      const look = await ribbon.evaluate((el) => ({
        image: getComputedStyle(el).backgroundImage,
        hidden: el.getAttribute('aria-hidden'),
        width: el.getBoundingClientRect().width,
      }));
      assert.match(look.image, /radial-gradient/);
      assert.equal(look.hidden, 'true');
      assert.ok(look.width > 100);
    } finally {
      await app.close();
    }
  });

  test('glows under the dark scheme only', async () => {
    for (const [colorScheme, glow] of [
      ['light', '0'],
      ['dark', '1'],
    ]) {
      const app = await openApp(browser, server.url, { transport: noProject(), colorScheme });
      try {
        assert.equal(await app.page.locator('canvas.ribbon--hero').getAttribute('data-glow'), glow);
      } finally {
        await app.close();
      }
    }
  });
});

describe('density', () => {
  test('the stored density reaches the shell and moves the banner', async () => {
    const storage = { 'vorn.app-settings.v1': JSON.stringify({ density: 'efficient' }) };
    const bridge = desktopWithProject();
    const app = await openApp(browser, server.url, { transport: bridge, storage });
    const { page } = app;
    try {
      await page.locator('.project-switcher strong', { hasText: 'app' }).waitFor();
      assert.equal(await page.locator('.app-shell').getAttribute('data-density'), 'efficient');
      assert.equal(Math.round((await page.locator('.sidebar').boundingBox()).width), 196);
      await bridge.emit('desktop://snapshot-error', 'no project is open');
      assert.equal(await page.locator('.status-banner').evaluate((el) => getComputedStyle(el).top), '52px');
    } finally {
      await app.close();
    }
  });

  test('an unknown stored density reads as normal and is rewritten', async () => {
    const storage = { 'vorn.app-settings.v1': JSON.stringify({ density: 'compact' }) };
    const app = await openApp(browser, server.url, { transport: desktopWithProject(), storage });
    try {
      await app.page.locator('.project-switcher strong', { hasText: 'app' }).waitFor();
      assert.equal(await app.page.locator('.app-shell').getAttribute('data-density'), 'normal');
      const stored = await app.page.evaluate(() => JSON.parse(localStorage.getItem('vorn.app-settings.v1')));
      assert.equal(stored.density, 'normal');
      assert.equal(stored.mobileTabBar.version, 1);
    } finally {
      await app.close();
    }
  });
});

test('a plain browser page on a read-only HTTP service shows only the notes in reading and capture', async () => {
  const http = await startServer(undefined, { '/api/v1/health': { body: { ok: true, read_only: true, project: null } } });
  const app = await openApp(browser, http.url);
  const { page } = app;
  try {
    await page.locator('.read-only-notice').waitFor();
    assert.equal(await page.locator('.project-switcher').getAttribute('title'), '查看项目连接方式（当前服务只读）');
    await page.locator('.sidebar__nav').getByRole('button', { name: '收件箱' }).click();
    await page.getByText('HTTP 项目服务不开放个人阅读库，请使用桌面版。').waitFor();
    await page.getByRole('button', { name: '随记分拣' }).click();
    await page.getByText('HTTP 项目服务不开放个人随记，请使用桌面版。不会显示或写入模拟随记。').waitFor();
    await page.getByRole('button', { name: '返回收件箱' }).click();
    assert.equal(await page.locator('main.workspace').getAttribute('data-route'), 'reading-http-note');
    assert.equal(
      await page.locator('.status-line--shortcut .status-line__value').textContent(),
      '快捷键冲突',
      'a browser has no global shortcut',
    );
  } finally {
    await app.close();
    await http.close();
  }
});

test('the FakeBridge is what the page sees as the shell', async () => {
  const bridge = new FakeBridge().answer('desktop_status', { startup_ms: 1, shortcut_status: { status: 'pending' } });
  const app = await openApp(browser, server.url, { transport: bridge });
  try {
    const label = await app.page.evaluate(() => window.__ORLIX__.label);
    assert.equal(label, 'main');
  } finally {
    await app.close();
  }
});
