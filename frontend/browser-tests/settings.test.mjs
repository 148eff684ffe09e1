// The settings panel, the provider dialog, the onboarding wizard and the
// agent hint, with a fake desktop; and the panel's narrow-window sections.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { BoardBridge, oneSourceBoard, task } from './board-support.mjs';
import { desktopWithProject, openApp, sharedBrowser, until } from './harness.mjs';

const shared = sharedBrowser();
const stored = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);
const settingsOf = async (page) => JSON.parse(await stored(page, 'vorn.app-settings.v1'));

async function openSettings(page) {
  await page.locator('.sidebar__settings').click();
  const panel = page.getByRole('dialog', { name: '设置', exact: true });
  await panel.waitFor();
  return panel;
}

test('every section writes its setting at once; Escape and the backdrop close the panel', async () => {
  const bridge = desktopWithProject();
  const app = await openApp(shared.browser, shared.server.url, { transport: bridge });
  const { page } = app;
  try {
    const panel = await openSettings(page);
    assert.equal(await panel.getAttribute('aria-modal'), 'true');
    assert.deepEqual(await panel.locator('.settings-section:visible h3').allTextContents(), [
      '首次使用？',
      '操作确认',
      '剪贴板',
      '另存为命名',
      '图片代理',
      '布局密度',
      '打开会话',
      '语义对账',
      '随记迁移',
      '图片预览',
      '使用统计',
    ]);
    // the capture migration runs once per press and reports what it moved
    bridge.answer('capture_migrate_inbox', { migrated: 3, archived_to: '/home/dev/.vorn/inbox.md.migrated-20260105-080910' });
    const migration = panel.locator('[data-section="capture-migration"]');
    await migration.getByRole('button', { name: '立即迁移' }).click();
    await migration.getByText('已迁移 3 条随记到收件箱，原文件改名 inbox.md.migrated-20260105-080910').waitFor();
    assert.equal(bridge.callsOf('capture_migrate_inbox').length, 1);
    // the account section shows the signed-out state and offers sign-in only
    const account = panel.locator('.account-section');
    await account.getByText('未登录：抓图只走直连与公共兜底，失败的图片保留原始链接，不经过任何第三方。').waitFor();
    assert.deepEqual(await account.getByRole('button').allTextContents(), ['登录以启用图片代理']);
    assert.equal(await panel.locator('.settings-provider').textContent(), '尚未配置密钥；语义对账保持关闭。');

    await panel.getByRole('switch', { name: '勾选完成前先确认' }).uncheck();
    await panel.getByRole('switch', { name: '发送匿名使用统计' }).uncheck();
    await panel.getByRole('switch', { name: '点击图片外区域关闭图片预览' }).uncheck();
    await panel.getByRole('radiogroup', { name: '界面密度' }).getByLabel('效率').check();
    assert.equal(await page.locator('.app-shell').getAttribute('data-density'), 'efficient');
    await panel.getByRole('radiogroup', { name: '打开会话' }).getByLabel('每次新开标签页').check();

    const naming = panel.getByRole('radiogroup', { name: '另存为命名' });
    await naming.getByLabel('自定义').check();
    await panel.getByText('用下面的前缀 / 后缀，可只用其一；都留空等同「仅标题」。').waitFor();
    assert.equal(await panel.locator('.settings-affixes__preview').textContent(), '预览：文章标题');
    await panel.getByRole('textbox', { name: '前缀（加在最前）' }).fill('[读] ');
    await panel.getByRole('textbox', { name: '后缀（加在最后）' }).fill(' (Pemtor Orlix)');
    assert.equal(await panel.locator('.settings-affixes__preview').textContent(), '预览：[读] 文章标题 (Pemtor Orlix)');

    assert.deepEqual(await settingsOf(page), {
      confirmCompletion: false,
      density: 'efficient',
      openSession: 'new-tab',
      usageAnalytics: false,
      clipboardImport: true,
      lightboxOutsideClose: false,
      exportNaming: 'custom',
      exportPrefix: '[读] ',
      exportSuffix: ' (Pemtor Orlix)',
      mobileTabBar: { order: ['goal', 'reading', 'overview'], version: 1 },
      mobileTabStyle: 'apple',
    });

    await page.keyboard.press('Escape');
    await panel.waitFor({ state: 'detached' });
    await openSettings(page);
    await page.mouse.click(20, 400); // the dimmed backdrop, over the sidebar
    await panel.waitFor({ state: 'detached' });
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});

test('the provider dialog keeps the key in the credential store and sends nothing for the model list', async () => {
  const saved = new Map();
  const bridge = desktopWithProject()
    .answer('credential_get', ({ name }) => saved.get(name) ?? null)
    .answer('credential_set', ({ name, value }) => {
      if (value === null) saved.delete(name);
      else saved.set(name, value);
      return null;
    });
  const app = await openApp(shared.browser, shared.server.url, { transport: bridge });
  const { page } = app;
  try {
    // from the command bar
    await page.getByRole('button', { name: '模型设置' }).click();
    let dialog = page.getByRole('dialog', { name: '模型提供方设置' });
    await dialog.waitFor();
    const provider = dialog.getByRole('combobox', { name: '提供方' });
    await until(async () => page.evaluate(() => document.activeElement?.tagName === 'SELECT'));
    const model = dialog.getByRole('combobox', { name: '当前模型' });
    await model.fill('claude-fable-5');
    await provider.selectOption('openai');
    assert.equal(await model.inputValue(), 'gpt-5.6-sol', 'a built-in model follows the provider');

    const calls = bridge.calls.length;
    await dialog.getByRole('button', { name: '获取可用模型' }).click();
    await dialog.getByText('已载入 2 个内置模型；远程目录将在后端接线后启用。').waitFor();
    assert.equal(bridge.calls.length, calls, 'the model list asks nothing');

    await model.fill('');
    await dialog.getByRole('button', { name: '添加模型' }).click();
    await dialog.getByText('先输入要加入目录的模型 ID。').waitFor();
    assert.equal(await dialog.getByRole('button', { name: '保存' }).isDisabled(), true);
    await model.fill('gpt-5.6-terra');
    await dialog.getByRole('button', { name: '添加模型' }).click();
    await dialog.getByText('这个模型已经在当前目录中。').waitFor();
    await model.fill('my-local-model');
    await dialog.getByRole('button', { name: '添加模型' }).click();
    await dialog.getByText('已把 my-local-model 加入本地目录。').waitFor();
    assert.deepEqual(await dialog.getByRole('list', { name: '自定义模型' }).locator('li').allTextContents(), ['my-local-model']);
    await provider.selectOption('anthropic');
    assert.equal(await model.inputValue(), 'my-local-model', 'a custom model stays');

    await dialog.getByLabel('API 密钥').fill('sk-test-123');
    await dialog.getByRole('button', { name: '保存' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(saved.get('provider-api-key'), 'sk-test-123');
    const record = JSON.parse(await stored(page, 'vorn.provider-settings.v1'));
    assert.deepEqual(record, { provider: 'anthropic', base_url: '', model: 'my-local-model', custom_models: ['my-local-model'] });
    const everything = await page.evaluate(() => JSON.stringify({ ...localStorage }));
    assert.ok(!everything.includes('sk-test-123'), 'the key never reaches local storage');

    // the settings panel shows the provider and opens the dialog after closing itself
    const panel = await openSettings(page);
    await panel.locator('.settings-provider', { hasText: 'Anthropic · my-local-model' }).waitFor();
    await panel.getByRole('button', { name: '配置模型…' }).click();
    await panel.waitFor({ state: 'detached' });
    dialog = page.getByRole('dialog', { name: '模型提供方设置' });
    await dialog.getByLabel('API 密钥').waitFor();
    assert.equal(await dialog.getByLabel('API 密钥').inputValue(), 'sk-test-123');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
  } finally {
    await app.close();
  }
});

test('the wizard opens from the settings, steps through five steps and can be skipped', async () => {
  const bridge = desktopWithProject();
  const app = await openApp(shared.browser, shared.server.url, { transport: bridge });
  const { page } = app;
  try {
    const panel = await openSettings(page);
    await panel.getByRole('button', { name: '打开引导向导' }).click();
    await panel.waitFor({ state: 'detached' });
    const wizard = page.getByRole('dialog', { name: '引导向导' });
    await wizard.getByText('第 1 步，共 5 步').waitFor();
    assert.equal(await wizard.getByRole('button', { name: '上一步' }).isDisabled(), true);
    const titles = [];
    for (let i = 0; i < 5; i += 1) {
      titles.push(await wizard.locator('h3').textContent());
      if (i < 4) await wizard.getByRole('button', { name: '下一步' }).click();
    }
    assert.deepEqual(titles, ['任务留在你自己的仓库里', '打开一个项目', '先扫描仓库里已有的 VORN', '让 agent 读到这份清单', '对账：只报告，不改写']);
    await wizard.getByRole('button', { name: '完成' }).click();
    await wizard.waitFor({ state: 'detached' });

    // step 2 names the project; step 3 opens the scan view
    await (await openSettings(page)).getByRole('button', { name: '打开引导向导' }).click();
    await wizard.getByRole('button', { name: '下一步' }).click();
    await wizard.getByText('/home/dev/app').waitFor();
    await wizard.getByRole('button', { name: '换一个项目' }).waitFor();
    await wizard.getByRole('button', { name: '下一步' }).click();
    await wizard.getByRole('button', { name: '打开扫描视图' }).click();
    await wizard.waitFor({ state: 'detached' });
    // the project's only writable source is scanned without a choice
    assert.equal(await page.locator('main.workspace').getAttribute('data-route'), 'review');

    await (await openSettings(page)).getByRole('button', { name: '打开引导向导' }).click();
    await wizard.getByText('第 1 步，共 5 步').waitFor();
    await wizard.getByRole('button', { name: '跳过' }).click();
    await wizard.waitFor({ state: 'detached' });
  } finally {
    await app.close();
  }
});

test('the agent hint shows from the third completed task and goes for good', async () => {
  const tasks = [1, 2, 3].map((n) => task({ id: `t${n}`, body: `task ${n}`, column: 'todo', completed: n < 3 }));
  const bridge = new BoardBridge(oneSourceBoard(tasks));
  const app = await openApp(shared.browser, shared.server.url, {
    transport: bridge,
    storage: { 'vorn.app-settings.v1': JSON.stringify({ confirmCompletion: false }) },
  });
  const { page } = app;
  try {
    await page.getByRole('button', { name: '完成“task 3”', exact: true }).waitFor();
    assert.equal(await page.locator('.agent-hint').count(), 0);
    await page.getByRole('button', { name: '完成“task 3”', exact: true }).click();
    await page.locator('.agent-hint').getByText('vorn hooks install').waitFor();
    assert.match(await page.locator('main.workspace').getAttribute('class'), /has-agent-hint/);
    await page.locator('.agent-hint').getByRole('button', { name: '知道了' }).click();
    await page.locator('.agent-hint').waitFor({ state: 'detached' });
    assert.equal(await stored(page, 'vorn.onboarding.agent-hint.v1'), '1');
    await page.reload();
    await page.getByRole('button', { name: '将“task 3”标为未完成' }).waitFor();
    assert.equal(await page.locator('.agent-hint').count(), 0);
  } finally {
    await app.close();
  }
});

test('a narrow window: the panel fills the work area; tabs are edited; more views lead elsewhere', async () => {
  const app = await openApp(shared.browser, shared.server.url, { transport: desktopWithProject(), viewport: { width: 700, height: 900 } });
  const { page } = app;
  try {
    await page.locator('.mobile-tab[data-view="settings"]').click();
    const panel = page.getByRole('dialog', { name: '设置', exact: true });
    await panel.waitFor();
    assert.equal(await panel.getAttribute('aria-modal'), null, 'not modal on a narrow window');
    assert.equal(await page.locator('.settings-scrim').count(), 0);
    const box = await panel.boundingBox();
    assert.ok(box.width >= 699 && box.x <= 1, `fills the width (${box.x}, ${box.width})`);

    const tabs = panel.getByRole('list', { name: '当前底部导航' });
    const more = panel.getByRole('region', { name: '更多视图' });
    const labels = () => tabs.locator('li > span').allTextContents();
    const moreLabels = () => more.getByRole('button').allTextContents();
    assert.deepEqual(await labels(), ['目标', '收件箱', '总览']);
    assert.deepEqual(await moreLabels(), ['工作空间', '象限', 'AI', '扫描与历史', '规范']);

    await panel.getByRole('button', { name: '移除总览' }).click();
    assert.deepEqual(await labels(), ['目标', '收件箱']);
    await panel.getByText('至少保留 2 个视图').waitFor();
    assert.equal(await panel.getByRole('button', { name: '移除目标' }).isDisabled(), true);
    assert.deepEqual(await moreLabels(), ['总览', '工作空间', '象限', 'AI', '扫描与历史', '规范']);
    for (const label of ['AI', '象限', '规范', '工作空间']) await panel.getByRole('button', { name: `加入${label}` }).click();
    await panel.getByText('最多 6 个视图，其余收纳在「我的」').waitFor();
    assert.equal(await panel.getByRole('button', { name: '加入总览' }).isDisabled(), true);
    assert.deepEqual((await settingsOf(page)).mobileTabBar.order, ['goal', 'reading', 'ai', 'quadrant', 'contract', 'workspaces']);
    assert.equal(await page.locator('.mobile-tab-bar').getAttribute('data-count'), '7');

    // hold the first chip, then drag it past the third
    const first = await tabs.locator('li').nth(0).boundingBox();
    const third = await tabs.locator('li').nth(2).boundingBox();
    await page.mouse.move(first.x + 20, first.y + first.height / 2);
    await page.mouse.down();
    await page.waitForTimeout(400);
    assert.equal(await page.evaluate(() => document.body.classList.contains('is-tab-dragging')), true);
    await page.mouse.move(third.x + third.width / 2, third.y + third.height / 2, { steps: 4 });
    await page.mouse.up();
    assert.equal(await page.evaluate(() => document.body.classList.contains('is-tab-dragging')), false);
    await until(async () => (await settingsOf(page)).mobileTabBar.order[2] === 'goal');
    assert.deepEqual((await settingsOf(page)).mobileTabBar.order, ['reading', 'ai', 'goal', 'quadrant', 'contract', 'workspaces']);

    await panel.getByRole('radiogroup', { name: '导航栏样式' }).getByLabel('经典').check();
    assert.equal(await page.locator('.mobile-tab-bar').getAttribute('data-tab-style'), 'classic');

    await more.getByRole('button', { name: '扫描与历史' }).click();
    await panel.waitFor({ state: 'detached' });
    assert.equal(await page.locator('main.workspace').getAttribute('data-route'), 'review');
  } finally {
    await app.close();
  }
});
