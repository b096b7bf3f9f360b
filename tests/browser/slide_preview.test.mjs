// A deck made by the deck service (against the loopback fakes of the site and the model) and
// shown by the real preview server, opened and paged in Chromium.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { launchBrowser, openPage, startProgram } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const fixtureProgram =
  process.env.MIRAWEN_SLIDE_PREVIEW || path.join(here, '..', '..', 'build', 'tests', 'slide_preview_fixture');
const iconScript = fs.readFileSync(require.resolve('lucide/dist/umd/lucide.min.js'));

let browser;
let child;
let endFixture;
let address;
let dataDir;

// A port outside the preview range, so that unit tests of the range can run beside this one.
async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

before(async () => {
  dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'mirawen-preview-'));
  const port = await freePort();
  ({ child, end: endFixture } = startProgram(fixtureProgram, [String(port)], {
    env: { ...process.env, BILI_USER_DATA_DIR: dataDir, MIRAWEN_TIME_SCALE: '0.001' },
    stdio: ['pipe', 'pipe', 'pipe'],
  }));
  let output = '';
  address = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no preview address:\n${output}`)), 60000);
    const seen = (d) => {
      output += d;
      const line = output.split('\n').find((l) => l.startsWith('PREVIEW '));
      if (line) {
        clearTimeout(timer);
        resolve(line.slice('PREVIEW '.length).trim());
      }
    };
    child.stdout.on('data', seen);
    child.stderr.on('data', (d) => { output += d; });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the fixture ended (${code}):\n${output}`));
    });
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  if (child && child.exitCode === null) {
    const ended = new Promise((resolve) => child.once('exit', resolve));
    child.stdin.end();
    await ended;
  }
  endFixture?.();
  if (dataDir) fs.rmSync(dataDir, { recursive: true, force: true });
});

const activeIndex = (page) =>
  page.evaluate(() => [...document.querySelectorAll('.slide')].findIndex((s) => s.classList.contains('active')));

test('preview server: a generated deck opens sandboxed and pages', async () => {
  const { context, page } = await openPage(browser);
  try {
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.route((u) => u.hostname === 'unpkg.com' && u.pathname.startsWith('/lucide@'),
      (route) => route.fulfill({ status: 200, contentType: 'application/javascript', body: iconScript }));
    const response = await page.goto(`${address}/`, { waitUntil: 'load' });
    assert.equal(response.headers()['content-security-policy'], 'sandbox allow-scripts allow-popups');
    assert.equal(await page.evaluate(() => window.origin), 'null', 'the page runs on an opaque origin');

    assert.equal(await page.title(), '暗夜粒子 Theme - B站视频知识卡片');
    assert.equal(await page.locator('.slide').count(), 5);
    assert.equal(await activeIndex(page), 0);
    assert.equal(await page.locator('#navDots .nav-dot').count(), 5);
    assert.ok((await page.locator('body').innerText()).indexOf('下面是幻灯片') < 0, 'the words before the deck are gone');

    await page.keyboard.press('ArrowRight');
    assert.equal(await activeIndex(page), 1);
    assert.equal(await page.locator('.page-num span').innerText(), '2');
    await page.waitForFunction(() => !locked);
    await page.keyboard.press('End');
    assert.equal(await activeIndex(page), 4);
    assert.match(await page.locator('.slide.active').textContent(), /索引要点5/);

    // Any other path of the preview shows the same deck.
    await page.goto(`${address}/some/other/path`, { waitUntil: 'load' });
    assert.equal(await page.locator('.slide').count(), 5);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
