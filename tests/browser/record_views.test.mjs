// The five record views against a real panel with stores written as the agent writes them: empty
// blocks first, then the comment log, the user profiles with their grades, the memory and diary
// cards and the action log.

import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, openPage, signIn, startPanel, writeWhole } from './harness.mjs';

let panel;
let browser;

before(async () => {
  [panel, browser] = await Promise.all([startPanel(), launchBrowser()]);
});

after(async () => {
  await browser?.close();
  await panel?.stop();
});

async function store(name, value) {
  await writeWhole(path.join(panel.dir, 'Data', name), JSON.stringify(value, null, 2));
}

async function entered() {
  const opened = await openPage(browser);
  await signIn(opened.page, panel.url);
  return opened;
}

// Opens a view and waits until its box holds something.
async function show(page, view, box) {
  await page.click(`button[data-pg="${view}"]`);
  await page.waitForFunction((id) => document.getElementById(id).innerHTML.trim() !== '', box);
  return page.locator('#' + box);
}

test('empty stores show each view\'s empty block', async () => {
  const { context, page } = await entered();
  try {
    const expected = [['cmts', 'cmtTab', '暂无评论记录'], ['usrs', 'usrTab', '暂无用户画像'], ['mem', 'memBox', '暂无记忆数据'],
      ['diary', 'diaryBox', '暂无数据'], ['acts', 'actTab', '暂无操作日志']];
    for (const [view, box, text] of expected) {
      const el = await show(page, view, box);
      assert.equal((await el.locator('.empty').textContent()).trim().endsWith(text), true, view);
    }
  } finally {
    await context.close();
  }
});

test('the record views show the stores', async () => {
  const now = new Date();
  const iso = (d) => new Date(d.getTime() - d.getTimezoneOffset() * 60000).toISOString().slice(0, 19);
  const long = '这是一条很长的评论'.repeat(8) + '结尾八个字符凑数';  // 80 characters
  assert.equal(Array.from(long).length, 80);
  await store('comment_log.json', { history: [{ time: iso(now), type: 'reply', content: long, source: 'BV1xx', executed: false }] });
  await store('user_profiles.json', {
    10: { name: '熟人甲', affinity: 45, notes: ['n1', 'n2', 'n3', 'n4', 'n5'], updated_at: '2024-05-01T10:00:00' },
    20: { name: '谨慎乙', affinity: -40 },
    30: { affinity: 9 },
  });
  const entries = Array.from({ length: 30 }, (_, i) => ({
    id: `diary-${i + 1}`, time: `2024-04-${String(i + 1).padStart(2, '0')}T08:00:00`, mood: '平静', energy: 60,
    content: `第${i + 1}条`,
  }));
  await store('bot_diary.json', { entries });
  await store('self_evolution.json', { items: [{ category: 'style', suggestion: '多提问', time: '2024-04-30T09:00:00' }] });
  await store('web_action_log.json', { items: [{ action: 'like', payload: { bvid: 'BV1ab' }, executed: true, created_at: '2024-04-30T10:00:00' }] });

  const { context, page } = await entered();
  try {
    const cmts = await show(page, 'cmts', 'cmtTab');
    const cell = cmts.locator('tbody tr td').nth(2);
    assert.equal(await cell.textContent(), Array.from(long).slice(0, 50).join(''));
    assert.equal(await cell.getAttribute('title'), long);
    assert.equal(await cmts.locator('tbody tr td').nth(4).textContent(), '草稿');

    const usrs = await show(page, 'usrs', 'usrTab');
    const rows = await usrs.locator('tbody tr').evaluateAll((trs) => trs.map((tr) => {
      const tds = tr.querySelectorAll('td');
      return [tds[0].textContent, tds[1].querySelector('.tg').className, tds[1].textContent, tds[2].textContent, tds[3].textContent];
    }));
    assert.deepEqual(rows, [
      ['熟人甲', 'tg tg-inf', '45', '熟人', 'n4；n5'],
      ['谨慎乙', 'tg tg-dan', '-40', '需谨慎', '-'],
      ['30', 'tg tg-war', '9', '普通', '-'],
    ]);

    const diary = await show(page, 'diary', 'diaryBox');
    const diaryTexts = await diary.locator('.rdiary > div:last-child').allTextContents();
    assert.deepEqual(diaryTexts, Array.from({ length: 20 }, (_, i) => `第${30 - i}条`));
    assert.equal(await diary.locator('.rdiary .rmeta').first().textContent(), '2024-04-30 08:00:00 · 平静 · 精力60');
    assert.deepEqual(await diary.locator('table tbody td').allTextContents(), ['2024-04-30 09:00:00', 'style', '多提问']);

    const mem = await show(page, 'mem', 'memBox');
    assert.equal(await mem.locator('h3').first().textContent(), '📖 日记 (30条)');
    const memTexts = await mem.locator('.rblock > div').allTextContents();
    assert.deepEqual(memTexts, Array.from({ length: 15 }, (_, i) => `第${30 - i}条`));
    assert.equal(await mem.locator('.rline').textContent(), '2024-04-30 09:00:00 [style] 多提问');

    const acts = await show(page, 'acts', 'actTab');
    assert.deepEqual(await acts.locator('tbody td').allTextContents(),
      ['2024-04-30 10:00:00', 'like', '{"bvid":"BV1ab"}', '已执行']);
  } finally {
    await context.close();
  }
});
