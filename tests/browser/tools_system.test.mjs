// The tools centre and system management views against a real panel, with the tool, backup and
// reset routes intercepted: the bullet-comment check, one visual-note poll at a time and the note
// reader (contents, anchors, images, escaping), the backup ticks and the backup table's width, the
// theme form's opacity, the reset's list of paths and kept backups, the token typed back and the
// result it shows, error notices that stay and close by keyboard, and the speech engines offered; and
// the real restore of a damaged archive, told in plain words, and of settings outside today's ranges,
// named, and a real reset of a folder two groups name, which asks for the current password. Poll
// timers run on the page's fake clock.

import assert from 'node:assert/strict';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, openPage, signIn, startPanel } from './harness.mjs';

let panel;
let browser;

before(async () => {
  [panel, browser] = await Promise.all([startPanel(), launchBrowser()]);
});

after(async () => {
  await browser?.close();
  await panel?.stop();
});

// A page on `view` whose tool routes answer from `replies` (path → body or function of the
// request's JSON) and record every request in `sent` as [path, body].
async function viewPage(view, replies = {}, { fakeClock = false } = {}) {
  const opened = await openPage(browser);
  const { context, page } = opened;
  await signIn(page, panel.url);
  const sent = [];
  await context.route((u) => /^\/api\/(action|backup|export|import|factory-reset)/.test(u.pathname), (route) => {
    const req = route.request();
    const path = new URL(req.url()).pathname;
    let body = null;
    try { body = req.postDataJSON(); } catch { body = null; }
    sent.push([path, body]);
    const key = Object.keys(replies).find((k) => path === k || (k.endsWith('*') && path.startsWith(k.slice(0, -1))));
    const reply = key === undefined ? { ok: true, message: 'ok' } : replies[key];
    return route.fulfill({ json: typeof reply === 'function' ? reply(body, path) : reply });
  });
  if (fakeClock) await page.clock.install({ time: new Date('2026-01-01T08:00:00') });
  await page.goto(panel.url + '/?page=' + view);
  await page.waitForSelector('#pg-' + view + '.on');
  // Time runs from the install on; from here on only the test moves it.
  if (fakeClock) await page.clock.pauseAt(new Date('2026-01-01T09:00:00'));
  return { ...opened, sent };
}

async function toastIs(page, text) {
  await page.waitForFunction((t) => document.getElementById('toast').textContent === t, text);
}

async function until(condition) {
  for (let i = 0; i < 3000 && !(await condition()); i++) await new Promise((r) => setTimeout(r, 10));
  assert.ok(await condition());
}

const statusPolls = (sent, bvid) => sent.filter(([p]) => p === '/api/action/visual-note/status/' + bvid).length;

test('a bullet comment of 21 characters is refused in the page; 20 are sent trimmed', async () => {
  const { context, page, sent } = await viewPage('tools');
  try {
    await page.fill('#danmakuBvid', ' BV1xx411c7mD ');
    // The field's own limit stops typing; a pasted or scripted value still meets the check.
    await page.evaluate(() => { document.getElementById('danmakuText').value = '一二三四五六七八九十一二三四五六七八九十一'; });
    await page.click('text=📤 发送弹幕');
    await toastIs(page, '弹幕不能超过20字');
    assert.equal(sent.length, 0);

    await page.evaluate(() => { document.getElementById('danmakuText').value = ' 一二三四五六七八九十一二三四五六七八九十 '; });
    await page.click('text=📤 发送弹幕');
    await until(() => sent.length === 1);
    assert.deepEqual(sent[0], ['/api/action/send-danmaku', { bvid: 'BV1xx411c7mD', text: '一二三四五六七八九十一二三四五六七八九十' }]);
  } finally {
    await context.close();
  }
});

const RICH_NOTE = [
  '## 机器 学习',
  '**要点**',
  '![封面](data:image/jpeg;base64,/9j/4AAQSkZJRgABAQ==)',
  '![图二](data:image/png;base64,iVBORw0KGgo=)',
  '![远程](https://example.com/x.jpg)',
  '<img src=x onerror="window.__pwned=1">',
  '',
  '## Part 1: Intro',
  '正文',
].join('\n');

test('a second visual note replaces the first poll; the note gets contents, anchors and only JPEG data images', async () => {
  const replies = {
    '/api/action/visual-note': (b) => ({ ok: true, bvid: b.bvid, message: '已触发图文学习笔记分析: ' + b.bvid, status: 'processing' }),
    '/api/action/visual-note/status/*': (b, p) => (p.endsWith('BV1second01') && replies.ready
      ? { ok: true, bvid: 'BV1second01', title: '第二个', markdown: RICH_NOTE }
      : { ok: false, status: 'pending', message: '分析进行中或尚未开始' }),
  };
  const { context, page, sent } = await viewPage('tools', replies, { fakeClock: true });
  try {
    await page.fill('#analyzeBvid', 'BV1first001');
    await page.click('text=🔍 开始分析');
    // The notice comes right before the poll starts.
    await toastIs(page, '已触发图文学习笔记分析: BV1first001');
    await page.clock.runFor(3000);
    await until(() => statusPolls(sent, 'BV1first001') === 1);

    await page.fill('#analyzeBvid', 'BV1second01');
    await page.click('text=🔍 开始分析');
    await toastIs(page, '已触发图文学习笔记分析: BV1second01');
    for (let n = 1; n <= 2; n++) {
      await page.clock.runFor(3000);
      await until(() => statusPolls(sent, 'BV1second01') === n);
    }
    assert.equal(statusPolls(sent, 'BV1first001'), 1);

    replies.ready = true;
    await page.clock.runFor(3000);
    await page.waitForSelector('#analyzeResult .vn-toc');
    await page.clock.runFor(9000);
    assert.equal(statusPolls(sent, 'BV1second01'), 3);

    const result = page.locator('#analyzeResult');
    assert.deepEqual(await result.locator('.vn-toc a').evaluateAll((as) => as.map((a) => a.dataset.anchor)), ['机器-学习', 'part-1-intro']);
    assert.equal(await result.locator('h2#机器-学习').count(), 1);
    assert.equal(await result.locator('h2#part-1-intro').count(), 1);
    const images = await result.locator('img').evaluateAll((els) => els.map((e) => [e.getAttribute('src'), e.alt]));
    assert.deepEqual(images, [['data:image/jpeg;base64,/9j/4AAQSkZJRgABAQ==', '封面']]);
    const text = await result.textContent();
    assert.match(text, /!\[图二\]\(data:image\/png/);
    assert.match(text, /<img src=x onerror=/);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await result.locator('b', { hasText: '要点' }).count(), 1);
  } finally {
    await context.close();
  }
});

test('a refused start polls nothing; a note without headings shows title and body in one column', async () => {
  const replies = {
    '/api/action/visual-note': (b) => (b.bvid === 'youtube'
      ? { ok: false, message: '仅支持 B站视频（已识别到 youtube 平台）' }
      : { ok: true, bvid: b.bvid, message: '已触发', status: 'processing' }),
    '/api/action/visual-note/status/*': { ok: true, bvid: 'BV1plain0001', title: '', markdown: '第一段\n# 不是二级标题\n##紧贴' },
  };
  const { context, page, sent } = await viewPage('tools', replies, { fakeClock: true });
  try {
    await page.fill('#analyzeBvid', 'youtube');
    await page.click('text=🔍 开始分析');
    await toastIs(page, '仅支持 B站视频（已识别到 youtube 平台）');
    await page.clock.runFor(6000);
    assert.equal(sent.filter(([p]) => p.startsWith('/api/action/visual-note/status/')).length, 0);
    assert.equal(await page.locator('#analyzeResult').isVisible(), false);

    await page.fill('#analyzeBvid', 'BV1plain0001');
    await page.click('text=🔍 开始分析');
    await toastIs(page, '已触发');
    await page.clock.runFor(3000);
    await page.waitForSelector('#analyzeResult .vn-body');
    const result = page.locator('#analyzeResult');
    assert.equal(await result.locator('.vn-toc').count(), 0);
    assert.equal(await result.locator('.vn-body h2').first().textContent(), 'BV1plain0001');
    assert.match(await result.textContent(), /第一段.*# 不是二级标题.*##紧贴/s);
  } finally {
    await context.close();
  }
});

test('backup groups are ticked by their default and a backup sends the ticked ids in list order', async () => {
  const groups = [
    { id: 'settings', label: '设置（已脱敏）', description: 'd1', size: '1.0 KB', default: true },
    { id: 'memory', label: '记忆与互动记录', description: 'd2', size: '2.0 KB', default: false },
    { id: 'knowledge', label: '知识库与收藏归档', description: 'd3', size: '3.0 KB', default: true },
    { id: 'exports', label: '<i>已生成产物</i>', description: 'd4', size: '4.0 KB', default: false },
  ];
  const { context, page, sent } = await viewPage('sys', {
    '/api/backup/options': { ok: true, groups },
    '/api/import': { files: [] },
    '/api/export': { ok: true, message: '已创建备份：<b>x</b>.zip' },
  });
  try {
    const boxes = page.locator('#backupOptions input[type=checkbox]');
    await until(async () => (await boxes.count()) === 4);
    assert.deepEqual(await boxes.evaluateAll((bs) => bs.map((b) => b.checked)), [true, false, true, false]);
    assert.equal(await page.locator('#backupOptions i').count(), 0);
    assert.match(await page.locator('#backupList').textContent(), /暂无备份文件/);

    await page.click('text=📤 创建所选备份');
    await page.waitForFunction(() => document.getElementById('exportMsg').textContent.includes('已创建备份'));
    assert.deepEqual(sent.find(([p]) => p === '/api/export')[1], { groups: ['settings', 'knowledge'] });
    assert.equal(await page.locator('#exportMsg .tg-suc b').count(), 0);

    for (const b of await boxes.all()) await b.uncheck();
    await page.click('text=📤 创建所选备份');
    await until(() => sent.filter(([p]) => p === '/api/export').length === 2);
    assert.deepEqual(sent.filter(([p]) => p === '/api/export')[1][1], { groups: [] });
  } finally {
    await context.close();
  }
});

const DOT_PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

test('the theme form stores the slider at 0 as opacity 0 and shows the background fully transparent', async () => {
  const { context, page } = await viewPage('sys');
  try {
    assert.equal(await page.inputValue('#bgImage'), '');
    await page.fill('#bgImage', '  ' + DOT_PNG + '  ');
    await page.evaluate(() => {
      const slider = document.getElementById('bgOpacity');
      slider.value = '0';
      slider.dispatchEvent(new Event('input'));
    });
    assert.equal(await page.locator('#bgOpacityVal').textContent(), '0%');
    await page.click('#themeSettings >> text=💾 保存设置');
    await page.waitForFunction(() => document.getElementById('themeMsg').textContent === '✅ 已保存');
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('tovara_bg')));
    assert.deepEqual(stored, { image: DOT_PNG, video: '', opacity: 0 });
    assert.equal(await page.locator('#bgLayer img').evaluate((img) => img.style.opacity), '0');

    await page.reload();
    await page.waitForSelector('#bgLayer img');
    assert.equal(await page.inputValue('#bgOpacity'), '0');
    assert.equal(await page.locator('#bgOpacityVal').textContent(), '0%');
    assert.equal(await page.inputValue('#bgImage'), '');
  } finally {
    await context.close();
  }
});

test('a reset token typed with a trailing blank cancels the reset', async () => {
  const token = '0123456789abcdef0123456789abcdef';
  const { context, page, sent } = await viewPage('sys', {
    '/api/factory-reset/request': { ok: true, token, message: '请核对清理范围，并在60秒内输入确认令牌完成操作' },
  });
  const prompts = [];
  page.on('dialog', (d) => {
    if (d.type() === 'prompt') {
      prompts.push(d.message());
      return d.accept(token + ' ');
    }
    return d.accept();
  });
  try {
    await page.click('text=🔥 恢复出厂设置');
    await toastIs(page, '令牌不匹配，已取消');
    assert.match(prompts[0], new RegExp('令牌: ' + token));
    assert.deepEqual(sent.filter(([p]) => p.startsWith('/api/factory-reset')).map(([p, b]) => [p, b]), [['/api/factory-reset/request', null]]);
  } finally {
    await context.close();
  }
});

// The result view of a finished reset: shown until the user goes on, then the tab goes to the
// disclaimer. Returns the view's text.
async function resetResultShown(page) {
  await page.waitForSelector('#resetDone:not([hidden])');
  const shown = await page.textContent('#resetDone');
  assert.notEqual(new URL(page.url()).pathname, '/disclaimer', 'the tab waits for the user');
  assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), 'resetDoneGo');
  await page.click('#resetDoneGo');
  await page.waitForURL((u) => u.pathname === '/disclaimer');
  return shown;
}

test('the reset lists every path it deletes and the backups it keeps, then shows what it did and kept', async () => {
  const token = '0123456789abcdef0123456789abcdef';
  const preview = {
    selected_groups: ['credentials_runtime', 'knowledge_generated', 'local_models'],
    groups: [
      // A path in the scope that is not there is not listed.
      { id: 'credentials_runtime', label: '登录凭证与运行数据', selected: true, paths: ['/u/Data', '/u/qr_codes', '/u/gone'],
        existing: ['/u/Data', '/u/qr_codes'], files: 3 },
      { id: 'knowledge_generated', label: '知识库与生成内容', selected: true, paths: ['/u/KnowledgeBase'], existing: ['/u/KnowledgeBase'], files: 2 },
      { id: 'local_models', label: '本地 ASR 模型', description: '下载的语音识别模型', selected: true, paths: ['/u/models'], existing: [], files: 0 },
      { id: 'backup_files', label: '配置备份（默认保留）', selected: false, paths: ['/home/me/vellumark_backup'],
        existing: ['/home/me/vellumark_backup'], files: 4 },
    ],
  };
  const { context, page, sent } = await viewPage('sys', {
    '/api/factory-reset/request': { ok: true, token, preview, message: '请核对清理范围，并在60秒内输入确认令牌完成操作' },
    '/api/factory-reset': { ok: true, message: '已清除所选的私人数据和生成产物', deleted: ['/u/Data', '/u/qr_codes'], selected_groups: [] },
  });
  const confirms = [];
  page.on('dialog', (d) => {
    if (d.type() === 'confirm') confirms.push(d.message());
    return d.type() === 'prompt' ? d.accept(token) : d.accept();
  });
  try {
    await page.click('text=🔥 恢复出厂设置');
    const result = await resetResultShown(page);
    assert.equal(confirms.length, 1);
    const listed = confirms[0];
    for (const path of ['/u/Data', '/u/qr_codes', '/u/KnowledgeBase']) assert.ok(listed.includes('  ' + path + '\n'), path);
    assert.ok(!listed.includes('/u/gone') && !listed.includes('/u/models'), listed);
    // A chosen group with nothing in it is said once, with what it is, not as "0 个文件".
    assert.ok(!listed.includes('0 个文件'), listed);
    assert.match(listed, /以下所选项目前没有可删除的内容：\n {2}本地 ASR 模型（下载的语音识别模型）\n\n/);
    assert.match(listed, /以下备份不会删除（其中可能含有记忆、评论和笔记）：\n {2}\/home\/me\/vellumark_backup/);
    assert.ok(listed.indexOf('/home/me/vellumark_backup') > listed.indexOf('以下备份不会删除'), 'the backup is not among the deleted');
    assert.deepEqual(sent.filter(([p]) => p.startsWith('/api/factory-reset')).map(([p, b]) => [p, b]),
      [['/api/factory-reset/request', null], ['/api/factory-reset', { confirm_token: token }]]);
    // What it did and what it kept, before the tab leaves.
    assert.match(result, /恢复出厂设置已完成/);
    assert.match(result, /已清除所选的私人数据和生成产物/);
    assert.match(result, /已删除（2 项）：\/u\/Data\/u\/qr_codes/);
    assert.match(result, /已保留：\/home\/me\/vellumark_backup（配置备份）/);
    assert.doesNotMatch(result, /\/u\/KnowledgeBase|未能清除/);
  } finally {
    await context.close();
  }
});

test('a folder outside the data folder is deleted only when its own question is accepted, and the lists say which and who names it', async () => {
  const token = '0123456789abcdef0123456789abcdef';
  const outside = (selected) => ({
    selected_groups: ['credentials_runtime', 'knowledge_generated', 'local_models'],
    selected_outside: selected ? ['/home/me/Videos'] : [],
    groups: [
      { id: 'credentials_runtime', label: '登录凭证与运行数据', selected: true, paths: ['/u/Data'], existing: ['/u/Data'], files: 3,
        outside: [{ path: '/home/me/Videos', files: 7, bytes: 70, selected, groups: ['credentials_runtime', 'knowledge_generated'],
          settings: ['video.download_dir', 'document_export.output_dir'] }] },
      { id: 'knowledge_generated', label: '知识库与生成内容', selected: true, paths: ['/u/KnowledgeBase'], existing: ['/u/KnowledgeBase'], files: 2,
        outside: [{ path: '/home/me/Notes', files: 1, bytes: 1, selected: false, groups: ['knowledge_generated'], settings: ['mindmap.output_dir'] }] },
      { id: 'backup_files', label: '配置备份（默认保留）', selected: false, paths: ['/home/me/vellumark_backup'],
        existing: ['/home/me/vellumark_backup'], files: 4, outside: [] },
    ],
  });
  const { context, page, sent } = await viewPage('sys', {
    '/api/factory-reset/request': (body) => ({ ok: true, token, preview: outside(!!(body && body.selected_outside)), message: 'ok' }),
    '/api/factory-reset': { ok: true, message: '已清除所选的私人数据和生成产物', deleted: ['/u/Data', '/home/me/Videos'], selected_groups: [] },
  });
  const confirms = [];
  page.on('dialog', (d) => {
    if (d.type() === 'prompt') return d.accept(token);
    confirms.push(d.message());
    // Yes to Videos and to the summary, no to Notes.
    return d.message().includes('/home/me/Notes') && !d.message().startsWith('确定恢复出厂设置') ? d.dismiss() : d.accept();
  });
  try {
    await page.click('text=🔥 恢复出厂设置');
    const result = await resetResultShown(page);
    assert.equal(confirms.length, 3);
    // The download folder that is the export folder too is told as both, not as login data.
    const both = '登录凭证与运行数据、知识库与生成内容；设置 video.download_dir、document_export.output_dir';
    assert.match(confirms[0], new RegExp('位于数据目录之外，默认不删除：\n\n {2}/home/me/Videos\n {2}（' + both + '；7 个文件）\n'));
    assert.match(confirms[1], /\/home\/me\/Notes\n {2}（知识库与生成内容；设置 mindmap\.output_dir；1 个文件）/);
    const summary = confirms[2];
    assert.ok(summary.includes('【数据目录之外、由设置指定的文件夹】\n  /home/me/Videos（' + both + '；7 个文件）\n'), summary);
    assert.ok(!/【登录凭证与运行数据】[^【]*Videos/.test(summary), summary);
    assert.match(summary, /以下文件夹在数据目录之外，不会删除：\n {2}\/home\/me\/Notes（知识库与生成内容；设置 mindmap\.output_dir）/);
    assert.deepEqual(sent.filter(([p]) => p.startsWith('/api/factory-reset')).map(([p, b]) => [p, b]), [
      ['/api/factory-reset/request', null],
      ['/api/factory-reset/request', { selected_outside: ['/home/me/Videos'] }],
      ['/api/factory-reset', { confirm_token: token }],
    ]);
    assert.match(result, /已删除（2 项）：\/u\/Data\/home\/me\/Videos/);
    assert.match(result, /已保留：\/home\/me\/vellumark_backup（配置备份）\/home\/me\/Notes（数据目录之外，未勾选）/);
  } finally {
    await context.close();
  }
});

test('a reset that left mount points or failed in part says so in its result before the tab goes to the disclaimer', async () => {
  const token = '0123456789abcdef0123456789abcdef';
  const mountsLeft = '已清除所选的私人数据和生成产物。以下文件夹挂载着另一个磁盘或分区，恢复出厂设置没有删除其中的内容：/u/KnowledgeBase/disk';
  const rows = [
    { reply: { ok: true, message: mountsLeft, deleted: ['/u/KnowledgeBase'], mounts: ['/u/KnowledgeBase/disk'], selected_groups: [] },
      shown: ['恢复出厂设置已完成', mountsLeft, '/u/KnowledgeBase/disk（另一个磁盘或分区，其中的内容未删除）'] },
    { reply: { ok: false, message: '部分项目未能清除', failures: ['/u/Data: Permission denied'], deleted: [], mounts: [] },
      shown: ['恢复出厂设置未全部完成', '部分项目未能清除', '未能清除：/u/Data: Permission denied', '已删除（0 项）'] },
  ];
  for (const row of rows) {
    const { context, page } = await viewPage('sys', {
      '/api/factory-reset/request': { ok: true, token, message: 'ok' },
      '/api/factory-reset': row.reply,
    });
    const alerts = [];
    page.on('dialog', (d) => {
      if (d.type() === 'alert') alerts.push(d.message());
      return d.type() === 'prompt' ? d.accept(token) : d.accept();
    });
    try {
      await page.click('text=🔥 恢复出厂设置');
      const result = await resetResultShown(page);
      for (const text of row.shown) assert.ok(result.includes(text), `${text}\n${result}`);
      assert.deepEqual(alerts, []);
    } finally {
      await context.close();
    }
  }
});

// Against the real reset, on a panel of its own whose home holds the user-data folder and ~/Videos,
// which the settings name as the download folder and the export folder: the folder is asked about
// as both, kept, and the result names what went and what stayed, though the reset ended this
// browser's session with the account. Deleting the account asks for the current password, in a
// field that hides it: a wrong one is refused in words and deletes nothing.
test('a real reset asks for the password and about a shared folder as its own groups, and shows what it deleted and kept', async () => {
  const data = await mkdtemp(path.join(os.tmpdir(), 'mirawen-reset-data-'));
  await mkdir(path.join(data, 'Data'), { recursive: true });
  await writeFile(path.join(data, 'Data', 'config.json'),
    JSON.stringify({ video: { download_dir: '~/Videos' }, document_export: { output_dir: '~/Videos' } }));
  const own = await startPanel({ env: { BILI_USER_DATA_DIR: data } });
  const { context, page } = await openPage(browser);
  const asked = [];
  let summary = '';
  page.on('dialog', (d) => {
    if (d.type() === 'prompt') return d.accept(/令牌: ([0-9a-f]{32})/.exec(d.message())[1]);
    if (d.message().startsWith('确定恢复出厂设置')) {
      summary = d.message();
      return d.accept();
    }
    asked.push(d.message());
    return d.dismiss();
  });
  try {
    const videos = path.join(own.dir, 'Videos');
    await mkdir(videos, { recursive: true });
    await writeFile(path.join(videos, 'v.mp4'), 'video');
    const backups = path.join(own.dir, 'vellumark_backup');
    await mkdir(backups, { recursive: true });
    await writeFile(path.join(backups, 'kept.json'), '{}');
    await signIn(page, own.url);
    await page.goto(own.url + '/?page=sys');
    const resetWith = async (password) => {
      await page.click('text=🔥 恢复出厂设置');
      await page.waitForSelector('#resetAuth:not([hidden])');
      assert.equal(await page.getAttribute('#resetPassword', 'type'), 'password');
      await page.fill('#resetPassword', password);
      await page.press('#resetPassword', 'Enter');
    };
    await resetWith('pass12345');
    await toastIs(page, '当前密码不正确');
    assert.ok(await page.isHidden('#resetAuth'));
    assert.match(await readFile(path.join(data, 'Data', 'config.json'), 'utf8'), /"username": "alice"/);
    await page.click('#toast');
    await resetWith('pass1234');
    await page.waitForSelector('#resetDone:not([hidden])');
    const both = '登录凭证与运行数据、知识库与生成内容；设置 video.download_dir、document_export.output_dir';
    assert.equal(asked.length, 2, asked.join('\n---\n'));
    assert.equal(asked[1], asked[0]);
    assert.ok(asked[0].includes(videos + '\n  （' + both + '；1 个文件）'), asked[0]);
    assert.ok(summary.includes('以下文件夹在数据目录之外，不会删除：\n  ' + videos + '（' + both + '）'), summary);
    // No group that deletes nothing is listed.
    assert.doesNotMatch(summary, /项目 docs/, summary);
    const result = await resetResultShown(page);
    assert.match(result, /恢复出厂设置已完成/);
    assert.match(result, /已清除所选的私人数据和生成产物/);
    assert.ok(result.includes(path.join(data, 'Data')), result);
    assert.ok(result.includes(backups + '（配置备份）'), result);
    assert.ok(result.includes(videos + '（数据目录之外，未勾选）'), result);
    assert.equal(await readFile(path.join(videos, 'v.mp4'), 'utf8'), 'video');
    assert.equal(await readFile(path.join(backups, 'kept.json'), 'utf8'), '{}');
  } finally {
    await context.close();
    await own.stop();
    await rm(data, { recursive: true, force: true });
  }
});

test('the restore question names the parts a backup replaces', async () => {
  const files = [
    { name: 'full.zip', mtime: '2026-01-01 12:00:00', size: '1.0K', contents: ['设置（已脱敏）', '记忆与互动记录', '知识库与收藏归档'] },
    { name: 'broken.zip', mtime: '2026-01-01 11:00:00', size: '1.0K', contents: [] },
  ];
  const groups = [
    { id: 'settings', label: '设置（已脱敏）', description: '机器人和网页设置', default: true, size: '1.0 KB' },
    { id: 'memory', label: '记忆与互动记录', description: '观看历史、长期记忆与知识库笔记目录', default: true, size: '1.0 KB' },
    { id: 'knowledge', label: '知识库与收藏归档', description: 'KnowledgeBase 中的笔记', default: true, size: '1.0 KB' },
  ];
  const { context, page, sent } = await viewPage('sys', { '/api/import': { files }, '/api/backup/options': { ok: true, groups } });
  const confirms = [];
  page.on('dialog', (d) => {
    confirms.push(d.message());
    return d.dismiss();
  });
  try {
    await page.waitForSelector('#backupList .ts-tab');
    await page.waitForSelector('#backupOptions input');
    await page.click('#backupList tr:nth-child(2) button');
    await page.click('#backupList tr:nth-child(3) button');
    await until(() => confirms.length === 2);
    // Each part says what it holds: memory and notes are named before they are replaced.
    assert.equal(confirms[0], '确定从 full.zip 恢复以下内容？\n\n· 设置（已脱敏）：机器人和网页设置\n' +
      '· 记忆与互动记录：观看历史、长期记忆与知识库笔记目录\n· 知识库与收藏归档：KnowledgeBase 中的笔记\n\n当前的这些数据将被备份中的版本覆盖！');
    assert.ok(!confirms[0].includes('所有配置'));
    assert.match(confirms[1], /^无法读出 broken\.zip 包含哪些内容/);
    assert.equal(sent.filter(([p]) => p === '/api/import/apply').length, 0, 'nothing restored after "cancel"');
  } finally {
    await context.close();
  }
});

test('an error notice stays until it is closed; a success notice goes by itself', async () => {
  const { context, page } = await viewPage('tools', {
    '/api/action/kb-revisit': { ok: false, message: '未配置 AI 模型（API Key 或模型名称），无法复习已学内容：请先在「配置编辑」填写模型设置' },
    '/api/action/kb-organize': { ok: true, message: '知识库整理已加入队列' },
  }, { fakeClock: true });
  page.on('dialog', (d) => d.accept());
  const shown = () => page.evaluate(() => document.getElementById('toast').classList.contains('show'));
  try {
    await page.click('text=📖 复习已学内容');
    await toastIs(page, '未配置 AI 模型（API Key 或模型名称），无法复习已学内容：请先在「配置编辑」填写模型设置');
    await page.clock.runFor(60000);
    assert.equal(await shown(), true);
    await page.click('#toast');
    assert.equal(await shown(), false);

    // By keyboard: Escape closes it wherever the focus is; the notice itself takes the focus, and
    // Enter on it closes it; a closed notice is no stop of the Tab order.
    const focused = () => page.evaluate(() => document.activeElement && document.activeElement.id);
    // Each notice is a new one: the text of the last is gone first.
    const shownAnew = async () => {
      await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
      await page.click('text=📖 复习已学内容');
      await page.waitForFunction(() => document.getElementById('toast').classList.contains('show') &&
        document.getElementById('toast').textContent !== '');
    };
    await shownAnew();
    await page.keyboard.press('Escape');
    assert.equal(await shown(), false);
    await shownAnew();
    await page.focus('#toast');
    assert.equal(await focused(), 'toast');
    await page.keyboard.press('Enter');
    assert.equal(await shown(), false);
    assert.equal(await page.evaluate(() => document.getElementById('toast').tabIndex), -1);

    await page.click('text=📂 一键整理知识库');
    await toastIs(page, '知识库整理已加入队列');
    assert.equal(await shown(), true);
    await page.clock.runFor(3000);
    assert.equal(await shown(), false);
  } finally {
    await context.close();
  }
});

// A real backup whose entry `name` has four bytes of its stored data flipped, as a bad copy leaves it.
function damagedEntry(bytes, name) {
  for (let at = bytes.indexOf('PK\x03\x04'); at >= 0; at = bytes.indexOf('PK\x03\x04', at + 1)) {
    const nameLength = bytes.readUInt16LE(at + 26);
    if (bytes.toString('utf8', at + 30, at + 30 + nameLength) !== name) continue;
    const data = at + 30 + nameLength + bytes.readUInt16LE(at + 28);
    for (let i = 16; i < 20; i++) bytes[data + i] = ~bytes[data + i] & 0xff;
    return bytes;
  }
  throw new Error('no entry ' + name);
}

// Against the real restore: an empty, a cut-off and a damaged archive are refused in the panel's
// words, in the notice, in the live output view and in the panel log. The user's file is at fault,
// so the refusal is a client error: the browser's console holds no server error and no failure of
// the page, only chromium's own line for each refused request (it logs one for every answer of 400
// or above).
test('restoring an empty, cut-off or damaged archive is refused in plain words, in the notice and the live output', async () => {
  const backups = path.join(panel.dir, 'vellumark_backup');
  await mkdir(backups, { recursive: true });
  await writeFile(path.join(backups, 'empty.zip'), '');
  // The start of a real archive: a local file header, then nothing.
  await writeFile(path.join(backups, 'cut.zip'), Buffer.from('504b0304140000000800', 'hex'));
  const note = Array.from({ length: 400 }, (_, i) => '第' + ((i * 7919) % 1000) + '行').join(' ');
  await mkdir(path.join(panel.dir, 'KnowledgeBase', 'AI'), { recursive: true });
  await writeFile(path.join(panel.dir, 'KnowledgeBase', 'AI', 'note.md'), note);
  const { context, page } = await openPage(browser);
  const consoleErrors = [], pageErrors = [];
  page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
  page.on('pageerror', (e) => pageErrors.push(e.message));
  page.on('dialog', (d) => d.accept());
  try {
    await signIn(page, panel.url);
    const exported = await page.evaluate(() => api('POST', '/api/export', { groups: ['knowledge'] }));
    assert.equal(exported.ok, true, JSON.stringify(exported));
    const entry = 'knowledge/KnowledgeBase/AI/note.md';
    await writeFile(path.join(backups, 'damaged.zip'), damagedEntry(await readFile(exported.path), entry));
    await page.goto(panel.url + '/?page=sys');
    await page.click('text=🔍 刷新备份列表');
    await page.waitForSelector('#backupList tr:has-text("damaged.zip")');
    const notAZip = '恢复失败：这个备份文件无法读取，文件不是有效的 zip 压缩包（可能是空文件、没有下载完整，或根本不是压缩包）。' +
      '当前数据未作改动，请换一个备份再试，详细原因已写入面板日志。';
    const rows = [
      ['empty.zip', (t) => t === notAZip],
      ['cut.zip', (t) => t === notAZip],
      ['damaged.zip', (t) => t.startsWith(`恢复失败：备份条目损坏（${entry}）`) && t.endsWith('当前数据未作改动，请换一个备份再试，详细原因已写入面板日志。')],
    ];
    for (const [name, told] of rows) {
      await page.evaluate(() => closeToast());
      consoleErrors.length = 0;
      const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/import/apply');
      await page.click(`#backupList tr:has-text("${name}") button`);
      assert.equal((await answered).status(), 400, name);
      await page.waitForFunction(() => document.getElementById('toast').classList.contains('err'));
      const text = await page.textContent('#toast');
      assert.ok(told(text), `${name}: ${text}`);
      assert.deepEqual(consoleErrors.filter((m) => !/the server responded with a status of 400 /.test(m)), [], name);
    }
    assert.deepEqual(pageErrors, []);
    assert.equal(await readFile(path.join(panel.dir, 'KnowledgeBase', 'AI', 'note.md'), 'utf8'), note);
    await page.click('button[data-pg="ctrl"]');
    await page.waitForFunction(() => document.getElementById('botLog').textContent.includes('恢复 zip 备份失败: cut.zip'));
    const shown = await page.textContent('#botLog');
    assert.match(shown, /恢复 zip 备份失败: cut\.zip: 无法打开备份文件: 文件不是有效的 zip 压缩包/);
    assert.doesNotMatch(shown, /Not a zip archive/);
    // The log file says it in the same words: the archive library's text reaches no one.
    const logged = await readFile(path.join(panel.dir, 'Data', 'web_bot_runtime.log'), 'utf8');
    assert.match(logged, /cut\.zip: 无法打开备份文件: 文件不是有效的 zip 压缩包/);
    assert.doesNotMatch(logged, /Not a zip archive/);
  } finally {
    await context.close();
  }
});

// A backup saved before today's range table: the restore names each value it put in range in a
// dialog that waits for the user, and the settings hold the fitted value.
test('a restored value outside today\'s range is named in a dialog', async () => {
  const backups = path.join(panel.dir, 'vellumark_backup');
  await mkdir(backups, { recursive: true });
  await writeFile(path.join(backups, 'old_settings.json'), JSON.stringify({ 'config.json': { interaction: { max_energy: 5000 } } }));
  const { context, page } = await openPage(browser);
  const alerts = [];
  page.on('dialog', (d) => {
    if (d.type() === 'alert') alerts.push(d.message());
    return d.accept();
  });
  try {
    await signIn(page, panel.url);
    await page.goto(panel.url + '/?page=sys');
    await page.click('text=🔍 刷新备份列表');
    await page.click('#backupList tr:has-text("old_settings.json") button');
    await until(() => alerts.length === 1);
    assert.equal(alerts[0], '已导入 1 个文件。以下设置超出现在的允许范围，已调整后恢复：' +
      '最大精力值（interaction.max_energy）：备份中为 5000，已恢复为 1000（允许范围 1–1000）');
    const stored = JSON.parse(await readFile(path.join(panel.dir, 'Data', 'config.json'), 'utf8'));
    assert.equal(stored.interaction.max_energy, 1000);
  } finally {
    await context.close();
  }
});

test('the backup table neither widens a 390 px page nor lets its last column leave the card at 1280 px', async () => {
  const files = [0, 1, 2].map((i) => ({ name: `mirawen_bot_backup_2026010${i}_120000_with_a_long_suffix_${i}.zip`, mtime: '2026-01-01 12:00:00', size: '123456.7K' }));
  for (const width of [390, 1280]) {
    const opened = await openPage(browser, { viewport: { width, height: 800 } });
    const { context, page } = opened;
    try {
      await signIn(page, panel.url);
      await context.route((u) => u.pathname === '/api/import', (route) => route.fulfill({ json: { files } }));
      await page.goto(panel.url + '/?page=sys');
      await page.waitForSelector('#backupList .ts-tab');
      const m = await page.evaluate(() => {
        const card = document.getElementById('backupList').closest('.card').getBoundingClientRect();
        const buttons = Array.from(document.querySelectorAll('#backupList button')).map((b) => b.getBoundingClientRect().right);
        return { page: document.documentElement.scrollWidth, view: window.innerWidth, card: card.right, buttons };
      });
      assert.ok(m.page <= m.view, `${width}: the page is ${m.page} px wide`);
      for (const right of m.buttons) assert.ok(right <= m.card, `${width}: a restore button ends at ${right}, the card at ${m.card}`);
    } finally {
      await context.close();
    }
  }
});

test('the speech engines show whether they work here and the working one is chosen', async () => {
  const { context, page } = await openPage(browser);
  try {
    await signIn(page, panel.url);
    let stored = {};
    let status = {};
    await context.route((u) => u.pathname === '/api/asr/status', (route) => route.fulfill({ json: { backend: 'funasr', ...status } }));
    await context.route((u) => u.pathname === '/api/config', (route) =>
      (route.request().method() === 'GET' ? route.fulfill({ json: stored }) : route.fallback()));
    const any = { funasr: { recogniser: 'paraformer', languages: [] }, whisper: { recogniser: 'whisper.cpp base', languages: [] } };
    const english = { funasr: { recogniser: '', languages: [] },
      whisper: { recogniser: 'pocketsphinx en-us', languages: [{ code: 'en', name: '英语' }] } };
    const onlyEnglish = '本机的 Whisper 引擎（pocketsphinx en-us）只识别英语（en）';
    const rows = [
      // [name, stored section, the status route's engines, chosen, options in order, engine hint, language hint, speakers]
      ['the stored engine is missing', { backend: 'funasr' }, { dependencies: { funasr: false, whisper: true }, engines: any }, 'whisper',
        ['Whisper（可用）', 'FunASR（本机未安装）'], '已保存的 FunASR 在本机不可用，已改选 Whisper，保存后生效', '', true],
      ['nothing stored', null, { dependencies: { funasr: false, whisper: true } }, 'whisper', ['Whisper（可用）', 'FunASR（本机未安装）'],
        '已保存的 FunASR 在本机不可用，已改选 Whisper，保存后生效', '', true],
      ['the stored engine works', { backend: 'whisper' }, { dependencies: { funasr: true, whisper: true }, engines: any }, 'whisper',
        ['FunASR（可用）', 'Whisper（可用）'], '', '', true],
      ['only FunASR works', { backend: 'funasr' }, { dependencies: { funasr: true, whisper: false }, engines: any }, 'funasr',
        ['FunASR（可用）', 'Whisper（本机未安装）'], '', '', true],
      ['none works', { backend: 'whisper' }, { dependencies: { funasr: false, faster_whisper: false } }, 'whisper',
        ['FunASR（本机未安装）', 'Whisper（本机未安装）'], '本机没有可用的语音识别引擎', '', true],
      ['pocketsphinx for English only, "zh" stored, no speaker separation', { backend: 'whisper', language: 'zh', speaker_separation: true },
        { dependencies: { funasr: false, whisper: true, speaker_separation: false }, engines: english }, 'whisper',
        ['Whisper（仅识别英语）', 'FunASR（本机未安装）'], '', onlyEnglish + '，不能识别「zh」：按此设置不会识别任何语音', false],
      ['pocketsphinx with English set', { backend: 'whisper', language: 'en' },
        { dependencies: { funasr: false, whisper: true, speaker_separation: false }, engines: english }, 'whisper',
        ['Whisper（仅识别英语）', 'FunASR（本机未安装）'], '', onlyEnglish, false],
    ];
    for (const [name, section, answer, chosen, options, hint, languageHint, speakers] of rows) {
      stored = section ? { asr: section } : {};
      status = answer;
      await page.goto(panel.url + '/?page=tools');
      await page.waitForSelector('#pg-tools.on');
      await page.waitForFunction(() => /（/.test(document.getElementById('asrBackend').options[0].text));
      assert.equal(await page.inputValue('#asrBackend'), chosen, name);
      assert.deepEqual(await page.$$eval('#asrBackend option', (os) => os.map((o) => o.text)), options, name);
      assert.equal(await page.textContent('#asrEngineHint'), hint, name);
      assert.equal(await page.textContent('#asrLanguageHint'), languageHint, name);
      // Where nothing tells speakers apart the field says so, and no "开启" is shown.
      assert.equal(await page.isVisible('#asrSpeaker'), speakers, name);
      assert.equal(await page.isVisible('#asrSpeakerOff'), !speakers, name);
      assert.equal(await page.textContent('#asrSpeakerHint'), speakers ? '' : '本机的语音识别不能区分说话人，识别结果不标注说话人', name);
      // An engine that does not run here cannot be chosen.
      const offered = await page.$$eval('#asrBackend option', (os) => os.filter((o) => !o.disabled).map((o) => o.text));
      assert.deepEqual(offered, options.filter((o) => !o.endsWith('（本机未安装）')), name);
    }

    // Switched on with a language the engine here cannot recognise, the form says so and saves nothing.
    stored = { asr: { backend: 'whisper', language: 'zh', enabled: true, speaker_separation: true } };
    status = { dependencies: { funasr: false, whisper: true, speaker_separation: false }, engines: english };
    const posts = [];
    await context.route((u) => u.pathname === '/api/config', (route) => {
      if (route.request().method() === 'POST') posts.push(route.request().postDataJSON());
      return route.request().method() === 'GET' ? route.fulfill({ json: stored }) : route.fulfill({ json: { ok: true } });
    });
    await page.goto(panel.url + '/?page=tools');
    await page.waitForFunction(() => /（/.test(document.getElementById('asrBackend').options[0].text));
    await page.selectOption('#asrEnabled', '1');
    await page.click('text=💾 保存ASR设置');
    await page.waitForFunction(() => document.getElementById('asrMsg').textContent !== '');
    assert.equal(await page.textContent('#asrMsg'), onlyEnglish + '，不能识别「zh」：按此设置不会识别任何语音');
    assert.deepEqual(posts, []);
    await page.fill('#asrLanguage', 'en');
    assert.equal(await page.textContent('#asrLanguageHint'), onlyEnglish);
    await page.click('text=💾 保存ASR设置');
    await page.waitForFunction(() => document.getElementById('asrMsg').textContent === '已保存');
    assert.equal(posts.length, 1);
    assert.equal(posts[0].asr.language, 'en');
    assert.equal(posts[0].asr.speaker_separation, true, 'the stored switch stays where nothing tells speakers apart');
  } finally {
    await context.close();
  }
});

// The card against the panel's own status route on this machine, where pocketsphinx is the only
// engine (installed with the program's dependencies) and nothing tells speakers apart: the stored
// "zh" is said to be recognised by nothing, and the speaker field says it is not available here.
test('the speech-recognition card says what this machine recognises and that speakers are not told apart', async () => {
  const { context, page } = await openPage(browser);
  try {
    await signIn(page, panel.url);
    await page.goto(panel.url + '/?page=tools');
    await page.waitForFunction(() => /（/.test(document.getElementById('asrBackend').options[0].text));
    assert.equal(await page.inputValue('#asrLanguage'), 'zh');
    assert.deepEqual(await page.$$eval('#asrBackend option', (os) => os.map((o) => o.text)), ['Whisper（仅识别英语）', 'FunASR（本机未安装）']);
    assert.equal(await page.textContent('#asrLanguageHint'),
      '本机的 Whisper 引擎（pocketsphinx en-us）只识别英语（en），不能识别「zh」：按此设置不会识别任何语音');
    assert.equal(await page.isVisible('#asrSpeaker'), false);
    assert.equal(await page.textContent('#asrSpeakerOff'), '本机不可用');
    assert.equal(await page.isVisible('#asrSpeakerOff'), true);
    await page.fill('#asrLanguage', 'en');
    assert.equal(await page.textContent('#asrLanguageHint'), '本机的 Whisper 引擎（pocketsphinx en-us）只识别英语（en）');
  } finally {
    await context.close();
  }
});
