// The command bar: quick add in single-file and multi-source projects, the
// ⌘K shortcut, Enter during an input method's composition, the revision and
// the reload, the browser's "打开项目" dialog, the read-only service and the
// narrow window.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { A, B, BoardBridge, twoSourceBoard } from './board-support.mjs';
import { desktopWithProject, fixture, openApp, sharedBrowser, startServer, until } from './harness.mjs';

const shared = sharedBrowser();
const field = (page) => page.getByRole('textbox', { name: '快速新增 Project Task' });
const addButton = (page) => page.locator('.quick-add__submit');

test('single file: a line with tokens goes to the chosen column; the field empties; ⌘K focuses it', async () => {
  const single = fixture('single-snapshot.json');
  const bridge = desktopWithProject(single).answer('mutate', ({ intent }) => ({
    ...single,
    revision: 'fedcba9876543210',
    tasks: [...single.tasks, { ...single.tasks[0], id: 'n3w001', body: intent.body, column: intent.column }],
  }));
  const app = await openApp(shared.browser, shared.server.url, { transport: bridge });
  const { page } = app;
  try {
    await page.locator('.command-project', { hasText: 'solo' }).waitFor();
    assert.equal(await page.locator('.revision-chip').textContent(), 'REV 89abcdef');
    assert.equal(await page.locator('.revision-chip').getAttribute('title'), 'Snapshot revision 0123456789abcdef');
    assert.equal(await field(page).getAttribute('placeholder'), '快速新增 Project Task…');
    // the columns of the file, starting on the first open one
    assert.deepEqual(await page.getByRole('combobox', { name: '新增到列' }).locator('option').allTextContents(), ['Vorn', 'Done']);
    assert.equal(await page.getByRole('combobox', { name: '新增到列' }).inputValue(), 'todo');
    assert.equal(await addButton(page).isDisabled(), true, 'nothing typed');

    // the key cap names the key Linux keyboards have
    assert.equal(await page.locator('.quick-add .key-cap').textContent(), 'Ctrl K');
    await page.locator('.goal-heading h1').click();
    await page.keyboard.press('Control+K');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'quick-add-body');

    // Enter while an input method composes does not submit
    await field(page).fill('Release notes #docs @lin !2 📅2030-01-15');
    await field(page).dispatchEvent('keydown', { key: 'Enter', code: 'Enter', keyCode: 229, isComposing: true, bubbles: true });
    await page.waitForTimeout(100);
    assert.equal(bridge.callsOf('mutate').length, 0);

    await page.getByRole('combobox', { name: '新增到列' }).selectOption('done');
    await field(page).press('Enter');
    await until(() => bridge.callsOf('mutate').length === 1);
    assert.deepEqual(bridge.callsOf('mutate')[0].args, {
      intent: { type: 'add_task', body: 'Release notes #docs @lin !2 📅2030-01-15', column: 'done' },
    });
    await until(async () => (await field(page).inputValue()) === '');
    assert.equal(await page.locator('.revision-chip').textContent(), 'REV 76543210');

    const reads = bridge.callsOf('snapshot').length;
    await page.getByRole('button', { name: '重新载入 Snapshot' }).click();
    await until(() => bridge.callsOf('snapshot').length === reads + 1);
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});

test('several sources: no source, no add; a source without columns offers 无列; a failed add keeps the text', async () => {
  const board = twoSourceBoard();
  board.columns = board.columns.filter((c) => c.source_path === A);
  const bridge = new BoardBridge(board);
  const app = await openApp(shared.browser, shared.server.url, { transport: bridge });
  const { page } = app;
  try {
    const source = page.getByRole('combobox', { name: '新增到来源' });
    await source.waitFor();
    assert.deepEqual(await source.locator('option').allTextContents(), ['请选择来源文件', A, B]);
    await field(page).fill('needs a source');
    assert.equal(await addButton(page).isDisabled(), true, 'no source chosen');
    assert.deepEqual(await page.getByRole('combobox', { name: '新增到列' }).locator('option').allTextContents(), ['无列']);
    // Enter adds nothing, and the bar says why beside the field
    await field(page).press('Enter');
    const why = page.locator('#quick-add-why');
    assert.equal(await why.textContent(), '先选择来源（共 2 个）');
    assert.equal(await field(page).getAttribute('aria-describedby'), 'quick-add-why');
    assert.equal(bridge.writes.length, 0);

    await source.selectOption(B);
    assert.equal(await why.count(), 0);
    assert.equal(await addButton(page).isDisabled(), false);
    assert.deepEqual(await page.getByRole('combobox', { name: '新增到列' }).locator('option').allTextContents(), ['无列']);
    await addButton(page).click();
    await until(() => bridge.writes.length === 1);
    assert.deepEqual(bridge.writes[0], { sourcePath: B, intent: { type: 'add_task', body: 'needs a source', column: null } });
    await until(async () => (await field(page).inputValue()) === '');
    assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('vorn.new-source:/p'))), B);

    // the desktop refuses the next one: the text stays and the banner explains
    bridge.answer('project_mutate', () => {
      throw 'operation would create an invalid task line: empty body';
    });
    await source.selectOption(A);
    assert.deepEqual(await page.getByRole('combobox', { name: '新增到列' }).locator('option').allTextContents(), ['Todo', 'Doing', 'Done']);
    await field(page).fill('refused');
    await field(page).press('Enter');
    await page.locator('.status-banner').waitFor();
    assert.equal(await field(page).inputValue(), 'refused');
  } finally {
    await app.close();
  }
});

test('one writable source: a line goes to it without a choice, nothing is stored, and an empty Enter says why', async () => {
  const board = twoSourceBoard();
  board.sources = board.sources.map((s) => (s.path === B ? { ...s, status: 'unmanaged', writable: false } : s));
  board.columns = board.columns.filter((c) => c.source_path === A);
  board.tasks = board.tasks.filter((t) => t.source_path === A);
  const bridge = new BoardBridge(board);
  const app = await openApp(shared.browser, shared.server.url, { transport: bridge });
  const { page } = app;
  try {
    const source = page.getByRole('combobox', { name: '新增到来源' });
    await source.waitFor();
    // the only writable source shows as the destination; its columns are offered
    assert.equal(await source.inputValue(), A);
    assert.deepEqual(await page.getByRole('combobox', { name: '新增到列' }).locator('option').allTextContents(), ['Todo', 'Doing', 'Done']);
    await field(page).press('Enter');
    assert.equal(await page.locator('#quick-add-why').textContent(), '先输入任务内容');
    assert.equal(bridge.writes.length, 0);

    await field(page).fill('first of many');
    assert.equal(await page.locator('#quick-add-why').count(), 0);
    await field(page).press('Enter');
    await until(() => bridge.writes.length === 1);
    assert.deepEqual(bridge.writes[0], { sourcePath: A, intent: { type: 'add_task', body: 'first of many', column: 'todo' } });
    await until(async () => (await field(page).inputValue()) === '');
    assert.equal(await page.evaluate(() => localStorage.getItem('vorn.new-source:/p')), null);
    // the board still shows every source
    assert.equal(await page.getByRole('combobox', { name: '任务来源' }).inputValue(), '');
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});

test('a browser opens the "打开项目" dialog and accepts only a local service root', async () => {
  const app = await openApp(shared.browser, shared.server.url);
  const { page } = app;
  try {
    await page.locator('.command-project').click();
    const dialog = page.getByRole('dialog', { name: '打开项目' });
    await dialog.waitFor();
    const address = dialog.getByRole('textbox', { name: '本机项目服务地址' });
    assert.equal(await address.inputValue(), 'http://127.0.0.1:3017/');
    assert.equal(await dialog.getByRole('link', { name: '打开本机项目服务' }).getAttribute('href'), 'http://127.0.0.1:3017/');
    for (const [text, ok] of [
      ['http://localhost:3017/x', false],
      ['https://127.0.0.1:3017/', false],
      ['http://[::1]:3017/', true],
    ]) {
      await address.fill(text);
      assert.equal(await dialog.getByRole('link', { name: '打开本机项目服务' }).count(), ok ? 1 : 0, text);
      assert.equal(await dialog.getByRole('alert').count(), ok ? 0 : 1, text);
    }
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
  } finally {
    await app.close();
  }
});

test('a read-only project service: the notice shows and quick add is off', async () => {
  const snapshot = fixture('single-snapshot.json');
  const server = await startServer(undefined, {
    '/api/v1/health': { body: { ok: true, read_only: true, project: 'solo' } },
    '/api/v1/snapshot': { body: snapshot },
  });
  const app = await openApp(shared.browser, server.url);
  const { page } = app;
  try {
    await page.locator('.read-only-notice').waitFor();
    assert.equal(await page.locator('main.workspace').getAttribute('class'), 'workspace is-read-only');
    assert.equal(await page.locator('.read-only-notice').textContent(), 'RO只读模式此设备仅可查看；新增、完成、拖拽、导入与恢复均已停用。');
    assert.equal(await field(page).isDisabled(), true);
    assert.equal(await field(page).getAttribute('placeholder'), '只读模式下不能新增任务');
    assert.equal(await addButton(page).textContent(), '只读');
    assert.equal(await page.locator('.command-project').getAttribute('title'), '查看项目连接方式（当前服务只读）');
    await page.keyboard.press('Control+K');
    assert.notEqual(await page.evaluate(() => document.activeElement?.id), 'quick-add-body');
    await page.locator('.command-project').click({ force: true });
    const dialog = page.getByRole('dialog', { name: '打开项目' });
    await dialog.getByText('服务端项目：solo').waitFor();
  } finally {
    await app.close();
    await server.close();
  }
});

test('a narrow window keeps quick add on its own row, the project button on the row below', async () => {
  const bridge = new BoardBridge(twoSourceBoard());
  const app = await openApp(shared.browser, shared.server.url, { transport: bridge, viewport: { width: 700, height: 760 } });
  const { page } = app;
  try {
    await field(page).waitFor();
    const bar = await page.locator('.command-bar').boundingBox();
    const form = await page.locator('.quick-add').boundingBox();
    assert.ok(form.width > bar.width - 40, 'the quick-add form spans the bar');
    const project = await page.locator('.command-project').boundingBox();
    assert.ok(project && project.y >= form.y + form.height, `project button below quick add: ${JSON.stringify(project)}`);
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= 700, `no horizontal overflow (${width})`);
    await page.getByRole('combobox', { name: '新增到来源' }).selectOption(A);
    await field(page).fill('from a phone');
    await page.getByRole('button', { name: '添加' }).click();
    await until(() => bridge.writes.length === 1);
    assert.equal(bridge.writes[0].intent.body, 'from a phone');
  } finally {
    await app.close();
  }
});
