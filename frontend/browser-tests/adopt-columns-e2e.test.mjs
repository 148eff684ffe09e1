// End to end against the real desktop side: a plain Markdown list shown
// loose-parsed is adopted after its diff, gets columns from its own headings
// through the column set-up dialog, and is then restored to the version
// before the columns from the write history. The task file's bytes are
// compared after every step; previews never write. Skipped when the
// transport executable has not been built.

import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { openApp, sharedBrowser, until } from './harness.mjs';
import { TransportBridge, findTransport } from './transport-bridge.mjs';

const executable = findTransport();

const shared = sharedBrowser(undefined, { enabled: Boolean(executable) });

const PLAIN = '# Release\n\n## Todo\n\n- write the notes\n- tag the build\n\n## Doing\n\n## Done\n';

const adopted = ([a, b]) =>
  `---\nvorn-spec: 1\n---\n# Release\n\n## Todo\n\n- [ ] write the notes <!--t:${a}-->\n- [ ] tag the build <!--t:${b}-->\n\n## Doing\n\n## Done\n`;

const withColumns = ([a, b]) =>
  '---\ncolumns:\n  - {id: column1, name: "Todo"}\n  - {id: column2, name: "Doing"}\n  - {id: column3, name: "Done", type: done}\nvorn-spec: 1\n---\n' +
  `# Release\n\n## Todo\n\n- [ ] write the notes <!--t:${a}-->\n- [ ] tag the build <!--t:${b}-->\n\n## Doing\n\n## Done\n`;

test('a loose list is adopted, set up with columns from its headings, and restored from history', { skip: executable ? false : 'vorn_test_transport is not built' }, async () => {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'orlix-adopt-')));
  const home = join(root, 'home');
  const project = join(root, 'project');
  mkdirSync(home);
  mkdirSync(project);
  const vorn = join(project, 'VORN.md');
  writeFileSync(vorn, PLAIN);
  const bytes = () => readFileSync(vorn, 'utf8');
  const onDisk = async (expected, step) => {
    await until(() => bytes() === expected, 10000).catch(() => {});
    assert.equal(bytes(), expected, step);
  };

  const bridge = await new TransportBridge(executable, { HOME: home, TZ: 'UTC', VORN_AI_STORE: join(home, 'ai.json') }).start();
  let app;
  try {
    app = await openApp(shared.browser, shared.server.url, {
      transport: bridge,
      reducedMotion: 'reduce',
      // The source chosen before and shown loose-parsed on this device.
      storage: {
        [`vorn.selected-source:${project}`]: JSON.stringify('VORN.md'),
        [`vorn.loose-sources.v1:${project}`]: JSON.stringify(['VORN.md']),
      },
    });
    const { page } = app;
    await page.getByRole('heading', { name: '选择项目目录' }).waitFor();
    bridge.dialogAnswer = project;
    await page.locator('.project-empty').getByRole('button', { name: '选择项目', exact: true }).click();
    await page.getByText('请选择可写来源后新增第一项。', { exact: false }).waitFor();
    // The stored choices of a project are read when the page first loads it.
    await page.reload();

    // adoption: the preview converts the two list items and writes nothing
    const preview = page.locator('.source-preview');
    await preview.getByText('宽松解析 · Beta').waitFor();
    await preview.getByText('宽松解析已开启：把「- 文字」列表项当作任务显示，共 2 项，只读。', { exact: false }).waitFor();
    await preview.getByRole('button', { name: '预览接管差异（转换 2 个列表项）' }).click();
    await preview.getByRole('heading', { name: '接管差异预览' }).waitFor();
    const adoptTable = preview.getByRole('table', { name: '左右对比' });
    assert.deepEqual(await adoptTable.locator('.diff-cell--removed').allTextContents(), ['- write the notes', '- tag the build']);
    assert.equal(await adoptTable.locator('.diff-cell--added').filter({ hasText: '- [ ] write the notes <!--t:' }).count(), 1);
    assert.equal(bytes(), PLAIN, 'a preview writes nothing');
    assert.deepEqual(bridge.callsOf('preview_adopt')[0].args, { sourcePath: 'VORN.md', loose: true });

    await preview.getByRole('button', { name: '确认接管并写入' }).click();
    await until(() => bytes() !== PLAIN, 10000);
    const ids = [...bytes().matchAll(/<!--t:([0-9a-z]+)-->/g)].map((m) => m[1]);
    assert.equal(ids.length, 2);
    assert.notEqual(ids[0], ids[1]);
    await onDisk(adopted(ids), 'adopt');
    const card = (text) => page.locator('.task-card', { has: page.locator('.task-card__body', { hasText: text }) });
    await card('write the notes').waitFor();

    // column set-up from the file's own headings, the done column ticked by hand
    await card('write the notes').getByRole('button', { name: '打开“write the notes”的任务菜单' }).click();
    await page.getByRole('menuitem', { name: '配置任务列…' }).click();
    const dialog = page.getByRole('dialog', { name: '配置任务列' });
    await dialog.getByRole('radio', { name: '使用现有标题' }).check();
    for (const [name, line] of [
      ['Todo', 6],
      ['Doing', 11],
      ['Done', 13],
    ]) {
      await dialog.getByRole('checkbox', { name: `使用「${name}」（第 ${line} 行）` }).check();
    }
    await dialog.getByRole('checkbox', { name: '将「Done」设为完成列' }).check();
    await dialog.getByRole('button', { name: '预览差异' }).click();
    await dialog.getByRole('heading', { name: '差异预览' }).waitFor();
    assert.deepEqual(await dialog.getByRole('list', { name: '将配置的列' }).locator('li').allTextContents(), [
      'Todo 复用现有标题 · 非完成列',
      'Doing 复用现有标题 · 非完成列',
      'Done 复用现有标题 · 完成列',
    ]);
    assert.equal(bytes(), adopted(ids), 'a column preview writes nothing');
    await dialog.getByRole('button', { name: '确认并写入' }).click();
    await dialog.waitFor({ state: 'detached' });
    await onDisk(withColumns(ids), 'columns');
    await page.locator('.task-card', { hasText: 'tag the build' }).waitFor();

    // history: the restore point taken before the column write brings back the adopted text
    await page.locator('.sidebar__nav').getByRole('button', { name: '扫描与历史', exact: false }).click();
    await page.getByRole('button', { name: '刷新历史' }).click();
    const entry = page.locator('.history-list li', { hasText: 'configure-columns' });
    const version = Number(await entry.getAttribute('data-version'));
    await entry.getByRole('button', { name: '预览恢复' }).click();
    await page.getByRole('heading', { name: `恢复到 v${version}` }).waitFor();
    assert.equal(bytes(), withColumns(ids), 'a restore preview writes nothing');
    await page.getByRole('button', { name: '确认并写入' }).click();
    await onDisk(adopted(ids), 'restore');

    assert.deepEqual(
      bridge.callsOf('apply_adopt').map((c) => c.args.loose),
      [true],
    );
    assert.equal(bridge.callsOf('apply_columns').length, 1);
    assert.equal(bridge.callsOf('apply_rewrite')[0].args.op, 'restore');
    assert.deepEqual(app.errors, []);
  } finally {
    await app?.close();
    await bridge.stop();
    rmSync(root, { recursive: true, force: true });
  }
});
