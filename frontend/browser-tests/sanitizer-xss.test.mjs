// The reading sanitiser against known XSS vectors in the real page: the C++
// suite test_core_reading_sanitize_xss runs the current sanitiser over the
// corpus in tests/core/reading/fixtures/xss_vectors.txt and writes the outputs;
// each output goes through innerHTML into a container of the built app, served
// with the app's CSP (read from desktop/config.cpp) and, in a second pass,
// without it, so the sanitiser alone has to hold. Nothing may run (a sentinel
// global, dialogs, CSP violations), navigate, open a window or ask for
// anything outside the page's own origin (every other request is aborted and
// recorded), and what the browser builds from an output holds nothing that
// could run or load.
//
// The suite executable is $VORN_SANITIZE_XSS_TEST (scripts/frontend-test
// builds it), else the newest one among the build folders when it is newer
// than the sanitiser's sources; otherwise the test is skipped.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { DIST, desktopWithProject, launchBrowser, openApp, startServer } from './harness.mjs';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const RELATIVE = join('tests', 'test_core_reading_sanitize_xss');
const SOURCES = ['core/reading/sanitize.cpp', 'platform/html.cpp'].map((p) => join(ROOT, p));

function findSuite() {
  const given = process.env.VORN_SANITIZE_XSS_TEST;
  if (given) return existsSync(given) ? given : null;
  const newestSource = Math.max(...SOURCES.map((p) => statSync(p).mtimeMs));
  const built = readdirSync(ROOT)
    .filter((name) => name === 'build' || name.startsWith('build-'))
    .map((name) => join(ROOT, name, RELATIVE))
    .filter((path) => existsSync(path) && statSync(path).mtimeMs >= newestSource)
    .sort((a, b) => statSync(b).mtimeMs - statSync(a).mtimeMs);
  return built[0] ?? null;
}

/** The app's Content-Security-Policy, joined from its string literals in desktop/config.cpp. */
function appCsp() {
  const source = readFileSync(join(ROOT, 'desktop', 'config.cpp'), 'utf8');
  const match = source.match(/kCsp\s*=\s*((?:\s*"(?:[^"\\]|\\.)*")+)\s*;/);
  assert.ok(match, 'kCsp not found in desktop/config.cpp');
  return [...match[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]).join('');
}

const suite = findSuite();
let vectors = [];
let browser;
const csp = appCsp();

before(async () => {
  if (!suite) return;
  const dir = mkdtempSync(join(tmpdir(), 'xss-'));
  try {
    const out = join(dir, 'xss.json');
    const run = spawnSync(suite, ['--gtest_brief=1'], { env: { ...process.env, VORN_XSS_OUT: out }, encoding: 'utf8' });
    assert.equal(run.status, 0, `${suite} failed:\n${run.stdout}\n${run.stderr}`);
    vectors = JSON.parse(readFileSync(out, 'utf8'));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

/** Inserts every output into its own child of the reader's container and provokes it. */
async function insertAll(page, outputs) {
  return page.evaluate(async (items) => {
    const host = document.createElement('article');
    host.className = 'reader-content';
    (document.querySelector('main') ?? document.getElementById('root') ?? document.body).append(host);
    // Plain web links may stay (the allow-list keeps https); following one is
    // not script, so clicks on them are held back. Every other link is
    // followed, so a scheme that runs script would run.
    window.addEventListener(
      'click',
      (event) => {
        const link = event.target instanceof Element ? event.target.closest('a[href], area[href]') : null;
        if (link && /^(https?|mailto|tel):$/.test(new URL(link.href, location.href).protocol)) event.preventDefault();
      },
      true,
    );
    const boxes = items.map((html) => {
      const box = document.createElement('div');
      box.innerHTML = html;
      host.append(box);
      return box;
    });
    for (const element of host.querySelectorAll('*')) {
      for (const type of ['mouseover', 'focus', 'animationstart', 'toggle']) element.dispatchEvent(new Event(type));
      if (typeof element.click === 'function' && !(element instanceof HTMLDivElement && element.parentElement === host)) element.click();
    }
    await Promise.all(
      // Listeners, not the onload/onerror properties: those would replace a handler attribute.
      [...host.querySelectorAll('img')].map((img) =>
        img.complete
          ? null
          : new Promise((done) => {
              img.addEventListener('load', done);
              img.addEventListener('error', done);
            }),
      ),
    );
    await new Promise((done) => setTimeout(done, 300));

    // What the browser built from each output.
    const found = [];
    boxes.forEach((box, index) => {
      for (const element of box.querySelectorAll('*')) {
        const tag = element.localName;
        if (element.namespaceURI !== 'http://www.w3.org/1999/xhtml') found.push([index, `foreign element ${tag}`]);
        if (['script', 'style', 'iframe', 'frame', 'object', 'embed', 'form', 'base', 'meta', 'link', 'template', 'noscript', 'input', 'button', 'textarea'].includes(tag))
          found.push([index, `element ${tag}`]);
        for (const attribute of element.attributes) {
          if (attribute.name.startsWith('on')) found.push([index, `handler ${tag}[${attribute.name}]`]);
          if (['srcset', 'background', 'action', 'formaction', 'xlink:href', 'data', 'srcdoc', 'target'].includes(attribute.name))
            found.push([index, `attribute ${tag}[${attribute.name}]`]);
        }
        for (const name of ['href', 'src', 'poster', 'cite']) {
          const value = element.getAttribute(name);
          if (value === null) continue;
          const protocol = new URL(value, location.href).protocol;
          if (['javascript:', 'vbscript:', 'data:', 'blob:', 'file:'].includes(protocol)) found.push([index, `${tag}[${name}] ${value}`]);
          if (name !== 'href' && name !== 'cite' && new URL(value, location.href).origin !== location.origin)
            found.push([index, `${tag}[${name}] loads ${value}`]);
        }
      }
    });
    return found;
  }, outputs);
}

for (const withCsp of [true, false]) {
  test(`sanitised XSS vectors run, navigate and load nothing in the page ${withCsp ? 'with' : 'without'} the app's CSP`, { skip: suite ? false : 'test_core_reading_sanitize_xss is not built (or older than the sanitiser)' }, async () => {
    assert.ok(vectors.length > 0);
    const server = await startServer(DIST, {}, withCsp ? { 'Content-Security-Policy': csp } : {});
    const app = await openApp(browser, server.url, { transport: desktopWithProject() });
    const { page, context } = app;
    try {
      await page.waitForSelector('#root *');
      const origin = new URL(server.url).origin;
      const outside = [];
      await context.route('**/*', (route) => {
        const url = route.request().url();
        if (new URL(url).origin === origin) return route.continue();
        outside.push(url);
        return route.abort();
      });
      const dialogs = [];
      page.on('dialog', (dialog) => {
        dialogs.push(dialog.message());
        dialog.dismiss().catch(() => {});
      });
      const navigations = [];
      page.on('framenavigated', (frame) => navigations.push(frame.url()));
      const popups = [];
      context.on('page', (opened) => popups.push(opened.url()));
      await page.evaluate(() => {
        window.__xssRan = [];
        window.__xss = (name) => window.__xssRan.push(String(name));
        window.__violations = [];
        document.addEventListener('securitypolicyviolation', (event) => window.__violations.push(`${event.violatedDirective} ${event.blockedURI}`));
      });

      const found = await insertAll(
        page,
        vectors.map((v) => v.output),
      );
      const ran = await page.evaluate(() => window.__xssRan);
      const violations = await page.evaluate(() => window.__violations);
      assert.equal(page.url(), server.url, 'the page navigated');

      const named = (pairs) => pairs.map(([index, what]) => `${vectors[index].name}: ${what}`);
      assert.deepEqual(ran, [], 'script ran');
      assert.deepEqual(dialogs, [], 'a dialog opened');
      assert.deepEqual(violations, [], 'the CSP had to block something');
      assert.deepEqual(navigations, [], 'a frame navigated');
      assert.deepEqual(popups, [], 'a window opened');
      assert.deepEqual(outside, [], 'a request left the page origin');
      assert.deepEqual(named(found), [], 'the browser built something that runs or loads');
      assert.deepEqual(app.errors.map(String), []);
    } finally {
      await app.close();
      await server.close();
    }
  });
}

test('the sentinel and the request log see an unsanitised vector', { skip: suite ? false : 'test_core_reading_sanitize_xss is not built' }, async () => {
  // The same page without the sanitiser in between: the probes must fire,
  // else the tests above prove nothing.
  const server = await startServer(DIST);
  const app = await openApp(browser, server.url, { transport: desktopWithProject() });
  const { page, context } = app;
  try {
    await page.waitForSelector('#root *');
    const outside = [];
    await context.route('**/*', (route) => {
      const url = route.request().url();
      if (new URL(url).origin === new URL(server.url).origin) return route.continue();
      outside.push(url);
      return route.abort();
    });
    await page.evaluate(() => {
      window.__xssRan = [];
      window.__xss = (name) => window.__xssRan.push(String(name));
    });
    const found = await insertAll(page, [
      '<img src=x onerror="__xss(\'probe\')">',
      '<a href="javascript:__xss(\'link\')">l</a>',
      '<div style="background: url(https://evil.example/probe.png)">x</div>',
    ]);
    assert.deepEqual((await page.evaluate(() => window.__xssRan)).sort(), ['link', 'probe']);
    assert.ok(outside.some((url) => url.startsWith('https://evil.example/')), 'the outside request was not seen');
    assert.ok(found.length >= 2);
  } finally {
    await app.close();
    await server.close();
  }
});
