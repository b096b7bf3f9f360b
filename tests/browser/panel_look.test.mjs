// How the panel looks in Chromium: the buttons, fields and lists of the views wear the panel's
// theme under a light and a dark system scheme (drawn differently from the browser's own controls,
// with a visible focus and a dimmed disabled state), and the emoji that serve as the panel's icons
// are drawn in colour, which needs the colour emoji font that the install script brings.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, openPage, signIn, startPanel } from './harness.mjs';

let panel;
let browser;

before(async () => {
  [panel, browser] = await Promise.all([startPanel(), launchBrowser()]);
});

after(async () => {
  await browser?.close();
  await panel?.stop();
});

const CONTROLS = {
  button: 'button',
  input: 'input:not([type=checkbox]):not([type=radio]):not([type=range]):not([type=color]):not([type=file])',
  select: 'select:not([multiple])',
};

// The colours a control is given, and the colour drawn just inside its left edge at mid-height
// (taken from a screenshot, so it is what the user sees).
async function look(page, locator) {
  const style = await locator.evaluate((el) => {
    const s = getComputedStyle(el);
    return { background: s.backgroundColor, color: s.color, border: s.borderTopColor };
  });
  const shot = (await locator.screenshot()).toString('base64');
  const drawn = await page.evaluate(async (data) => {
    const img = new Image();
    img.src = 'data:image/png;base64,' + data;
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(img, 0, 0);
    return Array.from(ctx.getImageData(3, Math.floor(img.naturalHeight / 2), 1, 1).data.slice(0, 3)).join(',');
  }, shot);
  return { ...style, drawn };
}

// The same controls as the browser draws them by itself under the scheme.
async function browserDefaults(page) {
  await page.setContent('<button>默认按钮</button> <input value="默认"> <select><option>默认</option></select>');
  const out = {};
  for (const kind of Object.keys(CONTROLS)) out[kind] = await look(page, page.locator(kind).first());
  return out;
}

test('the controls of three views wear the theme in both schemes, with focus and disabled states', async () => {
  const seen = {};
  for (const [scheme, theme] of [['light', 'aurora'], ['dark', 'cyberpunk']]) {
    const { context, page } = await openPage(browser, { colorScheme: scheme });
    try {
      const defaults = await browserDefaults(page);
      await signIn(page, panel.url);
      await page.evaluate((t) => localStorage.setItem('tovara_theme', t), theme);
      for (const view of ['monitor', 'tools', 'sys']) {
        await page.goto(panel.url + '/?page=' + view);
        await page.waitForSelector('#pg-' + view + '.on');
        for (const [kind, selector] of Object.entries(CONTROLS)) {
          const where = `${scheme} ${theme}, ${view}, ${kind}`;
          const control = page.locator(`#pg-${view} ${selector}:visible`).first();
          const got = await look(page, control);
          for (const key of ['background', 'color', 'border', 'drawn']) {
            assert.notEqual(got[key], defaults[kind][key], `${where}: ${key} is the browser's own`);
          }
          seen[`${view} ${kind} ${scheme}`] = got;
        }

        const field = page.locator(`#pg-${view} ${CONTROLS.input}:visible`).first();
        const ring = (el) => [getComputedStyle(el).boxShadow];
        const resting = await field.evaluate(ring);
        await field.focus();
        await page.waitForTimeout(250);  // past the transition
        const focused = await field.evaluate(ring);
        assert.notEqual(focused[0], resting[0], `${scheme} ${view}: a focused field has its ring`);

        const button = page.locator(`#pg-${view} button:visible`).first();
        await page.keyboard.press('Tab');
        await button.focus();
        assert.notEqual(await button.evaluate((el) => getComputedStyle(el).outlineStyle), 'none', `${scheme} ${view}: a button reached by keyboard shows it`);
        const dimmed = await button.evaluate((el) => {
          el.disabled = true;
          const s = getComputedStyle(el);
          const out = [Number(s.opacity), s.cursor];
          el.disabled = false;
          return out;
        });
        assert.ok(dimmed[0] < 0.6, `${scheme} ${view}: a disabled button is dimmed (${dimmed[0]})`);
        assert.equal(dimmed[1], 'not-allowed');
      }
    } finally {
      await context.close();
    }
  }
  // The theme sets the colours, not the system's scheme.
  assert.notEqual(seen['tools button light'].border, seen['tools button dark'].border, 'aurora and cyberpunk differ');
});

test('the icons of the sidebar are drawn in colour by the emoji font named after the text fonts', async () => {
  const { context, page } = await openPage(browser);
  try {
    await signIn(page, panel.url);
    const families = await page.evaluate(() => getComputedStyle(document.body).fontFamily);
    const emoji = families.indexOf('"Noto Color Emoji"');
    assert.ok(emoji > families.indexOf('sans-serif') && families.indexOf('sans-serif') > 0, families);

    // A missing emoji is drawn as the box of a character no font has, in the text colour; the
    // colour font draws them in colour. A few (⚡, 💬) have a plain glyph in a text font, which
    // comes first so that text keeps its face.
    const icons = await page.evaluate(() => {
      const draw = (text) => {
        const canvas = document.createElement('canvas');
        canvas.width = canvas.height = 64;
        const ctx = canvas.getContext('2d');
        ctx.font = '48px ' + getComputedStyle(document.body).fontFamily;
        ctx.fillStyle = '#000';
        ctx.textBaseline = 'top';
        ctx.fillText(text, 4, 4);
        return ctx.getImageData(0, 0, 64, 64).data;
      };
      const box = draw('\u{10FFFD}').join();
      const out = {};
      for (const button of document.querySelectorAll('#sidebar nav button')) {
        const icon = button.textContent.trim().split(' ')[0];
        const px = draw(icon);
        let coloured = 0;
        for (let i = 0; i < px.length; i += 4) {
          if (px[i + 3] > 128 && Math.max(px[i], px[i + 1], px[i + 2]) - Math.min(px[i], px[i + 1], px[i + 2]) > 60) coloured++;
        }
        out[icon] = { coloured, box: px.join() === box };
      }
      return out;
    });
    for (const [icon, { coloured, box }] of Object.entries(icons)) {
      assert.equal(box, false, `${icon} is drawn as a missing glyph`);
      if (icon !== '⚡' && icon !== '💬') assert.ok(coloured > 40, `${icon} drawn in colour (${coloured} pixels)`);
    }
  } finally {
    await context.close();
  }
});
