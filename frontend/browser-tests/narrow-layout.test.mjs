// Look and keyboard details that broke in real windows: the icon rail at every
// density but "efficient", the focus card on narrow windows, the sidebar's
// shortcut label, bold faces, disabled buttons and the focused menu entry.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { desktopWithProject, fixture, openApp, sharedBrowser, until } from './harness.mjs';

const shared = sharedBrowser();

async function board(viewport, density = 'normal', status = null) {
  const bridge = desktopWithProject();
  if (status) bridge.answer('desktop_status', status);
  const app = await openApp(shared.browser, shared.server.url, {
    transport: bridge,
    viewport,
    reducedMotion: 'reduce',
    storage: { 'vorn.app-settings.v1': JSON.stringify({ density }) },
  });
  await app.page.locator('.task-card').first().waitFor();
  return { ...app, transport: bridge };
}

describe('narrow windows', () => {
  test('the sidebar is the 68 px icon rail at 740 px for every density except efficient', async () => {
    for (const [density, width] of [['normal', 68], ['medium', 68], ['efficient', 196]]) {
      const app = await board({ width: 740, height: 780 }, density);
      try {
        const box = await app.page.locator('.sidebar').boundingBox();
        assert.equal(Math.round(box.width), width, density);
      } finally {
        await app.close();
      }
    }
  });

  test('without the sidebar the command bar names the project and switches it', async () => {
    for (const width of [700, 420]) {
      const app = await board({ width, height: 780 });
      try {
        assert.equal(await app.page.locator('.sidebar').isVisible(), false, `${width}: sidebar`);
        const button = app.page.getByRole('button', { name: 'app', exact: true });
        assert.ok(await button.isVisible(), `${width}: no project button`);
        const box = await button.boundingBox();
        assert.ok(box.x >= 0 && box.x + box.width <= width && box.y + box.height <= 780, `${width}: ${JSON.stringify(box)}`);
        assert.equal(await button.getAttribute('title'), '打开或切换项目');
        await button.click();
        await until(() => app.transport.dialogs.length === 1);
      } finally {
        await app.close();
      }
    }
  });

  test('at 600 px the focus card takes the full width and its buttons keep their words whole', async () => {
    const app = await board({ width: 600, height: 900 });
    try {
      const grid = await app.page.locator('.focus-grid').boundingBox();
      const card = await app.page.locator('.focus-grid .task-card').first().boundingBox();
      assert.ok(Math.abs(card.width - grid.width) < 1, `card ${card.width} of ${grid.width}`);
      for (const name of ['.outcome-button--partial', '.outcome-button--failed', '.move-menu']) {
        const button = app.page.locator(`.focus-grid .task-card ${name}`).first();
        const lines = await button.evaluate((el) => {
          const range = document.createRange();
          range.selectNodeContents(el);
          return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
        });
        assert.equal(lines, 1, name);
      }
    } finally {
      await app.close();
    }
  });
});

describe('the sidebar and shared looks', () => {
  test('the shortcut label is shown whole', async () => {
    const app = await board({ width: 1180, height: 780 });
    try {
      assert.match(await app.page.locator('.status-line--shortcut .status-line__value').textContent(), /Super\+Shift\+Space/);
      const cut = await app.page.locator('.sidebar .status-line__value').evaluateAll((els) =>
        els.filter((el) => el.scrollWidth > el.clientWidth + 1 || el.getBoundingClientRect().right > el.closest('.sidebar').getBoundingClientRect().right).map((el) => el.textContent),
      );
      assert.deepEqual(cut, []);
    } finally {
      await app.close();
    }
  });

  test('bold uses a weight with a real face, and disabled buttons look disabled', async () => {
    const app = await board({ width: 1180, height: 780 });
    try {
      const looks = await app.page.evaluate(() => {
        const strong = document.createElement('strong');
        strong.textContent = 'Bold 粗体';
        const button = document.createElement('button');
        button.className = 'button';
        button.disabled = true;
        button.textContent = '取消';
        document.body.append(strong, button);
        const out = {
          weight: getComputedStyle(strong).fontWeight,
          family: getComputedStyle(strong).fontFamily,
          heading: getComputedStyle(document.querySelector('h1')).fontWeight,
          disabled: getComputedStyle(button).opacity,
        };
        strong.remove();
        button.remove();
        return out;
      });
      assert.ok(Number(looks.weight) >= 600, looks.weight);
      assert.ok(Number(looks.heading) >= 600, looks.heading);
      assert.match(looks.family, /Noto Sans CJK SC/);
      assert.ok(Number(looks.disabled) < 1, looks.disabled);
    } finally {
      await app.close();
    }
  });

  test('the project name and the settings captions render a heavier face than plain text', async () => {
    const app = await board({ width: 1180, height: 780 });
    try {
      // A weight the fonts have no face for falls back to the regular face
      // (nothing is synthesised): the text then sets exactly as wide as plain text.
      const widths = await app.page.evaluate(async () => {
        await document.fonts.ready;
        const out = {};
        for (const name of ['command-project__name', 'settings-switch__label', 'settings-radio__caption']) {
          const styled = document.createElement('span');
          styled.className = name;
          const plain = document.createElement('span');
          plain.style.fontWeight = '400';
          for (const el of [styled, plain]) {
            el.textContent = 'Project 当前项目 Weight';
            el.style.display = 'inline-block';
            el.style.position = 'absolute';
            document.body.append(el);
          }
          out[name] = [styled.getBoundingClientRect().width, plain.getBoundingClientRect().width, getComputedStyle(styled).fontWeight];
          styled.remove();
          plain.remove();
        }
        return out;
      });
      for (const [name, [styled, plain, weight]] of Object.entries(widths)) {
        assert.ok(styled > plain + 1, `${name} (weight ${weight}) sets ${styled} px, plain text ${plain} px`);
      }
    } finally {
      await app.close();
    }
  });

  test('tags and the other tokens of a card in the dark focus lane read clearly, in both schemes', async () => {
    const snapshot = fixture('project-snapshot.json');
    for (const t of snapshot.tasks) t.tags = ['bug'];
    for (const list of Object.values(snapshot.today)) for (const t of list) t.tags = ['bug'];
    for (const colorScheme of ['light', 'dark']) {
      const app = await openApp(shared.browser, shared.server.url, { transport: desktopWithProject(snapshot), colorScheme, reducedMotion: 'reduce' });
      try {
        const tag = app.page.locator('.focus-grid .task-card .tag').first();
        await tag.waitFor();
        // WCAG contrast of the tag's text against the lane it sits on (the card is a faint wash over it).
        const ratio = await tag.evaluate((el) => {
          const rgb = (text) => text.match(/[\d.]+/g).slice(0, 3).map(Number);
          const lum = ([r, g, b]) => {
            const f = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
            return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
          };
          const seeThrough = (color) => color === 'transparent' || color.startsWith('rgba');
          let bg = el.parentElement;
          while (bg.parentElement && seeThrough(getComputedStyle(bg).backgroundColor)) bg = bg.parentElement;
          const [a, b] = [lum(rgb(getComputedStyle(el).color)), lum(rgb(getComputedStyle(bg).backgroundColor))];
          return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
        });
        assert.ok(ratio >= 4.5, `${colorScheme}: contrast ${ratio.toFixed(2)}`);
      } finally {
        await app.close();
      }
    }
  });

  test('the task menu opened with Shift+F10 shows its focused entry', async () => {
    const app = await board({ width: 1180, height: 780 });
    try {
      const card = app.page.locator('.task-card').first();
      await card.focus();
      await app.page.keyboard.press('Shift+F10');
      const focused = app.page.locator('.task-menu [role=menuitem]:focus');
      await focused.waitFor();
      const [look, other] = await Promise.all([
        focused.evaluate((el) => getComputedStyle(el).backgroundColor),
        app.page.locator('.task-menu [role=menuitem]:not(:focus)').first().evaluate((el) => getComputedStyle(el).backgroundColor),
      ]);
      // the accent wash, not the barely visible hover fill
      assert.equal(look, 'rgb(253, 241, 220)');
      assert.notEqual(look, other);
    } finally {
      await app.close();
    }
  });
});
