// The link menu of a task body on the desktop: "在浏览器打开" sends the link
// to open_external, a refusal is shown in the menu instead of being lost, and
// copying the address still works.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { desktopWithProject, fixture, openApp, sharedBrowser } from './harness.mjs';

const shared = sharedBrowser();

function projectWithLink() {
  const snapshot = fixture('project-snapshot.json');
  const task = snapshot.tasks.find((t) => t.source_writable !== false && t.id);
  task.body = 'Read [the guide](https://example.com/guide) first';
  for (const list of Object.values(snapshot.today)) for (const t of list) if (t.id === task.id) t.body = task.body;
  return snapshot;
}

test('"在浏览器打开" calls open_external with the link and closes the menu', async () => {
  const bridge = desktopWithProject(projectWithLink()).answer('open_external', null);
  const app = await openApp(shared.browser, shared.server.url, { transport: bridge, reducedMotion: 'reduce' });
  try {
    await app.page.locator('.task-card a', { hasText: 'the guide' }).first().click();
    const menu = app.page.getByRole('menu', { name: '链接操作' });
    await menu.waitFor();
    assert.deepEqual(await menu.getByRole('menuitem').allTextContents(), ['在浏览器打开', '复制链接']);
    await menu.getByRole('menuitem', { name: '在浏览器打开' }).click();
    await menu.waitFor({ state: 'detached' });
    assert.deepEqual(bridge.callsOf('open_external').map((c) => c.args), [{ url: 'https://example.com/guide' }]);
  } finally {
    await app.close();
  }
});

test('a refused open_external is shown in the menu; copying still works', async () => {
  const bridge = desktopWithProject(projectWithLink()).answer('open_external', () => {
    throw '无法打开浏览器：No such file or directory (os error 2)';
  });
  const app = await openApp(shared.browser, shared.server.url, { transport: bridge, reducedMotion: 'reduce' });
  try {
    await app.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: shared.server.url });
    await app.page.locator('.task-card a', { hasText: 'the guide' }).first().click();
    const menu = app.page.getByRole('menu', { name: '链接操作' });
    await menu.getByRole('menuitem', { name: '在浏览器打开' }).click();
    assert.equal(await menu.getByRole('alert').textContent(), '无法打开浏览器：No such file or directory (os error 2)');
    await menu.getByRole('menuitem', { name: '复制链接' }).click();
    await menu.getByText('已复制').waitFor();
    assert.equal(await app.page.evaluate(() => navigator.clipboard.readText()), 'https://example.com/guide');
  } finally {
    await app.close();
  }
});
