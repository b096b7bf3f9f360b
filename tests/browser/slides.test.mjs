// Slide and report pages made by the real page functions (the slide_page_fixtures program), opened
// in Chromium the way the program serves model-written pages: on loopback, under a sandboxing
// Content-Security-Policy. Outside addresses never leave the machine: the harness aborts them, and
// the line-icon script is answered from node_modules when a test wants icons.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { launchBrowser, openPage } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const fixtureProgram =
  process.env.MIRAWEN_SLIDE_FIXTURES || path.join(here, '..', '..', 'build', 'tests', 'slide_page_fixtures');
const iconScript = fs.readFileSync(require.resolve('lucide/dist/umd/lucide.min.js'));
const SANDBOX = 'sandbox allow-scripts allow-popups';

let browser;
let server;
let origin;
let pagesDir;

before(async () => {
  pagesDir = fs.mkdtempSync(path.join(os.tmpdir(), 'mirawen-slides-'));
  execFileSync(fixtureProgram, [pagesDir]);
  // /open/<name> serves without the sandbox, so that local storage works (theme memory).
  server = http.createServer((req, res) => {
    const sandboxed = !req.url.startsWith('/open/');
    const name = path.basename(req.url.split('?')[0]);
    const file = path.join(pagesDir, name);
    if (!name.endsWith('.html') || !fs.existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    const headers = { 'Content-Type': 'text/html; charset=utf-8' };
    if (sandboxed) headers['Content-Security-Policy'] = SANDBOX;
    res.writeHead(200, headers).end(fs.readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
  if (pagesDir) fs.rmSync(pagesDir, { recursive: true, force: true });
});

// Opens a fixture page in a fresh context of the harness, or in `context` when given; `icons`
// serves the line-icon script. Uncaught page errors are collected in `errors`, outside addresses
// asked for in `outside`.
async function open(name, { icons = true, context, prefix = '' } = {}) {
  let page;
  const owned = !context;
  if (context) {
    page = await context.newPage();
  } else {
    ({ context, page } = await openPage(browser));
  }
  const errors = [];
  const outside = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('request', (r) => { if (new URL(r.url()).origin !== origin) outside.push(r.url()); });
  if (icons) {
    await page.route((u) => u.hostname === 'unpkg.com' && u.pathname.startsWith('/lucide@'),
      (route) => route.fulfill({ status: 200, contentType: 'application/javascript', body: iconScript }));
  }
  await page.goto(`${origin}/${prefix}${name}`, { waitUntil: 'load' });
  return { page, context, errors, outside, close: () => (owned ? context.close() : page.close()) };
}

const activeIndex = (page) =>
  page.evaluate(() => [...document.querySelectorAll('.slide')].findIndex((s) => s.classList.contains('active')));
const press = (page, ...keys) =>
  page.evaluate((ks) => ks.forEach((key) => document.dispatchEvent(new KeyboardEvent('keydown', { key, cancelable: true }))), keys);
// Waits until the particle engine's 150 ms step lock has been released.
const unlocked = (page) => page.waitForFunction(() => !locked);

test('particle page: sections, keys, arrows and dots step once per 150 ms', async () => {
  const { page, errors, outside, close } = await open('particle_dark.html');
  try {
    assert.equal(await page.title(), '暗夜粒子 Theme - B站视频知识卡片');
    assert.equal(await page.locator('.slide').count(), 4);
    assert.equal(await activeIndex(page), 0);
    assert.equal(await page.evaluate(() => total), 4);
    assert.equal(await page.locator('#navDots .nav-dot').count(), 4);
    assert.equal((await page.locator('.page-num').innerText()).replace(/\s+/g, ''), '1/4');
    assert.ok(await page.locator('#particlesCanvas').isVisible());

    // Two steps inside one lock window move one page only, for keys, arrows and dots alike.
    await press(page, 'ArrowRight', 'ArrowRight');
    assert.equal(await activeIndex(page), 1);
    assert.equal(await page.locator('.page-num span').innerText(), '2');
    await unlocked(page);
    await page.evaluate(() => { const next = document.querySelectorAll('.nav-arrow')[1]; next.click(); next.click(); });
    assert.equal(await activeIndex(page), 2);
    await unlocked(page);
    await page.evaluate(() => { const dots = document.querySelectorAll('#navDots .nav-dot'); dots[0].click(); dots[3].click(); });
    assert.equal(await activeIndex(page), 0);
    assert.equal(await page.locator('#navDots .nav-dot.active').getAttribute('data-index'), '0');
    await unlocked(page);

    // Real key presses: edges do nothing, End and Home jump.
    await page.keyboard.press('ArrowLeft');
    assert.equal(await activeIndex(page), 0);
    await page.keyboard.press('End');
    assert.equal(await activeIndex(page), 3);
    await unlocked(page);
    await page.keyboard.press('ArrowRight');
    assert.equal(await activeIndex(page), 3);
    await unlocked(page);
    await page.keyboard.press('Home');
    assert.equal(await activeIndex(page), 0);
    await unlocked(page);

    // A dot written in the fragment jumps at once, even while the lock is held.
    await page.evaluate(() => { go(1); document.querySelector('.jump-dot').click(); });
    assert.equal(await activeIndex(page), 3);
    assert.equal(await page.locator('.page-num span').innerText(), '4');

    assert.ok(outside.some((u) => u.includes('font-awesome/6.4.0')), 'the icon font is linked');
    assert.ok(await page.locator('.section-title svg').count() > 0, 'icons drawn');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('particle page without dot bar or counter: keys and swipes still page', async () => {
  const { page, errors, close } = await open('particle_bare.html');
  try {
    assert.equal(await page.title(), '暗夜粒子 Theme - B站视频知识卡片', 'an unknown theme draws as dark');
    assert.equal(await page.locator('.nav-dot').count(), 0);
    const swipe = (from, to) =>
      page.evaluate(([a, b]) => {
        for (const [type, x] of [['touchstart', a], ['touchend', b]]) {
          const e = new Event(type);
          Object.defineProperty(e, 'changedTouches', { value: [{ screenX: x }] });
          document.dispatchEvent(e);
        }
      }, [from, to]);
    await page.keyboard.press('PageDown');
    assert.equal(await activeIndex(page), 1);
    await unlocked(page);
    await swipe(400, 300);
    assert.equal(await activeIndex(page), 2, 'a swipe to the left goes forward');
    await unlocked(page);
    await swipe(300, 340);
    assert.equal(await activeIndex(page), 2, 'a move of 40 px is no swipe');
    await swipe(300, 400);
    assert.equal(await activeIndex(page), 1, 'a swipe to the right goes back');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('accented light-family theme: the light base, then the neobrutal rules', async () => {
  const { page, errors, close } = await open('particle_neobrutal.html');
  try {
    assert.equal(await page.title(), '新野蛮主义 Theme - B站视频知识卡片');
    await press(page, 'ArrowRight');
    const look = await page.evaluate(() => {
      const card = getComputedStyle(document.querySelector('.slide.active .content-card'));
      const body = getComputedStyle(document.body);
      const title = getComputedStyle(document.querySelector('.main-title'));
      return {
        background: body.backgroundImage,
        text: body.color,
        border: `${card.borderTopWidth} ${card.borderTopStyle} ${card.borderTopColor}`,
        radius: card.borderTopLeftRadius,
        shadow: card.boxShadow,
        title: title.webkitTextFillColor,
      };
    });
    assert.match(look.background, /^linear-gradient\(145deg, rgb\(254, 240, 138\), rgb\(252, 165, 165\)\)$/);
    assert.equal(look.text, 'rgb(23, 32, 51)');
    assert.equal(look.border, '3px solid rgb(17, 24, 39)');
    assert.equal(look.radius, '4px');
    assert.equal(look.shadow, 'rgb(17, 24, 39) 5px 5px 0px 0px');
    assert.equal(look.title, 'rgb(17, 24, 39)');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('light engine: paging without lock, progress, dark switch and the inline white guard', async () => {
  const { page, errors, close } = await open('light.html');
  try {
    assert.equal(await page.title(), 'Claude 幻灯片 Theme - B站视频知识卡片');
    assert.equal(await page.locator('.slide-container > .slide').count(), 4);
    assert.equal(await activeIndex(page), 0);
    await page.waitForFunction(() => total === 4);
    const progress = () => page.evaluate(() => document.querySelector('.progress-bar').style.width);
    assert.equal(await progress(), '25%');

    // No step lock: two quick steps move two pages.
    await press(page, 'ArrowRight', 'ArrowDown');
    assert.equal(await activeIndex(page), 2);
    assert.equal(await progress(), '75%');
    await page.waitForFunction(() => document.querySelectorAll('.slide')[2].classList.contains('animating'));
    const states = await page.evaluate(() =>
      [...document.querySelectorAll('.slide')].map((s) => ({ animating: s.classList.contains('animating'), active: s.classList.contains('active') })));
    assert.deepEqual(states.map((s) => s.animating), [false, false, true, false]);
    await page.waitForFunction(() => getComputedStyle(document.querySelectorAll('.slide')[0]).opacity === '0');

    await page.keyboard.press('ArrowUp');
    assert.equal(await activeIndex(page), 1);
    await page.keyboard.press('End');
    assert.equal(await progress(), '100%');
    await page.keyboard.press('Home');
    assert.equal(await activeIndex(page), 0);

    // "d" switches to dark; a model-written white background takes the card colour.
    await press(page, 'ArrowRight');
    await page.keyboard.press('d');
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'dark');
    const white = page.locator('.white-box');
    await page.waitForFunction(() => getComputedStyle(document.querySelector('.white-box')).backgroundColor === 'rgb(20, 20, 20)');
    assert.equal(await white.evaluate((e) => getComputedStyle(e).color), 'rgb(245, 245, 245)');
    assert.equal(await page.locator('.theme-toggle svg.lucide-sun').count(), 1);
    await page.keyboard.press('D');
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), '');
    assert.equal(await page.locator('.theme-toggle svg.lucide-moon').count(), 1);
    assert.notEqual(await white.evaluate((e) => getComputedStyle(e).backgroundColor), 'rgb(20, 20, 20)');
    assert.ok(await page.locator('.card-icon').evaluate((e) => e.tagName.toLowerCase() === 'svg'), 'card icon drawn');
    assert.deepEqual(errors, [], 'a sandboxed page without storage toggles quietly');
  } finally {
    await close();
  }
});

test('light engine: enhanced animations slide points in and pop cards, in place of the plain ones', async () => {
  const curve = 'cubic-bezier(0.22, 0.61, 0.36, 1)';
  const pages = {
    'light_animated.html': {
      points: { name: 'slideInLeft', duration: '0.45s', timing: curve, delays: ['0.1s', '0.18s', '0.26s', '0.34s', '0.34s'] },
      cards: { name: 'popIn', duration: '0.48s', timing: curve, delays: ['0.12s', '0.2s', '0.28s', '0.36s', '0.36s'] },
      frames: {
        slideInLeft: [['0%', '0', 'translateX(-24px)'], ['100%', '1', 'translateX(0px)']],
        popIn: [['0%', '0', 'scale(0.9)'], ['70%', '1', 'scale(1.02)'], ['100%', '1', 'scale(1)']],
      },
    },
    'light_plain.html': {
      points: { name: 'fadeUp', duration: '0.4s', timing: 'ease-out', delays: ['0.08s', '0.14s', '0.2s', '0.26s', '0.26s'] },
      cards: { name: 'scaleIn', duration: '0.4s', timing: 'ease-out', delays: ['0.08s', '0.16s', '0.24s', '0.32s', '0.32s'] },
      frames: { slideInLeft: [], popIn: [] },
    },
  };
  // The animation of each element the selector finds on the animating slide.
  const animations = (page, selector) => page.evaluate((sel) => [...document.querySelectorAll(sel)].map((e) => {
    const s = getComputedStyle(e);
    return { name: s.animationName, duration: s.animationDuration, timing: s.animationTimingFunction, delay: s.animationDelay };
  }), selector);
  const keyframes = (page, name) => page.evaluate((wanted) => {
    for (const sheet of document.styleSheets) {
      let rules = [];
      try {
        rules = sheet.cssRules;  // an outside sheet (the web fonts) cannot be read
      } catch (e) {
        continue;
      }
      for (const rule of rules) {
        if (rule instanceof CSSKeyframesRule && rule.name === wanted) {
          return [...rule.cssRules].map((f) => [f.keyText, f.style.opacity, f.style.transform]);
        }
      }
    }
    return [];
  }, name);
  const expect = (found, want, label) => {
    assert.deepEqual(found.map((a) => a.delay), want.delays, label);
    for (const a of found) assert.deepEqual([a.name, a.duration, a.timing], [want.name, want.duration, want.timing], label);
  };
  for (const [name, want] of Object.entries(pages)) {
    const { page, errors, close } = await open(name);
    try {
      await page.waitForFunction(() => total === 2 && document.querySelector('.slide.active').classList.contains('animating'));
      expect(await animations(page, '.slide.animating .feature-list > li'), want.points, `${name}: points`);
      await page.keyboard.press('ArrowRight');
      await page.waitForFunction(() => document.querySelectorAll('.slide')[1].classList.contains('animating'));
      expect(await animations(page, '.slide.animating .content-grid > .card'), want.cards, `${name}: cards`);
      for (const [frames, steps] of Object.entries(want.frames)) {
        assert.deepEqual(await keyframes(page, frames), steps, `${name}: ${frames}`);
      }
      assert.deepEqual(errors, [], name);
    } finally {
      await close();
    }
  }
});

test('light engine remembers a dark choice where storage is allowed', async () => {
  const { context, page: blank } = await openPage(browser);
  try {
    await blank.close();
    const first = await open('light.html', { context, prefix: 'open/' });
    await first.page.click('.theme-toggle');
    assert.equal(await first.page.evaluate(() => localStorage.getItem('claude-v2-theme')), 'dark');
    await first.close();
    const again = await open('light.html', { context, prefix: 'open/' });
    await again.page.waitForFunction(() => total === 4);
    assert.equal(await again.page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'dark');
    assert.equal(await again.page.locator('.theme-toggle svg.lucide-sun').count(), 1);
    await again.page.keyboard.press('d');
    assert.equal(await again.page.evaluate(() => localStorage.getItem('claude-v2-theme')), 'light');
    assert.deepEqual([...first.errors, ...again.errors], []);
  } finally {
    await context.close();
  }
});

test('with every outside request aborted the pages still page', async () => {
  for (const name of ['particle_dark.html', 'light.html', 'report_slides.html']) {
    const { page, errors, close } = await open(name, { icons: false });
    try {
      await page.waitForFunction(() => total > 0);
      await page.keyboard.press('ArrowRight');
      assert.equal(await activeIndex(page), 1, name);
      assert.equal(await page.locator('svg.lucide').count(), 0, `${name}: no icon script, no icons`);
      assert.deepEqual(errors, [], name);
    } finally {
      await close();
    }
  }
});

test('report pages: sections from the report, and its markup stays text', async () => {
  const slides = await open('report_slides.html');
  try {
    assert.equal(await slides.page.locator('.slide').count(), 3);
    assert.equal(await activeIndex(slides.page), 0);
    assert.deepEqual(await slides.page.locator('.slide .slide-title').allInnerTexts(), ['深度报告', '第一部分', '第二部分']);
    assert.deepEqual(await slides.page.locator('.slide').nth(1).locator('.feature-list .num').allInnerTexts(), ['01', '02']);
    assert.match(await slides.page.locator('.slide').nth(1).locator('li').first().innerText(), /要点 A <img src=x onerror=/);
    assert.match(await slides.page.locator('.slide').first().innerText(), /<script>window.__pwned = 1<\/script>/);
    await slides.page.keyboard.press('End');
    assert.equal(await slides.page.evaluate(() => document.querySelector('.progress-bar').style.width), '100%');
    assert.equal(await slides.page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(slides.errors, []);
  } finally {
    await slides.close();
  }

  const reading = await open('report_reading.html');
  try {
    assert.equal(await reading.page.title(), '报告 <b>标题</b>');
    assert.equal(await reading.page.locator('.eyebrow').innerText(), 'LEARNING REPORT');
    assert.deepEqual(await reading.page.locator('article h1').allInnerTexts(), ['报告 <b>标题</b>', '深度报告']);
    assert.deepEqual(await reading.page.locator('article h2').allInnerTexts(), ['第一部分', '第二部分']);
    assert.deepEqual(await reading.page.locator('article ul').first().locator('li').allInnerTexts(),
      ['要点 A <img src=x onerror="window.__pwned = 2">', '要点 B']);
    assert.equal(await reading.page.locator('article img, article script, article b').count(), 0);
    assert.equal(await reading.page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(reading.errors, []);
  } finally {
    await reading.close();
  }
});
