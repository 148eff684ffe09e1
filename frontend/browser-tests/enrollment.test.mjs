// Source enrolment against a fake bridge: a project with several sources asks
// once which of them the board shows on this device, later discoveries wait as
// new sources, and the views see only the enrolled ones.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { FakeBridge, openApp, sharedBrowser, until } from './harness.mjs';
import { source, task } from './board-support.mjs';

const shared = sharedBrowser();

const ROOT = '/home/u/proj';
const A = `${ROOT}/a.md`;
const B = `${ROOT}/docs/b.md`;
const C = `${ROOT}/c.md`;
const D = `${ROOT}/notes/d.md`;
const KEY = `vorn.source-enrollment.v1:${ROOT}`;

const SOURCES = {
  [A]: source(A, { task_count: 2 }),
  [B]: source(B, { status: 'unmanaged', writable: false, task_count: 1, error: 'line 3: broken frontmatter' }),
  [C]: source(C, { writable: false, task_count: 3 }),
  [D]: source(D, { task_count: 1 }),
};

/** A project of the given sources; each has one column and one task named after its file. */
function project(paths) {
  return {
    project_path: ROOT,
    revision: 'r1',
    completion_policy: 'normal',
    columns: paths.map((p) => ({ id: 'todo', name: 'Todo', done: false, source_path: p })),
    tasks: paths.map((p, i) => task({ id: `t${i}`, body: `task of ${p.split('/').pop()}`, column: 'todo', source_path: p })),
    today: { overdue: [], today: [], upcoming: [], next: [] },
    sources: paths.map((p) => SOURCES[p]),
    selected_source: null,
    warnings: [],
  };
}

/** A desktop whose project can gain sources; reads honour the selected source. */
function bridgeFor(paths) {
  const bridge = new FakeBridge();
  bridge.paths = paths;
  const read = (args = {}) => ({ ...project(bridge.paths), selected_source: args.sourcePath ?? null });
  return bridge
    .answer('desktop_status', { startup_ms: 1, shortcut_status: { status: 'registered' } })
    .answer('credential_get', null)
    .answer('snapshot', read)
    .answer('project_snapshot', read);
}

const stored = (page, key = KEY) => page.evaluate((k) => JSON.parse(localStorage.getItem(k)), key);

test('three sources ask once; cancelling enrols all; a source found later is new and can be enrolled', async () => {
  const bridge = bridgeFor([A, B, C]);
  const app = await openApp(shared.browser, shared.server.url, { transport: bridge });
  try {
    const { page } = app;
    const first = page.getByRole('dialog', { name: '录入任务来源' });
    await first.waitFor();
    assert.equal(
      await first.locator('.enrollment__lede').textContent(),
      '在 proj 发现 3 个任务文件。勾选要汇入看板的来源；未勾选的仍在发现列表里，随时可以回来录入。这个选择只保存在本机。',
    );
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), `录入 ${A}`);
    const count = first.getByRole('group', { name: '批量选择' }).locator('.enrollment__count');
    assert.equal(await count.textContent(), '已选 3 / 3 · 6 项任务');
    assert.equal(await first.locator(`li[data-path="${B}"]`).textContent(), `${ROOT}/docs/b.mdline 3: broken frontmatter未接管1 项`);
    assert.equal(await first.locator(`li[data-path="${C}"] .enrollment__status`).textContent(), '只读');
    assert.equal(await first.getByRole('button', { name: '关闭' }).count(), 0, 'the first question has no close button');

    await first.getByRole('button', { name: '只选已管理' }).click();
    assert.equal(await count.textContent(), '已选 2 / 3 · 5 项任务');
    await first.getByRole('button', { name: '清空' }).click();
    const confirm = first.getByRole('button', { name: '录入所选（0）' });
    assert.equal(await confirm.isDisabled(), true);
    assert.equal(await confirm.getAttribute('title'), '至少录入一个来源');
    assert.equal(await first.getByRole('button', { name: '清空' }).isDisabled(), true);

    // cancelling the first question keeps every source and is never asked again
    await page.keyboard.press('Escape');
    await first.waitFor({ state: 'detached' });
    assert.deepEqual(await stored(page), { enrolled: [A, B, C], seen: [A, B, C] });
    const strip = page.getByRole('region', { name: '项目任务来源' });
    await strip.getByText('3 个来源 · 2 个只读或待处理').waitFor();
    await page.reload();
    await strip.getByText('3 个来源 · 2 个只读或待处理').waitFor();
    assert.equal(await page.getByRole('dialog').count(), 0);
    assert.equal(await strip.getByRole('button', { name: /新来源/ }).count(), 0);

    // a fourth file turns up: it waits as a new source until enrolled
    bridge.paths = [A, B, C, D];
    await bridge.emit('desktop://snapshot-changed', project(bridge.paths));
    await strip.getByText('已录入 3 / 4 个来源 · 2 个只读或待处理').waitFor();
    await strip.getByRole('button', { name: '发现 1 个新来源，尚未录入' }).click();
    const adjust = page.getByRole('dialog', { name: '调整录入的来源' });
    await adjust.waitFor();
    assert.equal(await adjust.locator(`li[data-path="${D}"] .enrollment__new`).textContent(), '新发现');
    assert.equal(await adjust.locator('.enrollment__new').count(), 1);
    assert.equal(await adjust.getByRole('checkbox', { name: `录入 ${D}` }).isChecked(), false);
    await adjust.getByRole('checkbox', { name: `录入 ${D}` }).check();
    await adjust.getByRole('checkbox', { name: `录入 ${B}` }).uncheck();
    await adjust.getByRole('checkbox', { name: `录入 ${C}` }).uncheck();
    await adjust.getByRole('button', { name: '保存（2）' }).click();
    await adjust.waitFor({ state: 'detached' });

    assert.deepEqual(await stored(page), { enrolled: [A, D], seen: [A, B, C, D] });
    await strip.getByText('已录入 2 / 4 个来源').waitFor();
    assert.deepEqual(await strip.getByRole('combobox', { name: '任务来源' }).locator('option').allTextContents(), [
      '所有来源',
      `${A} · 已管理`,
      `${D} · 已管理`,
    ]);
    assert.equal(await strip.getByRole('button', { name: /新来源/ }).count(), 0);
    await page.getByText('task of d.md').waitFor();
    assert.equal(await page.getByText('task of b.md').count(), 0);
    assert.equal(await page.getByText('task of c.md').count(), 0);
    assert.deepEqual(await page.getByRole('combobox', { name: '新增到来源' }).locator('option').allTextContents(), ['请选择来源文件', A, D]);

    // "调整录入…" reopens it; "取消" stores nothing
    await strip.getByRole('button', { name: '调整录入…' }).click();
    await adjust.getByRole('button', { name: '清空' }).click();
    await adjust.getByRole('button', { name: '取消' }).click();
    await adjust.waitFor({ state: 'detached' });
    assert.deepEqual(await stored(page), { enrolled: [A, D], seen: [A, B, C, D] });
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});

test('un-enrolling the selected source switches to all sources and clears the source for new tasks', async () => {
  const bridge = bridgeFor([A, D]).answer('project_mutate', () => project([A, D]));
  const app = await openApp(shared.browser, shared.server.url, {
    transport: bridge,
    storage: {
      [KEY]: JSON.stringify({ enrolled: [A, D], seen: [A, D] }),
      [`vorn.selected-source:${ROOT}`]: JSON.stringify(D),
      [`vorn.new-source:${ROOT}`]: JSON.stringify(D),
    },
  });
  try {
    const { page } = app;
    const strip = page.getByRole('region', { name: '项目任务来源' });
    const select = strip.getByRole('combobox', { name: '任务来源' });
    await until(async () => (await select.inputValue()) === D);
    assert.equal(await page.getByRole('combobox', { name: '新增到来源' }).inputValue(), D);

    await strip.getByRole('button', { name: '调整录入…' }).click();
    const dialog = page.getByRole('dialog', { name: '调整录入的来源' });
    await dialog.getByRole('checkbox', { name: `录入 ${D}` }).uncheck();
    await dialog.getByRole('button', { name: '保存（1）' }).click();

    await until(async () => (await stored(page, `vorn.selected-source:${ROOT}`)) === null);
    assert.deepEqual(bridge.callsOf('snapshot').at(-1)?.args, {}, 'read again with all sources');
    assert.equal(await select.inputValue(), '');
    assert.equal(await stored(page, `vorn.new-source:${ROOT}`), null);
    // a.md, the only enrolled writable source, now takes new tasks without being chosen or stored
    assert.equal(await page.getByRole('combobox', { name: '新增到来源' }).inputValue(), A);
    await strip.getByText('已录入 1 / 2 个来源').waitFor();
    assert.equal(await strip.getByText('聚合浏览；新增需明确选择来源，扫描与分拣请先选单文件。').count(), 0);
    await page.getByRole('textbox', { name: '快速新增 Project Task' }).fill('one more');
    await page.keyboard.press('Enter');
    await until(() => bridge.callsOf('project_mutate').length === 1);
    assert.equal(bridge.callsOf('project_mutate')[0].args.sourcePath, A);
    assert.equal(await stored(page, `vorn.new-source:${ROOT}`), null);
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});

test('a record none of whose sources is still listed falls back to every source, the others waiting as new', async () => {
  const bridge = bridgeFor([A, D]);
  const gone = `${ROOT}/old.md`;
  const app = await openApp(shared.browser, shared.server.url, {
    transport: bridge,
    storage: { [KEY]: JSON.stringify({ enrolled: [gone], seen: [gone, A] }) },
  });
  try {
    const { page } = app;
    const strip = page.getByRole('region', { name: '项目任务来源' });
    await strip.getByText('2 个来源').waitFor();
    await page.getByText('task of a.md').waitFor();
    await page.getByText('task of d.md').waitFor();
    assert.equal(await page.getByRole('dialog').count(), 0, 'a stored choice is not asked again');
    await strip.getByRole('button', { name: '发现 1 个新来源，尚未录入' }).click();
    const dialog = page.getByRole('dialog', { name: '调整录入的来源' });
    // nothing listed is enrolled, so the dialog starts with everything ticked
    assert.equal(await dialog.locator('.enrollment__count').textContent(), '已选 2 / 2 · 3 项任务');
    await dialog.getByRole('button', { name: '关闭' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(await stored(page), { enrolled: [gone], seen: [gone, A] });
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});
