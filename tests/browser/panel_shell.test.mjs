import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { enterPanel, launchBrowser, openPage, startPanel } from './harness.mjs';

let panel;
let browser;

before(async () => {
  [panel, browser] = await Promise.all([startPanel(), launchBrowser()]);
});

after(async () => {
  await browser?.close();
  await panel?.stop();
});

test('a new user goes from the disclaimer through setup to the panel, all on the loopback address', async () => {
  const { context, page, requests } = await openPage(browser);
  try {
    // A `next` that leads to another site is not followed.
    await page.goto(panel.url + '/disclaimer?next=//evil.example/x');
    await page.fill('#agree', '我同意');
    await page.click('#btn');
    await page.waitForURL(panel.url + '/setup');
    await page.fill('#username', 'alice');
    await page.fill('#password', 'pass1234');
    await page.fill('#password2', 'pass1234');
    await page.click('#btn');
    await page.waitForURL(panel.url + '/');
    assert.equal(await page.title(), '控制面板');
    assert.equal(await page.locator('#pg-dash.on h2').textContent(), '📊 系统仪表盘');
    assert.equal(await page.evaluate(() => typeof Chart), 'function', 'the chart library comes from the panel');
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'aurora');

    await page.evaluate(() => localStorage.setItem('tovara_theme', 'galaxy'));
    await page.reload();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'galaxy');

    const hosts = new Set(requests.map((u) => new URL(u).host));
    assert.deepEqual([...hosts], [`127.0.0.1:${panel.port}`]);
  } finally {
    await context.close();
  }
});

test('on a narrow window choosing a view closes the sidebar', async () => {
  const { context, page } = await openPage(browser, { viewport: { width: 700, height: 900 } });
  try {
    await enterPanel(page, panel.url);
    const sidebar = page.locator('#sidebar');
    await page.click('#menuBtn');
    assert.match(await sidebar.getAttribute('class'), /\bopen\b/);
    await page.click('button[data-pg="login"]');
    assert.doesNotMatch(await sidebar.getAttribute('class'), /\bopen\b/);
    assert.match(await page.locator('#pg-login').getAttribute('class'), /\bon\b/);
    assert.match(await page.locator('button[data-pg="login"]').getAttribute('class'), /\bac\b/);
  } finally {
    await context.close();
  }
});

test('health answers in a row from a panel page come back in milliseconds on the reused connection', async () => {
  const { context, page } = await openPage(browser);
  try {
    // The disclaimer page loads nothing else meanwhile, so the fetches are timed alone.
    await page.goto(panel.url + '/disclaimer');
    const times = await page.evaluate(async () => {
      performance.clearResourceTimings();
      for (let i = 0; i < 20; i++) {
        const r = await fetch('/api/health', { cache: 'no-store' });
        await r.json();
      }
      // From the request leaving the browser to the last byte of its answer: the exchange on the
      // connection, without the page's own scheduling on a busy machine.
      return performance
        .getEntriesByType('resource')
        .filter((e) => new URL(e.name).pathname === '/api/health')
        .map((e) => e.responseEnd - e.requestStart);
    });
    assert.equal(times.length, 20);
    const sorted = [...times].sort((a, b) => a - b);
    const median = (sorted[9] + sorted[10]) / 2;
    // A reply held back by the client's delayed ACK takes about 40 ms; a prompt one a millisecond or two.
    assert.ok(median <= 20, `median ${median.toFixed(1)} ms over 20 fetches: ${times.map((t) => t.toFixed(1)).join(' ')}`);
  } finally {
    await context.close();
  }
});
