// The overview reads its summary when it is shown and on "刷新" only: events
// and changes elsewhere in the window never send overview_summary again.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { desktopWithProject, fixture, openApp, sharedBrowser, until } from './harness.mjs';

const shared = sharedBrowser();

const summary = {
  projects: [
    {
      id: 'p1', name: 'app', root_path: '/home/dev/app', path_status: 'reachable', lifecycle_status: 'active', current_milestone: 'M1',
      next_action: 'ship', blockers: '', session_status: null, session_goal: null, outstanding: [], knowledge_documents: 2, unclassified_documents: 0,
    },
  ],
  total_projects: 1,
  missing_projects: 0,
  active_sessions: 0,
  unclassified_documents: 0,
};

test('the overview loads once when shown and again only on 刷新', async () => {
  const snapshot = fixture('project-snapshot.json');
  const bridge = desktopWithProject(snapshot)
    .answer('project_snapshot', snapshot)
    .answer('overview_summary', summary)
    .answer('ai_list', { records: [], connected: true });
  const app = await openApp(shared.browser, shared.server.url, { transport: bridge });
  try {
    const { page } = app;
    await page.locator('.sidebar__nav').getByRole('button', { name: '总览' }).click();
    await page.getByTestId('overview-card').waitFor();
    assert.equal(bridge.callsOf('overview_summary').length, 1);

    // five events that re-render the window: the feed and the board change
    const aiLists = bridge.callsOf('ai_list').length;
    const reads = bridge.callsOf('snapshot').length + bridge.callsOf('project_snapshot').length;
    for (let i = 0; i < 3; i += 1) await bridge.emit('desktop://ai-changed', null);
    for (let i = 0; i < 2; i += 1) await bridge.emit('desktop://snapshot-changed', { ...snapshot, revision: `r${i}` });
    await until(() => bridge.callsOf('ai_list').length >= aiLists + 3);
    await until(() => bridge.callsOf('snapshot').length + bridge.callsOf('project_snapshot').length >= reads + 1);
    await new Promise((done) => setTimeout(done, 300));
    assert.equal(bridge.callsOf('overview_summary').length, 1);

    await page.getByRole('button', { name: '刷新' }).click();
    await until(() => bridge.callsOf('overview_summary').length === 2);
    await new Promise((done) => setTimeout(done, 300));
    assert.equal(bridge.callsOf('overview_summary').length, 2);

    // shown again: read again
    await page.locator('.sidebar__nav').getByRole('button', { name: '目标' }).click();
    await page.locator('.sidebar__nav').getByRole('button', { name: '总览' }).click();
    await until(() => bridge.callsOf('overview_summary').length === 3);
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});
