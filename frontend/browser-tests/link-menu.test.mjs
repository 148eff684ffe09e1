// The link menu of a task body on the desktop while the desktop cannot open
// links in the browser yet: it offers copying only and calls nothing.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { desktopWithProject, fixture, openApp, sharedBrowser } from './harness.mjs';

const shared = sharedBrowser();

test('the link menu hides "在浏览器打开" while the desktop lacks open_external; copying still works', async () => {
  const snapshot = fixture('project-snapshot.json');
  const task = snapshot.tasks.find((t) => t.source_writable !== false && t.id);
  task.body = 'Read [the guide](https://example.com/guide) first';
  for (const list of Object.values(snapshot.today)) for (const t of list) if (t.id === task.id) t.body = task.body;
  const bridge = desktopWithProject(snapshot);
  const app = await openApp(shared.browser, shared.server.url, { transport: bridge, reducedMotion: 'reduce' });
  try {
    await app.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: shared.server.url });
    await app.page.locator('.task-card a', { hasText: 'the guide' }).first().click();
    const menu = app.page.getByRole('menu', { name: '链接操作' });
    await menu.waitFor();
    assert.deepEqual(await menu.getByRole('menuitem').allTextContents(), ['复制链接']);
    await menu.getByRole('menuitem', { name: '复制链接' }).click();
    await menu.getByText('已复制').waitFor();
    assert.equal(await app.page.evaluate(() => navigator.clipboard.readText()), 'https://example.com/guide');
    assert.equal(bridge.callsOf('open_external').length, 0);
  } finally {
    await app.close();
  }
});
