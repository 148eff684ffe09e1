// A task file that cannot be read, against the real desktop side: a Git
// conflict marker in a folder project's VORN.md must reach the user (banner,
// file-sync light, the source's own error on the board), and repairing the
// file must clear it all. Skipped when the transport has not been built.

import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { openApp, sharedBrowser } from './harness.mjs';
import { TransportBridge, findTransport } from './transport-bridge.mjs';

const executable = findTransport();

const shared = sharedBrowser(undefined, { enabled: Boolean(executable) });

const HEAD = `---
vorn-spec: 1
columns:
  - {id: todo, name: Todo}
  - {id: doing, name: Doing}
  - {id: done, name: Done, type: done}
---

# Tasks

## Todo

`;

test('a conflict marker shows as a read error until the file is repaired', { skip: executable ? false : 'vorn_test_transport is not built' }, async () => {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'orlix-broken-')));
  const home = join(root, 'home');
  const project = join(root, 'project');
  mkdirSync(home);
  mkdirSync(project);
  const vorn = join(project, 'VORN.md');
  writeFileSync(vorn, `${HEAD}<<<<<<< HEAD\n- [ ] Ours <!--t:abc123-->\n=======\n- [ ] Theirs <!--t:abc123-->\n>>>>>>> other\n`);

  const bridge = await new TransportBridge(executable, { HOME: home, TZ: 'UTC', VORN_AI_STORE: join(home, 'ai.json') }).start();
  let app;
  try {
    app = await openApp(shared.browser, shared.server.url, { transport: bridge, reducedMotion: 'reduce' });
    const { page } = app;
    await page.getByRole('heading', { name: '选择项目目录' }).waitFor();
    bridge.dialogAnswer = project;
    await page.locator('.project-empty').getByRole('button', { name: '选择项目', exact: true }).click();

    const banner = page.locator('.status-banner');
    await banner.getByText('VORN.md 暂时无法解析').waitFor();
    assert.match(await banner.textContent(), /修复 frontmatter 或 Git 冲突标记后再重新载入/);
    assert.equal(await page.locator('.sidebar .status-light--error').count(), 1);
    assert.match(await page.locator('.sidebar').textContent(), /需要处理/);
    const empty = page.locator('.empty-board');
    assert.doesNotMatch(await empty.textContent(), /来源已连接/);
    assert.match(await empty.textContent(), /读取错误/);
    const alert = page.locator('.source-alerts__failed');
    assert.match(await alert.textContent(), /VORN\.md · 读取错误/);
    assert.match(await alert.textContent(), /conflict marker/);
    await page.locator('.source-alerts__hints summary').click();
    assert.match(await page.locator('#source-discovery-hints').textContent(), /conflict marker/);

    // the conflict resolved outside the app: the watcher's event clears it all
    writeFileSync(vorn, `${HEAD}- [ ] Ours <!--t:abc123-->\n\n## Doing\n\n## Done\n`);
    await page.locator('.task-card', { hasText: 'Ours' }).waitFor({ timeout: 10000 });
    await banner.waitFor({ state: 'detached' });
    assert.equal(await page.locator('.source-alerts').count(), 0);
    assert.equal(await page.locator('.sidebar .status-light--watching').count(), 1);
  } finally {
    await app?.close();
    await bridge.stop();
    rmSync(root, { recursive: true, force: true });
  }
});
