// The settings forms of the panel and its persona edit against a real panel: a refresh by the
// timer never replaces what the user typed, a save from an older read is refused and shows what is
// stored with what was typed kept and said, and the comment mode shows the stored mode when its
// choice was refused.
// "Another tab" is a request made with the page's own api(), as a second tab would make it.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, openPage, signIn, startPanel } from './harness.mjs';

let panel;
let browser;

before(async () => {
  [panel, browser] = await Promise.all([
    startPanel({ env: { MIRAWEN_HOST_MAP: 'api.bilibili.com=http://127.0.0.1:9' } }),
    launchBrowser(),
  ]);
});

after(async () => {
  await browser?.close();
  await panel?.stop();
});

// A page in the panel whose 8 s timer is stopped: each refresh by the timer is run by the test.
async function entered() {
  const opened = await openPage(browser);
  await signIn(opened.page, panel.url);
  await opened.page.evaluate(() => clearInterval(_autoTimer));
  return opened;
}

async function stored(name) {
  return JSON.parse(await readFile(path.join(panel.dir, 'Data', name), 'utf8'));
}

// Another tab reads `read`, then saves `body` to `save` (with `method`) naming the version it read.
async function otherTab(page, read, save, body, method = 'POST') {
  const answer = await page.evaluate(async ([r, s, b, m]) => {
    const d = await api('GET', r);
    const saved = await api(m, s, b, d._version);
    return [saved._status, saved.message || ''];
  }, [read, save, body, method]);
  assert.equal(answer[0], 200, answer[1]);
}

// Opens the view `id`, then what `open` opens in it, and waits until the form holding `field` was
// filled from the panel.
async function openView(page, id, field, open) {
  await page.click(`button[data-pg="${id}"]`);
  if (open) await open(page);
  await page.waitForFunction((f) => document.querySelector(f)?.dataset.filled !== undefined, field);
}

// One field of each form that a view refreshes: its view, the refresh the timer runs, and the GET
// that refresh asks for.
const FORMS = [
  { name: '实时监听 私信检查间隔', view: 'monitor', field: '#monMsgInterval', typed: '77', refresh: 'rf_monitor', read: '/api/monitor/status' },
  { name: '心情 默认心情', view: 'mood', field: '#moodDefault', typed: '慵懒', refresh: 'rf_mood', read: '/api/mood/status' },
  { name: 'Highlights 最低评分门槛', view: 'tools', field: '#dryMinScore', typed: '9.5', refresh: 'rf_tools', read: '/api/config' },
  { name: '精力设置 最大精力值', view: 'behavior', field: '#engMaxEnergy', typed: '321', refresh: 'rf_behavior', read: '/api/behavior/get' },
  { name: '审核开关 投币', view: 'reviews', field: '#rvType_coin', check: true, refresh: 'rf_reviews', read: '/api/reviews/settings' },
];

async function type(page, form) {
  if (form.check) await page.click(form.field); else await page.fill(form.field, form.typed);
}

async function shown(page, form) {
  return form.check ? String(await page.isChecked(form.field)) : page.inputValue(form.field);
}

for (const form of FORMS) {
  test(`a refresh by the timer leaves what the user typed: ${form.name}`, async () => {
    const { context, page } = await entered();
    try {
      await openView(page, form.view, form.field);
      const before = await shown(page, form);
      await type(page, form);
      const typed = await shown(page, form);
      assert.notEqual(typed, before, form.name);
      await page.evaluate((rf) => window[rf](true), form.refresh);
      assert.equal(await shown(page, form), typed, `${form.name}: typed before the refresh`);
      await page.evaluate((rf) => window[rf](), form.refresh);  // opening the view again starts afresh
      assert.equal(await shown(page, form), before, form.name);

      // Typed while the refresh's answer was on its way: the answer leaves the field as typed.
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      let asked;
      const refreshAsked = new Promise((resolve) => { asked = resolve; });
      const route = (u) => u.pathname === form.read;
      await page.route(route, async (r) => {
        asked();
        await held;
        await r.continue();
      });
      const refreshed = page.evaluate((rf) => window[rf](true), form.refresh);
      await refreshAsked;
      await type(page, form);
      release();
      await refreshed;
      await page.unroute(route);
      assert.equal(await shown(page, form), typed, `${form.name}: typed while the refresh was asked`);
    } finally {
      await context.close();
    }
  });
}

// Actions that change no setting refresh their view, as the timer does: the form keeps what was typed.
const NO_SETTING_ROWS = [
  {
    name: '快速切换心情', view: 'mood', field: '#moodDefault', typed: '沉思',
    act: async (page) => {
      await page.click('#moodPresets button:text-is("好奇")');
      await page.waitForFunction(() => stEl('moodStatus').textContent.includes('好奇'));
    },
  },
  { name: '审核决定', view: 'reviews', field: '#rvType_coin', check: true,
    act: (page) => page.evaluate(() => rvDecide(['0123456789abcdef0123456789abcdef'], 'rejected')) },
  { name: '清空审核记录', view: 'reviews', field: '#rvType_coin', check: true, act: (page) => page.evaluate(() => rvClearAudit()) },
];

for (const row of NO_SETTING_ROWS) {
  test(`an action that changes no setting keeps what was typed: ${row.name}`, async () => {
    const { context, page } = await entered();
    page.on('dialog', (d) => d.accept());
    try {
      await openView(page, row.view, row.field);
      const before = await shown(page, row);
      await type(page, row);
      const typed = await shown(page, row);
      assert.notEqual(typed, before, row.name);
      await row.act(page);
      assert.equal(await shown(page, row), typed, row.name);
    } finally {
      await context.close();
    }
  });
}

const PERSONA = '/api/personas/' + encodeURIComponent('默认人格');

// A save from a form filled before another tab saved: refused, the form shows what is stored, the
// field typed here stays (marked) and the message names what changed where; the next save keeps both.
const STALE_ROWS = [
  {
    name: 'Highlights',
    view: 'tools', field: '#dryFolder', typed: '精选', button: 'text=💾 保存归档设置', message: '#dryMsg',
    other: ['/api/config', '/api/config', { dry_goods: { enabled: false, min_score: 9, folder_name: 'highlights' } }],
    elsewhere: '最低评分门槛', kept: '归档文件夹名', otherField: ['#dryMinScore', '9'],
    file: 'config.json', disk: (d) => [d.dry_goods.min_score, d.dry_goods.folder_name],
    saved: [9, '精选'], savedText: '已保存',
  },
  {
    name: '审核开关',
    view: 'reviews', field: '#rvType_favorite', check: true, button: 'text=💾 保存审核设置', message: '#rvSettingsMsg',
    before: ['/api/reviews/settings', '/api/reviews/settings', { action_types: { coin: false } }],
    other: ['/api/reviews/settings', '/api/reviews/settings', { action_types: { coin: true } }],
    elsewhere: '投币', kept: '收藏视频', otherField: ['#rvType_coin', 'true'],
    file: 'config.json', disk: (d) => [d.approval_review.action_types.coin, d.approval_review.action_types.favorite],
    saved: [true, false], savedText: '审核设置已保存',
  },
  {
    name: '实时监听',
    view: 'monitor', field: '#monMsgInterval', typed: '77', button: 'text=💾 保存配置', message: '#monCfgResult',
    other: ['/api/monitor/status', '/api/monitor/config', { comment_check_interval: 45 }],
    elsewhere: '评论检查间隔 (秒)', kept: '私信检查间隔 (秒)', otherField: ['#monCmtInterval', '45'],
    file: 'monitor_config.json', disk: (d) => [d.comment_check_interval, d.private_msg_check_interval],
    saved: [45, 77], savedText: '✓ 已保存',
  },
  {
    name: '心情设置',
    view: 'mood', field: '#moodDefault', typed: '慵懒', button: 'text=💾 保存设置', message: '#toast',
    other: ['/api/mood/status', '/api/mood/set', { custom_enabled: true }],
    elsewhere: '自定义心情', kept: '默认心情', otherField: ['#moodCustom', 'true'],
    file: 'config.json', disk: (d) => [d.mood.custom_enabled, d.mood.default_mood],
    saved: [true, '慵懒'], savedText: '心情设置已更新',
  },
  {
    name: '人设编辑',
    view: 'psna', open: (page) => page.click('#psnaList button[data-act="edit"][data-key="默认人格"]'),
    field: '#epPrompt', typed: '你是毒舌评论家', button: '#psnaEdit button:has-text("保存")', message: '#toast',
    other: [PERSONA, PERSONA, { name: '默认人格', style: '犀利' }, 'PUT'],
    elsewhere: '风格', kept: '系统Prompt', otherField: ['#epStyle', '犀利'],
    file: 'web_personas.json', disk: (d) => [d.items['默认人格'].style, d.items['默认人格'].system_prompt],
    saved: ['犀利', '你是毒舌评论家'], savedText: '已保存',
  },
];

for (const row of STALE_ROWS) {
  test(`a save from an older read shows the stored settings and keeps the typed field: ${row.name}`, async () => {
    const { context, page } = await entered();
    try {
      if (row.before) await otherTab(page, ...row.before);
      await openView(page, row.view, row.field, row.open);
      await otherTab(page, ...row.other);
      if (row.check) await page.click(row.field); else await page.fill(row.field, row.typed);
      const typed = row.check ? String(await page.isChecked(row.field)) : row.typed;
      const onDisk = row.disk(await stored(row.file));
      await page.evaluate((m) => { document.querySelector(m).textContent = ''; }, row.message);
      await page.click(row.button);
      await page.waitForFunction((m) => document.querySelector(m).textContent !== '', row.message);
      const message = await page.locator(row.message).textContent();
      assert.ok(message.includes('设置已在别处更改'), `${row.name}: ${message}`);
      const named = (pattern) => (message.match(pattern) || ['', ''])[1].split('、');
      assert.ok(named(/别处改了：([^）]*)）/).includes(row.elsewhere), `${row.name}: ${message}`);
      assert.deepEqual(named(/保留了你修改的字段：([^，]*)，/), [row.kept], `${row.name}: ${message}`);
      const [otherField, otherValue] = row.otherField;
      assert.equal(row.check || otherValue === 'true' ? String(await page.isChecked(otherField)) : await page.inputValue(otherField),
        otherValue, `${row.name}: the form shows what the other tab stored`);
      assert.equal(row.check ? String(await page.isChecked(row.field)) : await page.inputValue(row.field), typed, row.name);
      assert.match(await page.getAttribute(row.field, 'class') || '', /\bkept-edit\b/, `${row.name}: the kept field is marked`);
      assert.deepEqual(row.disk(await stored(row.file)), onDisk, `${row.name}: the refused save changed nothing`);

      await page.evaluate((m) => { document.querySelector(m).textContent = ''; }, row.message);
      await page.click(row.button);
      await page.waitForFunction(([m, t]) => document.querySelector(m).textContent.includes(t), [row.message, row.savedText]);
      assert.deepEqual(row.disk(await stored(row.file)), row.saved, `${row.name}: the second save keeps both`);
    } finally {
      await context.close();
    }
  });
}

test('a persona edit whose persona was renamed elsewhere says so and keeps what was typed', async () => {
  const { context, page } = await entered();
  try {
    await page.evaluate(() => api('POST', '/api/personas', { name: '临时', style: '温和' }));
    await openView(page, 'psna', '#epPrompt', (p) => p.click('#psnaList button[data-act="edit"][data-key="临时"]'));
    const path = '/api/personas/' + encodeURIComponent('临时');
    await otherTab(page, path, path, { name: '临时2', style: '温和' }, 'PUT');
    await page.fill('#epPrompt', '刚写的说明');
    await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
    await page.click('#psnaEdit button:has-text("保存")');
    await page.waitForFunction(() => document.getElementById('toast').textContent !== '');
    assert.equal(await page.locator('#toast').textContent(), '人设已在别处改名或删除，未保存；你填写的内容仍在表单中');
    assert.equal(await page.inputValue('#epPrompt'), '刚写的说明');
    assert.equal(await page.isVisible('#psnaEdit'), true);
    const items = (await stored('web_personas.json')).items;
    assert.deepEqual([items['临时'], items['临时2'].system_prompt], [undefined, '']);
  } finally {
    await context.close();
  }
});

const MODE_ROWS = [
  ['another setting changed', { energy: { max_energy: 120 } }, 'real', '真实模式'],
  ['the mode changed', { comment_mode: 'simulate' }, 'simulate', '模拟模式'],
];

for (const [name, otherSave, storedMode, label] of MODE_ROWS) {
  test(`a comment mode refused after another tab saved shows the mode that is stored: ${name}`, async () => {
    const { context, page } = await entered();
    try {
      await otherTab(page, '/api/behavior/get', '/api/behavior/save', { comment_mode: 'real' });
      await openView(page, 'behavior', '#engMaxEnergy');
      assert.equal(await page.isChecked('input[name="cmtMode"][value="real"]'), true, name);
      await otherTab(page, '/api/behavior/get', '/api/behavior/save', otherSave);

      await page.check('input[name="cmtMode"][value="simulate"]');
      await page.waitForFunction(() => document.getElementById('cmtModeMsg').textContent !== '');
      const message = await page.locator('#cmtModeMsg').textContent();
      assert.ok(message.includes('评论模式未保存') && message.includes('「' + label + '」'), `${name}: ${message}`);
      assert.ok(!message.includes('保留了你修改的字段'), `${name}: ${message}`);
      assert.equal(await page.isChecked(`input[name="cmtMode"][value="${storedMode}"]`), true, name);
      assert.equal((await stored('config.json')).behavior.comment_mode, storedMode, name);

      // Chosen again, the mode is saved.
      const other = storedMode === 'real' ? 'simulate' : 'real';
      await page.check(`input[name="cmtMode"][value="${other}"]`);
      await page.waitForFunction(() => document.getElementById('cmtModeMsg').textContent === '评论模式 已保存');
      assert.equal((await stored('config.json')).behavior.comment_mode, other, name);
    } finally {
      await context.close();
    }
  });
}

// Fields without a wrapping label are named in the message as the page names them: by a label
// pointing at them, else by their placeholder.
test('a keyword save from an older read names the kept fields by their labels', async () => {
  const { context, page } = await entered();
  try {
    await openView(page, 'behavior', '#safetyKeywords');
    await otherTab(page, '/api/behavior/get', '/api/behavior/save', { energy: { max_energy: 130 } });
    await page.fill('#safetyKeywords', '甲\n乙');
    await page.fill('#newSafetyKw', '丙');
    await page.evaluate(() => { stEl('safetyMsg').textContent = ''; });
    await page.click('text=💾 保存关键词');
    await page.waitForFunction(() => stEl('safetyMsg').textContent !== '');
    const message = await page.locator('#safetyMsg').textContent();
    assert.deepEqual((message.match(/保留了你修改的字段：([^，]*)，/) || ['', ''])[1].split('、'),
      ['当前屏蔽关键词（一行一个）', '输入新关键词'], message);
  } finally {
    await context.close();
  }
});

// A switch of the behaviour view is saved without a version but makes a new one; a card saved right
// after it (the switch turned off and on again first, its confirmation accepted) is not refused.
const SWITCH_ROWS = [
  {
    name: '关键词校验 then a keyword', switch: '#safetyEnabled', card: 'safetyCard', field: '#safetyKeywords', save: '/api/behavior/safety/save',
    then: async (page) => {
      await page.fill('#newSafetyKw', '刚加的词');
      await page.click('#safetyKwSection button:text-is("添加")');
    },
    stored: ['/api/behavior/safety', (d) => d.enabled === true && d.keywords.includes('刚加的词')],
  },
  {
    name: 'AI免责声明 then the energy card', switch: '#aiMarkerOn', card: 'engCard', field: '#engMaxEnergy', save: '/api/behavior/save',
    then: async (page) => {
      await page.fill('#engMaxEnergy', '234');
      await page.click('text=💾 保存精力设置');
    },
    stored: ['/api/behavior/get', (d) => d.energy.max_energy === 234],
  },
];

for (const row of SWITCH_ROWS) {
  test(`a card saved right after a switch is not refused as changed elsewhere: ${row.name}`, async () => {
    const { context, page } = await entered();
    page.on('dialog', (d) => d.accept());
    try {
      await openView(page, 'behavior', row.field);
      for (let i = 0; i < 2; i++) {
        const switched = page.waitForResponse((r) => new URL(r.url()).pathname.endsWith('/toggle'));
        await page.click(row.switch);
        await switched;
        // The card is filled again once it holds the version the switch made.
        const now = await page.evaluate(() => api('GET', '/api/behavior/get').then((d) => d._version));
        await page.waitForFunction(([c, v]) => formVersion(c) === v, [row.card, now]);
      }
      const saved = page.waitForResponse((r) => new URL(r.url()).pathname === row.save);
      await row.then(page);
      const answer = await saved;
      assert.equal(answer.status(), 200, `${row.name}: ${(await answer.json()).message}`);
      const [read, holds] = row.stored;
      assert.ok(holds(await page.evaluate((r) => api('GET', r), read)), row.name);
    } finally {
      await context.close();
    }
  });
}

test('a refresh keeps the files picked in the tutor', async () => {
  const { context, page } = await entered();
  try {
    const files = ['a.md', 'b.md'].map((f) => ({ rel_path: f, category_path: '学习', title: f, up_name: '', size_kb: 1 }));
    await context.route((u) => u.pathname === '/api/kb/list-files', (r) => r.fulfill({ json: { ok: true, files } }));
    await page.click('button[data-pg="tutor"]');
    await page.waitForFunction(() => document.getElementById('tutorFileSelect').options.length === 2);
    await page.selectOption('#tutorFileSelect', ['b.md']);
    await page.evaluate(() => rf_tutor(true));
    assert.deepEqual(await page.$$eval('#tutorFileSelect option', (os) => os.filter((o) => o.selected).map((o) => o.value)), ['b.md']);
  } finally {
    await context.close();
  }
});
