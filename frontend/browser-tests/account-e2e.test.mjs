// End to end: the settings panel's account section against the real command
// layer (the test transport), whose account service is the loopback stand-in
// and whose "browser" opens the stand-in's login page and follows its
// redirect to the sign-in's loopback listener. Signing in shows the account,
// the token is refreshed with a request the stand-in verifies, and unbinding
// signs out again. Skipped when the transport has not been built.

import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, realpathSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { openApp, sharedBrowser } from './harness.mjs';
import { TransportBridge, findTransport } from './transport-bridge.mjs';

const transport = findTransport();
const shared = sharedBrowser(undefined, { enabled: Boolean(transport) });

test('the account section signs in through the browser, shows the account, refreshes and unbinds', { skip: transport ? false : 'vorn_test_transport is not built' }, async () => {
  const home = realpathSync(mkdtempSync(join(tmpdir(), 'orlix-account-e2e-')));
  const desktop = await new TransportBridge(transport, {
    HOME: home,
    TZ: 'UTC',
    VORN_AI_STORE: join(home, 'ai.json'),
    VORN_WORKSPACE_STORE: join(home, 'registry'),
    VORN_READING_STORE: join(home, 'reading'),
    VORN_TEST_ACCOUNT_SERVICE: 'double',
  }).start();
  const changes = () => desktop.events.filter((e) => e.event === 'auth://changed').length;
  let app;
  try {
    app = await openApp(shared.browser, shared.server.url, { transport: desktop, reducedMotion: 'reduce' });
    const p = app.page;
    await p.locator('.sidebar__settings').click();
    const panel = p.getByRole('dialog', { name: '设置', exact: true });
    const account = panel.locator('.account-section');
    await account.getByText(/^未登录：抓图只走直连与公共兜底/).waitFor();

    await account.getByRole('button', { name: '登录以启用图片代理' }).click();
    // The activation's event brings the account in.
    await account.locator('dd', { hasText: 'user-1' }).waitFor();
    const facts = await account.locator('dd').allTextContents();
    assert.equal(facts[0], 'user-1');
    assert.match(facts[1], /^Linux/);
    assert.match(facts[2], /^2026\/01\/2/);
    assert.match(facts[3], /^已启用 · 令牌剩余约 \d+ 小时$/);
    assert.ok(existsSync(join(home, '.vorn', 'auth.json')), 'the account file is written beside desktop.json');

    const before = changes();
    await account.getByRole('button', { name: '刷新令牌' }).click();
    await account.getByRole('button', { name: '刷新令牌', disabled: false }).waitFor();
    assert.equal(changes(), before + 1, 'a refresh is announced');
    assert.equal((await desktop.invoke('auth_status')).error, null);

    await account.getByRole('button', { name: '解绑这台设备' }).click();
    await account.getByRole('button', { name: '确认解绑' }).click();
    await account.getByText(/^未登录：/).waitFor();
    assert.equal(existsSync(join(home, '.vorn', 'auth.json')), false);
    assert.equal((await desktop.invoke('auth_status')).signed_in, false);
    assert.deepEqual(app.errors, []);
  } finally {
    await app?.close();
    await desktop.stop?.();
    rmSync(home, { recursive: true, force: true });
  }
});
