// The panel's own work against the loopback fakes of the site, the model and the web search: each
// of the four queued actions of the tools view is carried out by the panel (no agent runs) and the
// view shows it done, the bullet comment reaching the site as typed; and while the bot runs, the
// status names its process, which is the live `--bot` child.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';
import { openPage, panelOnFakesForFile, signIn } from './harness.mjs';

const BVID = 'BV1Le4y1N7aQ';

const env = panelOnFakesForFile({
  // The goal's plan: the site search alone, so the goal ends quickly.
  config: { agent: { max_steps_per_plan: 1 } },
  files: {
    // A shallow note: organising files it deeper, and the revisit finds it there.
    [`KnowledgeBase/[${BVID}] - 线性代数 矩阵乘法讲解.md`]: '# 线性代数\n' + '矩阵乘法是线性变换的复合。'.repeat(20),
  },
});

async function until(condition, what, ms = 120000) {
  const deadline = Date.now() + ms;
  while (!(await condition())) {
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

test('each queued action of the tools view reaches done and the view shows it', async () => {
  const { context, page } = await openPage(env.browser);
  page.on('dialog', (d) => d.accept());
  try {
    await signIn(page, env.panel.url);
    await page.goto(env.panel.url + '/?page=tools');
    await page.waitForSelector('#pg-tools.on');

    await page.fill('#danmakuBvid', BVID);
    await page.fill('#danmakuText', '讲得真清楚');
    await page.click('text=📤 发送弹幕');
    await page.waitForFunction(() => document.getElementById('toast').textContent === '弹幕"讲得真清楚"已加入发送队列');
    await page.fill('#agentGoal', '了解线性代数');
    await page.click('text=🚀 执行Agent');
    await page.click('text=📂 一键整理知识库');
    await page.click('text=📖 复习已学内容');

    const rows = () => page.$$eval('#actionQueue tr[data-id]', (trs) => trs.map((tr) => ({
      state: tr.dataset.state,
      text: tr.textContent,
      tag: tr.querySelector('.tg').textContent,
    })));
    await until(async () => {
      await page.evaluate(() => loadActionQueue());
      const shown = await rows();
      return shown.length === 4 && shown.every((r) => r.state === 'done' || r.state === 'failed');
    }, 'four finished entries');
    const shown = await rows();
    for (const r of shown) {
      assert.equal(r.state, 'done', r.text);
      assert.equal(r.tag, '已完成');
    }
    // Newest first.
    assert.match(shown[0].text, /📖 复习已学内容.*已重温《线性代数 矩阵乘法讲解》/);
    assert.match(shown[1].text, /📂 整理知识库.*归类移动 1 个/);
    assert.match(shown[2].text, /🚀 Agent任务.*了解线性代数.*完成 1\/1 个步骤/);
    assert.match(shown[3].text, /📤 发送弹幕.*弹幕发送成功: 讲得真清楚/);
    assert.deepEqual(await env.fakes.posts(), ['讲得真清楚']);
  } finally {
    await context.close();
  }
});

test('while the bot runs the status names its live process', async () => {
  const { context, page } = await openPage(env.browser);
  try {
    await signIn(page, env.panel.url);
    await page.goto(env.panel.url + '/?page=ctrl');
    await page.waitForSelector('#pg-ctrl.on');
    const info = () => page.evaluate(() => api('GET', '/api/info'));
    assert.equal((await info()).bot_pid, null);
    await page.click('#btnStart');
    await until(async () => (await info()).bot_pid !== null, 'a bot process id', 20000);
    const status = await info();
    assert.equal(status.bot_running, true);
    const pid = status.bot_pid;
    assert.ok(Number.isInteger(pid) && pid > 1, String(pid));
    process.kill(pid, 0);  // throws when no such process runs
    const args = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    assert.ok(args.includes('--bot'), args.join(' '));

    await page.click('#btnStop');
    await until(async () => (await info()).bot_pid === null, 'the bot to stop', 20000);
    assert.equal((await info()).bot_running, false);
    await until(() => !fs.existsSync(`/proc/${pid}`), 'the process to end', 20000);
  } finally {
    await context.close();
  }
});
