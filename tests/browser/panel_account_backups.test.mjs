// Against a real panel: backups that hold a symbolic link (alone or among other entries) are
// refused in the page with the entry named and the data left as it was; a setting of 1e400, which
// no JSON reader takes as a number, is restored in range and named. And the panel's own account:
// the security question and the password changed on the account page only with the current
// password, and 退出面板 logging the browser out of the panel in every tab.

import assert from 'node:assert/strict';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import { openPage, panelForFile, signIn } from './harness.mjs';

const started = panelForFile();

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A ZIP archive of stored entries, made as an archiver on a Unix-like system makes it: `mode` is
// the entry's file type and permissions (0o120777 for a symbolic link, whose data is its target).
function zipOf(entries) {
  const locals = [], centrals = [];
  let offset = 0;
  for (const { name, data, mode = 0o100644 } of entries) {
    const nameBytes = Buffer.from(name, 'utf8'), bytes = Buffer.from(data, 'utf8'), crc = crc32(bytes);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(10, 4);
    local.writeUInt16LE(0x0800, 6);  // names in UTF-8
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(bytes.length, 18);
    local.writeUInt32LE(bytes.length, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE((3 << 8) | 30, 4);  // made on Unix: the high half of the attributes is the mode
    central.writeUInt16LE(10, 6);
    central.writeUInt16LE(0x0800, 8);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(bytes.length, 20);
    central.writeUInt32LE(bytes.length, 24);
    central.writeUInt16LE(nameBytes.length, 28);
    central.writeUInt32LE((mode << 16) >>> 0, 38);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBytes, bytes);
    centrals.push(central, nameBytes);
    offset += local.length + nameBytes.length + bytes.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

async function restoreInPage(page, name) {
  await page.goto(started.panel.url + '/?page=sys');
  await page.click('text=🔍 刷新备份列表');
  await page.waitForSelector(`#backupList tr:has-text("${name}")`);
  const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/import/apply');
  await page.click(`#backupList tr:has-text("${name}") button`);
  return (await answered).status();
}

test('a backup holding a symbolic link is refused naming it, alone or among others, and nothing changes', async () => {
  const { dir } = started.panel;
  const backups = path.join(dir, 'vellumark_backup');
  await mkdir(backups, { recursive: true });
  await mkdir(path.join(dir, 'KnowledgeBase', 'AI'), { recursive: true });
  await writeFile(path.join(dir, 'KnowledgeBase', 'AI', 'note.md'), '我的笔记');
  await writeFile(path.join(dir, 'Data', 'mood_state.json'), '{"current": "平静"}');
  const link = { name: 'knowledge/KnowledgeBase/evil_link.md', data: '/etc/passwd', mode: 0o120777 };
  const manifest = { name: 'manifest.json', data: JSON.stringify({ version: 't', groups: ['memory', 'knowledge'] }) };
  await writeFile(path.join(backups, 'link_alone.zip'), zipOf([link]));
  await writeFile(path.join(backups, 'link_among.zip'), zipOf([
    manifest,
    { name: 'memory/mood_state.json', data: '{"current": "兴奋"}' },
    { name: 'knowledge/KnowledgeBase/AI/note.md', data: '被替换的笔记' },
    link,
  ]));
  const { context, page } = await openPage(browser());
  page.on('dialog', (d) => d.accept());
  try {
    await signIn(page, started.panel.url);
    for (const name of ['link_alone.zip', 'link_among.zip']) {
      await page.evaluate(() => typeof closeToast === 'function' && closeToast());
      assert.equal(await restoreInPage(page, name), 400, name);
      await page.waitForFunction(() => document.getElementById('toast').classList.contains('err'));
      assert.equal(await page.textContent('#toast'),
        '恢复失败：备份中有不安全的条目 knowledge/KnowledgeBase/evil_link.md（它是符号链接，不是普通文件或文件夹），' +
        '整个备份未恢复。当前数据未作改动，请换一个备份再试，详细原因已写入面板日志。', name);
      await assert.rejects(readFile(path.join(dir, 'KnowledgeBase', 'evil_link.md')), name);
      assert.equal(await readFile(path.join(dir, 'KnowledgeBase', 'AI', 'note.md'), 'utf8'), '我的笔记', name);
      assert.equal(await readFile(path.join(dir, 'Data', 'mood_state.json'), 'utf8'), '{"current": "平静"}', name);
    }
  } finally {
    await context.close();
  }
});

test('a setting of 1e400 in a backup is restored in range and named with what it became', async () => {
  const { dir } = started.panel;
  const backups = path.join(dir, 'vellumark_backup');
  await mkdir(backups, { recursive: true });
  await writeFile(path.join(backups, 'huge.json'), '{"config.json": {"interaction": {"max_energy": 1e400}}}');
  await writeFile(path.join(backups, 'huge.zip'), zipOf([
    { name: 'manifest.json', data: JSON.stringify({ version: 't', groups: ['settings'] }) },
    { name: 'settings/config.json', data: '{"interaction": {"max_energy": 1e400}}' },
  ]));
  const { context, page } = await openPage(browser());
  const alerts = [];
  page.on('dialog', (d) => {
    if (d.type() === 'alert') alerts.push(d.message());
    return d.accept();
  });
  try {
    await signIn(page, started.panel.url);
    for (const [name, restored] of [['huge.json', '已导入 1 个文件'], ['huge.zip', '已恢复 1 个文件']]) {
      alerts.length = 0;
      assert.equal(await restoreInPage(page, name), 200, name);
      for (let i = 0; i < 3000 && alerts.length === 0; i++) await new Promise((r) => setTimeout(r, 10));
      assert.deepEqual(alerts, [restored + '。以下设置超出现在的允许范围，已调整后恢复：' +
        '最大精力值（interaction.max_energy）：备份中为 1e400，已恢复为 1000（允许范围 1–1000）'], name);
      const stored = JSON.parse(await readFile(path.join(dir, 'Data', 'config.json'), 'utf8'));
      assert.equal(stored.interaction.max_energy, 1000, name);
    }
  } finally {
    await context.close();
  }
});

// The way a browser left logged in took the account over: a security question of its own, then
// 忘记密码 with its answer. The question now takes the current password, and 忘记密码 stays open to
// a browser that is not logged in.
test('the security question changes on the account page only with the current password', async () => {
  const url = started.panel.url;
  const owner = await openPage(browser());
  const stranger = await openPage(browser());
  try {
    await signIn(owner.page, url);
    await owner.page.click('text=🔐 面板账号与密码');
    await owner.page.waitForURL(url + '/account-security');
    const setQuestion = async (answer, current) => {
      await owner.page.selectOption('#question', 'custom');
      await owner.page.fill('#custom', '宠物的名字？');
      await owner.page.fill('#answer', answer);
      await owner.page.fill('#sqCurrent', current);
      await owner.page.evaluate(() => { document.getElementById('msg').textContent = ''; });
      await owner.page.click('#btn');
      await owner.page.waitForFunction(() => document.getElementById('msg').textContent !== '');
      return owner.page.textContent('#msg');
    };
    assert.equal(await setQuestion('mallory', ''), '请输入当前密码');
    assert.equal(owner.requests.filter((u) => u.endsWith('/api/auth/security-question')).length, 0, 'asked before any request');
    assert.equal(await setQuestion('mallory', 'guess'), '当前密码不正确');

    // 忘记密码 finds no question to answer: the one typed without the password was not kept.
    const forgotten = async () => {
      await stranger.page.goto(url + '/forgot-password');
      if (new URL(stranger.page.url()).pathname === '/disclaimer') {
        await stranger.page.fill('#agree', '我同意');
        await stranger.page.click('#btn');
        await stranger.page.waitForURL((u) => u.pathname === '/forgot-password');
      }
      await stranger.page.fill('#username', 'alice');
      await stranger.page.click('text=下一步');
    };
    await forgotten();
    await stranger.page.waitForFunction(() => document.body.innerText.includes('账号不存在或尚未设置密保问题'));

    assert.equal(await setQuestion('Mao', 'pass1234'), '密保问题已保存');
    await owner.page.waitForURL(url + '/');
    // The owner's question: 忘记密码 goes on with its answer (the password set to what it was).
    await forgotten();
    await stranger.page.waitForFunction(() => document.body.innerText.includes('宠物的名字？'));
    await stranger.page.fill('#answer', 'mao');
    await stranger.page.fill('#password', 'pass1234');
    await stranger.page.fill('#password2', 'pass1234');
    await stranger.page.click('text=重置密码');
    await stranger.page.waitForFunction(() => document.body.innerText.includes('密码已重置'));
  } finally {
    await owner.context.close();
    await stranger.context.close();
  }
});

test('the password changes on the account page with the current one, and 退出面板 logs the browser out in every tab', async () => {
  const { context, page } = await openPage(browser());
  page.on('dialog', (d) => d.accept());
  try {
    await signIn(page, started.panel.url);
    // A second tab of the same browser, on the bot control. Its refresh timers stand still, so its
    // next request is the press of 启动.
    const tab = await context.newPage();
    await tab.goto(started.panel.url + '/');
    await tab.click('button[data-pg="ctrl"]');
    // The page is shown before its timers stop: some of them show it.
    await tab.waitForSelector('#btnStart', { state: 'visible' });
    await tab.evaluate(() => {
      const last = setTimeout(() => {}, 0);
      for (let id = 0; id <= last; id++) { clearTimeout(id); clearInterval(id); }
    });
    await page.click('text=🔐 面板账号与密码');
    await page.waitForURL(started.panel.url + '/account-security');
    const change = async (current, next) => {
      await page.fill('#current', current);
      await page.fill('#newpw', next);
      await page.fill('#newpw2', next);
      const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/auth/change-password');
      await page.click('#pwBtn');
      const status = (await answered).status();
      await page.waitForFunction(() => document.getElementById('pwMsg').textContent !== '');
      return [status, await page.textContent('#pwMsg')];
    };
    assert.deepEqual(await change('wrong', 'newpass9'), [403, '当前密码不正确']);
    await page.evaluate(() => { document.getElementById('pwMsg').textContent = ''; });
    assert.deepEqual(await change('pass1234', 'newpass9'), [200, '密码已修改，其他浏览器需要用新密码重新登录']);

    await page.click('text=返回管理面板');
    await page.waitForURL(started.panel.url + '/');
    await page.click('#panelLogout');
    await page.waitForURL((u) => u.pathname === '/login');
    assert.equal(await page.textContent('#msg'), '已退出面板，请重新登录');
    // The panel's own routes refuse the browser now, saying why.
    const refused = await page.evaluate(async () => {
      const r = await fetch('/api/info');
      const d = await r.json();
      return [r.status, d.login_required, d.message];
    });
    assert.deepEqual(refused, [401, true, '已退出面板，请重新登录']);

    // The other tab learns it at its next request: 启动 leads to the login page, never to the
    // disclaimer's words.
    const asked = [];
    tab.on('request', (r) => asked.push(new URL(r.url()).pathname));
    await tab.click('#btnStart');
    await tab.waitForURL((u) => u.pathname === '/login');
    assert.equal(await tab.textContent('#msg'), '已退出面板，请重新登录');
    assert.ok(!asked.includes('/disclaimer'), asked.join(' '));
    await tab.close();

    // Logged out of the panel: back in only with the new password.
    await page.fill('#username', 'alice');
    await page.fill('#password', 'pass1234');
    await page.click('#btn');
    await page.waitForFunction(() => document.getElementById('msg').textContent.includes('用户名或密码错误'));
    await page.fill('#password', 'newpass9');
    await page.click('#btn');
    await page.waitForURL(started.panel.url + '/');
  } finally {
    await context.close();
  }
});

function browser() {
  return started.browser;
}
