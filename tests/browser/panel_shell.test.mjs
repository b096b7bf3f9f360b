import assert from 'node:assert/strict';
import { readdir } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, openPage, signIn, startPanel, writeWhole } from './harness.mjs';

let panel;
let browser;

before(async () => {
  [panel, browser] = await Promise.all([startPanel(), launchBrowser()]);
});

after(async () => {
  await browser?.close();
  await panel?.stop();
});

test('a new user goes from the disclaimer through setup to the panel, all on the loopback address', async () => {
  const { context, page, requests } = await openPage(browser);
  try {
    // A `next` that leads to another site is not followed.
    await page.goto(panel.url + '/disclaimer?next=//evil.example/x');
    await page.fill('#agree', '我同意');
    await page.click('#btn');
    await page.waitForURL(panel.url + '/setup');
    // No question chosen: no answer asked for.
    assert.equal(await page.isVisible('#answer'), false);
    await page.selectOption('#question', { label: '父亲名字' });
    assert.equal(await page.isVisible('#answer'), true);
    await page.fill('#username', 'alice');
    await page.fill('#password', 'pass1234');
    await page.fill('#password2', 'pass1234');
    // A chosen question of its own needs its text: without it nothing is set up.
    await page.selectOption('#question', { label: '自定义问题' });
    for (const [custom, answer, refusal] of [['', '', '请填写自定义密保问题'], ['', 'Zhang San', '请填写自定义密保问题'],
      ['?', 'Zhang San', '密保问题至少2个字符'], ['我的第一只猫叫什么？', '', '密保问题和答案需要同时填写']]) {
      await page.fill('#custom', custom);
      await page.fill('#answer', answer);
      await page.click('#btn');
      await page.waitForFunction((r) => document.getElementById('msg').textContent === r, refusal);
      assert.equal(new URL(page.url()).pathname, '/setup');
      assert.equal(await page.evaluate(async () => (await (await fetch('/api/auth/status')).json()).message), '面板尚未完成首次配置');
    }
    await page.selectOption('#question', { label: '暂不设置' });
    assert.equal(await page.isVisible('#answer'), false);
    await page.click('#btn');
    await page.waitForURL(panel.url + '/');
    assert.equal(await page.title(), '控制面板');
    assert.equal(await page.locator('#pg-dash.on h2').textContent(), '📊 系统仪表盘');
    assert.equal(await page.evaluate(() => typeof Chart), 'function', 'the chart library comes from the panel');
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'aurora');
    // Once after the setup: where the recovery code was written, never the code itself.
    assert.equal(await page.isVisible('#recoveryNotice'), true);
    assert.match(await page.textContent('#recoveryPath'), /账号恢复\/网页端账号恢复\.txt$/);

    await page.evaluate(() => localStorage.setItem('tovara_theme', 'galaxy'));
    await page.reload();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'galaxy');
    assert.equal(await page.isVisible('#recoveryNotice'), false);

    const hosts = new Set(requests.map((u) => new URL(u).host));
    assert.deepEqual([...hosts], [`127.0.0.1:${panel.port}`]);
  } finally {
    await context.close();
  }
});

test('the password recovery page names the file that holds the recovery code', async () => {
  const { context, page } = await openPage(browser);
  try {
    await page.goto(panel.url + '/disclaimer');
    await page.fill('#agree', '我同意');
    await page.click('#btn');
    await page.waitForURL((u) => u.pathname !== '/disclaimer');
    await page.goto(panel.url + '/forgot-password');
    assert.equal(await page.textContent('#codeFile'), panel.dir + '/账号恢复/网页端账号恢复.txt');
    // Without a security question the page points to the code instead of ending there.
    await page.fill('#username', 'alice');
    await page.click('#next');
    await page.waitForFunction(() => document.getElementById('msg').textContent !== '');
    assert.equal(await page.textContent('#msg'), '账号不存在或尚未设置密保问题。请改用下方的恢复码登录');
  } finally {
    await context.close();
  }
});

// 768 px is the widest window whose sidebar is a drawer.
for (const width of [700, 768]) {
  test(`on a narrow window choosing a view closes the sidebar: ${width} px`, async () => {
    const { context, page } = await openPage(browser, { viewport: { width, height: 900 } });
    try {
      await signIn(page, panel.url);
      const sidebar = page.locator('#sidebar');
      await page.click('#menuBtn');
      assert.match(await sidebar.getAttribute('class'), /\bopen\b/);
      await page.click('button[data-pg="login"]');
      assert.doesNotMatch(await sidebar.getAttribute('class'), /\bopen\b/);
      assert.match(await page.locator('#pg-login').getAttribute('class'), /\bon\b/);
      assert.match(await page.locator('button[data-pg="login"]').getAttribute('class'), /\bac\b/);
    } finally {
      await context.close();
    }
  });
}

test('at 390 px the menu button leaves the sidebar logo free, and no empty toast peeks in', async () => {
  const { context, page } = await openPage(browser, { viewport: { width: 390, height: 844 } });
  try {
    await signIn(page, panel.url);
    assert.equal(await page.isVisible('#toast'), false);
    await page.click('#menuBtn');
    await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().left === 0);
    const [button, logo] = await Promise.all(['#menuBtn', '.sb-logo'].map((s) => page.locator(s).boundingBox()));
    const apart = button.x + button.width <= logo.x || logo.x + logo.width <= button.x ||
      button.y + button.height <= logo.y || logo.y + logo.height <= button.y;
    assert.ok(apart, JSON.stringify({ button, logo }));
  } finally {
    await context.close();
  }
});

// The sidebar of a narrow window is a drawer: while closed it is off-screen and Tab passes it by;
// open, its buttons take the focus. On a wide window it is always there and reachable.
test('a closed drawer at 390 px is out of the Tab order; open, or at 1920 px, its buttons are in it', async () => {
  // Whether `presses` presses of Tab put the focus in the sidebar at least once.
  const inSidebar = async (page, presses) => {
    let reached = false;
    for (let i = 0; i < presses; i++) {
      await page.keyboard.press('Tab');
      reached ||= await page.evaluate(() => document.getElementById('sidebar').contains(document.activeElement));
    }
    return reached;
  };
  for (const [width, height] of [[390, 844], [1920, 1080]]) {
    const { context, page } = await openPage(browser, { viewport: { width, height } });
    try {
      await signIn(page, panel.url);
      await page.evaluate(() => document.activeElement && document.activeElement.blur());
      if (width === 390) {
        assert.equal(await inSidebar(page, 60), false, 'Tab reached the closed drawer');
        await page.click('#menuBtn');
        await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().left === 0);
        assert.equal(await inSidebar(page, 8), true, 'the open drawer takes the focus');
        // Chosen by keyboard, a view closes the drawer, and the focus goes back to its button.
        await page.evaluate(() => document.querySelector('button[data-pg="about"]').focus());
        await page.keyboard.press('Enter');
        await page.waitForSelector('#pg-about.on');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'menuBtn');
        assert.equal(await inSidebar(page, 60), false, 'Tab reached the drawer closed again');
      } else {
        assert.equal(await inSidebar(page, 8), true, 'the sidebar of a wide window is reachable');
      }
    } finally {
      await context.close();
    }
  }
});

// A store that the panel sets aside at its start (the dashboard reads the comment log first) is
// named in the panel with where its copy went, once: confirmed, it is not named again.
test('a damaged store set aside at the start is named with its copy until the user confirms it', async () => {
  await writeWhole(path.join(panel.dir, 'Data', 'comment_log.json'), '{"history": [');
  const { context, page } = await openPage(browser);
  try {
    await signIn(page, panel.url);
    await page.waitForSelector('#stores-set-aside-notice', { timeout: 30000 });
    const copies = (await readdir(path.join(panel.dir, 'Data'))).filter((n) => n.startsWith('comment_log.json.corrupt-'));
    assert.equal(copies.length, 1, copies.join(' '));
    const text = await page.textContent('#stores-set-aside-notice');
    assert.match(text, /有数据文件已损坏，已另存/);
    assert.ok(text.includes('comment_log.json（内容不是有效的 JSON'), text);
    assert.ok(text.includes(path.join(panel.dir, 'Data', copies[0])), text);
    await page.click('#stores-set-aside-notice button');
    await page.waitForSelector('#stores-set-aside-notice', { state: 'detached' });
    await page.reload();
    await page.waitForSelector('#pg-dash.on');
    await page.evaluate(() => refreshSetAside());
    assert.equal(await page.locator('#stores-set-aside-notice').count(), 0);
  } finally {
    await context.close();
  }
});
