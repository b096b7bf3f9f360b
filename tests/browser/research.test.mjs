// The research workspace page against a real panel: a record whose title and author hold markup
// show that markup as text, and none of it becomes part of the page.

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

const TITLE = '<img src=x onerror="window.__injected=1"><b>向量数据库</b>';

test('a record title holding markup shows as text on /research', async () => {
  await writeWhole(path.join(panel.dir, 'Data', 'research_archive.json'), JSON.stringify({
    schema_version: 1,
    projects: [{ id: 'a'.repeat(32), name: '<i>课题</i>', description: '', tags: [], created_at: '2026-12-15T10:00:00+08:00' }],
    records: [{
      id: 'b'.repeat(32), project_id: '', created_at: '2026-12-15T10:00:00+08:00',
      source: { platform: 'bilibili', title: TITLE, author: '<u>讲师</u>', url: 'https://www.bilibili.com/video/BV1Ab4y1C7dE', accessed_at: '2026-12-15T10:00:00+08:00' },
      materials: { original_subtitles: '', ai_generated_note: '', notice: '<script>window.__injected=2</script>边界' },
      evidence: [{ timestamp_seconds: 3, timestamp: '00:03', source_url: 'https://www.bilibili.com/video/BV1Ab4y1C7dE?t=3', screenshot_marker: 'Screenshot-[00:03]', material_type: '原始视频画面' }],
      tags: [], conclusions: [],
    }],
  }));
  const { context, page } = await openPage(browser);
  try {
    await signIn(page, panel.url);
    await page.goto(panel.url + '/research');
    assert.equal(await page.title(), '研究工作台');
    const link = page.locator('#records tr td a').first();
    await link.waitFor();
    assert.equal(await link.textContent(), TITLE);
    assert.equal(await link.getAttribute('href'), 'https://www.bilibili.com/video/BV1Ab4y1C7dE');
    assert.equal(await page.locator('#records tr td').nth(1).textContent(), '<u>讲师</u>');
    assert.equal(await page.locator('#records img, #records b, #records u, #records script').count(), 0);
    assert.equal(await page.locator('#records a[href$="?t=3"]').textContent(), '00:03');
    assert.equal(await page.locator('#batch-project option').nth(1).textContent(), '<i>课题</i>');
    assert.equal(await page.locator('#batch-project i').count(), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);
  } finally {
    await context.close();
  }
});
