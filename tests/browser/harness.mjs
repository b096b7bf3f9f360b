// The shared fixture of the browser tests: a panel (`mirawen --serve`) on a free loopback port
// with a user-data folder of its own, and Debian's chromium driven by playwright-core with a fresh
// profile. Cases of later features import these helpers and add their own test files here.

import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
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

async function answersHealth(url) {
  try {
    const r = await fetch(url + '/api/health');
    const body = await r.json();
    return body.ok === true && body.service === 'mirawen-bot-web';
  } catch {
    return false;
  }
}

// Starts a panel; `stop()` ends it and removes its folder.
export async function startPanel({ env = {} } = {}) {
  if (!BINARY) throw new Error('MIRAWEN_BINARY is not set');
  const dir = await mkdtemp(path.join(os.tmpdir(), 'mirawen-browser-'));
  const port = await freePort();
  const childEnv = { ...process.env, BILI_USER_DATA_DIR: dir, WEB_PORT: String(port), BILI_TRAY_DISABLED: '1', ...env };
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

// Debian's chromium, headless, with a fresh profile; the sandbox cannot start as root.
export async function launchBrowser() {
  const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args });
}

// A new browser context (empty storage) whose every request address is recorded in `requests`;
// requests to any other host are refused.
export async function openPage(browser, { viewport = { width: 1280, height: 800 } } = {}) {
  const context = await browser.newContext({ viewport });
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
