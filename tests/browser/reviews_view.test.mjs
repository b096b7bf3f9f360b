// The reviews view against a real panel: the old review address lands on it, approving a pending
// proposal shows the notice and moves the item from the pending list to the audit list, an approved
// text that was not sent waits there again to be approved, and the review switches show what is
// stored, with a plain line for comment replies.
// The decision goes to the panel for real; only its answer, which depends on the site, is replaced.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, openPage, signIn, startPanel, writeWhole } from './harness.mjs';

let panel;
let browser;

const ID = '0123456789abcdef0123456789abcdef';

before(async () => {
  // Whatever the panel would send to the site ends at a closed loopback port.
  [panel, browser] = await Promise.all([
    startPanel({ env: { MIRAWEN_HOST_MAP: 'api.bilibili.com=http://127.0.0.1:9,www.bilibili.com=http://127.0.0.1:9' } }),
    launchBrowser(),
  ]);
});

after(async () => {
  await browser?.close();
  await panel?.stop();
});

async function entered() {
  const opened = await openPage(browser);
  await signIn(opened.page, panel.url);
  return opened;
}

test('the old review address opens the reviews view', async () => {
  const { context, page } = await entered();
  try {
    await page.goto(panel.url + '/like-review');
    assert.equal(new URL(page.url()).search, '?page=reviews');
    await page.waitForSelector('#pg-reviews.on');
    assert.match(await page.locator('button[data-pg="reviews"]').getAttribute('class'), /\bac\b/);
    assert.equal(await page.locator('#pg-dash').getAttribute('class'), 'page');
    await page.waitForFunction(() => document.getElementById('rvPending').textContent.includes('暂无待审核的提议'));
  } finally {
    await context.close();
  }
});

test('approving a pending item shows the notice and moves it to the audit list', async () => {
  await writeWhole(path.join(panel.dir, 'Data', 'approval_review_inbox.json'), JSON.stringify([{
    id: ID, action_type: 'video_like', action_label: '视频点赞', scope: 'platform', title: '点赞 <b>向量数据库</b>',
    summary: '讲得清楚，值得一赞', payload: { bvid: 'BV1Ab4y1C7dE' }, metadata: {}, account_uid: '',
    dedupe_key: 'video_like:BV1Ab4y1C7dE', status: 'pending', created_at: '2026-12-15T10:00:00',
  }], null, 2));
  const { context, page } = await entered();
  const decisions = [];
  await context.route('**/api/reviews/decision', async (route) => {
    decisions.push(route.request().postDataJSON());
    await route.fetch();  // the panel decides (and, lacking an account, records the failure)
    return route.fulfill({
      status: 200, contentType: 'application/json',
      body: JSON.stringify({ ok: true, processed: 1, succeeded: 1,
        results: [{ id: ID, ok: true, status: 'executed', message: '平台已确认执行' }] }),
    });
  });
  try {
    await page.goto(panel.url + '/?page=reviews');
    const item = page.locator(`#rvPending .rv-item[data-item="${ID}"]`);
    await item.waitFor();
    assert.equal(await item.locator('.rv-title').textContent(), '点赞 <b>向量数据库</b>');
    assert.match(await item.textContent(), /视频点赞.*讲得清楚，值得一赞/s);
    // The time as the user reads it, not the stored ISO text.
    assert.equal(await item.locator('.rv-meta').textContent(), '2026-12-15 10:00:00');
    assert.equal(await page.locator('#rvPendingCount').textContent(), '1');

    await item.locator('button[data-act="approved"]').click();
    await page.waitForFunction(() => document.getElementById('toast').classList.contains('show'));
    assert.equal(await page.locator('#toast').textContent(), '平台已确认执行');
    assert.match(await page.locator('#toast').getAttribute('class'), /\bok\b/);
    assert.deepEqual(decisions, [{ ids: [ID], decision: 'approved' }]);

    await page.waitForFunction(() => document.getElementById('rvPending').textContent.includes('暂无待审核的提议'));
    await page.locator('#rvAudit tbody tr').first().waitFor();  // the audit list reloads on its own request
    const rows = await page.locator('#rvAudit tbody tr').allTextContents();
    assert.ok(rows.length >= 1, 'the audit list shows the decision');
    assert.ok(rows.every((r) => r.includes('点赞 <b>向量数据库</b>')), rows.join('\n'));
    assert.ok(rows.some((r) => r.includes('已批准')), rows.join('\n'));
    assert.ok(rows.every((r) => /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d/.test(r)), rows.join('\n'));
    assert.equal(await page.locator('#rvPendingCount').textContent(), '0');
  } finally {
    await context.close();
  }
});

// An approved text that did not go out waits among the proposals again, saying why, and is
// approved again from there.
test('an approved text that was not sent shows why and can be approved again', async () => {
  const unsent = 'fedcba9876543210fedcba9876543210';
  await writeWhole(path.join(panel.dir, 'Data', 'approval_review_inbox.json'), JSON.stringify([{
    id: unsent, action_type: 'private_reply', action_label: '私信回复', scope: 'platform', title: '回复用户 42 的私信',
    summary: '好的，下次聊', payload: { receiver_id: 42, text: '好的，下次聊' }, metadata: {}, account_uid: '7',
    dedupe_key: 'private_reply:42', status: 'not_sent', created_at: '2026-12-15T10:00:00',
    error: '私信未发出: B 站没有答复，站上也没有找到这条内容；可以再次批准发送',
  }], null, 2));
  const { context, page } = await entered();
  const decisions = [];
  await context.route('**/api/reviews/decision', (route) => {
    decisions.push(route.request().postDataJSON());
    return route.fulfill({ status: 200, contentType: 'application/json',
      body: JSON.stringify({ ok: true, processed: 1, succeeded: 1,
        results: [{ id: unsent, ok: true, status: 'executed', message: '私信已提交并得到 B 站确认' }] }) });
  });
  try {
    await page.goto(panel.url + '/?page=reviews');
    const item = page.locator(`#rvPending .rv-item[data-item="${unsent}"]`);
    await item.waitFor();
    assert.equal(await item.locator('.rv-unsent').textContent(),
      '未发出 私信未发出: B 站没有答复，站上也没有找到这条内容；可以再次批准发送');
    const again = item.locator('button[data-act="approved"]');
    assert.equal(await again.textContent(), '再次批准');
    await again.click();
    await page.waitForFunction(() => document.getElementById('toast').classList.contains('show'));
    assert.deepEqual(decisions, [{ ids: [unsent], decision: 'approved' }]);
  } finally {
    await context.close();
  }
});

// The switches show what is stored; comment replies, which never wait in this inbox, get a line
// that says what happens to them under the stored comment mode, and the setting that changes it.
test('the review switches show what is stored and the comment-reply line follows the comment mode', async () => {
  const cfgFile = path.join(panel.dir, 'Data', 'config.json');
  const { context, page } = await entered();
  try {
    const stored = async (change) => {
      const cfg = JSON.parse(await readFile(cfgFile, 'utf8'));
      change(cfg);
      await writeWhole(cfgFile, JSON.stringify(cfg, null, 4));
    };
    await stored((cfg) => {
      cfg.approval_review = { enabled: true, action_types: { coin: false, favorite: true } };
      if (cfg.behavior) delete cfg.behavior.comment_mode;
    });
    await page.goto(panel.url + '/?page=reviews');
    await page.waitForSelector('#rvTypes input[data-type="coin"]');
    assert.equal(await page.isChecked('#rvTypes input[data-type="coin"]'), false);
    assert.equal(await page.isChecked('#rvTypes input[data-type="favorite"]'), true);
    // No switch stands for comment replies: nothing there reads as "waits for approval".
    assert.equal(await page.locator('#rvTypes input[data-type="public_comment"]').count(), 0);
    const line = () => page.textContent('#rvTypes [data-note="public_comment"]');
    assert.match(await line(), /^公开评论\/回复：不经审核，直接发布：评论模式为「真实模式」，回复会立即发到B站/);
    assert.match(await line(), /behavior\.comment_mode/);

    await stored((cfg) => { cfg.behavior = { ...(cfg.behavior || {}), comment_mode: 'simulate' }; });
    await page.evaluate(() => rf_reviews());
    await page.waitForFunction(() => /不发布/.test(document.querySelector('#rvTypes [data-note="public_comment"]').textContent));
    assert.match(await line(), /^公开评论\/回复：不经审核，也不发布：评论模式为「模拟模式」，回复只记在评论日志里/);
  } finally {
    await context.close();
  }
});
