// The overview views against a real panel: the dashboard's cards, badges, file list and charts,
// the bot control notices and log follow, the QR login view and the about view. Routes that have no
// back end yet (`/api/charts`) or would reach the site or start the agent are intercepted.

import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, openPage, signIn, startPanel, waitInPage, writeWhole } from './harness.mjs';

let panel;
let browser;

const CHARTS = {
  comments: [{ date: '12-01', count: 3 }, { date: '12-02', count: 5 }],
  moods: [{ date: '12-01', valence: 0, energy: 80 }],
  actions: [{ date: '12-01', count: 1 }],
  videos: [],
};

before(async () => {
  // The profile request of a logged-in panel must not leave the machine.
  [panel, browser] = await Promise.all([
    startPanel({ env: { MIRAWEN_HOST_MAP: 'api.bilibili.com=http://127.0.0.1:9' } }),
    launchBrowser(),
  ]);
});

after(async () => {
  await browser?.close();
  await panel?.stop();
});

const toastText = () => `toast ${document.getElementById('toast').textContent}`;

function json(route, body) {
  return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
}

async function entered({ blockCharts = false } = {}) {
  const opened = await openPage(browser);
  if (blockCharts) await opened.context.route('**/assets/js/chart.umd.js', (r) => r.abort());
  await opened.context.route('**/api/charts', (r) => json(r, CHARTS));
  await signIn(opened.page, panel.url);
  return opened;
}

test('the dashboard shows cards, badges, files, three charts and an empty one that says so', async () => {
  await writeWhole(path.join(panel.dir, 'Data', 'bilibili_cookies.json'),
    JSON.stringify({ SESSDATA: '0123456789abcdef', bili_jct: '0123456789abcdef', DedeUserID: '42' }));
  const { context, page } = await entered();
  try {
    await page.evaluate(() => rf_dash());
    await page.waitForFunction(() => Object.keys(_charts).length === 3);
    // The videos have no point: their box says so instead of showing bare axes.
    assert.equal(await page.textContent('#chartVideos + .chart-empty'), '暂无数据');
    assert.equal(await page.isVisible('#chartVideos'), false);
    const cards = await page.locator('#dashStats .sl').allTextContents();
    assert.deepEqual(cards, ['机器人状态', 'B站认证', '安全校验', '运行时长', '数据文件', '评论模式', 'ASR语音识别', '私信功能']);
    assert.equal(await page.locator('#dashStats .sv').nth(1).textContent(), '已登录');
    assert.match(await page.locator('#loginBadge').getAttribute('class'), /\bshow\b/);
    assert.doesNotMatch(await page.locator('#botBadge').getAttribute('class'), /\bshow\b/);
    const files = await page.locator('#fileGrid .file-line').allTextContents();
    assert.equal(files.length, 11);
    assert.match(files[0], /^配置 .+ · /);
    assert.match(files[2], /^评论日志 无$/);
    assert.match(files[3], /^私信日志 无$/);
    // No mood stored yet, and no agent runs, so there is no energy: the mood view says the same.
    assert.match(await page.locator('#botDetail').textContent(), /心情 \/ 精力平静 \/ 机器人未运行/);
    // A mood value of 0 is drawn as 50.
    assert.deepEqual(await page.evaluate(() => _charts.chartMood.data.datasets[0].data), [50]);
  } finally {
    await context.close();
  }
});

test('a blocked chart library marks each heading of a chart with data once', async () => {
  const { context, page } = await entered({ blockCharts: true });
  try {
    await page.evaluate(async () => { await rf_dash(); await rf_dash(); });
    const heads = await page.locator('#pg-dash .charts h3').allTextContents();
    assert.equal(heads.length, 4);
    // The videos have no points: nothing to draw, so no library is missed.
    assert.deepEqual(heads.map((h) => h.split('⚠(CDN加载失败)').length), [2, 2, 2, 1], heads.join(' | '));
  } finally {
    await context.close();
  }
});

test('bot start, stop and restart give their notices and the log follows unless scrolled up', async () => {
  const { context, page } = await entered();
  const calls = [];
  let output = Array.from({ length: 200 }, (_, i) => `line ${i}`).join('\n');
  await context.route('**/api/bot/start', (r) => { calls.push(['start', r.request().postDataJSON()]); return json(r, { ok: true, message: 'started' }); });
  await context.route('**/api/bot/stop', (r) => { calls.push(['stop', Date.now()]); return json(r, { ok: true, message: '机器人已停止' }); });
  await context.route('**/api/bot/restart', (r) => {
    calls.push(['restart', r.request().postDataJSON()]);
    return json(r, { ok: true, message: '机器人原本没有运行，已直接启动' });
  });
  await context.route('**/api/bot/output', (r) => json(r, { output }));
  try {
    await page.click('button[data-pg="ctrl"]');
    await page.selectOption('#botMode', 'smart');
    await page.evaluate(() => botStart());
    assert.deepEqual(calls[0], ['start', { mode: 'smart' }]);
    // The notice names the mode as the selector does.
    assert.equal(await page.locator('#toast').textContent(), '机器人已启动：💡 智能省token（长时挂机/省钱）');

    await page.evaluate(() => botStop());
    assert.equal(await page.locator('#toast').textContent(), '机器人已停止');

    calls.length = 0;
    // A restart of a stopped bot says it started it, not that it was stopped.
    await page.selectOption('#botMode', 'current');
    await page.evaluate(() => botRestart());
    assert.equal(await page.locator('#toast').textContent(), '机器人原本没有运行，已直接启动：按已保存配置运行');
    assert.deepEqual(calls, [['restart', { mode: 'current' }]]);

    // Following: new output scrolls to the end; a user who scrolled up keeps the place.
    const box = page.locator('#botLog');
    await page.waitForFunction(() => document.getElementById('botLog').textContent.includes('line 199'));
    await page.evaluate(() => { const b = document.getElementById('botLog'); b.scrollTop = b.scrollHeight; });
    output += '\nline 200';
    await page.waitForFunction(() => document.getElementById('botLog').textContent.includes('line 200'));
    assert.ok(await box.evaluate((b) => b.scrollHeight - b.scrollTop - b.clientHeight < 30));
    await box.evaluate((b) => { b.scrollTop = 0; b.dispatchEvent(new Event('scroll')); });
    output += '\nline 201';
    await page.waitForFunction(() => document.getElementById('botLog').textContent.includes('line 201'));
    assert.equal(await box.evaluate((b) => b.scrollTop), 0);
  } finally {
    await context.close();
  }
});

test('the QR view shows the code and ends its poll on success', async () => {
  const { context, page } = await entered();
  const png = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==';
  let polls = 0;
  await context.route('**/api/bili/qr/start', (r) => json(r, { ok: true, img: png, message: '请使用 B站APP 扫描二维码', status: 'waiting_scan' }));
  await context.route('**/api/bili/qr/status', (r) => {
    polls += 1;
    return json(r, polls < 2
      ? { status: 'scanned', message: '已扫描，请在手机 B站APP 内确认登录', uid: '', active: true }
      : { status: 'success', message: '登录成功！UID: 123', uid: '123', active: false });
  });
  try {
    await page.click('button[data-pg="login"]');
    await page.click('#btnQR');
    await page.waitForFunction(() => (document.getElementById('qrImg').src || '').startsWith('data:image/png;base64,iVBOR'));
    assert.equal(await page.locator('#qrStatusText').textContent(), '请使用 B站APP 扫描二维码');
    await waitInPage(page, () => document.getElementById('toast').textContent === '登录成功！UID: 123', null, toastText);
    await waitInPage(page, () => document.getElementById('qrArea').style.display === 'none', null,
      () => `display ${document.getElementById('qrArea').style.display}`);
    const seen = polls;
    await page.waitForTimeout(2500);
    assert.equal(polls, seen, 'the poll stopped');
  } finally {
    await context.close();
  }
});

test('a code that comes after the start stopped waiting is shown when the poll finds it', async () => {
  const { context, page } = await entered();
  const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==', 'base64');
  await context.route('**/api/bili/qr/start', (r) =>
    r.fulfill({ status: 503, contentType: 'application/json', body: JSON.stringify({ ok: false, img: '', status: 'generating', message: '正在生成二维码...' }) }));
  await context.route('**/api/bili/qr/status', (r) =>
    json(r, { status: 'waiting_scan', message: '请使用 B站APP 扫描二维码', uid: '', active: true, has_image: true }));
  await context.route('**/api/bili/qr/image*', (r) => r.fulfill({ status: 200, contentType: 'image/png', body: png }));
  try {
    await page.click('button[data-pg="login"]');
    await page.click('#btnQR');
    await waitInPage(page, () => document.getElementById('qrImg').style.display === '' &&
      document.getElementById('qrImg').src.includes('/api/bili/qr/image'), null,
      () => `img ${document.getElementById('qrImg').style.display} ${document.getElementById('qrImg').src}`);
    assert.equal(await page.locator('#qrStatusText').textContent(), '请使用 B站APP 扫描二维码');
  } finally {
    await context.close();
  }
});

test('the about view lists version, uptime, runtime, platform, both folders and bot state', async () => {
  const { context, page } = await entered();
  try {
    await page.click('button[data-pg="about"]');
    await page.waitForFunction(() => document.querySelectorAll('#aboutBox .card').length === 7);
    const text = await page.locator('#aboutBox').textContent();
    for (const label of ['系统版本', '面板运行时长', 'C++ 版本', '运行平台', '程序目录', '用户数据目录', '机器人状态']) {
      assert.ok(text.includes(label), label);
    }
    assert.ok(!text.includes('工作目录'), 'the program folder is called by its name');
    // Where everything the user keeps lies: the panel's own user-data folder.
    assert.ok(text.includes(panel.dir), text);
    assert.ok(text.includes('○ 已停止'));
    assert.ok(text.includes('linux'));
  } finally {
    await context.close();
  }
});
