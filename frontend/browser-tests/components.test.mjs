import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { GALLERY, openApp, sharedBrowser } from './harness.mjs';

const shared = sharedBrowser(GALLERY);

async function gallery(options = {}) {
  const app = await openApp(shared.browser, `${shared.server.url}gallery.html`, options);
  await app.page.locator('#rendered').waitFor();
  return app;
}

describe('link action menu', () => {
  test('takes over web links only and opens below them', async () => {
    const app = await gallery({ viewport: { width: 800, height: 600 } });
    const { page } = app;
    try {
      // Other links keep their default action: seen unprevented at the window
      // (where this test then stops the navigation itself).
      await page.evaluate(() => {
        window.__seen = [];
        window.addEventListener('click', (event) => {
          window.__seen.push(event.defaultPrevented);
          event.preventDefault();
        });
      });
      for (const name of ['mail', 'relative']) {
        await page.locator(`#rendered a:text("${name}")`).click();
        assert.equal(await page.getByRole('menu', { name: '链接操作' }).count(), 0, name);
      }
      assert.deepEqual(await page.evaluate(() => window.__seen), [false, false]);
      await page.locator('#rendered strong', { hasText: 'loud' }).click();
      const menu = page.getByRole('menu', { name: '链接操作' });
      await menu.waitFor();
      const link = await page.locator('#rendered a:has-text("loud")').boundingBox();
      const box = await menu.boundingBox();
      assert.equal(Math.round(box.y), Math.round(link.y + link.height + 6));
      assert.equal(Math.round(box.x), Math.round(link.x));
      assert.ok(box.width >= 178);
      await menu.getByRole('menuitem', { name: '在浏览器打开' }).click();
      assert.equal(await menu.count(), 0);
      assert.deepEqual(await page.evaluate(() => window.__opened), ['HTTP://EXAMPLE.COM/b']);
    } finally {
      await app.close();
    }
  });

  test('opens above a link near the bottom edge; Escape and a press outside close it', async () => {
    const app = await gallery({ viewport: { width: 800, height: 600 } });
    const { page } = app;
    try {
      await page.locator('#low').click();
      const menu = page.getByRole('menu', { name: '链接操作' });
      const link = await page.locator('#low').boundingBox();
      const box = await menu.boundingBox();
      assert.equal(Math.round(box.y), Math.round(link.y - 6 - 96));
      await page.keyboard.press('Escape');
      assert.equal(await menu.count(), 0);
      await page.locator('#low').click();
      await menu.waitFor();
      await page.mouse.click(700, 20);
      assert.equal(await menu.count(), 0);
    } finally {
      await app.close();
    }
  });

  test('copies the address, reads 已复制 and closes', async () => {
    const app = await gallery();
    const { page } = app;
    try {
      await app.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: shared.server.url.slice(0, -1) });
      await page.locator('#rendered a:text("web")').click();
      const menu = page.getByRole('menu', { name: '链接操作' });
      await menu.getByRole('menuitem', { name: '复制链接' }).click();
      await menu.getByText('已复制').waitFor();
      await menu.waitFor({ state: 'detached' });
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'https://example.com/a');
    } finally {
      await app.close();
    }
  });
});

describe('dialog and menu', () => {
  test('a dialog keeps the focus inside, closes on Escape and gives the focus back', async () => {
    const app = await gallery();
    const { page } = app;
    try {
      await page.locator('#open-dialog').click();
      const dialog = page.getByRole('dialog', { name: '测试对话框' });
      await dialog.waitFor();
      assert.equal(await dialog.getAttribute('aria-modal'), 'true');
      const focused = () => page.evaluate(() => document.activeElement?.id);
      assert.equal(await focused(), 'first');
      await page.keyboard.press('Tab');
      await page.keyboard.press('Tab');
      assert.equal(await focused(), 'last');
      await page.keyboard.press('Tab');
      assert.equal(await focused(), 'first');
      await page.keyboard.press('Shift+Tab');
      assert.equal(await focused(), 'last');
      await page.keyboard.press('Escape');
      assert.equal(await dialog.count(), 0);
      assert.equal(await focused(), 'open-dialog');
      // a press on the backdrop closes it too
      await page.locator('#open-dialog').click();
      await page.mouse.click(5, 5);
      assert.equal(await dialog.count(), 0);
    } finally {
      await app.close();
    }
  });

  test('a menu stays 8 px inside the viewport and moves among enabled entries', async () => {
    const app = await gallery({ viewport: { width: 800, height: 600 } });
    const { page } = app;
    try {
      await page.locator('#open-menu').click();
      const menu = page.getByRole('menu', { name: '测试菜单' });
      await menu.waitFor();
      const box = await menu.boundingBox();
      assert.equal(Math.round(box.x + box.width), 800 - 8);
      assert.equal(Math.round(box.y + box.height), 600 - 8);
      const focused = () => page.evaluate(() => document.activeElement?.textContent);
      assert.equal(await focused(), 'one');
      await page.keyboard.press('ArrowDown');
      assert.equal(await focused(), 'three', 'the disabled entry is skipped');
      await page.keyboard.press('ArrowDown');
      assert.equal(await focused(), 'one', 'wraps around');
      await page.keyboard.press('End');
      await page.keyboard.press('Enter');
      assert.deepEqual(await page.evaluate(() => window.__chosen), ['three']);
      assert.equal(await menu.count(), 0);
      await page.locator('#open-menu').click();
      await page.keyboard.press('Escape');
      assert.equal(await menu.count(), 0);
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'open-menu');
    } finally {
      await app.close();
    }
  });
});

test('Enter does not submit while an input method is composing', async () => {
  const app = await gallery();
  const { page } = app;
  try {
    const input = page.locator('#ime');
    await input.fill('ni');
    const cdp = await app.context.newCDPSession(page);
    await input.focus();
    // an input method composing 你 and the Enter that commits it
    await cdp.send('Input.imeSetComposition', { text: '你', selectionStart: 1, selectionEnd: 1 });
    await input.evaluate((el) => {
      el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, isComposing: true }));
      el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', keyCode: 229, bubbles: true }));
    });
    await cdp.send('Input.insertText', { text: '你' });
    assert.deepEqual(await page.evaluate(() => window.__submitted), []);
    await page.keyboard.press('Enter');
    assert.equal((await page.evaluate(() => window.__submitted)).length, 1);
  } finally {
    await app.close();
  }
});
