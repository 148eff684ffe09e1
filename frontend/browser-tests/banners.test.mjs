import assert from 'node:assert/strict';
import { test } from 'node:test';
import { desktopWithProject, openApp, sharedBrowser, until } from './harness.mjs';

const shared = sharedBrowser();

// One banner per kind, raised by the watcher's error event with the core's texts.
const KINDS = [
  ['optimistic lock failed: file changed since it was read; rebase required', 'warning', 'status', '文件已在外部更新，请重试'],
  ['timed out after 2000ms waiting for advisory lock /p/.VORN.md.lock', 'warning', 'status', '项目文件暂时繁忙'],
  ['git conflict marker found on line 3; file is read-only', 'error', 'alert', 'VORN.md 暂时无法解析'],
  ['no project is open', 'info', 'status', '尚未打开项目'],
  ['ai feed store /home/dev/.vorn/ai.json is corrupt: expected value at line 1 column 1', 'error', 'alert', '操作没有完成'],
];

test('one banner per error kind, replaced by the next, retried and closed', async () => {
  const bridge = desktopWithProject();
  const app = await openApp(shared.browser, shared.server.url, { transport: bridge });
  const { page } = app;
  try {
    await page.locator('.project-switcher strong', { hasText: 'app' }).waitFor();
    for (const [text, tone, role, title] of KINDS) {
      await bridge.emit('desktop://snapshot-error', text);
      const banner = page.locator('aside.status-banner');
      await banner.locator('strong', { hasText: title }).waitFor();
      assert.equal(await banner.count(), 1);
      assert.equal(await banner.getAttribute('class'), `status-banner status-banner--${tone}`);
      assert.equal(await banner.getAttribute('role'), role);
    }
    // the unknown kind shows the message itself
    assert.equal(
      await page.locator('.status-banner p').textContent(),
      'ai feed store /home/dev/.vorn/ai.json is corrupt: expected value at line 1 column 1',
    );
    assert.equal(await page.locator('.status-light').getAttribute('class'), 'status-light status-light--error');

    const reads = bridge.callsOf('snapshot').length;
    await page.getByRole('button', { name: '重新载入', exact: true }).click();
    await until(() => bridge.callsOf('snapshot').length === reads + 1);
    // a successful load clears the banner and the sync light
    await page.locator('.status-banner').waitFor({ state: 'detached' });
    assert.equal(await page.locator('.status-light').getAttribute('class'), 'status-light status-light--watching');

    await bridge.emit('desktop://snapshot-error', 'timed out after 2000ms waiting for advisory lock /p/.VORN.md.lock');
    await page.getByRole('button', { name: '关闭提示' }).click();
    assert.equal(await page.locator('.status-banner').count(), 0);
  } finally {
    await app.close();
  }
});

test('the banner sits 66 px from the top and 18 px from the right of the work area', async () => {
  const bridge = desktopWithProject();
  const app = await openApp(shared.browser, shared.server.url, { transport: bridge });
  const { page } = app;
  try {
    await page.locator('.project-switcher strong', { hasText: 'app' }).waitFor();
    await bridge.emit('desktop://snapshot-error', 'no project is open');
    const banner = page.locator('.status-banner');
    await banner.evaluate((el) => Promise.all(el.getAnimations().map((a) => a.finished)));
    const area = await page.locator('main.workspace').boundingBox();
    const settled = await banner.boundingBox();
    assert.ok(area && settled);
    assert.equal(Math.round(settled.y - area.y), 66);
    assert.equal(Math.round(area.x + area.width - (settled.x + settled.width)), 18);
  } finally {
    await app.close();
  }
});
