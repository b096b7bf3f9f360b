// Mind-map pages made by the real page function (the mindmap_page_fixtures program), drawn in
// Chromium with the renderer scripts the page links from the CDN answered from this folder's npm
// copies. Nothing leaves the machine: the harness aborts every other outside address.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, openPage } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
// The packages export no paths to their browser builds: read them from node_modules directly.
const npmFile = (p) => path.join(here, 'node_modules', p);
const fixtureProgram =
  process.env.MIRAWEN_MINDMAP_FIXTURES || path.join(here, '..', '..', 'build', 'tests', 'mindmap_page_fixtures');

// The CDN path of each renderer package, and its npm copy.
const renderers = [
  { match: (p) => p.startsWith('/npm/d3@7/'), file: npmFile('d3/dist/d3.min.js') },
  { match: (p) => p.startsWith('/npm/markmap-view/'), file: npmFile('markmap-view/dist/browser/index.js') },
  { match: (p) => p.startsWith('/npm/markmap-lib/'), file: npmFile('markmap-lib/dist/browser/index.iife.js') },
];

let browser;
let server;
let origin;
let pagesDir;
let dataDir;

before(async () => {
  pagesDir = fs.mkdtempSync(path.join(os.tmpdir(), 'mirawen-mindmaps-'));
  dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'mirawen-mindmaps-data-'));
  execFileSync(fixtureProgram, [pagesDir], { env: { ...process.env, BILI_USER_DATA_DIR: dataDir } });
  server = http.createServer((req, res) => {
    const file = path.join(pagesDir, path.basename(req.url.split('?')[0]));
    if (!file.endsWith('.html') || !fs.existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end(fs.readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
  for (const dir of [pagesDir, dataDir]) if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// Offline, every renderer request fails as it would without a network.
async function open(name, { offline = false } = {}) {
  const { context, page } = await openPage(browser);
  const errors = [];
  const served = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.route((u) => u.hostname === 'cdn.jsdelivr.net', (route) => {
    const { pathname } = new URL(route.request().url());
    const renderer = renderers.find((r) => r.match(pathname));
    if (offline || !renderer) return route.abort('internetdisconnected');
    served.push(pathname);
    return route.fulfill({ status: 200, contentType: 'application/javascript', body: fs.readFileSync(renderer.file) });
  });
  await page.goto(`${origin}/${name}`, { waitUntil: 'load' });
  return { page, errors, served, close: () => context.close() };
}

const nodeTexts = (page) =>
  page.$$eval('svg#mindmap g.markmap-node', (nodes) => nodes.map((n) => n.textContent.trim()));

test('a node per kept heading and item, markup shown as text, no page error', async () => {
  const { page, errors, served, close } = await open('mindmap.html');
  try {
    await page.waitForFunction(() => document.querySelectorAll('svg#mindmap g.markmap-node').length >= 8);
    assert.equal(served.length, 3, 'all three renderer scripts were asked for');
    const texts = await nodeTexts(page);
    assert.equal(texts.length, 8, JSON.stringify(texts));
    for (const t of ['根节点', '第一章 </script><b>粗</b>', '要点一', '要点二', '第二章', '小节', '细节', '']) {
      assert.ok(texts.includes(t), `${t} in ${JSON.stringify(texts)}`);
    }
    assert.ok(!texts.some((t) => t.includes('太深') || t.includes('丢弃')), JSON.stringify(texts));
    assert.equal(await page.locator('svg#mindmap g.markmap-node b').count(), 0, 'no markup from the note');
    assert.equal(await page.locator('svg#mindmap g.markmap-node img').count(), 1, 'the image item');
    assert.equal(await page.locator('#mindmap-notice').isVisible(), false);
    assert.equal(await page.locator('.toolbar h1').textContent(), '导图 </script> 标题');
    assert.equal(await page.title(), '导图 </script> 标题');
    // The drawing fills the window.
    const box = await page.locator('svg#mindmap').boundingBox();
    assert.deepEqual([box.width, box.height], [1280, 800]);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('the dark theme colours the page', async () => {
  const { page, errors, close } = await open('mindmap_dark.html');
  try {
    await page.waitForFunction(() => document.querySelectorAll('svg#mindmap g.markmap-node').length >= 8);
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(bg, 'rgb(13, 17, 23)');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

// Pages whose outlines the renderer would draw only in part as they stand in the note.
const wholeOutlines = [
  {
    name: 'a knowledge note keeps its information block and every point beside its sub-headings',
    page: 'knowledge_note.html',
    nodes: [
      '📚 知识归档',
      '概要',
      '标题: 线性代数入门',
      'UP主: 数学老师',
      '链接: https://www.bilibili.com/video/BV1xx411c7mD',
      '归档时间: 2025-03-01 14:05:09',
      '分类: 数学/线性代数',
      '视频ID: BV1xx411c7mD',
      '[BRAIN] AI内容总结',
      '概要',
      '要点一',
      '要点二',
      '细节',
      '细节一',
      '例题',
      '例题一',
    ],
  },
  { name: 'sibling headings two levels apart are both drawn', page: 'skipped_levels.html', nodes: ['根', '深', '甲', '浅', '乙'] },
];

for (const row of wholeOutlines) {
  test(row.name, async () => {
    const { page, errors, close } = await open(row.page);
    try {
      // The renderer draws every node of the tree at once.
      await page.waitForFunction(() => document.querySelectorAll('svg#mindmap g.markmap-node').length > 0);
      const texts = await nodeTexts(page);
      assert.deepEqual([...texts].sort(), [...row.nodes].sort());
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
}

test('offline, the page says that its renderer could not load', async () => {
  const { page, errors, close } = await open('mindmap.html', { offline: true });
  try {
    const notice = page.locator('#mindmap-notice');
    await notice.waitFor({ state: 'visible' });
    const text = await notice.textContent();
    assert.ok(text.includes('未能加载') && text.includes('assets/mindmap'), text);
    assert.equal(await page.locator('svg#mindmap g.markmap-node').count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
