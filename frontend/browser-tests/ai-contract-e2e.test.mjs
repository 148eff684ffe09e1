// End to end against the real desktop side: an agent's record written into
// the AI feed file reaches the AI view through desktop://ai-changed; "转为任务"
// writes the task and its note into VORN.md; "标记已读" takes the record out of
// the unread section; the contract view lists the findings of the project's
// .orlix/project.yaml with each rule's code. Skipped when the transport
// executable has not been built.

import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { openApp, sharedBrowser, until } from './harness.mjs';
import { TransportBridge, findTransport } from './transport-bridge.mjs';

const executable = findTransport();

const shared = sharedBrowser(undefined, { enabled: Boolean(executable) });

const TASKS = `---
vorn-spec: 1
columns:
  - {id: todo, name: Todo}
  - {id: done, name: Done, type: done}
---

## Todo

- [ ] Existing task <!--t:abc123-->

## Done
`;

const CONTRACT = `schema_version: 1
project: {id: demo, name: Demo}
sources:
  - {id: main, path: VORN.md}
  - {id: copy, path: VORN.md}
documents:
  plan: {path: PLAN.md}
policy:
  skill: skills/missing.md
`;

function feed(project, patch = {}) {
  const record = {
    source: 'zeb',
    session_id: 's-42',
    workspace: project,
    state: 'unread',
    outcome: 'completed',
    title: 'Wire the  export\nbutton',
    question: null,
    reply: 'Added the export button.',
    reply_truncated: false,
    changed_files: [join(project, 'src', 'export.ts')],
    changed_file_count: 1,
    open_url: 'https://agents.test/s-42',
    event_at: Date.now() - 60_000,
    received_at: Date.now() - 59_000,
    hidden: false,
    ...patch,
  };
  return JSON.stringify({ 'ai-feed-spec': 2, sessions: [record] }, null, 2);
}

test('AI feed and contract views against the real desktop side', { skip: executable ? false : 'vorn_test_transport is not built' }, async () => {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'orlix-ai-e2e-')));
  const home = join(root, 'home');
  const project = join(root, 'project');
  const feedPath = join(home, 'ai', 'sessions.json');
  mkdirSync(join(home, 'ai'), { recursive: true });
  mkdirSync(join(project, '.orlix'), { recursive: true });
  const vorn = join(project, 'VORN.md');
  writeFileSync(vorn, TASKS);
  writeFileSync(join(project, '.orlix', 'project.yaml'), CONTRACT);

  const bridge = await new TransportBridge(executable, { HOME: home, TZ: 'UTC', VORN_AI_STORE: feedPath }).start();
  let app;
  try {
    await bridge.invoke('open_project', { path: project });
    app = await openApp(shared.browser, shared.server.url, { transport: bridge, reducedMotion: 'reduce' });
    const { page } = app;
    const nav = (label) => page.locator('.sidebar__nav').getByRole('button', { name: label });
    await page.locator('.task-card', { hasText: 'Existing task' }).waitFor();

    // no feed file yet: no host is connected
    await nav(/^AI/).click();
    await page.getByRole('heading', { name: '还没有宿主接入' }).waitFor();

    // an agent writes its record: the view follows desktop://ai-changed
    writeFileSync(feedPath, feed(project));
    const card = page.locator('.ai-card', { hasText: 'Wire the' });
    await card.waitFor({ timeout: 10000 });
    assert.ok(bridge.events.some((e) => e.event === 'desktop://ai-changed'));
    const unread = page.getByRole('region', { name: '完成未读' });
    await unread.locator('.ai-card').first().waitFor();
    await page.getByText('1 项需要关注').waitFor();
    assert.equal(await card.locator('.ai-card__files li').first().textContent(), 'src/export.ts');

    // to task: the task and its note are written, the record links to it
    await card.getByRole('button', { name: '转为任务' }).click();
    await card.getByText(/^已转为任务 [0-9a-z]{6}$/).waitFor({ timeout: 10000 });
    const text = readFileSync(vorn, 'utf8');
    const match = /- \[ \] Wire the export button <!--t:([0-9a-z]{6,})-->\n {6}↳ 来自 zeb 会话 s-42：https:\/\/agents\.test\/s-42 <!--n:\1-->\n/.exec(text);
    assert.ok(match, text);
    assert.ok(text.startsWith(TASKS.split('\n## Done')[0]));
    const stored = JSON.parse(readFileSync(feedPath, 'utf8')).sessions[0];
    assert.equal(stored.task_id, match[1]);
    await nav(/^目标/).click();
    // the board shows the new task (the todo lane keeps it folded under the first)
    await page.getByText('2 项 Project Task').waitFor();
    await nav(/^AI/).click();

    // mark as read: out of the unread section, into the seen one
    await card.getByRole('button', { name: '标记已读' }).click();
    await page.getByRole('region', { name: '已读' }).locator('.ai-card', { hasText: 'Wire the' }).waitFor();
    assert.equal(await page.getByRole('region', { name: '完成未读' }).count(), 0);
    await page.getByText('0 项需要关注').waitFor();
    assert.equal(typeof JSON.parse(readFileSync(feedPath, 'utf8')).sessions[0].acked_at, 'number');
    assert.equal(await card.getByRole('button', { name: '标记已读' }).count(), 0);

    // the contract view shows each finding of the fixture with its rule code
    await nav(/^规范/).click();
    const findings = page.locator('.contract-finding');
    await findings.first().waitFor();
    const rows = await findings.evaluateAll((items) =>
      items.map((item) => [
        item.querySelector('.contract-finding__severity').textContent,
        item.querySelector('.contract-finding__rule').textContent,
        item.querySelector('.contract-finding__path')?.textContent ?? null,
      ]),
    );
    assert.deepEqual(rows, [
      ['警告', 'OPC002', 'PLAN.md'],
      ['警告', 'OPC004', 'VORN.md'],
      ['警告', 'OPC005', 'skills/missing.md'],
    ]);
    await page.getByText('无阻断发现').waitFor();
    await page.getByText('3 项警告').waitFor();
    await page.getByText('策略：guided').waitFor();
    await page.getByText(join(project, '.orlix', 'project.yaml')).waitFor();

    assert.deepEqual(
      bridge.calls.filter((c) => c.cmd.startsWith('ai_') || c.cmd === 'contract_check').map((c) => c.cmd).filter((cmd) => cmd !== 'ai_list'),
      ['ai_to_task', 'ai_ack', 'contract_check'],
    );
    assert.deepEqual(app.errors, []);
  } finally {
    await app?.close();
    await bridge.stop();
    rmSync(root, { recursive: true, force: true });
  }
});
