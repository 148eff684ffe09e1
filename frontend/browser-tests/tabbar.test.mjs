import assert from 'node:assert/strict';
import { test } from 'node:test';
import { desktopWithProject, openApp, sharedBrowser } from './harness.mjs';

const shared = sharedBrowser();

const narrow = { width: 719, height: 800 };
const tab = (page, view) => page.locator(`.mobile-tab-bar [data-view="${view}"]`);
const route = (page) => page.locator('main.workspace').getAttribute('data-route');

test('at 719 px the tab bar replaces the sidebar; at 720 px the sidebar is back', async () => {
  const app = await openApp(shared.browser, shared.server.url, { transport: desktopWithProject(), viewport: narrow });
  const { page } = app;
  try {
    const bar = page.getByRole('navigation', { name: '底部导航' });
    await bar.waitFor();
    assert.equal(await page.locator('.sidebar').isVisible(), false);
    assert.equal(await bar.getAttribute('data-count'), '4');
    assert.equal(await bar.getAttribute('data-tab-style'), 'apple');
    assert.equal(await bar.evaluate((el) => el.style.getPropertyValue('--mobile-tab-count')), '4');
    assert.deepEqual(await bar.locator('.mobile-tab__label').allTextContents(), ['目标', '收件箱', '总览', '我的']);
    assert.equal(await tab(page, 'goal').locator('.count-pill').textContent(), '2');
    for (const button of await bar.getByRole('button').all()) {
      assert.ok((await button.boundingBox()).height >= 52);
    }
    await page.setViewportSize({ width: 720, height: 800 });
    await page.locator('.sidebar').waitFor({ state: 'visible' });
    assert.equal(await bar.isVisible(), false);
    assert.equal(Math.round((await page.locator('.sidebar').boundingBox()).width), 68);
  } finally {
    await app.close();
  }
});

test('the stored tab order and style shape the bar', async () => {
  const storage = {
    'vorn.app-settings.v1': JSON.stringify({ mobileTabBar: { order: ['ai', 'capture', 'quadrant', 'ai'], version: 1 }, mobileTabStyle: 'classic' }),
  };
  const app = await openApp(shared.browser, shared.server.url, { transport: desktopWithProject(), viewport: narrow, storage });
  try {
    const bar = app.page.getByRole('navigation', { name: '底部导航' });
    await bar.waitFor();
    assert.deepEqual(await bar.locator('.mobile-tab__label').allTextContents(), ['AI', '象限', '我的']);
    assert.equal(await bar.getAttribute('data-tab-style'), 'classic');
    assert.equal(await bar.getAttribute('data-count'), '3');
  } finally {
    await app.close();
  }
});

test('tabs switch views; 我的 toggles the settings panel and is then the current page', async () => {
  const app = await openApp(shared.browser, shared.server.url, { transport: desktopWithProject(), viewport: narrow });
  const { page } = app;
  try {
    await tab(page, 'overview').click();
    assert.equal(await route(page), 'overview');
    assert.equal(await tab(page, 'overview').getAttribute('aria-current'), 'page');
    await tab(page, 'settings').click();
    await page.getByRole('dialog', { name: '设置' }).waitFor();
    assert.equal(await tab(page, 'settings').getAttribute('aria-current'), 'page');
    assert.equal(await tab(page, 'overview').getAttribute('aria-current'), null);
    await tab(page, 'goal').click();
    assert.equal(await page.getByRole('dialog', { name: '设置' }).count(), 0);
    assert.equal(await route(page), 'board');
  } finally {
    await app.close();
  }
});

test('a long press opens the tab settings and swallows its click; moving 9 px is a tap', async () => {
  const app = await openApp(shared.browser, shared.server.url, { transport: desktopWithProject(), viewport: narrow });
  const { page } = app;
  try {
    const box = await tab(page, 'reading').boundingBox();
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;

    await page.mouse.move(x, y);
    await page.mouse.down();
    const panel = page.getByRole('dialog', { name: '设置' });
    await panel.waitFor(); // opens while the button is still held
    await page.mouse.up();
    assert.equal(await panel.getAttribute('data-section'), 'tabs');
    assert.equal(await route(page), 'board', 'the click after the long press is swallowed');

    await tab(page, 'goal').click(); // closes the panel
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + 9, y);
    await page.waitForTimeout(550);
    await page.mouse.up();
    assert.equal(await page.getByRole('dialog', { name: '设置' }).count(), 0);
    assert.equal(await route(page), 'inbox');
  } finally {
    await app.close();
  }
});
