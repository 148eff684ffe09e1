// End to end against the real desktop side: the workspaces view drives the
// registry commands of vorn_test_transport with the registry in a private
// temporary folder (VORN_WORKSPACE_STORE). Skipped when the transport
// executable has not been built.

import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { openApp, sharedBrowser, until } from './harness.mjs';
import { TransportBridge, findTransport } from './transport-bridge.mjs';

const executable = findTransport();

const shared = sharedBrowser(undefined, { enabled: Boolean(executable) });

const board = (task) =>
  `---\nvorn-spec: 1\ncolumns:\n  - {id: todo, name: Todo}\n  - {id: done, name: Done, type: done}\n---\n\n## Todo\n\n- [ ] ${task} <!--t:abc123-->\n\n## Done\n`;

test('workspaces: create a workspace, register two folders, open one on the board, edit its profile twice quickly, scan its environment', { skip: executable ? false : 'vorn_test_transport is not built' }, async () => {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'orlix-ws-e2e-')));
  const home = join(root, 'home');
  const first = join(root, 'first');
  const second = join(root, 'second');
  for (const dir of [home, first, second]) mkdirSync(dir);
  writeFileSync(join(first, 'VORN.md'), board('Task of the first project'));
  writeFileSync(join(first, 'package.json'), JSON.stringify({ scripts: { build: 'vite build' }, devDependencies: { vite: '7' } }));
  writeFileSync(join(first, 'Makefile'), 'test:\n\tnpm test\n');
  writeFileSync(join(second, 'VORN.md'), board('Task of the second project'));

  const bridge = await new TransportBridge(executable, {
    HOME: home,
    TZ: 'UTC',
    VORN_AI_STORE: join(home, 'ai.json'),
    VORN_WORKSPACE_STORE: join(root, 'registry'),
  }).start();
  let app;
  try {
    app = await openApp(shared.browser, shared.server.url, { transport: bridge, reducedMotion: 'reduce' });
    const { page } = app;
    const nav = page.getByRole('navigation', { name: '主要视图' });
    const toWorkspaces = async () => {
      await nav.getByRole('button', { name: /工作空间/ }).click();
      await page.getByRole('heading', { name: '工作空间', level: 1 }).waitFor();
    };

    // A first start shows the default workspace; then one of our own.
    await toWorkspaces();
    await page.getByRole('heading', { name: '默认工作空间' }).waitFor();
    await page.getByRole('button', { name: '新建工作空间' }).click();
    await page.getByRole('textbox', { name: '工作空间名称' }).fill('  Client Work ');
    await page.getByRole('button', { name: '创建', exact: true }).click();
    const workspace = page.locator('.ws-block', { has: page.getByRole('heading', { name: 'Client Work', exact: true }) });
    await workspace.getByText('还没有项目。添加一个真实目录，或从其他工作空间共享项目。').waitFor();
    assert.deepEqual((await bridge.invoke('workspace_list', {})).map((w) => w.name), ['默认工作空间', 'Client Work']);

    // Two folders; a newly registered one opens on the board.
    for (const [dir, task] of [[first, 'Task of the first project'], [second, 'Task of the second project']]) {
      bridge.dialogAnswer = dir;
      await workspace.getByRole('button', { name: '添加项目' }).click();
      await page.locator('.task-card__body', { hasText: task }).waitFor();
      await toWorkspaces();
    }
    assert.deepEqual(bridge.dialogs.map((d) => d.title), ['选择项目根目录', '选择项目根目录']);
    const card = (name) => page.locator('.ws-project', { has: page.locator('.ws-project__name', { hasText: new RegExp(`^${name}$`) }) });
    await card('first').waitFor();
    await card('second').getByText('当前打开').waitFor();

    // Open the first one: the board shows it.
    await card('first').getByRole('button', { name: '打开' }).click();
    await page.locator('.task-card__body', { hasText: 'Task of the first project' }).waitFor();
    const [registered] = (await bridge.invoke('workspace_list', {}))[1].projects;
    assert.equal(registered.root_path, first);
    assert.equal(typeof registered.last_opened_at, 'number');

    // Opening it again while it is the open project shows its board too.
    await toWorkspaces();
    await card('first').getByText('当前打开').waitFor();
    const opened = bridge.callsOf('workspace_open_project').length;
    await card('first').getByRole('button', { name: '打开' }).click();
    await page.locator('.task-card__body', { hasText: 'Task of the first project' }).waitFor({ timeout: 5000 });
    assert.equal(bridge.callsOf('workspace_open_project').length, opened + 1);

    // Its profile: two edits in quick succession both land.
    await toWorkspaces();
    await card('first').getByRole('button', { name: '档案' }).click();
    const panel = card('first').locator('.ws-panel');
    const goal = panel.getByRole('textbox', { name: '项目目标' });
    await goal.waitFor();
    await goal.fill('Keep the boards honest');
    const milestone = panel.getByRole('textbox', { name: '当前里程碑' });
    await milestone.click();
    await milestone.fill('v1 desktop');
    await panel.getByRole('textbox', { name: '下一步' }).click();
    await until(async () => bridge.callsOf('project_profile_set').length >= 2, 10000);
    await panel.getByRole('status').filter({ hasText: '档案已保存' }).waitFor();
    await until(async () => {
      const stored = await bridge.invoke('project_profile_get', { projectId: registered.id });
      return stored.description === 'Keep the boards honest' && stored.current_milestone === 'v1 desktop';
    }, 10000);
    const stored = await bridge.invoke('project_profile_get', { projectId: registered.id });
    assert.equal(stored.lifecycle_status, 'active');

    // Its environment: scanned, the declaration kept (once the profile's
    // saves have all come back, so their message cannot follow the scan's).
    await card('first').locator('.ws-panel:not([aria-busy="true"])').waitFor();
    await panel.getByText('尚未扫描').waitFor();
    await panel.getByRole('button', { name: '扫描环境' }).click();
    await panel.getByRole('status').filter({ hasText: '扫描完成（已保留声明环境）' }).waitFor();
    await panel.getByText('运行时：vite · node').waitFor();
    await panel.getByText('命令：build · test').waitFor();
    await panel.getByText('来源：package.json · Makefile').waitFor();
    const environment = await bridge.invoke('environment_get', { projectId: registered.id });
    assert.equal(environment.status, 'scanned');
    assert.equal(environment.declared_json, '{}');
    assert.deepEqual(app.errors, []);
  } finally {
    await app?.close();
    await bridge.stop();
    rmSync(root, { recursive: true, force: true });
  }
});
