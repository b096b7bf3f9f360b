// The number fields of the panel against a real panel: every field's limits are the server's range
// table's, and what is typed is sent exactly as typed, so that the server refuses a bad number
// (naming the field and its range, saving nothing) or, where a form fits numbers by design, says
// the value it stored.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import { openPage, panelForFile, signIn } from './harness.mjs';

const started = panelForFile({ env: { MIRAWEN_HOST_MAP: 'api.bilibili.com=http://127.0.0.1:9' } });

async function entered() {
  const opened = await openPage(started.browser);
  await signIn(opened.page, started.panel.url);
  await opened.page.evaluate(() => clearInterval(_autoTimer));
  return opened;
}

// Opens the view `id` and waits until the form holding `field` was filled from the panel.
async function openView(page, id, field) {
  await page.click(`button[data-pg="${id}"]`);
  await page.waitForFunction((f) => document.querySelector(f)?.dataset.filled !== undefined, field);
}

// The range table as the server embeds it in the page it serves, read from the page's text (not
// from the page's scripts).
async function servedRanges(page) {
  const html = await page.evaluate(async () => (await fetch('/')).text());
  const found = /var SETTING_RANGES = (\{.*?\});\n/.exec(html);
  assert.ok(found, 'the page carries the range table');
  return JSON.parse(found[1]);
}

const VIEWS = [['conf', '#qf_interaction_max_energy'], ['behavior', '#engMaxEnergy'], ['mood', '#moodRandInt'],
  ['monitor', '#monCmtInterval'], ['tools', '#dryMinScore']];

test("every number field's limits are the server's range of its setting", async () => {
  const { context, page } = await entered();
  try {
    const ranges = await servedRanges(page);
    const seen = [];
    for (const [view, field] of VIEWS) {
      await openView(page, view, field);
      const fields = await page.evaluate(() => Array.from(document.querySelectorAll('input[type=number]')).map((el) => ({
        id: el.id, setting: el.dataset.setting, min: el.getAttribute('min'), max: el.getAttribute('max'), step: el.getAttribute('step'),
      })));
      for (const f of fields) {
        if (seen.includes(f.id)) continue;
        seen.push(f.id);
        const range = ranges[f.setting];
        assert.ok(range, `${f.id} names a setting of the table (${f.setting})`);
        assert.deepEqual([Number(f.min), Number(f.max), f.step], [range.min, range.max, range.whole ? '1' : 'any'], f.id);
      }
    }
    // The fields the issue found disagreeing with the server, among all the others.
    for (const id of ['engMaxEnergy', 'engVideoIntMin', 'monCmtInterval', 'monMsgInterval', 'dryMinScore', 'qf_video_candidate_pool_size',
      'moodRandInt']) {
      assert.ok(seen.includes(id), id);
    }
    assert.ok(seen.length >= 20, `${seen.length} fields`);
  } finally {
    await context.close();
  }
});

// A stored value is shown as stored, also 0 (which a default used to stand in for).
test('a stored 0 is shown as 0', async () => {
  const { context, page } = await entered();
  try {
    const saved = await page.evaluate(async () => {
      const d = await api('GET', '/api/config');
      return (await api('POST', '/api/config', { dry_goods: Object.assign({}, d.dry_goods, { min_score: 0 }) }, d._version))._status;
    });
    assert.equal(saved, 200);
    await openView(page, 'tools', '#dryMinScore');
    assert.equal(await page.inputValue('#dryMinScore'), '0');
  } finally {
    await context.close();
  }
});

// One field of each form: its view, how it is saved, where the form says the outcome, and the file
// and member it stores. `fits`: the form fits a number outside the range by design.
const FORMS = [
  { name: '配置编辑 最大精力值', view: 'conf', refresh: 'rf_conf', field: '#qf_interaction_max_energy', save: () => confQuickSave(), said: '#confQuickMsg',
    file: 'config.json', at: ['interaction', 'max_energy'], label: '最大精力值（interaction.max_energy）', range: '1–1000' },
  { name: '精力 视频间隔(秒,最小)', view: 'behavior', refresh: 'rf_behavior', field: '#engVideoIntMin', save: () => bhEnergySave(), said: '#engMsg',
    file: 'config.json', at: ['energy', 'video_interval_min'], label: '视频间隔（秒，最小）（energy.video_interval_min）', range: '1–86400' },
  { name: '心情 随机间隔', view: 'mood', refresh: 'rf_mood', field: '#moodRandInt', save: () => moodSave(), said: '#toast', random: true,
    file: 'config.json', at: ['mood', 'random_interval_minutes'], label: '随机心情间隔（分钟）（mood.random_interval_minutes）', range: '1–120' },
  { name: 'Highlights 最低评分门槛', view: 'tools', refresh: 'rf_tools', field: '#dryMinScore', save: () => saveDryGoodsSettings(), said: '#dryMsg',
    file: 'config.json', at: ['dry_goods', 'min_score'], label: '干货归档最低评分（dry_goods.min_score）', range: '0–10', real: true },
  { name: '实时监听 评论检查间隔', view: 'monitor', refresh: 'rf_monitor', field: '#monCmtInterval', save: () => monitorSaveConfig(), said: '#monCfgResult',
    file: 'monitor_config.json', at: ['comment_check_interval'], label: '评论检查间隔（秒）（monitor.comment_check_interval）', range: '5–86400',
    fits: [5, 86400] },
];

// Typed as a user types (keys, not a set value): "1e" is what the browser cannot read as a number.
const TYPED = ['1e5', '2.5', '9223372036854775807', '-1', '', '1e'];

async function storedText(name) {
  try { return await readFile(path.join(started.panel.dir, 'Data', name), 'utf8'); } catch { return ''; }
}

for (const form of FORMS) {
  test(`a bad number is refused or fitted and said: ${form.name}`, async () => {
    const { context, page } = await entered();
    try {
      await openView(page, form.view, form.field);
      for (const typed of TYPED) {
        // The form filled from what is stored now, as opening the view fills it.
        await page.evaluate((rf) => window[rf](), form.refresh);
        // The interval is a field of the random mood, which the form sends switched on.
        if (form.random) await page.check('#moodRandom');
        const before = await storedText(form.file);
        await page.fill(form.field, '');
        if (typed) await page.type(form.field, typed);
        await page.evaluate((f) => { document.querySelector(f).textContent = ''; }, form.said);
        await page.evaluate(form.save);
        await page.waitForFunction((f) => document.querySelector(f).textContent !== '', form.said);
        const said = await page.locator(form.said).textContent();
        // What the text holds: 1e5 is a whole number written with an exponent, 2.5 a number only
        // where the field takes decimals.
        const number = typed === '1e5' ? 1e5 : form.real && typed === '2.5' ? 2.5 : /^-?[0-9]+$/.test(typed) ? Number(typed) : null;
        const [min, max] = form.range.split('–').map(Number);
        if (number !== null && number >= min && number <= max) {
          const stored = JSON.parse(await storedText(form.file));
          assert.equal(form.at.reduce((o, k) => o[k], stored), number, `${typed}: ${said}`);
        } else if (number !== null && form.fits) {
          const fitted = number < form.fits[0] ? form.fits[0] : form.fits[1];
          assert.match(said, new RegExp(`${form.label}已调整为 ${fitted}（允许范围 ${form.range}）`), typed);
          const stored = JSON.parse(await storedText(form.file));
          assert.equal(form.at.reduce((o, k) => o[k], stored), fitted, typed);
        } else {
          const refusal = number !== null ? `${form.label}超出允许范围 ${form.range}：${typed}` : form.label;
          assert.ok(said.includes(refusal) && said.includes(form.range), `${JSON.stringify(typed)}: ${said}`);
          assert.equal(await storedText(form.file), before, `${JSON.stringify(typed)}: nothing written`);
        }
      }
    } finally {
      await context.close();
    }
  });
}

// The browser's own check of a number field (the limits and step it takes from the range table)
// and the server's agree on every text: a whole number written with an exponent or a fraction of
// zero is out of range for both, a fraction is no whole number for both.
test("the browser's validation of a number field says what the server says", async () => {
  const { context, page } = await entered();
  try {
    const fields = [FORMS[0], FORMS[3]];  // a whole field (1–1000) and a decimal one (0–10)
    const texts = ['1e5', '100000', '100000.0', '1E2', '1.5', '1e-1', '1e', ''];
    for (const form of fields) {
      await openView(page, form.view, form.field);
      for (const typed of texts) {
        await page.evaluate((rf) => window[rf](), form.refresh);
        await page.fill(form.field, '');
        if (typed) await page.type(form.field, typed);
        const browser = await page.$eval(form.field, (el) => {
          const v = el.validity;
          if (v.badInput || v.stepMismatch) return 'no number of its kind';
          if (el.value === '') return 'empty';
          if (v.rangeOverflow || v.rangeUnderflow) return 'out of range';
          return 'stored';
        });
        await page.evaluate((f) => { document.querySelector(f).textContent = ''; }, form.said);
        await page.evaluate(form.save);
        await page.waitForFunction((f) => document.querySelector(f).textContent !== '', form.said);
        const said = await page.locator(form.said).textContent();
        const server = said.includes('超出允许范围') ? 'out of range' : /必须是(整数|数字)/.test(said) ? 'no number of its kind'
          : said.includes('不能为空') ? 'empty' : 'stored';
        assert.equal(server, browser, `${form.name} ← ${JSON.stringify(typed)}: ${said}`);
      }
    }
  } finally {
    await context.close();
  }
});
