// The front end's command names against the desktop's: every name the front
// end can invoke must be registered by the real dispatcher (asked through the
// test transport), unless it is listed in src/backend/not-built-commands.json,
// the names whose desktop side is not built yet. A listed name that the
// desktop registers by now is reported: it must leave the list so that its
// feature comes back.

import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { NOT_BUILT_COMMANDS } from './harness.mjs';
import { TransportBridge, findTransport } from './transport-bridge.mjs';

const SRC = fileURLToPath(new URL('../src', import.meta.url));

function* sources(dir) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) yield* sources(path);
    else if (/\.(ts|tsx)$/.test(name) && !/\.test\.tsx?$/.test(name) && !path.includes('test-support')) yield path;
  }
}

// A command name passed to the shell's invoke, to the desktop backend's call
// helper or to desktopInvoke, or kept in a constant named …_COMMAND.
const PATTERNS = [/\b(?:call|invoke|desktopInvoke)\(\s*'([a-z][a-z0-9_]*)'/g, /_COMMAND\s*=\s*'([a-z][a-z0-9_]*)'/g];

/** Every command name the front end's sources can invoke, with the files that name it. */
export function invokedNames() {
  const names = new Map();
  for (const path of sources(SRC)) {
    const text = readFileSync(path, 'utf8');
    for (const pattern of PATTERNS) {
      for (const match of text.matchAll(pattern)) {
        if (!names.has(match[1])) names.set(match[1], new Set());
        names.get(match[1]).add(relative(SRC, path));
      }
    }
  }
  return names;
}

const executable = findTransport();

test('the front end invokes only commands the desktop registers, apart from the listed unbuilt ones', { skip: executable ? false : 'vorn_test_transport is not built' }, async (t) => {
  const invoked = invokedNames();
  // The scan must see the calls it is meant to see.
  for (const known of ['desktop_status', 'snapshot', 'project_mutate', 'credential_get', 'credential_set', 'reading_sync_watch_start']) {
    assert.ok(invoked.has(known), `the source scan no longer finds ${known}`);
  }
  const home = mkdtempSync(join(tmpdir(), 'orlix-commands-'));
  const bridge = await new TransportBridge(executable, { HOME: home, VORN_AI_STORE: join(home, 'ai.json') }).start();
  let registered;
  try {
    registered = new Set(await (await fetch(`${bridge.base}/commands`)).json());
  } finally {
    await bridge.stop();
    rmSync(home, { recursive: true, force: true });
  }
  assert.ok(registered.has('snapshot'), 'the dispatcher lists its commands');

  const missing = [...invoked.keys()].filter((name) => !registered.has(name) && !NOT_BUILT_COMMANDS.has(name));
  assert.deepEqual(
    missing.map((name) => `${name} (${[...invoked.get(name)].join(', ')})`),
    [],
    'invoked by the front end but neither registered by the desktop nor listed as not built',
  );
  // A listed name that is registered by now only keeps its feature hidden:
  // reported, so that whoever registered it takes it off the list.
  const stale = [...NOT_BUILT_COMMANDS].filter((name) => registered.has(name));
  if (stale.length > 0) t.diagnostic(`registered by now, remove from src/backend/not-built-commands.json: ${stale.join(', ')}`);
  const unknown = [...NOT_BUILT_COMMANDS].filter((name) => !invoked.has(name));
  assert.deepEqual(unknown, [], 'listed as not built but never invoked by the front end');
});
