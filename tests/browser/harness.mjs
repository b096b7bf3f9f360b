// The shared fixture of the browser tests: a panel (`mirawen --serve`) on a free loopback port
// with a user-data folder of its own, and Debian's chromium driven by playwright-core with a fresh
// profile. Cases of later features import these helpers and add their own test files here.

import { spawn } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { mkdir, mkdtemp, rename, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

const BINARY = process.env.MIRAWEN_BINARY;
const CHROMIUM = process.env.MIRAWEN_CHROMIUM || '/usr/bin/chromium';

// Every program a test starts carries a tag of its own in its environment, and so does whatever it
// starts, also in a session of its own (a panel's bot, monitor or standby child); the programs never
// read it. Ending a program ends every process with its tag, and whatever is still tagged when this
// test file's process ends (a failed `before`, a file that throws or exits early) is ended then.
const TAG_NAME = 'MIRAWEN_TEST_PROGRAM';
const liveTags = new Set();
let tagCount = 0;

function newTag() {
  const tag = `browser-${process.pid}-${++tagCount}`;
  liveTags.add(tag);
  return tag;
}

function taggedProcesses(tag) {
  const entry = `${TAG_NAME}=${tag}`;
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(name)) continue;
    let environ;
    try {
      environ = readFileSync(`/proc/${name}/environ`, 'latin1');
    } catch {
      continue;  // ended meanwhile
    }
    if (environ.split('\0').includes(entry)) found.push(Number(name));
  }
  return found;
}

// Synchronous, so that it also runs in the process's 'exit' event.
function endTagged(tag) {
  const pause = new Int32Array(new SharedArrayBuffer(4));
  for (let round = 0; round < 500; round++) {
    const left = taggedProcesses(tag);
    if (left.length === 0) break;
    for (const pid of left) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // ended meanwhile
      }
    }
    Atomics.wait(pause, 0, 0, 10);
  }
  liveTags.delete(tag);
}

function endAllTagged() {
  for (const tag of [...liveTags]) endTagged(tag);
}

process.on('exit', endAllTagged);
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, () => {
    endAllTagged();
    process.exit(128 + os.constants.signals[signal]);
  });
}

// Starts `program` (node's spawn) with a tag of its own; `end()` kills it and all it started.
// Writes a file of a running panel's folder as the program writes its own: whole, through a
// temporary file and a rename, so the panel never reads it half-written (a settings file read
// half-written is set aside as damaged, and the panel account with it).
export async function writeWhole(file, text) {
  const tmp = `${file}.test-${process.pid}`;
  await writeFile(tmp, text);
  await rename(tmp, file);
}

export function startProgram(program, args, options = {}) {
  const tag = newTag();
  const child = spawn(program, args, { ...options, env: { ...(options.env ?? process.env), [TAG_NAME]: tag } });
  return { child, end: () => endTagged(tag) };
}

// Resolves true when `child` exits within `ms`, false when it does not.
function exitsWithin(child, ms) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(true);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), ms);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve(true);
    });
  });
}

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

// HOME and the XDG folders of a child process, all inside `dir`.
function homeIn(dir) {
  return {
    HOME: dir,
    XDG_CONFIG_HOME: path.join(dir, '.config'),
    XDG_CACHE_HOME: path.join(dir, '.cache'),
    XDG_DATA_HOME: path.join(dir, '.local', 'share'),
    XDG_STATE_HOME: path.join(dir, '.local', 'state'),
  };
}

async function answersHealth(url) {
  try {
    const r = await fetch(url + '/api/health');
    const body = await r.json();
    return body.ok === true && body.service === 'mirawen-bot-web';
  } catch {
    return false;
  }
}

// Starts a panel; `files` (a path below the user-data folder → its text) are written before it
// starts. `stop()` ends it and removes its folder.
export async function startPanel({ env = {}, files = {} } = {}) {
  if (!BINARY) throw new Error('MIRAWEN_BINARY is not set');
  const dir = await mkdtemp(path.join(os.tmpdir(), 'mirawen-browser-'));
  for (const [name, text] of Object.entries(files)) {
    await mkdir(path.dirname(path.join(dir, name)), { recursive: true });
    await writeFile(path.join(dir, name), text);
  }
  const port = await freePort();
  const childEnv = { ...process.env, ...homeIn(dir), BILI_USER_DATA_DIR: dir, WEB_PORT: String(port), BILI_TRAY_DISABLED: '1', ...env };
  delete childEnv.DISPLAY;
  delete childEnv.WAYLAND_DISPLAY;
  delete childEnv.WEB_HOST;
  const { child, end } = startProgram(BINARY, ['--serve'], { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const url = `http://127.0.0.1:${port}`;
  // A sanitizer build on a busy machine takes a while to start.
  const deadline = Date.now() + 90000;
  while (!(await answersHealth(url))) {
    if (child.exitCode !== null || child.signalCode !== null || Date.now() > deadline) {
      end();
      throw new Error(`the panel did not start (exit ${child.exitCode}):\n${output}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    url,
    port,
    dir,
    output: () => output,
    async stop() {
      child.kill('SIGTERM');
      const ended = await exitsWithin(child, 60000);
      // The panel if it did not end, and the children it started.
      end();
      await rm(dir, { recursive: true, force: true });
      if (!ended) throw new Error(`the panel did not end within 60 s of SIGTERM:\n${output}`);
    },
  };
}

// The site, model and search fakes of tests/browser/panel_fakes_fixture.cpp: `hosts` for
// MIRAWEN_HOST_MAP, the model's base URL, `posts()` the bullet comments the site received,
// `outage(on)` the model service down or up again, and `stop()`.
export async function startFakes() {
  const program = process.env.MIRAWEN_PANEL_FAKES;
  if (!program) throw new Error('MIRAWEN_PANEL_FAKES is not set');
  const { child, end } = startProgram(program, [], { stdio: ['pipe', 'pipe', 'pipe'] });
  let output = '';
  const waiters = [];
  child.stdout.on('data', (d) => {
    output += d;
    for (const w of waiters.splice(0)) w();
  });
  child.stderr.on('data', (d) => { output += d; });
  const line = async (prefix, after = 0) => {
    const deadline = Date.now() + 90000;
    for (;;) {
      const found = output.slice(after).split('\n').find((l) => l.startsWith(prefix));
      if (found !== undefined && output.slice(after).includes(found + '\n')) return found.slice(prefix.length);
      if (child.exitCode !== null || Date.now() > deadline) throw new Error(`no ${prefix.trim()} from the fakes:\n${output}`);
      await new Promise((r) => { waiters.push(r); setTimeout(r, 100); });
    }
  };
  const hosts = await line('HOSTS ');
  const model = await line('MODEL ');
  return {
    hosts,
    model,
    async posts() {
      const from = output.length;
      child.stdin.write('posts\n');
      return JSON.parse(await line('POSTS ', from));
    },
    async outage(on) {
      const from = output.length, command = on ? 'outage' : 'recover';
      child.stdin.write(command + '\n');
      await line('DONE ' + command, from);
    },
    async stop() {
      child.stdin.end();
      const ended = await exitsWithin(child, 60000);
      end();
      if (!ended) throw new Error(`the fakes did not end within 60 s of the end of their input:\n${output}`);
    },
  };
}

// A panel whose site and model are `fakes` (startFakes), logged in to the site, with the model
// configured and time waits shortened; `config` adds sections to the settings, `files` as for
// startPanel.
export async function startPanelOnFakes(fakes, { config = {}, files = {} } = {}) {
  const settings = {
    api: { unified_api_key: 'sk-browser', unified_base_url: fakes.model, model_brain: 'brain-model', model_vision: 'vision-model' },
    ...config,
  };
  const cookies = {
    SESSDATA: 'sess%2C0123456789',
    bili_jct: 'jct0123456',
    DedeUserID: '7',
    buvid3: 'ABCDEF01-2345-6789-ABCD-EF0123456789infoc',
  };
  return startPanel({
    env: { MIRAWEN_HOST_MAP: fakes.hosts, MIRAWEN_TIME_SCALE: '0.01' },
    files: { 'Data/config.json': JSON.stringify(settings), 'Data/bilibili_cookies.json': JSON.stringify(cookies), ...files },
  });
}

// The set-up of a test file with one panel (startPanel `options`) and one browser: started before its
// tests and ended after them. The returned object holds `panel` and `browser` once they run.
export function panelForFile(options) {
  const started = {};
  before(async () => {
    [started.panel, started.browser] = await Promise.all([startPanel(options), launchBrowser()]);
  });
  after(async () => {
    await started.browser?.close();
    await started.panel?.stop();
  });
  return started;
}

// The set-up of a test file whose panel works against the fakes: started before its tests and
// ended after them. The returned object holds `fakes`, `panel` and `browser` once they run.
export function panelOnFakesForFile(options) {
  const started = {};
  before(async () => {
    started.fakes = await startFakes();
    [started.panel, started.browser] = await Promise.all([startPanelOnFakes(started.fakes, options), launchBrowser()]);
  });
  after(async () => {
    await started.browser?.close();
    await started.panel?.stop();
    await started.fakes?.stop();
  });
  return started;
}

// Debian's chromium, headless, with a fresh profile; the sandbox cannot start as root.
export async function launchBrowser() {
  const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
  // The browser's own settings and crash reports go to a home of its own, never the user's.
  const home = await mkdtemp(path.join(os.tmpdir(), 'mirawen-chromium-'));
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args, env: { ...process.env, ...homeIn(home) } });
  browser.on('disconnected', () => rm(home, { recursive: true, force: true }));
  return browser;
}

// A new browser context (empty storage, the system's colour scheme `colorScheme`) whose every
// request address is recorded in `requests`; requests to any other host are refused.
export async function openPage(browser, { viewport = { width: 1280, height: 800 }, colorScheme = 'light' } = {}) {
  // The panel compresses a page with brotli at its slowest quality whenever a browser offers it (a
  // third of a second for the main page here, on every load); the pages asked for gzip show the same.
  const context = await browser.newContext({ viewport, colorScheme, extraHTTPHeaders: { 'Accept-Encoding': 'gzip, deflate' } });
  // Each wait of a page ends with the event it waits for; the cap is for a loaded machine.
  context.setDefaultTimeout(60000);
  const requests = [];
  context.on('request', (r) => requests.push(r.url()));
  // Whatever a page asks for, nothing leaves the loopback address; the attempt is still recorded.
  await context.route((u) => u.hostname !== '127.0.0.1', (route) => route.abort());
  const page = await context.newPage();
  return { context, page, requests };
}

// Waits until `condition(arg)` holds in the page; when the wait runs out, the error tells what
// `seen(arg)` finds there then.
export async function waitInPage(page, condition, arg, seen) {
  try {
    await page.waitForFunction(condition, arg);
  } catch (error) {
    const found = await page.evaluate(seen, arg).catch((e) => `(not readable: ${e.message})`);
    throw new Error(`${error.message}\nseen: ${JSON.stringify(found)}`);
  }
}

// Brings a new browser to the panel page: the disclaimer, then the first setup when the panel
// has no account yet, else the login with the same name and password.
export async function enterPanel(page, url, account = {}) {
  await page.goto(url + '/');
  await page.fill('#agree', '我同意');
  await page.click('#btn');
  await page.waitForURL((u) => u.pathname === '/setup' || u.pathname === '/login');
  await submitAccount(page, url, account);
}

// Fills and sends the setup or the login page that `page` shows, and waits for the panel page.
async function submitAccount(page, url, { username = 'alice', password = 'pass1234' } = {}) {
  await page.fill('#username', username);
  await page.fill('#password', password);
  if (new URL(page.url()).pathname === '/setup') await page.fill('#password2', password);
  await page.click('#btn');
  await page.waitForURL(url + '/');
}

// Gives a new page a session and opens the panel on it, for cases about what comes after the login:
// the disclaimer and the login are sent to the panel's own routes, as their pages send them, without
// those pages and the pauses they make before moving on. A panel without an account yet is set up
// through its page.
export async function signIn(page, url, { username = 'alice', password = 'pass1234' } = {}) {
  const post = async (route, data) => (await page.request.post(url + route, { data })).json();
  const agreed = await post('/api/disclaimer/confirm', { agree: '我同意' });
  if (!agreed.ok) throw new Error(`the disclaimer was not accepted: ${JSON.stringify(agreed)}`);
  // The setup page is served only while there is no account.
  if ((await page.request.get(url + '/setup', { maxRedirects: 0 })).status() === 200) {
    await page.goto(url + '/setup');
    return submitAccount(page, url, { username, password });
  }
  const login = await post('/api/auth/login', { username, password });
  if (!login.ok) throw new Error(`the login was refused: ${JSON.stringify(login)}`);
  await page.goto(url + '/');
}
