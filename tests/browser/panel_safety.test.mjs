// What a page elsewhere cannot make the panel do: a crafted `next` on any of the account pages
// (tab, line feed, backslash, protocol-relative and absolute addresses, dot segments that leave a
// path of two slashes, the panel's own origin with such a path) never leaves the panel, and
// a page on another local port cannot frame it. And the panel's own icon, served at
// every stage and named as the tab's icon.

import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, test } from 'node:test';
import { enterPanel, launchBrowser, openPage, signIn, startPanel } from './harness.mjs';

let panel;
let browser;

before(async () => {
  [panel, browser] = await Promise.all([startPanel(), launchBrowser()]);
});

after(async () => {
  await browser?.close();
  await panel?.stop();
});

// Raw query values of `next`, as a crafted link would carry them.
const FOREIGN = [
  ['a tab', '/%09/evil.example/x'],
  ['a line feed', '/%0A/evil.example/x'],
  ['a backslash', '/%5Cevil.example/x'],
  ['two slashes', '//evil.example/x'],
  ['an absolute address', 'http%3A%2F%2Fevil.example%2Fx'],
  ['a dot segment', '/.//evil.example/x'],
  ['a climb out of a folder', '/x/..//evil.example/x'],
  ['an encoded climb', '/x/%252e%252e//evil.example/x'],
];
// The panel's own origin with a path of two slashes: the port is known only once the panel runs.
const ownOrigin = (url) => [['the panel origin with two slashes', encodeURIComponent(url + '//evil.example/x')]];

// Submits the page's form and waits until it has gone somewhere; where it went, and whether the
// browser ever asked another host for anything.
async function follow(page, requests, fill, button = '#btn') {
  const from = new URL(page.url()).pathname;
  await fill();
  await page.click(button);
  // A loaded machine may take long to answer: the cap only ends a page that never goes anywhere.
  try {
    await page.waitForURL((u) => u.pathname !== from || u.protocol !== 'http:', { timeout: 60000 });
  } catch (e) {
    const text = await page.locator('body').innerText().catch(() => '');
    throw new Error(`the page stayed at ${page.url()} after the submit; it shows: ${text.slice(0, 300)}`, { cause: e });
  }
  await page.waitForLoadState();
  return { url: new URL(page.url()), foreign: requests.filter((u) => new URL(u).hostname !== '127.0.0.1') };
}

test('a crafted next on the disclaimer and the login page stays on the panel', async () => {
  const origin = new URL(panel.url).origin;
  for (const [name, next] of [...FOREIGN, ...ownOrigin(panel.url)]) {
    const { context, page, requests } = await openPage(browser);
    try {
      await page.goto(panel.url + '/disclaimer?next=' + next);
      const { url, foreign } = await follow(page, requests, () => page.fill('#agree', '我同意'));
      assert.equal(url.origin, origin, `disclaimer, ${name}: ${url}`);
      assert.deepEqual(foreign, [], `disclaimer, ${name}`);
      assert.ok(!url.pathname.startsWith('//'), `disclaimer, ${name}: ${url}`);
    } finally {
      await context.close();
    }
  }

  // With an account, the login page follows `next` too.
  const first = await openPage(browser);
  await enterPanel(first.page, panel.url);
  await first.context.close();
  for (const [name, next] of [...FOREIGN, ...ownOrigin(panel.url), ['a path of the panel', '/%3Fpage%3Dtools']]) {
    const { context, page, requests } = await openPage(browser);
    try {
      await page.goto(panel.url + '/disclaimer');
      await follow(page, requests, () => page.fill('#agree', '我同意'));
      await page.goto(panel.url + '/login?next=' + next);
      const { url, foreign } = await follow(page, requests, async () => {
        await page.fill('#username', 'alice');
        await page.fill('#password', 'pass1234');
      });
      assert.equal(url.origin, origin, `login, ${name}: ${url}`);
      assert.deepEqual(foreign, [], `login, ${name}`);
      assert.ok(!url.pathname.startsWith('//'), `login, ${name}: ${url}`);
      if (name === 'a path of the panel') {
        assert.equal(url.pathname + url.search, '/?page=tools');
        await page.waitForSelector('#pg-tools.on');
      }
    } finally {
      await context.close();
    }
  }
});

test('a crafted next on the setup, password recovery and security question pages stays on the panel', async () => {
  // A panel of its own: the setup page is served only while there is no account.
  const fresh = await startPanel();
  const origin = new URL(fresh.url).origin;
  const stays = ({ url, foreign }, what) => {
    assert.equal(url.origin, origin, `${what}: ${url}`);
    assert.deepEqual(foreign, [], what);
  };
  const { context, page, requests } = await openPage(browser);
  try {
    await page.goto(fresh.url + '/disclaimer');
    await follow(page, requests, () => page.fill('#agree', '我同意'));
    await page.goto(fresh.url + '/setup?next=//evil.example/x');
    stays(await follow(page, requests, async () => {
      await page.fill('#username', 'alice');
      await page.fill('#password', 'pass1234');
      await page.fill('#password2', 'pass1234');
      await page.selectOption('#question', '父亲的名字是什么？');
      await page.fill('#answer', 'Zhang San');
    }), 'setup');
    for (const [name, next] of FOREIGN) {
      await page.goto(fresh.url + '/account-security?next=' + next);
      stays(await follow(page, requests, async () => {
        await page.selectOption('#question', '父亲的名字是什么？');
        await page.fill('#answer', 'Zhang San');
        await page.fill('#sqCurrent', 'pass1234');
      }), `account security, ${name}`);
    }
  } finally {
    await context.close();
  }
  // Without a session: the recovery by the security question.
  try {
    for (const [name, next] of FOREIGN) {
      const { context, page, requests } = await openPage(browser);
      try {
        await page.goto(fresh.url + '/disclaimer');
        await follow(page, requests, () => page.fill('#agree', '我同意'));
        await page.goto(fresh.url + '/forgot-password?next=' + next);
        await page.fill('#username', 'alice');
        await page.click('#next');
        await page.waitForSelector('#step2:not(.hidden)');
        stays(await follow(page, requests, async () => {
          await page.fill('#answer', 'Zhang San');
          await page.fill('#password', 'pass5678');
          await page.fill('#password2', 'pass5678');
        }, '#reset'), `forgot password, ${name}`);
      } finally {
        await context.close();
      }
    }
  } finally {
    await fresh.stop();
  }
});

test('a page on another local port cannot frame the panel, even with the session', async () => {
  const { context, page } = await openPage(browser);
  const framer = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!DOCTYPE html><iframe id="f" src="${panel.url}/" width="800" height="600"></iframe>`);
  });
  await new Promise((resolve) => framer.listen(0, '127.0.0.1', resolve));
  try {
    await signIn(page, panel.url);
    for (const where of ['/', '/login', '/disclaimer', '/research']) {
      const r = await context.request.get(panel.url + where, { maxRedirects: 0 });
      assert.equal(r.headers()['x-frame-options'], 'DENY', where);
      assert.match(r.headers()['content-security-policy'] || '', /frame-ancestors 'none'/, where);
    }

    await page.goto(`http://127.0.0.1:${framer.address().port}/`);
    await page.waitForLoadState('load');
    await page.waitForTimeout(500);
    const frame = page.frames().find((f) => f !== page.mainFrame());
    assert.ok(frame, 'the frame element is there');
    assert.notEqual(new URL(frame.url()).host, `127.0.0.1:${panel.port}`, 'the panel did not load inside it');
    assert.equal(await frame.locator('#sidebar').count(), 0);
  } finally {
    framer.close();
    await context.close();
  }
});

// Width and height from a PNG's header.
function pngSize(bytes) {
  assert.equal(bytes.subarray(1, 4).toString(), 'PNG');
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

test('the icon is served before any login in the sizes the tab uses, and every page names it', async () => {
  for (const [query, size] of [['', 256], ['?size=32', 32], ['?size=16', 16], ['?size=999', 256]]) {
    const r = await fetch(panel.url + '/app-icon' + query);
    assert.equal(r.status, 200, query);
    assert.equal(r.headers.get('content-type'), 'image/png');
    assert.deepEqual(pngSize(Buffer.from(await r.arrayBuffer())), [size, size], query);
  }
  const { context, page } = await openPage(browser);
  try {
    await page.goto(panel.url + '/disclaimer');
    assert.equal(await page.getAttribute('link[rel=icon][sizes="32x32"]', 'href'), '/app-icon?size=32');
    await enterPanel(page, panel.url);
    assert.equal(await page.getAttribute('link[rel=icon][sizes="32x32"]', 'href'), '/app-icon?size=32');
    const shown = await page.evaluate(async () => {
      const img = new Image();
      img.src = document.querySelector('link[rel=icon]').href;
      await img.decode();
      return img.naturalWidth;
    });
    assert.equal(shown, 32);
  } finally {
    await context.close();
  }
});
