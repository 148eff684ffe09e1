// Links inside a knowledge document read in a project's panel: a relative
// link or any other non-web link goes nowhere (the page stays the app), a web
// link opens the link menu, a bare web address becomes such a link, and what
// the desktop delivers is cleaned once more by the page before it goes in.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { desktopWithProject, openApp, sharedBrowser } from './harness.mjs';

const shared = sharedBrowser();

const project = {
  id: 'p1',
  root_path: '/work/alpha',
  name: 'alpha',
  path_status: 'reachable',
  created_at: 1,
  updated_at: 1,
  last_opened_at: null,
  workspace_ids: ['w1'],
};
const doc = {
  id: 'd1',
  project_id: 'p1',
  relative_path: 'README.md',
  logical_type: 'brief',
  title: 'Alpha',
  classification_source: 'suggested',
  modified_at: 1,
  indexed_at: 1,
  tombstone: false,
};
// What a hostile or broken desktop answer could carry: the page must not trust it.
const html =
  '<h1>Alpha</h1>' +
  '<p>See <a href="docs/other.md">the other doc</a>, <a href="mailto:a@example.com">mail</a>, ' +
  '<a href="/index.html?x=1">the app again</a> and <a href="https://example.com/guide">the guide</a>.</p>' +
  '<p>Bare: https://example.com/a_(b) then text.</p>' +
  '<pre><code>https://example.com/in-code</code></pre>' +
  '<img src="x" onerror="window.__pwned = 1"><script>window.__pwned = 2</script>' +
  '<a href="javascript:window.__pwned = 3">js</a>';

function knowledgeDesktop() {
  return desktopWithProject()
    .answer('workspace_list', [{ id: 'w1', name: 'Main', description: '', created_at: 1, updated_at: 1, projects: [project] }])
    .answer('project_profile_get', {
      description: '',
      project_type: '',
      lifecycle_status: 'active',
      tech_stack: [],
      current_milestone: '',
      progress_summary: '',
      blockers: '',
      next_action: '',
      updated_at: 1,
    })
    .answer('environment_get', { declared_json: '', observed: null, scanned_at: null, confirmed_at: null, status: 'unscanned' })
    .answer('session_list', [])
    .answer('session_resume', { latest: null, summary_markdown: '', changed_files: [], outstanding: [], linked_tasks: [] })
    .answer('knowledge_scan', { scanned: 1, indexed: 1, unchanged: 0, tombstoned: 0, documents: [doc] })
    .answer('knowledge_read', { ...doc, content_html: html })
    .answer('open_external', null);
}

test('links in a knowledge document: nothing navigates, web links get the menu, bare addresses become links, the HTML is cleaned', async () => {
  const bridge = knowledgeDesktop();
  const app = await openApp(shared.browser, shared.server.url, { transport: bridge, reducedMotion: 'reduce' });
  const { page } = app;
  try {
    const start = page.url();
    await page.getByRole('navigation', { name: '主要视图' }).getByRole('button', { name: /工作空间/ }).click();
    await page.getByRole('button', { name: '档案' }).click();
    const section = page.getByRole('region', { name: '知识文档' });
    await section.getByRole('button', { name: '扫描文档' }).click();
    await section.getByTestId('knowledge-docs').getByRole('button', { name: /Alpha/ }).click();
    const body = section.getByTestId('knowledge-reader').locator('.kn-reader__body');
    await body.getByText('the other doc').waitFor();

    // Cleaned in the page: no handler, no script, no script address survives.
    const inner = await body.innerHTML();
    assert.ok(!/onerror|<script|javascript:/i.test(inner), inner);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);

    const menu = page.getByRole('menu', { name: '链接操作' });
    // (the script address lost its href in the cleaning: a plain anchor now)
    for (const name of ['the other doc', 'mail', 'the app again', 'js']) {
      await body.locator('a', { hasText: new RegExp(`^${name}$`) }).click();
      await page.waitForTimeout(150);
      assert.equal(page.url(), start, `${name} navigated`);
      assert.equal(await menu.count(), 0, `${name} opened the menu`);
    }
    assert.equal(await page.evaluate(() => window.__pwned), undefined);

    // A web link opens the menu; its first item hands the address to the desktop.
    await body.getByRole('link', { name: 'the guide' }).click();
    await menu.getByRole('menuitem', { name: '在浏览器打开' }).click();
    await menu.waitFor({ state: 'detached' });
    assert.deepEqual(bridge.callsOf('open_external').map((c) => c.args), [{ url: 'https://example.com/guide' }]);

    // A bare address is a link with its balanced parenthesis; one in code stays text.
    const bare = body.getByRole('link', { name: 'https://example.com/a_(b)', exact: true });
    assert.equal(await bare.getAttribute('href'), 'https://example.com/a_(b)');
    await bare.click();
    await menu.waitFor();
    assert.equal(await body.locator('code a').count(), 0);
    assert.equal(page.url(), start);
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});
