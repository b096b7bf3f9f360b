// The knowledge tutor view against a real panel, with the list, read and tutor answers replaced:
// loading notes, the rewrite and chat requests it sends, the titles of saved pages, the text area's
// keys, replies shown as text, and a preview whose scripts cannot reach the panel.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, openPage, signIn, startPanel } from './harness.mjs';

let panel;
let browser;

before(async () => {
  // A model is configured (its answers are replaced below), so the tutor greets as ready.
  const config = { api: { unified_api_key: 'sk-browser', unified_base_url: 'http://127.0.0.1:9/v1', model_brain: 'brain-model' } };
  [panel, browser] = await Promise.all([startPanel({ files: { 'Data/config.json': JSON.stringify(config) } }), launchBrowser()]);
});

after(async () => {
  await browser?.close();
  await panel?.stop();
});

const FILES = ['AI/入门.md', 'AI/进阶.md', '数据库/索引.md'].map((p) => ({
  rel_path: p, category_path: p.split('/')[0], title: p.split('/')[1].replace('.md', ''), up_name: '', size_kb: 1.5,
}));

// A panel page on the tutor view; `reply(body)` answers each tutor request.
async function tutorPage(reply) {
  const opened = await openPage(browser);
  const { context, page } = opened;
  await signIn(page, panel.url);
  const sent = { tutor: [], htmlSave: [] };
  await context.route('**/api/kb/list-files', (r) => r.fulfill({ json: { ok: true, files: FILES, total: FILES.length } }));
  await context.route('**/api/kb/read-file', (r) => r.fulfill({ json: { ok: true, content: '内容', total_size: 2, file_count: 1 } }));
  await context.route('**/api/kb/tutor-chat', (r) => {
    const body = r.request().postDataJSON();
    sent.tutor.push(body);
    return r.fulfill({ json: reply(body) });
  });
  await context.route('**/api/kb/tutor-html-save', (r) => {
    sent.htmlSave.push(r.request().postDataJSON());
    return r.fulfill({ json: { ok: true, path: '/x.html', message: 'HTML已保存' } });
  });
  await page.goto(panel.url + '/?page=tutor');
  await page.waitForSelector('#pg-tutor.on');
  await page.waitForFunction(() => document.getElementById('tutorFileSelect').options.length === 3);
  return { ...opened, sent };
}

async function load(page, paths) {
  await page.selectOption('#tutorFileSelect', paths);
  await page.click('text=📖 加载选中');
  await page.waitForSelector('#tutorChatBox', { state: 'visible' });
}

test('two notes load; a rewrite of both without a request sends nothing', async () => {
  const { context, page, sent } = await tutorPage(() => ({ ok: true }));
  try {
    await load(page, ['AI/入门.md', 'AI/进阶.md']);
    assert.match(await page.locator('#tutorFileInfo').textContent(), /已加载 2 个文件/);
    assert.match(await page.locator('#tutorChatLog').textContent(), /AI导师已就绪（2个文件），开始提问吧！/);
    await page.click('text=✍️ 改写');
    await page.waitForFunction(() => document.getElementById('toast').textContent === '多文件改写请输入改写要求');
    assert.equal(sent.tutor.length, 0);
  } finally {
    await context.close();
  }
});

test('the twelfth question sends the last 20 history entries; replies show tags as text', async () => {
  const { context, page, sent } = await tutorPage((b) => ({ ok: true, mode: 'chat', reply: '<b>答' + sent.tutor.length + '</b>' }));
  try {
    await load(page, ['AI/入门.md']);
    for (let i = 1; i <= 12; i++) {
      await page.fill('#tutorInput', '问题' + i);
      await page.press('#tutorInput', 'Enter');
      await page.waitForFunction((n) => document.querySelectorAll('#tutorChatLog .tu-msg').length === 1 + 2 * n, i);
    }
    assert.equal(sent.tutor.length, 12);
    assert.equal(sent.tutor[11].history.length, 20);
    assert.deepEqual(sent.tutor[11].history[0], { role: 'user', content: '问题2' });
    assert.equal(await page.locator('#tutorChatLog b:not([style])').count(), 0);
    assert.match(await page.locator('#tutorChatLog').textContent(), /<b>答12<\/b>/);

    await page.fill('#tutorInput', '第一行');
    await page.press('#tutorInput', 'Shift+Enter');
    await page.type('#tutorInput', '第二行');
    assert.equal(await page.inputValue('#tutorInput'), '第一行\n第二行');
    assert.equal(sent.tutor.length, 12);
  } finally {
    await context.close();
  }
});

// A request that cannot reach the panel is told in the panel's words, without the browser's "Error:".
const UNREACHED = [
  ['loading', '**/api/kb/read-file', async (page) => {
    await page.selectOption('#tutorFileSelect', ['AI/入门.md']);
    await page.click('text=📖 加载选中');
  }, '加载失败: 无法连接面板，请确认面板仍在运行后重试'],
  ['asking', '**/api/kb/tutor-chat', async (page) => {
    await load(page, ['AI/入门.md']);
    await page.fill('#tutorInput', '问题');
    await page.press('#tutorInput', 'Enter');
  }, '请求失败: 无法连接面板，请确认面板仍在运行后重试'],
];

for (const [name, route, act, said] of UNREACHED) {
  test(`a tutor request that cannot reach the panel says so plainly: ${name}`, async () => {
    const { context, page } = await tutorPage(() => ({ ok: true }));
    try {
      await page.route(route, (r) => r.abort());
      await act(page);
      await page.waitForFunction(() => document.getElementById('toast').classList.contains('err'));
      assert.equal(await page.locator('#toast').textContent(), said);
    } finally {
      await context.close();
    }
  });
}

test('saved pages are titled by the note or the number of notes', async () => {
  const html = '<html><body>页</body></html>';
  for (const [paths, title] of [[['AI/入门.md'], '入门'], [FILES.map((f) => f.rel_path), 'multi_3files']]) {
    const { context, page, sent } = await tutorPage(() => ({ ok: true, mode: 'html', html, style: 'dark' }));
    try {
      await load(page, paths);
      await page.click('text=🎨 HTML');
      await page.click('text=💾 保存HTML文件');
      await page.waitForFunction(() => document.getElementById('tutorResultContent').textContent.includes('文件: /x.html'));
      assert.equal(sent.htmlSave[0].title, title);
    } finally {
      await context.close();
    }
  }
});

test('a previewed page cannot read the panel cookies or reach its routes', async () => {
  const html = `<html><body><div id="out">…</div><script>
    let cookie; try { cookie = 'read:' + document.cookie; } catch (e) { cookie = 'blocked'; }
    fetch('${panel.url}/api/kb/stats').then((r) => r.text()).then((t) => 'reached:' + t, () => 'blocked')
      .then((api) => { document.getElementById('out').textContent = cookie + '|' + api; });
  </script></body></html>`;
  const { context, page } = await tutorPage(() => ({ ok: true, mode: 'html', html, style: 'dark' }));
  try {
    await load(page, ['AI/入门.md']);
    await page.click('text=🎨 HTML');
    const [popup] = await Promise.all([context.waitForEvent('page'), page.click('text=👁 预览HTML')]);
    const frame = popup.frameLocator('iframe');
    await frame.locator('#out').filter({ hasText: '|' }).waitFor();
    assert.equal(await frame.locator('#out').textContent(), 'blocked|blocked');
  } finally {
    await context.close();
  }
});
