// What the panel tells a user, against the loopback fakes of the site and the model: a refusal the
// site's answer already gives comes instead of any green notice (a note over the download limit, a
// bullet comment for a video the site does not know); an analysis and the tutor during a model
// outage say the scoring failed and name the outage, never a score; and the plain words elsewhere
// (where a backup went, file sizes, one disclaimer, a bar that holds ☰ at 390 px, a queue table
// that fits).

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { enterPanel, openPage, panelOnFakesForFile, signIn, waitInPage } from './harness.mjs';

const BVID = 'BV1Le4y1N7aQ';
const DISCLAIMER = '若因使用本项目产生任何后果，本人概不负责。';

const env = panelOnFakesForFile({
  config: { video: { max_duration_seconds: 333 } },
  files: { 'KnowledgeBase/数学/矩阵.md': '# 矩阵\n矩阵乘法是线性变换的复合。\n' },
});

// Every notice the page shows from now on, as [text, kind].
async function recordToasts(page) {
  await page.evaluate(() => {
    window.__toasts = [];
    const t = document.getElementById('toast');
    new MutationObserver(() => {
      if (t.textContent) window.__toasts.push([t.textContent, t.className.replace('show', '').trim()]);
    }).observe(t, { childList: true, characterData: true, subtree: true, attributes: true });
  });
}
const toasts = (page) => page.evaluate(() => window.__toasts);
const toastSeen = () => document.getElementById('toast').textContent;

async function toolsPage(viewport) {
  const opened = await openPage(env.browser, viewport ? { viewport } : undefined);
  await signIn(opened.page, env.panel.url);
  await opened.page.goto(env.panel.url + '/?page=tools');
  await opened.page.waitForSelector('#pg-tools.on');
  await recordToasts(opened.page);
  return opened;
}

test('a refusal the site already gives comes instead of a green notice, and nothing starts', async () => {
  const { context, page } = await toolsPage();
  try {
    // The illustrated note of a 1,012 s video, with the download limit at 333 s.
    await page.fill('#analyzeBvid', 'BV1Long000aa');
    await page.click('text=🔍 开始分析');
    const refusal = '视频时长 16 分 52 秒，超过下载上限 5 分 33 秒（333 秒）；这项分析要下载视频，图文学习笔记没有开始。' +
      '可在「配置编辑 › 视频设置」中调高「最大时长(秒)」';
    await waitInPage(page, (t) => document.getElementById('toast').textContent === t, refusal, toastSeen);
    assert.equal(await page.locator('#toast').getAttribute('class'), 'show err');
    assert.equal(await page.isVisible('#analyzeResult'), false);

    // A bullet comment for a video the site does not know.
    await page.fill('#danmakuBvid', 'BV1Missing0a');
    await page.fill('#danmakuText', '讲得真清楚');
    await page.click('text=📤 发送弹幕');
    const unknown = 'B站上找不到视频 BV1Missing0a（BV号有误，或视频已删除、不可见），弹幕未加入队列';
    await waitInPage(page, (t) => document.getElementById('toast').textContent === t, unknown, toastSeen);

    assert.deepEqual((await toasts(page)).filter(([, kind]) => kind !== 'err'), [], 'no green notice came first');
    assert.deepEqual((await page.evaluate(() => api('GET', '/api/web-actions'))).entries, []);
    assert.deepEqual(await env.fakes.posts(), []);
  } finally {
    await context.close();
  }
});

test('during a model outage the analysis and the tutor name the outage and show no score', async () => {
  await env.fakes.outage(true);
  const { context, page } = await toolsPage();
  try {
    await page.fill('#analyzeBvid', BVID);
    await page.selectOption('#analyzeAnchor', 'classic');
    await page.click('text=🔍 开始分析');
    await page.waitForFunction(() => /❌|✅/.test(document.getElementById('analyzeResult').textContent), null, { timeout: 240000 });
    const shown = await page.locator('#analyzeResult').textContent();
    assert.match(shown, /^❌ B站分析未完成：线性代数 矩阵乘法讲解。AI 评分失败：AI 服务暂时不可用（HTTP 503，服务方出了故障），与 API Key 无关/, shown);
    assert.ok(!/评分 \d/.test(shown) && !shown.includes('✅'), shown);
    const notes = fs.readdirSync(path.join(env.panel.dir, 'KnowledgeBase'), { recursive: true }).filter((f) => f.endsWith('.md'));
    assert.deepEqual(notes, [path.join('数学', '矩阵.md')], 'nothing filed');

    await page.goto(env.panel.url + '/?page=tutor');
    await page.waitForSelector('#pg-tutor.on');
    await page.waitForFunction(() => document.getElementById('tutorFileSelect').options.length === 1);
    // A small note is no "0KB".
    assert.match(await page.locator('#tutorFileSelect option').textContent(), /^\[数学\] 矩阵 \(\d+ B\)$/);
    await page.selectOption('#tutorFileSelect', '数学/矩阵.md');
    await page.click('text=📖 加载选中');
    await page.waitForSelector('#tutorChatBox', { state: 'visible' });
    await page.fill('#tutorInput', '讲讲矩阵乘法');
    await page.press('#tutorInput', 'Enter');
    await page.waitForFunction(() => document.getElementById('tutorChatLog').textContent.includes('AI 服务暂时不可用'), null,
      { timeout: 120000 });
    const log = await page.locator('#tutorChatLog').textContent();
    assert.match(log, /AI 服务暂时不可用（HTTP 503，服务方出了故障），与 API Key 无关，请稍后再试/);
    assert.ok(!log.includes('请检查 API Key') && !log.includes('Service Unavailable'), log);
  } finally {
    await context.close();
    await env.fakes.outage(false);
  }
});

test('a backup says where it went, and the disclaimer has one wording', async () => {
  const { context, page } = await openPage(env.browser);
  try {
    await page.goto(env.panel.url + '/');
    assert.ok((await page.locator('body').textContent()).includes(DISCLAIMER));
    await enterPanel(page, env.panel.url);
    assert.equal(await page.locator('#pg-dash .disclaimer-line').textContent(), '⚠ 免责声明：本项目仅供学习参考，' + DISCLAIMER);

    await page.goto(env.panel.url + '/?page=sys');
    await page.waitForSelector('#backupOptions input');
    await page.click('text=📤 创建所选备份');
    await page.waitForFunction(() => document.getElementById('exportMsg').textContent !== '');
    const message = await page.locator('#exportMsg').textContent();
    const where = message.replace('已创建备份，保存在 ', '');
    assert.ok(message.startsWith('已创建备份，保存在 ') && where.endsWith('.zip') && fs.existsSync(where), message);
  } finally {
    await context.close();
  }
});

test('at 390 px the ☰ button sits in a bar the page scrolls under, and the queue table fits', async () => {
  const { context, page } = await toolsPage({ width: 390, height: 844 });
  try {
    // An entry with a long unbroken text, as the site's raw replies once were.
    await context.route('**/api/web-actions', (r) => r.fulfill({ json: { ok: true, entries: [{
      id: 'a1', type: 'send_danmaku', state: 'failed', bvid: BVID, text: '讲得真清楚', time: '2026-12-16T19:21:47',
      error: '弹幕发送失败: ' + 'x'.repeat(120),
    }] } }));
    await page.evaluate(() => loadActionQueue());
    await page.waitForSelector('#actionQueue tr[data-id]');
    const width = await page.locator('#actionQueue table').evaluate((t) => t.getBoundingClientRect().right);
    assert.ok(width <= 390, 'the queue table ends at ' + width);
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 390);
    assert.equal(await page.locator('#actionQueue td').nth(1).textContent(), '2026-12-16 19:21:47');

    // Scrolled, the top strip beside the button is the bar, not the page's content under a button.
    await page.evaluate(() => window.scrollTo(0, 400));
    const under = await page.evaluate(() => {
      const b = document.getElementById('menuBtn').getBoundingClientRect();
      const beside = document.elementFromPoint(b.right + 40, b.top + b.height / 2);
      return { beside: beside === document.body || beside === document.documentElement, top: document.querySelector('.main').contains(beside) };
    });
    assert.deepEqual(under, { beside: true, top: false });
  } finally {
    await context.close();
  }
});
