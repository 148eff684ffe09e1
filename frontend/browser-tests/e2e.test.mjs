// End to end against the real desktop side: the page drives the real command
// layer (vorn_test_transport) on a project in a private temporary HOME; after
// every step the task file's bytes on disk are compared with the expected
// text and the board must show the change. Skipped when the transport
// executable has not been built.

import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { openApp, sharedBrowser, until } from './harness.mjs';
import { TransportBridge, findTransport } from './transport-bridge.mjs';

const executable = findTransport();

const shared = sharedBrowser(undefined, { enabled: Boolean(executable) });

const FRONTMATTER = `---
vorn-spec: 1
completion-policy: strict
columns:
  - {id: todo, name: Todo}
  - {id: doing, name: Doing}
  - {id: done, name: Done, type: done}
---
`;

/** Waits until no event has arrived for 600 ms (the watchers debounce by 100 and 150 ms). */
async function quiet(bridge) {
  let count = -1;
  await until(async () => {
    const now = bridge.events.length;
    const settled = now === count;
    count = now;
    if (!settled) await new Promise((done) => setTimeout(done, 600));
    return settled;
  }, 10000);
}

const file = (body) => `${FRONTMATTER}\n# Tasks\n\n${body}`;

test('the board drives the real desktop side, and outside edits reach it', { skip: executable ? false : 'vorn_test_transport is not built' }, async () => {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'orlix-e2e-')));
  const home = join(root, 'home');
  const project = join(root, 'project');
  mkdirSync(home);
  mkdirSync(project);
  const vorn = join(project, 'VORN.md');
  writeFileSync(vorn, file('## Todo\n\n- [ ] Write the parser <!--t:abc123-->\n\n## Doing\n\n## Done\n'));
  const today = new Date().toISOString().slice(0, 10);

  const bridge = await new TransportBridge(executable, { HOME: home, TZ: 'UTC', VORN_AI_STORE: join(home, 'ai.json') }).start();
  let app;
  /** Waits until the task file holds `expected`, then compares the bytes. */
  const onDisk = async (expected, step) => {
    await until(() => readFileSync(vorn, 'utf8') === expected, 10000).catch(() => {});
    assert.equal(readFileSync(vorn, 'utf8'), expected, step);
  };
  try {
    app = await openApp(shared.browser, shared.server.url, {
      transport: bridge,
      reducedMotion: 'reduce',
      storage: { 'vorn.app-settings.v1': JSON.stringify({ confirmCompletion: true }) },
    });
    const { page } = app;
    const card = (text) => page.locator('.task-card', { has: page.locator('.task-card__body', { hasText: text }) });

    // no project is open yet: choose the folder
    await page.getByRole('heading', { name: '选择项目目录' }).waitFor();
    bridge.dialogAnswer = project;
    await page.locator('.project-empty').getByRole('button', { name: '选择项目', exact: true }).click();
    await card('Write the parser').waitFor();
    assert.equal(await page.locator('.project-switcher strong').textContent(), 'project');

    // a task added by another client appears through the watcher's event
    const added = await bridge.invoke('project_mutate', {
      sourcePath: 'VORN.md',
      intent: { type: 'add_task', body: 'Second task', column: 'todo' },
      projectPath: project,
    });
    const id = added.tasks.find((t) => t.body === 'Second task').id;
    await onDisk(file(`## Todo\n\n- [ ] Write the parser <!--t:abc123-->\n- [ ] Second task <!--t:${id}-->\n\n## Doing\n\n## Done\n`), 'add');
    await card('Second task').waitFor();

    // edit the body
    await card('Second task').locator('.task-card__body').click();
    const field = page.getByRole('textbox', { name: '任务正文 Markdown' });
    await field.fill('Second task, **edited**');
    await page.keyboard.press('Enter');
    const edited = `- [ ] Second task, **edited** <!--t:${id}-->`;
    await onDisk(file(`## Todo\n\n- [ ] Write the parser <!--t:abc123-->\n${edited}\n\n## Doing\n\n## Done\n`), 'body');
    await card('Second task, edited').locator('strong.md-strong', { hasText: 'edited' }).waitFor();

    // priority by key
    await card('Second task, edited').focus();
    await page.keyboard.press('2');
    await onDisk(file(`## Todo\n\n- [ ] Write the parser <!--t:abc123-->\n${edited} !2\n\n## Doing\n\n## Done\n`), 'priority');
    await card('Second task, edited').getByLabel('优先级 2').waitFor();

    // move to the focus column through the task menu
    await card('Second task, edited').getByRole('button', { name: '打开“Second task, edited”的任务菜单' }).click();
    await page.getByRole('menuitem', { name: '开始处理（Doing）' }).click();
    await onDisk(file(`## Todo\n\n- [ ] Write the parser <!--t:abc123-->\n\n## Doing\n${edited} !2\n\n## Done\n`), 'move');
    await page.locator('.focus-lane .task-card--focus', { hasText: 'Second task, edited' }).waitFor();

    // complete with a note: the strict source asks for the outcome
    await page.getByRole('button', { name: '完成“Second task, edited”', exact: true }).click();
    const outcome = page.getByRole('dialog', { name: '确认任务结局' });
    await outcome.waitFor();
    await outcome.getByRole('textbox').fill('merged in main');
    await outcome.getByRole('button', { name: '确认完成' }).click();
    await outcome.waitFor({ state: 'detached' });
    const completed = `- [x] Second task, **edited** <!--t:${id}--> !2\n      ↳ merged in main <!--n:${id}-->`;
    await onDisk(file(`## Todo\n\n- [ ] Write the parser <!--t:abc123-->\n\n## Doing\n${completed}\n\n## Done\n`), 'complete');
    const done = page.locator('.done-region .task-card', { hasText: 'Second task, edited' });
    await done.getByText('↳ merged in main').waitFor();
    await done.getByText('仍在「Doing」，拖动或打开菜单归档到「Done」').waitFor();

    // mark the other one failed
    await card('Write the parser').getByRole('button', { name: '记录“Write the parser”的失败' }).click();
    await page.getByRole('textbox', { name: '失败原因' }).fill('lexer broke');
    await page.keyboard.press('Enter');
    const failed = `- [ ] Write the parser <!--t:abc123--> ⚠${today}\n      ↳ lexer broke <!--n:abc123-->`;
    await onDisk(file(`## Todo\n\n${failed}\n\n## Doing\n${completed}\n\n## Done\n`), 'fail');
    await card('Write the parser').getByLabel(`上次失败于 ${today}`).waitFor();
    await card('Write the parser').getByText('↳ lexer broke').waitFor();

    // an edit of the file from outside reaches the board through
    // desktop://snapshot-changed: once the watcher is quiet after the writes,
    // nothing else makes the page read the project again
    await quiet(bridge);
    const reads = bridge.callsOf('snapshot').length + bridge.callsOf('project_snapshot').length;
    writeFileSync(vorn, file(`## Todo\n\n${failed}\n- [ ] Written outside the app <!--t:out001-->\n\n## Doing\n${completed}\n\n## Done\n`));
    await card('Written outside the app').waitFor({ timeout: 10000 });
    assert.ok(bridge.events.some((e) => e.event === 'desktop://snapshot-changed' && e.data.includes('Written outside the app')));
    assert.ok(bridge.callsOf('snapshot').length + bridge.callsOf('project_snapshot').length > reads);
    assert.equal(await page.locator('.status-banner').count(), 0);
    assert.deepEqual(
      bridge.callsOf('project_mutate').map((c) => c.args.intent.type),
      ['set_body', 'set_priority', 'move_task', 'set_completed', 'set_failed'],
    );
    assert.deepEqual(app.errors, []);
  } finally {
    await app?.close();
    await bridge.stop();
    rmSync(root, { recursive: true, force: true });
  }
});
