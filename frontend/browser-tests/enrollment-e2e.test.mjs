// End to end against the real desktop side: a project of two task files asks
// which of them this device shows, the board then holds only the enrolled
// file's tasks, and a task file created outside the app turns up as a new
// source waiting to be enrolled. Skipped when the transport executable has not
// been built.

import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { openApp, sharedBrowser } from './harness.mjs';
import { TransportBridge, findTransport } from './transport-bridge.mjs';

const executable = findTransport();

const shared = sharedBrowser(undefined, { enabled: Boolean(executable) });

const file = (task, id) => `---\nvorn-spec: 1\ncolumns:\n  - {id: todo, name: Todo}\n  - {id: done, name: Done, type: done}\n---\n## Todo\n- [ ] ${task} <!--t:${id}-->\n\n## Done\n`;

test('enrolling one of two task files shows only its tasks; a file created later waits as new', { skip: executable ? false : 'vorn_test_transport is not built' }, async () => {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'orlix-enrol-')));
  const home = join(root, 'home');
  const project = join(root, 'project');
  mkdirSync(home);
  mkdirSync(join(project, 'docs'), { recursive: true });
  writeFileSync(join(project, 'VORN.md'), file('rootwork', 'aaa111'));
  writeFileSync(join(project, 'docs', 'VORN.md'), file('docswork', 'bbb222'));
  const before = readFileSync(join(project, 'docs', 'VORN.md'), 'utf8');

  const bridge = await new TransportBridge(executable, { HOME: home, TZ: 'UTC', VORN_AI_STORE: join(home, 'ai.json') }).start();
  let app;
  try {
    app = await openApp(shared.browser, shared.server.url, { transport: bridge, reducedMotion: 'reduce' });
    const { page } = app;
    await page.getByRole('heading', { name: '选择项目目录' }).waitFor();
    bridge.dialogAnswer = project;
    await page.locator('.project-empty').getByRole('button', { name: '选择项目', exact: true }).click();

    const dialog = page.getByRole('dialog', { name: '录入任务来源' });
    await dialog.waitFor();
    await dialog.getByText(`发现 2 个任务文件`, { exact: false }).waitFor();
    const boxes = await dialog.getByRole('checkbox').evaluateAll((list) => list.map((b) => b.getAttribute('aria-label')));
    assert.equal(boxes.length, 2);
    const docs = boxes.find((label) => label.includes('docs'));
    assert.ok(docs, `a row for docs/VORN.md among ${boxes}`);
    await dialog.getByRole('checkbox', { name: docs }).uncheck();
    await dialog.getByRole('button', { name: '录入所选（1）' }).click();
    await dialog.waitFor({ state: 'detached' });

    const strip = page.getByRole('region', { name: '项目任务来源' });
    await strip.getByText('已录入 1 / 2 个来源').waitFor();
    await page.getByText('rootwork', { exact: true }).waitFor();
    assert.equal(await page.getByText('docswork', { exact: true }).count(), 0);
    const stored = await page.evaluate((key) => JSON.parse(localStorage.getItem(key)), `vorn.source-enrollment.v1:${project}`);
    assert.equal(stored.enrolled.length, 1);
    assert.equal(stored.seen.length, 2);

    // a third file made outside the app reaches the strip through the project watcher
    mkdirSync(join(project, 'notes'));
    writeFileSync(join(project, 'notes', 'VORN.md'), file('noteswork', 'ccc333'));
    await strip.getByRole('button', { name: '发现 1 个新来源，尚未录入' }).waitFor({ timeout: 15000 });
    await strip.getByText('已录入 1 / 3 个来源').waitFor();
    assert.equal(await page.getByText('noteswork', { exact: true }).count(), 0, 'a new source is not shown before it is enrolled');
    assert.equal(readFileSync(join(project, 'docs', 'VORN.md'), 'utf8'), before, 'enrolment writes no task file');
    assert.deepEqual(app.errors, []);
  } finally {
    await app?.close();
    await bridge.stop();
    rmSync(root, { recursive: true, force: true });
  }
});
