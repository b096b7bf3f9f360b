// The panel as a new user meets it, on a machine where neither the site nor the model service can
// be reached: a deep link that survives the disclaimer and the login, tutor failures shown as
// failures with nothing left to save, the QR card's failure in plain words and its retry, and the
// tools centre's jobs refused at once (before any question) when their site login or model is
// missing, and a job that cannot reach the site ending in plain words where it was started.

import assert from 'node:assert/strict';
import { readFile, rm } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { enterPanel, launchBrowser, openPage, signIn, startPanel, writeWhole } from './harness.mjs';

// Every site host the panel reaches for these views answers nowhere (port 9 refuses).
const NOWHERE = 'http://127.0.0.1:9';
const HOSTS = ['api.bilibili.com', 'www.bilibili.com', 'passport.bilibili.com'].map((h) => `${h}=${NOWHERE}`).join(',');
const NOTE = 'KnowledgeBase/AI/向量检索.md';

let panel;
let browser;

before(async () => {
  [panel, browser] = await Promise.all([
    startPanel({ env: { MIRAWEN_HOST_MAP: HOSTS, MIRAWEN_TIME_SCALE: '0.01' }, files: { [NOTE]: '# 向量检索\n把文本变成向量再比较距离。' } }),
    launchBrowser(),
  ]);
});

after(async () => {
  await browser?.close();
  await panel?.stop();
});

// The stored model settings: `api` replaces the section (the panel reads the file afresh).
async function useModel(api) {
  const file = path.join(panel.dir, 'Data', 'config.json');
  const cfg = JSON.parse(await readFile(file, 'utf8'));
  cfg.api = { ...cfg.api, unified_api_key: '', unified_base_url: '', model_brain: '', ...api };
  await writeWhole(file, JSON.stringify(cfg, null, 2));
}

async function entered(view) {
  const opened = await openPage(browser);
  await signIn(opened.page, panel.url);
  await opened.page.goto(panel.url + '/?page=' + view);
  await opened.page.waitForSelector('#pg-' + view + '.on');
  return opened;
}

test('a fresh browser opening /?page=reviews lands on the reviews view after the disclaimer and the login', async () => {
  // The account exists already: the first browser set it up.
  const first = await openPage(browser);
  await enterPanel(first.page, panel.url);
  await first.context.close();

  const { context, page } = await openPage(browser);
  try {
    const opened = await page.goto(panel.url + '/?page=reviews');
    assert.equal(opened.status(), 200);
    const at = new URL(page.url());
    assert.equal(at.pathname, '/disclaimer');
    assert.equal(at.searchParams.get('next'), '/?page=reviews');
    await page.fill('#agree', '我同意');
    await page.click('#btn');
    await page.waitForURL((u) => u.pathname === '/login');
    await page.fill('#username', 'alice');
    await page.fill('#password', 'pass1234');
    await page.click('#btn');
    await page.waitForURL((u) => u.pathname === '/' && u.search === '?page=reviews');
    await page.waitForSelector('#pg-reviews.on');
  } finally {
    await context.close();
  }
});

async function loadNote(page) {
  await page.waitForFunction(() => document.getElementById('tutorFileSelect').options.length === 1);
  await page.selectOption('#tutorFileSelect', 'AI/向量检索.md');
  await page.click('text=📖 加载选中');
  await page.waitForSelector('#tutorChatBox', { state: 'visible' });
}

const chatLines = (page) => page.$$eval('#tutorChatLog .tu-msg', (ls) => ls.map((l) => l.textContent));

test('the tutor shows a failed model call as a failure, offers nothing to save, and greets only with a model', async () => {
  // A model is configured, but its service cannot be reached.
  await useModel({ unified_api_key: 'sk-browser', unified_base_url: NOWHERE + '/v1', model_brain: 'brain-model' });
  const { context, page } = await entered('tutor');
  try {
    await loadNote(page);
    assert.deepEqual(await chatLines(page), ['AI导师已就绪，开始提问吧！']);
    await page.fill('#tutorInput', '讲讲向量检索');
    await page.press('#tutorInput', 'Enter');
    await page.waitForFunction(() => document.querySelectorAll('#tutorChatLog .tu-err').length === 1, null, { timeout: 60000 });
    const lines = await chatLines(page);
    assert.match(lines[2], /^❌ 无法连接 AI 服务（无法连接到服务器，对方可能没有运行或端口不对），请检查网络和「配置编辑」中的接口地址/);
    assert.doesNotMatch(lines[2], /curl/);
    assert.ok(!lines.some((l) => l.includes('🎓 导师')), lines.join('\n'));

    await page.click('text=✍️ 改写');
    await page.waitForFunction(() => document.querySelectorAll('#tutorChatLog .tu-err').length === 2, null, { timeout: 60000 });
    assert.equal(await page.isVisible('#tutorResultBox'), false);
    assert.equal(await page.locator('text=💾 保存改写（覆盖原文件）').count(), 0);
  } finally {
    await context.close();
  }

  // Without a model the chat does not claim to be ready, and a question says why nothing answers.
  await useModel({});
  const again = await entered('tutor');
  try {
    await loadNote(again.page);
    const lines = await chatLines(again.page);
    assert.equal(lines.length, 1);
    assert.match(lines[0], /^⚠ 尚未配置 AI 模型/);
    await again.page.fill('#tutorInput', '讲讲');
    await again.page.press('#tutorInput', 'Enter');
    await again.page.waitForFunction(() => document.querySelectorAll('#tutorChatLog .tu-err').length === 2);
    assert.equal((await chatLines(again.page)).at(-1), '❌ AI 接口不可用，请先配置 API Key');
  } finally {
    await again.context.close();
  }
});

test('a QR login that cannot start says so in its card and the button starts it again', async () => {
  const { context, page } = await entered('login');
  let starts = 0;
  context.on('request', (r) => { if (r.url().endsWith('/api/bili/qr/start')) starts += 1; });
  try {
    await page.click('#btnQR');
    await page.waitForFunction(() => document.getElementById('qrStatusText').textContent.startsWith('❌'), null, { timeout: 30000 });
    assert.equal(await page.isVisible('#qrImg'), false, 'no empty square is left');
    assert.doesNotMatch(await page.textContent('#qrStatusText'), /正在生成/);
    // The cause in the panel's words, then what to do; the transport's own text is for the log.
    assert.match(await page.textContent('#qrStatusText'), /登录失败：无法连接到服务器.*请检查网络或代理设置后重新生成二维码。/);
    assert.doesNotMatch(await page.textContent('#qrStatusText'), /curl/);

    await page.click('#btnQR');
    await page.waitForFunction(() => document.getElementById('qrStatusText').textContent.startsWith('❌'), null, { timeout: 30000 });
    assert.equal(starts, 2);
    // "检查状态" clears a card that no login follows any more.
    await page.click('text=🔍 检查状态');
    await page.waitForFunction(() => document.getElementById('qrArea').style.display === 'none');
  } finally {
    await context.close();
  }
});

test('a QR login the server stopped waiting for is followed to its outcome, not shown as failed while it runs', async () => {
  const { context, page } = await entered('login');
  const toasts = [];
  try {
    // The start answers as it does when its wait ends before the login has a code or a failure;
    // the login itself goes on (and here fails for the unreachable site).
    await page.route('**/api/bili/qr/start', async (route) => {
      await route.fetch();
      await route.fulfill({
        status: 503,
        contentType: 'application/json',
        body: JSON.stringify({ ok: false, img: '', status: 'generating', message: '正在生成二维码...' }),
      });
    });
    await page.exposeFunction('noteToast', (text) => toasts.push(text));
    await page.evaluate(() => {
      const shown = window.toast;
      window.toast = (message, kind) => { window.noteToast(`${kind}:${message}`); shown(message, kind); };
    });
    await page.click('#btnQR');
    await page.waitForFunction(() => document.getElementById('qrStatusText').textContent.startsWith('❌'), null, { timeout: 30000 });
    assert.match(await page.textContent('#qrStatusText'), /登录失败：无法连接到服务器.*请检查网络或代理设置后重新生成二维码。/);
    assert.equal(toasts.filter((t) => /正在生成/.test(t)).length, 0, toasts.join('\n'));
  } finally {
    await context.close();
  }
});

test('the tools centre refuses what lacks its login or model before asking, and shows a failure in plain words', async () => {
  await useModel({});
  const { context, page } = await entered('tools');
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
  const refusedWith = (reason) => page.waitForFunction((r) => {
    const t = document.getElementById('toast');
    return t.textContent === r && t.classList.contains('show') && t.classList.contains('err');
  }, reason);
  try {
    // Without a site login and a model every action is refused when asked, with the reason in an
    // error notice that stays; nothing is started, nothing waits in the queue, no question is asked.
    const refusals = [
      ['🔍 开始分析', async () => {
        await page.fill('#analyzeBvid', 'BV1Le4y1N7aQ');
        await page.selectOption('#analyzeAnchor', 'visual_note');
      }, 'B站尚未登录：请先在「B站登录」扫码登录，再分析视频'],
      ['🔍 开始分析', () => page.selectOption('#analyzeAnchor', 'classic'), 'B站尚未登录：请先在「B站登录」扫码登录，再分析视频'],
      ['📤 发送弹幕', async () => {
        await page.fill('#danmakuBvid', 'BV1Le4y1N7aQ');
        await page.fill('#danmakuText', '讲得真清楚');
      }, 'B站尚未登录：请先在「B站登录」扫码登录，再发送弹幕'],
      ['🚀 执行Agent', () => page.fill('#agentGoal', '了解线性代数'), 'B站尚未登录：请先在「B站登录」扫码登录，再运行 Agent 目标'],
      ['📂 一键整理知识库', async () => {}, '未配置 AI 模型（API Key 或模型名称），无法整理知识库：请先在「配置编辑」填写模型设置'],
      ['📖 复习已学内容', async () => {}, '未配置 AI 模型（API Key 或模型名称），无法复习已学内容：请先在「配置编辑」填写模型设置'],
    ];
    for (const [button, fill, reason] of refusals) {
      await page.evaluate(() => closeToast());
      await fill();
      await page.click('text=' + button);
      await refusedWith(reason);
      const queued = await page.evaluate(async () => (await (await fetch('/api/web-actions')).json()).entries);
      assert.deepEqual(queued, [], button);
    }
    assert.deepEqual(dialogs, [], 'no question for work that cannot run');
    assert.equal(await page.isVisible('#analyzeResult'), false, 'a refused analysis shows no result');
    await page.evaluate(() => loadActionQueue());
    await page.waitForSelector('#actionQueue .empty');

    // Logged in and with a model, the analysis first asks the site about the video; the site cannot
    // be reached, so nothing starts, and the refusal says why in the panel's words, not the transport's.
    await writeWhole(path.join(panel.dir, 'Data', 'bilibili_cookies.json'),
      JSON.stringify({ SESSDATA: 'sess%2C0123456789', bili_jct: 'jct0123456', DedeUserID: '7' }));
    await useModel({ unified_api_key: 'sk-nowhere', unified_base_url: NOWHERE + '/v1', model_brain: 'brain-model' });
    await page.evaluate(() => closeToast());
    await page.click('text=🔍 开始分析');
    await page.waitForFunction(() => {
      const t = document.getElementById('toast');
      return t.classList.contains('show') && t.classList.contains('err');
    });
    const refusal = await page.textContent('#toast');
    assert.match(refusal, /^无法向 B站确认视频 BV1Le4y1N7aQ（无法连接到服务器.*），分析没有开始，请检查网络后重试/);
    assert.doesNotMatch(refusal, /curl|Failed to connect/);
    assert.equal(await page.isVisible('#analyzeResult'), false, 'a refused analysis shows no result');
    const logged = await readFile(path.join(panel.dir, 'Data', 'web_bot_runtime.log'), 'utf8');
    assert.doesNotMatch(logged, /触发 B站视频分析/, 'no analysis was started');
  } finally {
    await useModel({});
    await rm(path.join(panel.dir, 'Data', 'bilibili_cookies.json'), { force: true });
    await context.close();
  }
});
