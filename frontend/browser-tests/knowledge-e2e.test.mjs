// End to end against the real desktop side: a registered project's Markdown
// documents are scanned, searched in Chinese and English, read as the
// desktop's cleaned HTML and given a type; the overview then shows the
// project's latest agent session and its document counts. Skipped when the
// transport executable has not been built.

import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { openApp, sharedBrowser } from './harness.mjs';
import { TransportBridge, findTransport } from './transport-bridge.mjs';

const executable = findTransport();

const shared = sharedBrowser(undefined, { enabled: Boolean(executable) });

const board = '---\nvorn-spec: 1\ncolumns:\n  - {id: todo, name: Todo}\n  - {id: done, name: Done, type: done}\n---\n\n## Todo\n\n- [ ] First task <!--t:abc123-->\n\n## Done\n';

test('knowledge and overview: scan, search in Chinese and English, read cleaned HTML, confirm a type, see the session and counts', { skip: executable ? false : 'vorn_test_transport is not built' }, async () => {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'orlix-kn-e2e-')));
  const home = join(root, 'home');
  const project = join(root, 'alpha');
  for (const dir of [home, project, join(project, 'docs'), join(project, 'node_modules', 'x'), join(project, '.orlix', 'sessions')]) {
    mkdirSync(dir, { recursive: true });
  }
  writeFileSync(join(project, 'VORN.md'), board);
  writeFileSync(join(project, 'README.md'), '# Alpha Project\n\nThe quick brown fox keeps NEAR(notes) here.\n');
  writeFileSync(
    join(project, 'docs', '说明.md'),
    '# 项目说明\n\n任务安排：这里介绍项目。\n\n| 列 | 值 |\n|---|---|\n| a | b |\n\n<script>window.__pwned = 1</script>\n<img src="x" onerror="window.__pwned = 2">\n',
  );
  writeFileSync(join(project, 'notes.md'), 'loose notes without a heading\n');
  writeFileSync(join(project, 'node_modules', 'x', 'README.md'), '# dependency 任务\n');
  writeFileSync(
    join(project, '.orlix', 'sessions', 's-1700000000000.md'),
    '---\nsession_id: "s-1700000000000"\nstatus: "active"\nstarted_at: "1700000000000"\n---\n\n# Session Summary\n\n## Goal\n\n接入知识索引\n\n## Completed\n\n## Next Actions\n\n',
  );

  const bridge = await new TransportBridge(executable, {
    HOME: home,
    TZ: 'UTC',
    VORN_AI_STORE: join(home, 'ai.json'),
    VORN_WORKSPACE_STORE: join(root, 'registry'),
  }).start();
  let app;
  try {
    const workspace = await bridge.invoke('workspace_create', { name: 'Docs', description: '' });
    const { project: registered } = await bridge.invoke('workspace_add_project', { workspaceId: workspace.id, path: project });

    app = await openApp(shared.browser, shared.server.url, { transport: bridge, reducedMotion: 'reduce' });
    const { page } = app;
    const nav = page.getByRole('navigation', { name: '主要视图' });
    await nav.getByRole('button', { name: /工作空间/ }).click();
    const card = page.locator('.ws-project', { has: page.locator('.ws-project__name', { hasText: /^alpha$/ }) });
    await card.getByRole('button', { name: '档案' }).click();
    const panel = card.locator('.ws-panel');
    const section = panel.getByRole('region', { name: '知识文档' });

    // Nothing is listed until the first scan.
    await section.getByRole('button', { name: '扫描文档' }).waitFor();
    assert.equal(await section.getByTestId('knowledge-docs').count(), 0);
    await section.getByRole('button', { name: '扫描文档' }).click();
    await panel.getByRole('status').filter({ hasText: '文档扫描完成：4 个文件，建议 4 项分类' }).waitFor();
    const docs = section.getByTestId('knowledge-docs');
    await docs.getByText('docs/说明.md').waitFor();
    assert.equal(await docs.getByRole('listitem').count(), 4);
    assert.equal(await docs.getByText('node_modules/x/README.md').count(), 0);

    // Chinese: two-character words are found; the snippet keeps its marks.
    const search = section.getByTestId('knowledge-search');
    const field = search.getByRole('searchbox', { name: '搜索知识文档' });
    await field.fill('任务');
    await field.press('Enter');
    const hits = section.getByTestId('knowledge-search-hits');
    await hits.locator('.kn-snippet', { hasText: '【任务】' }).waitFor();
    assert.equal(await hits.getByRole('button').count(), 1);
    const snippet = await hits.locator('.kn-snippet').textContent();
    assert.match(snippet, /【任务】安排：这里/, snippet);
    await field.fill('项目 任务');
    await search.getByRole('button', { name: '搜索' }).click();
    await hits.getByText('docs/说明.md').waitFor();

    // English, with full-text syntax taken literally; then a blank query asks nothing.
    await field.fill('NEAR(notes)');
    await field.press('Enter');
    await hits.getByText('README.md').waitFor();
    await hits.getByText('Alpha Project', { exact: true }).waitFor();
    const searches = bridge.callsOf('knowledge_search').length;
    await field.fill('   ');
    await field.press('Enter');
    await section.getByText('没有匹配的文档。').waitFor();
    assert.equal(bridge.callsOf('knowledge_search').length, searches);

    // Read the Chinese document: rendered with its table, cleaned of script.
    await docs.getByRole('button', { name: /项目说明/ }).click();
    const reader = section.getByTestId('knowledge-reader');
    await reader.getByText('docs/说明.md · 未分类 · HTML 由 Markdown 重建，不落盘').waitFor();
    await reader.locator('table td', { hasText: 'b' }).waitFor();
    const html = await reader.locator('.kn-reader__body').innerHTML();
    assert.ok(!/<script|onerror/i.test(html), html);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);

    // Confirm its type.
    await docs.getByRole('combobox', { name: '文档类型 项目说明' }).selectOption('runbook');
    await docs.getByRole('listitem').filter({ hasText: '项目说明' }).getByText('已确认').waitFor();
    const stored = await bridge.invoke('knowledge_list', { projectId: registered.id });
    const confirmed = stored.find((d) => d.relative_path === 'docs/说明.md');
    assert.equal(confirmed.logical_type, 'runbook');
    assert.equal(confirmed.classification_source, 'confirmed');

    // The overview: the latest session and the document counts.
    await nav.getByRole('button', { name: /总览/ }).click();
    const view = page.getByTestId('overview-view');
    const overviewCard = view.getByTestId('overview-card').filter({ hasText: 'alpha' });
    await overviewCard.getByText('会话进行中').waitFor();
    await overviewCard.getByText('接入知识索引').waitFor();
    // README is a brief, VORN.md tasks, 说明 confirmed: notes.md alone awaits a type.
    await overviewCard.getByText('4 · 1 个待确认分类').waitFor();
    const totals = view.getByTestId('overview-totals');
    await totals.getByText('进行中会话').waitFor();
    await totals.getByText('未分类文档').waitFor();
    await view.getByRole('button', { name: '有进行中会话' }).click();
    assert.equal(await view.getByTestId('overview-card').count(), 1);
    await view.getByRole('button', { name: '目录缺失' }).click();
    await view.getByText('这个筛选下没有项目。').waitFor();
    assert.deepEqual(app.errors, []);
  } finally {
    await app?.close();
    await bridge.stop();
    rmSync(root, { recursive: true, force: true });
  }
});
