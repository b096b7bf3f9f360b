// The five settings views against a real panel: the quick configuration form and the JSON editor,
// the persona cards with their edit, the behaviour view's marker switch and keyword list, and the
// followed uploaders.
// The uploader list has no back end yet and is intercepted; the persona list is intercepted to
// choose how many personas exist.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, openPage, signIn, startPanel, writeWhole } from './harness.mjs';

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

function json(route, body) {
  return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
}

// A page in the panel whose writes (method, path, body) are recorded in `writes`.
async function entered() {
  const opened = await openPage(browser);
  opened.writes = [];
  opened.versions = [];
  opened.page.on('request', (r) => {
    if (r.method() === 'GET') return;
    let body = null;
    try { body = r.postDataJSON(); } catch { body = r.postData(); }
    opened.writes.push([r.method(), new URL(r.url()).pathname, body]);
    opened.versions.push(r.headers()['if-match'] || null);
  });
  await signIn(opened.page, panel.url);
  opened.writes.length = 0;
  return opened;
}

async function toastText(page, start) {
  await page.waitForFunction((s) => document.getElementById('toast').textContent.startsWith(s), start);
  return page.locator('#toast').textContent();
}

const field = (sec, key) => `#qf_${sec}_${key}`;

test('the quick form shows the active preset, fills a preset without the key and saves the cleaned fields', async () => {
  const cfgFile = path.join(panel.dir, 'Data', 'config.json');
  const { context, page, writes, versions } = await entered();
  try {
    // Read after entering: the first setup stores the panel account in the same file.
    const cfg = JSON.parse(await readFile(cfgFile, 'utf8'));
    const { presets } = await page.evaluate(() => api('GET', '/api/ai/presets'));
    const [first, second] = Object.keys(presets);
    cfg.active_preset = first;
    cfg.api = { ...cfg.api, unified_api_key: 'sk-stored-secret-0001', unified_base_url: 'https://own.example/v1', model_brain: 'mine' };
    await writeWhole(cfgFile, JSON.stringify(cfg, null, 4));

    await page.click('button[data-pg="conf"]');
    const preset = page.locator(field('top', 'active_preset'));
    // The list is drawn with the form, then filled from the presets answer.
    await page.waitForFunction((id) => document.querySelector(id)?.options.length > 2, field('top', 'active_preset'));
    assert.equal(await preset.inputValue(), first);
    // The stored key is never in the page: a password field, empty, whose placeholder says one is stored.
    const keyField = page.locator(field('api', 'unified_api_key'));
    assert.equal(await keyField.getAttribute('type'), 'password');
    assert.equal(await keyField.inputValue(), '');
    assert.match(await keyField.getAttribute('placeholder'), /^已保存/);

    // The custom entry changes nothing; a preset fills three fields and leaves the key.
    await preset.selectOption('');
    assert.equal(await page.locator(field('api', 'unified_base_url')).inputValue(), 'https://own.example/v1');
    await preset.selectOption(second);
    assert.equal(await toastText(page, '已填入预设: '), '已填入预设: ' + presets[second].name);
    assert.equal(await page.locator(field('api', 'unified_base_url')).inputValue(), presets[second].base_url);
    assert.equal(await page.locator(field('api', 'model_brain')).inputValue(), presets[second].chat);
    assert.equal(await page.locator(field('api', 'model_vision')).inputValue(), presets[second].vision);
    assert.equal(await keyField.inputValue(), '');

    // A refresh by the timer keeps unsaved edits; opening the view rewrites them.
    await page.fill(field('persona', 'prompt_name'), 'typed');
    await page.evaluate(() => rf_conf(true));
    assert.equal(await page.locator(field('persona', 'prompt_name')).inputValue(), 'typed');

    await page.fill(field('active_chat', 'whitelist_uids'), '123,456，abc\n123');
    await page.fill(field('reply_safety', 'blocked_keywords'), ' 甲 , 乙，丙 ');
    // The numbers go as typed; the panel fits them into their ranges, says so, and the form shows
    // what was stored. An emptied field is refused with its range, never taken for its default.
    const fitted = (what, value, range) => `${what}已调整为 ${value}（允许范围 ${range}）`;
    const pool = (v) => fitted('候选视频数量（video.candidate_pool_size）', v, '5–100');
    const frames = (v) => fitted('图文最多抽帧数（video.visual_note_max_frames）', v, '9–360');
    const cases = [
      ['500', '5', '500', '5', '100', '9', '✅ 配置已保存；' + pool(100) + '；' + frames(9)],
      ['2', '400', '2', '400', '5', '360', '✅ 配置已保存；' + pool(5) + '；' + frames(360)],
      ['', '', '', '', '', '', '❌ 候选视频数量（video.candidate_pool_size）不能为空（允许范围 5–100）；' +
        '图文最多抽帧数（video.visual_note_max_frames）不能为空（允许范围 9–360）'],
    ];
    for (const [typedPool, typedFrames, sentPool, sentFrames, shownPool, shownFrames, message] of cases) {
      await page.fill(field('video', 'candidate_pool_size'), typedPool);
      await page.fill(field('video', 'visual_note_max_frames'), typedFrames);
      const version = await page.evaluate(() => api('GET', '/api/config').then((d) => d._version));
      writes.length = 0;
      versions.length = 0;
      await page.click('text=💾 保存快捷配置');
      await page.waitForFunction(() => document.getElementById('confQuickMsg').textContent !== '');
      const [method, where, body] = writes[0];
      assert.deepEqual([method, where], ['POST', '/api/config']);
      assert.equal(versions[0], version, 'the save names the version the form was filled from');
      assert.deepEqual([body.video.candidate_pool_size, body.video.visual_note_max_frames], [sentPool, sentFrames], typedPool);
      assert.deepEqual(body.active_chat.whitelist_uids, ['123', '456']);
      assert.equal(body.active_chat.whitelist_enabled, true);
      assert.deepEqual(body.reply_safety.blocked_keywords, ['甲', '乙', '丙']);
      assert.equal(body.api.unified_api_key, '[已隐藏]');
      assert.equal(body.active_preset, second);
      assert.equal(await page.locator('#confQuickMsg').textContent(), message);
      assert.equal(await page.locator(field('video', 'candidate_pool_size')).inputValue(), shownPool);
      assert.equal(await page.locator(field('video', 'visual_note_max_frames')).inputValue(), shownFrames);
      await page.evaluate(() => { document.getElementById('confQuickMsg').textContent = ''; });
    }
    assert.equal(JSON.parse(await readFile(cfgFile, 'utf8')).video.candidate_pool_size, 5, 'the emptied field stored nothing');
    await page.fill(field('video', 'candidate_pool_size'), '20');
    await page.fill(field('video', 'visual_note_max_frames'), '240');
    // A whole number written with an exponent goes as typed: the panel reads it whole, refuses it as
    // out of its range with the field named, and never stores the part before the "e".
    await page.fill(field('interaction', 'max_energy'), '1e5');
    writes.length = 0;
    await page.click('text=💾 保存快捷配置');
    await page.waitForFunction(() => document.getElementById('confQuickMsg').textContent !== '');
    assert.equal(writes[0][2].interaction.max_energy, '1e5');
    assert.equal(await page.locator('#confQuickMsg').textContent(),
      '❌ 最大精力值（interaction.max_energy）超出允许范围 1–1000：1e5');
    assert.equal(JSON.parse(await readFile(cfgFile, 'utf8')).interaction.max_energy, 100);
    await page.fill(field('interaction', 'max_energy'), '100');

    // The placeholder left the stored key in place.
    const stored = await page.evaluate(() => api('GET', '/api/info'));
    assert.equal(stored.api_configured, true);
    assert.equal(JSON.parse(await readFile(cfgFile, 'utf8')).api.unified_api_key, 'sk-stored-secret-0001');

    // A key typed into the field is stored exactly as typed, and the field is empty again.
    await keyField.fill('sk-typed-new-key-0002');
    await page.evaluate(() => { document.getElementById('confQuickMsg').textContent = ''; });
    await page.click('text=💾 保存快捷配置');
    await page.waitForFunction(() => document.getElementById('confQuickMsg').textContent !== '');
    assert.equal(await page.locator('#confQuickMsg').textContent(), '✅ 配置已保存');
    assert.equal(JSON.parse(await readFile(cfgFile, 'utf8')).api.unified_api_key, 'sk-typed-new-key-0002');
    assert.equal(await keyField.inputValue(), '');
    assert.match(await keyField.getAttribute('placeholder'), /^已保存/);

    await page.fill(field('active_chat', 'whitelist_uids'), '');
    writes.length = 0;
    await page.evaluate(() => { document.getElementById('confQuickMsg').textContent = ''; });
    await page.click('text=💾 保存快捷配置');
    await page.waitForFunction(() => document.getElementById('confQuickMsg').textContent !== '');
    assert.deepEqual(writes[0][2].active_chat.whitelist_uids, []);
    assert.equal(writes[0][2].active_chat.whitelist_enabled, false);
  } finally {
    await context.close();
  }
});

// Another tab saved after this one was filled: the save is refused, the form is filled again from
// the stored settings with the field this tab changed kept, and the next save keeps both.
test('a save from an older read reloads the form and keeps what the user typed', async () => {
  const cfgFile = path.join(panel.dir, 'Data', 'config.json');
  const { context, page, writes, versions } = await entered();
  try {
    await page.click('button[data-pg="conf"]');
    await page.waitForFunction((id) => document.querySelector(id)?.options.length > 2, field('top', 'active_preset'));
    await page.fill(field('interaction', 'comment_check_interval'), '321');

    // The other tab: read, change the persona name, save.
    const other = await page.evaluate(async () => {
      const d = await api('GET', '/api/config');
      const copy = JSON.parse(JSON.stringify(d));
      copy.persona.prompt_name = '另一个标签页';
      const saved = await api('POST', '/api/config', copy, d._version);
      return [saved.ok, saved._status];
    });
    assert.deepEqual(other, [true, 200]);

    writes.length = 0;
    versions.length = 0;
    await page.click('text=💾 保存快捷配置');
    await page.waitForFunction(() => document.getElementById('confQuickMsg').textContent !== '');
    assert.equal(await page.locator('#confQuickMsg').textContent(),
      '⚠️ 设置已在别处更改（别处改了：提示词名称），已重新载入最新设置并保留了你修改的字段：评论检查间隔(秒)，请检查后再保存');
    assert.equal(await page.locator(field('persona', 'prompt_name')).inputValue(), '另一个标签页');
    assert.equal(await page.locator(field('interaction', 'comment_check_interval')).inputValue(), '321');
    assert.equal(JSON.parse(await readFile(cfgFile, 'utf8')).persona.prompt_name, '另一个标签页');
    assert.equal(JSON.parse(await readFile(cfgFile, 'utf8')).interaction.comment_check_interval, 300, 'the refused save changed nothing');

    // A timer refresh leaves the kept edit alone; the next save stores both changes.
    await page.evaluate(() => rf_conf(true));
    assert.equal(await page.locator(field('interaction', 'comment_check_interval')).inputValue(), '321');
    await page.evaluate(() => { document.getElementById('confQuickMsg').textContent = ''; });
    await page.click('text=💾 保存快捷配置');
    await page.waitForFunction(() => document.getElementById('confQuickMsg').textContent !== '');
    assert.equal(await page.locator('#confQuickMsg').textContent(), '✅ 配置已保存');
    const stored = JSON.parse(await readFile(cfgFile, 'utf8'));
    assert.deepEqual([stored.persona.prompt_name, stored.interaction.comment_check_interval], ['另一个标签页', 321]);
    assert.ok(versions.every((v) => v), 'every save named a version');
  } finally {
    await context.close();
  }
});

// A refill of the form (after a save, or on opening the view) whose answers were asked for before
// the user typed leaves what was typed: the presets answer is held back while the user types.
test('a refill asked for before the user typed leaves the typed fields as typed', async () => {
  const cfgFile = path.join(panel.dir, 'Data', 'config.json');
  const { context, page } = await entered();
  try {
    await page.click('button[data-pg="conf"]');
    await page.waitForFunction((id) => document.querySelector(id)?.options.length > 2, field('top', 'active_preset'));
    // Each refill's promise ends once it has drawn the form again.
    const rows = [
      ['after a save', () => page.evaluate(() => confQuickSave())],
      ['on opening the view', () => page.evaluate(() => rf_conf())],
    ];
    for (const [name, refill] of rows) {
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      let asked;
      const presetsAsked = new Promise((resolve) => { asked = resolve; });
      await page.route('**/api/ai/presets', async (route) => {
        asked();
        await held;
        await route.continue();
      });
      const refilled = refill();
      await presetsAsked;
      const typed = 'typed ' + name;
      await page.fill(field('persona', 'prompt_name'), typed);
      release();
      await refilled;
      await page.unroute('**/api/ai/presets');
      assert.equal(await page.locator(field('persona', 'prompt_name')).inputValue(), typed, name);
      assert.notEqual(JSON.parse(await readFile(cfgFile, 'utf8')).persona.prompt_name, typed, name);
      // Still an edit not yet saved: the timer's refresh leaves it too.
      await page.evaluate(() => rf_conf(true));
      assert.equal(await page.locator(field('persona', 'prompt_name')).inputValue(), typed, name);
    }
  } finally {
    await context.close();
  }
});

// The editor's own read may answer after the user typed (a busy machine): it is held here until
// then, and what was typed stays. The parse error is told in plain words, with where it is.
test('a JSON text that does not parse is reported and sends nothing', async () => {
  const { context, page, writes } = await entered();
  try {
    await page.click('button[data-pg="conf"]');
    await page.waitForFunction(() => document.getElementById('confEd').value.startsWith('{\n  "'));
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route('**/api/config', async (route) => {
      if (route.request().method() === 'GET') await held;
      return route.continue();
    });
    // Counts the reads the editor has handled, so the test goes on once the late one was.
    await page.evaluate(() => {
      window.shownReads = 0;
      const show = confShow;
      confShow = function () { show.apply(this, arguments); window.shownReads++; };
    });
    await page.click('text=📝 切换到 JSON 编辑器');
    await page.fill('#confEd', '{"a": 1,}');
    release();
    await page.waitForFunction(() => window.shownReads > 0);
    assert.equal(await page.inputValue('#confEd'), '{"a": 1,}', 'the late read replaced what was typed');
    await page.unroute('**/api/config');
    await page.click('#confJsonBox >> text=💾 保存');
    assert.equal(await toastText(page, 'JSON格式错误: '), 'JSON格式错误: 第 1 行第 9 列附近有误（常见原因：多余的逗号，或缺少引号、冒号、括号）');
    assert.deepEqual(writes, []);
    for (const [text, shown] of [['', '内容为空'], ['{"a": [1, 2', '内容不完整，结尾缺少括号或引号'],
      ['{\n  "名字": "甲",\n  "b" 2\n}', '第 3 行第 7 列附近有误（常见原因：多余的逗号，或缺少引号、冒号、括号）']]) {
      await page.evaluate(() => { closeToast(); document.getElementById('toast').textContent = ''; });
      await page.fill('#confEd', text);
      await page.click('#confJsonBox >> text=💾 保存');
      assert.equal(await toastText(page, 'JSON格式错误: '), 'JSON格式错误: ' + shown, JSON.stringify(text));
    }
    assert.deepEqual(writes, []);
  } finally {
    await context.close();
  }
});

// A reload of the editor that answers after the user typed leaves the text and what it was read
// from: a save refused as stale then keeps the change made elsewhere and the user's change both.
test('an editor typed in while its reload was out merges a stale save with what it was read from', async () => {
  const { context, page } = await entered();
  try {
    await page.click('button[data-pg="conf"]');
    await page.click('text=📝 切换到 JSON 编辑器');
    await page.waitForFunction(() => document.getElementById('confEd').value.startsWith('{\n  "'));
    const mine = JSON.parse(await page.inputValue('#confEd'));
    mine.video = { ...mine.video, mode: 'hot' };
    await page.evaluate(() => api('GET', '/api/config').then((d) => {
      d.persona = { ...d.persona, prompt_name: '别处改的名字' };
      return api('POST', '/api/config', d, d._version);
    }));
    let release, asked;
    const held = new Promise((r) => { release = r; });
    const readAsked = new Promise((r) => { asked = r; });
    await page.route('**/api/config', async (route) => {
      if (route.request().method() === 'GET') {
        asked();
        await held;
      }
      return route.continue();
    });
    const reloaded = page.evaluate(() => confReload());
    await readAsked;
    await page.fill('#confEd', JSON.stringify(mine, null, 2));
    release();
    await reloaded;
    await page.unroute('**/api/config');
    await page.click('#confJsonBox >> text=💾 保存');
    const message = await toastText(page, '设置已在别处更改');
    assert.match(message, /别处改了：[^）]*persona/);
    const merged = JSON.parse(await page.inputValue('#confEd'));
    assert.deepEqual([merged.persona.prompt_name, merged.video.mode], ['别处改的名字', 'hot']);
  } finally {
    await context.close();
  }
});

test('one persona cannot be deleted; with two, declining the named confirmation deletes nothing', async () => {
  const { context, page, writes } = await entered();
  let items = { 默认人格: { style: '温和', rules: ['a', 'b'] } };
  await context.route('**/api/personas', (r) => json(r, { active: '默认人格', items }));
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
  try {
    await page.click('button[data-pg="psna"]');
    await page.waitForSelector('#psnaList .card');
    assert.equal(await page.locator('#psnaList .card h3').textContent(), '● 活跃 默认人格');
    assert.equal(await page.locator('#psnaList .st-meta').textContent(), '风格：温和 | 规则：2条');
    assert.equal(await page.locator('#psnaList button[data-act="delete"]').isDisabled(), true);
    assert.equal(await page.locator('#psnaList button[data-act="activate"]').count(), 0);

    items = { ...items, 毒舌: {} };
    await page.evaluate(() => rf_psna());
    await page.waitForSelector('#psnaList button[data-key="毒舌"][data-act="activate"]');
    await page.click('#psnaList button[data-key="毒舌"][data-act="delete"]');
    assert.deepEqual(dialogs, ['删除"毒舌"？']);
    assert.deepEqual(writes, []);
  } finally {
    await context.close();
  }
});

// Against the real routes: a taken name is refused with a pointer to the edit the view offers, the
// edit saves all five members under a new name, a name is held to 30 characters, and deleting the
// active persona says which one is active now.
test('a persona is edited in the view; a taken or long name is refused; deleting the active one names the next', async () => {
  const { context, page } = await entered();
  page.on('dialog', (d) => d.accept());
  const notice = async (text) => {
    await page.waitForFunction((t) => document.getElementById('toast').textContent === t, text);
  };
  try {
    await page.click('button[data-pg="psna"]');
    await page.waitForSelector('#psnaList .card');
    assert.equal(await page.getAttribute('#npName', 'maxlength'), '30');
    assert.equal(await page.getAttribute('#epName', 'maxlength'), '30');
    await page.fill('#npName', '讲解模式');
    await page.fill('#npStyle', '耐心');
    await page.click('#psnaNew >> text=创建');
    await notice('人设"讲解模式"已创建');
    // The form is emptied once the list is drawn again.
    await page.waitForFunction(() => document.getElementById('npName').value === '');
    await page.fill('#npName', '讲解模式');
    await page.click('#psnaNew >> text=创建');
    await notice('人设"讲解模式"已存在，请换一个名称，或点该人设的「编辑」修改它');

    await page.click('#psnaList button[data-key="讲解模式"][data-act="edit"]');
    await page.waitForFunction(() => document.getElementById('epName').value === '讲解模式');
    assert.equal(await page.inputValue('#epStyle'), '耐心');
    // A refresh of the list meanwhile leaves the edit as typed.
    await page.fill('#epStyle', '耐心、细致');
    await page.evaluate(() => rf_psna(true));
    assert.equal(await page.inputValue('#epStyle'), '耐心、细致');
    await page.fill('#epName', '细讲模式');
    await page.fill('#epRules', '先讲概念\n\n再举例子');
    await page.click('#psnaEdit >> text=💾 保存');
    await notice('人设"细讲模式"已保存');
    await page.waitForSelector('#psnaEdit', { state: 'hidden' });
    const edited = await page.evaluate(() => api('GET', '/api/personas/' + encodeURIComponent('细讲模式')));
    assert.deepEqual([edited.item.style, edited.item.rules], ['耐心、细致', ['先讲概念', '再举例子']]);

    // A name past 30 characters is refused by the panel too (the field's limit is only the view's).
    const refused = await page.evaluate(async () => {
      const d = await api('POST', '/api/personas', { name: '长'.repeat(31) });
      return [d._status, d.message];
    });
    assert.deepEqual(refused, [400, '名称不能超过30个字']);

    // The first of the others takes over.
    const { items } = await page.evaluate(() => api('GET', '/api/personas'));
    const active = Object.keys(items).find((k) => k !== '细讲模式');
    await page.click('#psnaList button[data-key="细讲模式"][data-act="activate"]');
    await notice('已切换为"细讲模式"');
    await page.click('#psnaList button[data-key="细讲模式"][data-act="delete"]');
    await notice('已删除"细讲模式"，当前人设已改为"' + active + '"');
    await page.waitForSelector(`#psnaList .card:has-text("● 活跃 ${active}")`);
  } finally {
    await context.close();
  }
});

test('the marker switch asks before turning off and a listed keyword is not added twice', async () => {
  const { context, page, writes } = await entered();
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
  try {
    await page.evaluate(() => api('GET', '/api/behavior/safety')
      .then((d) => api('POST', '/api/behavior/safety/save', { keywords: ['A', '乙'] }, d._version)));
    writes.length = 0;
    await page.click('button[data-pg="behavior"]');
    await page.waitForFunction(() => document.getElementById('safetyKeywords').value === 'A\n乙');
    assert.equal(await page.locator('#aiMarkerOn').isChecked(), true);
    assert.equal(await page.locator('#aiMarkerText').inputValue(), '（内容由AI生成并由AI回复）');
    assert.equal(await page.locator('#engMaxEnergy').inputValue(), '100');
    assert.equal(await page.locator('input[name="cmtMode"][value="real"]').isChecked(), true);

    await page.click('#aiMarkerOn');
    assert.equal(dialogs.length, 1);
    assert.ok(dialogs[0].startsWith('⚠️ 确定要关闭AI免责声明吗？\n\n'));
    assert.equal(await page.locator('#aiMarkerOn').isChecked(), true);

    await page.fill('#newSafetyKw', ' A ');
    await page.click('#safetyKwSection button:text-is("添加")');
    assert.equal(await toastText(page, '关键词'), '关键词已存在');
    assert.equal(await page.locator('#newSafetyKw').inputValue(), '');
    assert.deepEqual(writes, []);

    await page.fill('#newSafetyKw', 'B');
    await page.click('#safetyKwSection button:text-is("添加")');
    assert.equal(await toastText(page, '已保存'), '已保存 3 个关键词');
    assert.deepEqual(writes, [['POST', '/api/behavior/safety/save', { keywords: ['A', '乙', 'B'] }]]);
  } finally {
    await context.close();
  }
});

test('followed uploaders are sorted by score, a missing score last and shown as "-"', async () => {
  const { context, page } = await entered();
  let items = [];
  await context.route('**/api/up-follow/list', (r) => json(r, { items }));
  try {
    await page.click('button[data-pg="upfu"]');
    await page.waitForFunction(() => document.getElementById('upfuTab').textContent.includes('暂无已关注的UP主'));
    items = [
      { name: '乙', uid: 2, avg_score: 7.5, impressions: 3, followed_at: '2024-05-01T10:00:00' },
      { name: '甲', uid: 1, avg_score: 9.1, favorited: true },
      { name: '丙', uid: 3 },
    ];
    await page.evaluate(() => rf_upfu());
    const rows = await page.locator('#upfuTab tbody tr').evaluateAll((trs) => trs.map((tr) =>
      Array.from(tr.querySelectorAll('td')).map((td) => td.textContent)));
    assert.deepEqual(rows, [
      ['1', '⭐ 甲', '1', '9.1', '0', '-'],
      ['2', '乙', '2', '7.5', '3', '2024-05-01T10:00:00'],
      ['3', '丙', '3', '-', '0', '-'],
    ]);
  } finally {
    await context.close();
  }
});
