// End to end against the real desktop side: a task typed into the command
// bar with tokens lands in an empty VORN.md; with "勾选完成前先确认" turned off
// in the settings a tick completes at once; the wizard opens from the
// settings and is skipped. Skipped when the transport executable is not built.

import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { openApp, sharedBrowser, until } from './harness.mjs';
import { TransportBridge, findTransport } from './transport-bridge.mjs';

const executable = findTransport();

const shared = sharedBrowser(undefined, { enabled: Boolean(executable) });

const FRONTMATTER = `---
vorn-spec: 1
columns:
  - {id: todo, name: Todo}
  - {id: doing, name: Doing}
  - {id: done, name: Done, type: done}
---
`;

test('quick add, completing without the confirmation, and the wizard, on the real desktop side', { skip: executable ? false : 'vorn_test_transport is not built' }, async () => {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'orlix-e2e-bar-')));
  const home = join(root, 'home');
  const project = join(root, 'project');
  mkdirSync(home);
  mkdirSync(project);
  const vorn = join(project, 'VORN.md');
  const empty = `${FRONTMATTER}\n## Todo\n\n## Doing\n\n## Done\n`;
  writeFileSync(vorn, empty);

  const bridge = await new TransportBridge(executable, { HOME: home, TZ: 'UTC', VORN_AI_STORE: join(home, 'ai.json') }).start();
  let app;
  try {
    app = await openApp(shared.browser, shared.server.url, { transport: bridge, reducedMotion: 'reduce' });
    const { page } = app;
    await page.locator('.project-empty').getByRole('heading', { name: '选择项目目录' }).waitFor();
    bridge.dialogAnswer = project;
    await page.locator('.project-empty').getByRole('button', { name: '选择项目', exact: true }).click();
    await page.getByRole('heading', { name: '还没有 Project Task' }).waitFor();
    // a project lists its task sources; the only one takes new tasks, and may also be chosen
    const sourceChoice = page.getByRole('combobox', { name: '新增到来源' });
    assert.equal(await sourceChoice.inputValue(), 'VORN.md');
    assert.equal(await page.locator('.quick-add__submit').isDisabled(), true);
    await sourceChoice.selectOption({ index: 1 });

    // quick add with tokens into the empty board, into the Doing column
    const field = page.getByRole('textbox', { name: '快速新增 Project Task' });
    await page.keyboard.press('Control+K');
    await until(async () => page.evaluate(() => document.activeElement?.id === 'quick-add-body'));
    await page.getByRole('combobox', { name: '新增到列' }).selectOption({ label: 'Doing' });
    await field.fill('Write the release notes #docs @lin !2 📅2030-01-15');
    await field.press('Enter');
    await until(() => /Write the release notes/.test(readFileSync(vorn, 'utf8')), 10000);
    const text = readFileSync(vorn, 'utf8');
    const id = /- \[ \] Write the release notes #docs @lin !2 📅2030-01-15 <!--t:([a-z0-9]{6,})-->/.exec(text)?.[1];
    assert.ok(id, `the task line with its tokens and a stable ID:\n${text}`);
    assert.equal(text, `${FRONTMATTER}\n## Todo\n\n## Doing\n- [ ] Write the release notes #docs @lin !2 📅2030-01-15 <!--t:${id}-->\n\n## Done\n`);
    const card = page.locator('.focus-lane .task-card', { hasText: 'Write the release notes' });
    await card.getByText('#docs').waitFor();
    await card.getByLabel('优先级 2').waitFor();
    assert.equal(await field.inputValue(), '');

    // turn the confirmation off in the settings, then tick: no dialog
    await page.locator('.sidebar__settings').click();
    const panel = page.getByRole('dialog', { name: '设置', exact: true });
    await panel.getByRole('switch', { name: '勾选完成前先确认' }).uncheck();
    await page.keyboard.press('Escape');
    await panel.waitFor({ state: 'detached' });
    await card.getByRole('button', { name: '完成“Write the release notes”', exact: true }).click();
    await until(() => readFileSync(vorn, 'utf8').includes(`- [x] Write the release notes`), 10000);
    assert.equal(await page.getByRole('dialog', { name: '标为完成？' }).count(), 0);
    assert.match(readFileSync(vorn, 'utf8'), new RegExp(`- \\[x\\] Write the release notes #docs @lin !2 📅2030-01-15 <!--t:${id}-->`));
    await page.locator('.done-region .task-card', { hasText: 'Write the release notes' }).waitFor();

    // the wizard opens from the settings and is skipped
    await page.locator('.sidebar__settings').click();
    await panel.getByRole('button', { name: '打开引导向导' }).click();
    const wizard = page.getByRole('dialog', { name: '引导向导' });
    await wizard.getByText('第 1 步，共 5 步').waitFor();
    await wizard.getByRole('button', { name: '跳过' }).click();
    await wizard.waitFor({ state: 'detached' });

    assert.deepEqual(
      bridge.callsOf('project_mutate').map((c) => c.args.intent.type),
      ['add_task', 'set_completed'],
    );
    assert.equal(await page.locator('.status-banner').count(), 0);
    assert.deepEqual(app.errors, []);
  } finally {
    await app?.close();
    await bridge.stop();
    rmSync(root, { recursive: true, force: true });
  }
});

test('the first task: a fresh home, VORN.md created from the start screen, a line typed and Enter', { skip: executable ? false : 'vorn_test_transport is not built' }, async () => {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'orlix-e2e-first-')));
  const home = join(root, 'home');
  const project = join(root, 'project');
  mkdirSync(home);
  mkdirSync(project);
  const vorn = join(project, 'VORN.md');

  const bridge = await new TransportBridge(executable, { HOME: home, TZ: 'UTC', VORN_AI_STORE: join(home, 'ai.json') }).start();
  let app;
  try {
    app = await openApp(shared.browser, shared.server.url, { transport: bridge, reducedMotion: 'reduce' });
    const { page } = app;
    const start = page.locator('.project-empty');
    await start.getByRole('heading', { name: '选择项目目录' }).waitFor();
    await start.getByRole('button', { name: '还没有 VORN.md？' }).click();
    bridge.dialogAnswer = project;
    await start.getByRole('button', { name: '选择目录并创建 VORN.md' }).click();
    await page.getByRole('heading', { name: '还没有 Project Task' }).waitFor();
    const created = readFileSync(vorn, 'utf8');

    const field = page.getByRole('textbox', { name: '快速新增 Project Task' });
    await field.fill('Write the first task #start');
    await field.press('Enter');
    await until(() => readFileSync(vorn, 'utf8').includes('Write the first task'), 10000);
    const text = readFileSync(vorn, 'utf8');
    const line = /- \[ \] Write the first task #start <!--t:[a-z0-9]{6,}-->/.exec(text)?.[0];
    assert.ok(line, `the task line with a stable ID:\n${text}`);
    // the file gained exactly that line
    assert.equal(text.replace(`${line}\n`, ''), created);
    await page.locator('.task-card__body', { hasText: 'Write the first task' }).waitFor();
    assert.equal(await field.inputValue(), '');
    assert.deepEqual(bridge.callsOf('project_mutate').map((c) => c.args.sourcePath), ['VORN.md']);
    assert.equal(await page.locator('.status-banner').count(), 0);
    assert.deepEqual(app.errors, []);
  } finally {
    await app?.close();
    await bridge.stop();
    rmSync(root, { recursive: true, force: true });
  }
});
