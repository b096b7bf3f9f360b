// The shared fixture of the browser tests: a panel (`mirawen --serve`) on a free loopback port
// with a user-data folder of its own, and Debian's chromium driven by playwright-core with a fresh
// profile. Cases of later features import these helpers and add their own test files here.

import { spawn } from 'node:child_process';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const BINARY = process.env.MIRAWEN_BINARY;
const CHROMIUM = process.env.MIRAWEN_CHROMIUM || '/usr/bin/chromium';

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
  const child = spawn(BINARY, ['--serve'], { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const url = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 20000;
  while (!(await answersHealth(url))) {
    if (child.exitCode !== null || Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`the panel did not start:\n${output}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    url,
    port,
    dir,
    output: () => output,
    async stop() {
      if (child.exitCode === null) child.kill('SIGTERM');
      await exited;
      await rm(dir, { recursive: true, force: true });
    },
  };
}

// The site, model and search fakes of tests/browser/panel_fakes_fixture.cpp: `hosts` for
// MIRAWEN_HOST_MAP, the model's base URL, `posts()` the bullet comments the site received, and
// `stop()`.
export async function startFakes() {
  const program = process.env.MIRAWEN_PANEL_FAKES;
  if (!program) throw new Error('MIRAWEN_PANEL_FAKES is not set');
  const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'pipe'] });
  let output = '';
  const waiters = [];
  child.stdout.on('data', (d) => {
    output += d;
    for (const w of waiters.splice(0)) w();
  });
  child.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const line = async (prefix, after = 0) => {
    const deadline = Date.now() + 20000;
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
    async stop() {
      child.stdin.end();
      await exited;
    },
  };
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
  const context = await browser.newContext({ viewport, colorScheme });
  const requests = [];
  context.on('request', (r) => requests.push(r.url()));
  // Whatever a page asks for, nothing leaves the loopback address; the attempt is still recorded.
  await context.route((u) => u.hostname !== '127.0.0.1', (route) => route.abort());
  const page = await context.newPage();
  return { context, page, requests };
}

// Brings a new browser to the panel page: the disclaimer, then the first setup when the panel
// has no account yet, else the login with the same name and password.
export async function enterPanel(page, url, { username = 'alice', password = 'pass1234' } = {}) {
  await page.goto(url + '/');
  await page.fill('#agree', '我同意');
  await page.click('#btn');
  await page.waitForURL((u) => u.pathname === '/setup' || u.pathname === '/login');
  if (new URL(page.url()).pathname === '/setup') {
    await page.fill('#username', username);
    await page.fill('#password', password);
    await page.fill('#password2', password);
  } else {
    await page.fill('#username', username);
    await page.fill('#password', password);
  }
  await page.click('#btn');
  await page.waitForURL(url + '/');
}
