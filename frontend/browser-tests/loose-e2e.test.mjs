// End to end against the real desktop side: a managed task file without a
// checkbox, shown loose-parsed from the empty board's offer, previews its own
// text and its items, and goes back to the board when loose parsing is
// turned off. Skipped when the transport executable has not been built.

import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { openApp, sharedBrowser } from './harness.mjs';
import { TransportBridge, findTransport } from './transport-bridge.mjs';

const executable = findTransport();

const shared = sharedBrowser(undefined, { enabled: Boolean(executable) });

const TEXT = '---\nvorn-spec: 1\n---\n\n# Release\n\n- write the notes\n- tag the build\n- tell the users\n';

test('a managed file read loosely previews its own text', { skip: executable ? false : 'vorn_test_transport is not built' }, async () => {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'orlix-loose-')));
  const home = join(root, 'home');
  const project = join(root, 'project');
  mkdirSync(home);
  mkdirSync(project);
  const vorn = join(project, 'VORN.md');
  writeFileSync(vorn, TEXT);

  const bridge = await new TransportBridge(executable, { HOME: home, TZ: 'UTC', VORN_AI_STORE: join(home, 'ai.json') }).start();
  let app;
  try {
    app = await openApp(shared.browser, shared.server.url, { transport: bridge, reducedMotion: 'reduce' });
    const { page } = app;
    await page.getByRole('heading', { name: '选择项目目录' }).waitFor();
    bridge.dialogAnswer = project;
    await page.locator('.project-empty').getByRole('button', { name: '选择项目', exact: true }).click();
    await page.getByRole('heading', { name: '还没有 Project Task' }).waitFor();
    await page.getByText('文件已读取，其中没有复选框').waitFor();
    await page.getByRole('button', { name: '启用宽松解析' }).click();

    const preview = page.locator('.source-preview');
    await preview.getByText('宽松解析已开启：把「- 文字」列表项当作任务显示，共 3 项，只读。', { exact: false }).waitFor();
    const raw = preview.getByLabel('来源原文');
    await raw.waitFor();
    assert.equal(await raw.textContent(), TEXT);
    assert.equal(await preview.getByText('服务未提供可显示的原文。').count(), 0);
    assert.equal(readFileSync(vorn, 'utf8'), TEXT, 'nothing is written');

    await preview.getByRole('button', { name: '关闭宽松解析' }).click();
    await page.getByText('文件已读取，其中没有复选框').waitFor();
    assert.deepEqual(app.errors, []);
  } finally {
    await app?.close();
    await bridge.stop();
    rmSync(root, { recursive: true, force: true });
  }
});
