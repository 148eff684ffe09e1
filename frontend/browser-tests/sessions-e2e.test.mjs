// End to end against the real desktop side: the session section of a project's
// detail panel begins, finishes and interrupts agent work sessions through the
// session commands of vorn_test_transport, with the registry and the project in
// a private temporary folder. Skipped when the transport executable has not
// been built.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { openApp, sharedBrowser } from './harness.mjs';
import { TransportBridge, findTransport } from './transport-bridge.mjs';

const executable = findTransport();

const shared = sharedBrowser(undefined, { enabled: Boolean(executable) });

const TASKS =
  '---\nvorn-spec: 1\ncolumns:\n  - {id: todo, name: Todo}\n  - {id: done, name: Done, type: done}\n---\n\n' +
  '## Todo\n\n- [ ] Wire the watcher <!--t:abc123-->\n\n## Done\n';

test('sessions: begin a session for a registered project, finish it with a check and linked tasks, resume, interrupt the next', { skip: executable ? false : 'vorn_test_transport is not built' }, async () => {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'orlix-sessions-e2e-')));
  const home = join(root, 'home');
  const project = join(root, 'alpha');
  for (const dir of [home, project]) mkdirSync(dir);
  writeFileSync(join(project, 'VORN.md'), TASKS);

  const bridge = await new TransportBridge(executable, {
    HOME: home,
    TZ: 'UTC',
    VORN_AI_STORE: join(home, 'ai.json'),
    VORN_WORKSPACE_STORE: join(root, 'registry'),
  }).start();
  let app;
  try {
    const workspace = await bridge.invoke('workspace_create', { name: 'Agents', description: '' });
    const { project: registered } = await bridge.invoke('workspace_add_project', { workspaceId: workspace.id, path: project });

    app = await openApp(shared.browser, shared.server.url, { transport: bridge, reducedMotion: 'reduce' });
    const { page } = app;
    await page.getByRole('navigation', { name: '主要视图' }).getByRole('button', { name: /工作空间/ }).click();
    const card = page.locator('.ws-project', { has: page.locator('.ws-project__name', { hasText: /^alpha$/ }) });
    await card.getByRole('button', { name: '档案' }).click();
    const panel = card.locator('.ws-panel');
    const sessions = panel.getByRole('region', { name: '开发会话' });
    await sessions.getByTestId('session-list').getByText('还没有会话记录。开始一个会话，跨天恢复上下文。').waitFor();
    assert.equal(await sessions.getByTestId('session-resume').count(), 0);

    // Begin with Enter.
    const goal = sessions.getByPlaceholder('本次会话目标，例如：接入 watcher 增量扫描');
    await goal.fill('接入 watcher 增量扫描');
    await goal.press('Enter');
    await panel.getByRole('status').filter({ hasText: '会话已开始' }).waitFor();
    const resume = sessions.getByTestId('session-resume');
    await resume.getByText('进行中').waitFor();
    await resume.getByText('待续：接入 watcher 增量扫描').waitFor();
    await sessions.getByTestId('session-list').getByText('接入 watcher 增量扫描').waitFor();
    assert.equal(await goal.count(), 0, 'the begin row is hidden while a session is active');
    const [active] = await bridge.invoke('session_list', { projectId: registered.id });
    assert.equal(active.status, 'active');

    // Finish with a check, next steps and two linked tasks, one of them unknown.
    await sessions.getByRole('textbox', { name: '已完成（每行一项）' }).fill('watcher\n\n  debounce  ');
    await sessions.getByRole('textbox', { name: '验证命令' }).fill('make check-quick');
    await sessions.getByRole('textbox', { name: '结果' }).fill('绿');
    await sessions.getByRole('textbox', { name: '证据' }).fill('148s');
    await sessions.getByRole('textbox', { name: '下一步（每行一项）' }).fill('incremental scan');
    await sessions.getByRole('textbox', { name: '给下次会话的上下文' }).fill('see the notes');
    await sessions.getByRole('textbox', { name: /^关联任务 ID/ }).fill('abc123，zzz999');
    await sessions.getByRole('button', { name: '完成会话' }).click();
    await panel.getByRole('status').filter({ hasText: '会话总结已写入 .orlix/sessions/' }).waitFor();
    await resume.getByText('已完成').waitFor();
    await resume.getByText('待续：incremental scan').waitFor();
    const lines = resume.locator('li');
    await lines.filter({ hasText: 'zzz999' }).getByText(/未在根 VORN\.md 找到/).waitFor();
    assert.match(await lines.filter({ hasText: 'abc123' }).innerText(), /^abc123 ○ 未完成 · todo · Wire the watcher$/);
    assert.equal(await sessions.getByRole('button', { name: '完成会话' }).count(), 0);

    const sent = bridge.callsOf('session_finish').at(-1);
    assert.deepEqual(sent.args.input, {
      completed: ['watcher', 'debounce'],
      decisions: [],
      validation: [{ command: 'make check-quick', result: '绿', evidence: '148s' }],
      unresolved: [],
      next_actions: ['incremental scan'],
      task_ids: ['abc123', 'zzz999'],
      context_for_next: 'see the notes',
    });
    const summary = await bridge.invoke('session_resume', { projectId: registered.id });
    assert.match(summary.summary_markdown, /\| make check-quick \| 绿 \| 148s \|/);
    const files = readdirSync(join(project, '.orlix', 'sessions'));
    assert.deepEqual(files, [summary.latest.file_name]);
    assert.equal(readFileSync(join(project, '.orlix', 'sessions', files[0]), 'utf8'), summary.summary_markdown);

    // The form is empty again for the next session; an interrupted one shows as such.
    await goal.fill('second round');
    await sessions.getByRole('button', { name: '开始会话' }).click();
    await resume.getByText('待续：second round').waitFor();
    assert.equal(await sessions.getByRole('textbox', { name: '验证命令' }).inputValue(), '');
    await sessions.getByRole('button', { name: '中断' }).click();
    await panel.getByRole('status').filter({ hasText: '会话已标记为中断' }).waitFor();
    await resume.getByText('已中断').waitFor();
    await goal.waitFor();
    const listed = await bridge.invoke('session_list', { projectId: registered.id });
    // An interrupted file carries its note below the goal, inside the goal's section.
    assert.deepEqual(listed.map((s) => [s.goal.split('\n')[0], s.status]), [['second round', 'interrupted'], ['接入 watcher 增量扫描', 'completed']]);
    assert.equal(existsSync(join(project, '.orlix', 'sessions')), true);
    assert.deepEqual(app.errors, []);
  } finally {
    await app?.close();
    await bridge.stop();
    rmSync(root, { recursive: true, force: true });
  }
});
