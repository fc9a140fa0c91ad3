// The settings' switch-shortcut recording and the LAN diagnostics from the real page. Three
// programs share in lab hosts 1-3 (each with its own Xvfb) and find each other by discovery.
// Chromium in host 1 opens A's page, records a shortcut in the settings, then opens the logs
// dialog: the bundle holds the three reports, A's first and marked local, the others by name then
// address. B grants A one connection. Then C is killed and two stand-ins in host 4 join (one
// answering 404, one whose certificate no longer matches its announcement); a refresh lists the
// three with their errors while A and B stay good. The export downloads
// "tavimor-lan-logs-<UTC stamp>.txt" with the bundle text. No output of the run (bundle, download,
// the three log files) holds a token, grant, desktop key or invite link of the run.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { launchBrowser, openPage, screenshot, waitFor } from './lib/browser.mjs';
import { cleanup } from './lib/cleanup.mjs';
import { DESKTOP, inviteOf, startProgram, tempDir, waitState } from './lib/desktop.mjs';
import { labAvailable, labUp } from './lib/lab.mjs';

const avail = labAvailable();
const skip = !avail.ok ? avail.reason : !existsSync(DESKTOP) ? `${DESKTOP} is not built` : false;

async function startSharing(defer, lab, host) {
  const xvfb = lab.spawn(host, ['Xvfb', '-displayfd', '1', '-screen', '0', '640x480x24', '-nolisten', 'tcp']);
  defer(() => xvfb.stop());
  const display = `:${(await xvfb.waitForLine(/^(\d+)$/, { timeout: 20000 }))[1]}`;
  const program = await startProgram(defer, lab, host, display);
  program.invite = await inviteOf(program);
  program.status = await waitState(lab, program, 'waiting');
  return program;
}

function secretsOf(programs) {
  const out = [];
  for (const p of programs) {
    const token = new URL(p.invite.replace(/^corvantis:/, 'https:')).searchParams.get('token');
    out.push(p.key, p.invite, token);
  }
  return out.filter((s) => s && s.length >= 8);
}

function assertNoSecret(name, text, secrets) {
  for (const s of secrets) assert.equal(text.includes(s), false, `${name} holds a secret of the run (${s.slice(0, 6)}…)`);
}

test('the logs dialog gathers, shows and exports the reports of all three programs',
  { skip, timeout: 300000 }, async (t) => {
    const defer = cleanup(t);
    const lab = labUp(4);
    defer(() => lab.down());
    const a = await startSharing(defer, lab, 1);
    const b = await startSharing(defer, lab, 2);
    const c = await startSharing(defer, lab, 3);
    const secrets = secretsOf([a, b, c]);

    const browser = await launchBrowser({ netns: lab.ns(1) });
    defer(() => browser.close());
    const page = await openPage(browser, a.page);
    await page.click('#open-settings');

    // The settings' switch-shortcut block records a new shortcut from the keys pressed.
    assert.equal(await page.textContent('#shortcut-next'), 'Ctrl+Alt+→');
    await page.click('#shortcut-next');
    assert.equal(await page.textContent('#shortcut-next'), '请按下快捷键…');
    await page.keyboard.press('F8');
    assert.equal(await page.textContent('#shortcut-error'), 'F8、F11 和 Esc 为保留按键，请换用其他组合键');
    await page.keyboard.press('Control+Alt+ArrowLeft');
    assert.equal(await page.textContent('#shortcut-error'), '上一个与下一个设备的快捷键不能相同');
    await page.keyboard.press('Control+Alt+KeyL');
    assert.equal(await page.textContent('#shortcut-next'), 'Ctrl+Alt+L');
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('tavimor.switchShortcuts.v1'))).next,
      { code: 'KeyL', ctrl: true, alt: true, shift: false, meta: false });
    await page.click('#shortcut-prev');
    await page.keyboard.press('Escape');
    assert.equal(await page.textContent('#shortcut-prev'), 'Ctrl+Alt+←', 'Escape ends the recording');
    assert.equal(await page.isVisible('#settings-backdrop'), true, 'and leaves the settings open');
    await page.click('#shortcut-reset');
    assert.equal(await page.textContent('#shortcut-next'), 'Ctrl+Alt+→');

    await page.click('#open-lan-logs');
    // Discovery needs a few announcements before A knows both peers: refresh until three answer.
    let reports;
    const deadline = Date.now() + 60000;
    for (;;) {
      await waitFor(page, () => !document.getElementById('logs-refresh').disabled, null, { timeout: 30000 });
      reports = await page.evaluate(() => [...document.querySelectorAll('#logs-tabs .logs-tab')].map((tab) => ({
        title: tab.textContent, state: tab.querySelector('.logs-tab-dot').dataset.state,
      })));
      if (reports.length >= 3 || Date.now() > deadline) break;
      await new Promise((r) => setTimeout(r, 1500));
      await page.click('#logs-refresh');
    }
    await screenshot(page, 'lan-logs-three');
    assert.equal(reports.length, 3, `tabs: ${JSON.stringify(reports)}`);
    assert.ok(reports[0].title.startsWith('本机 · '), reports[0].title);
    assert.deepEqual(reports.map((r) => r.state), ['ok', 'ok', 'ok']);
    assert.match(await page.textContent('#logs-feedback'), /^已拉取 3\/3 台设备日志$/);
    assert.match(await page.textContent('#logs-meta'), /^本机 · v\d+\.\d+\.\d+ · /);

    // A one-time grant from B to A joins the secrets of the run: nothing may show it either.
    const bId = new URL(b.invite.replace(/^corvantis:/, 'https:')).searchParams.get('fp');
    const granted = await page.evaluate(async ({ key, id }) => {
      const res = await fetch('/api/host/request', {
        method: 'POST',
        headers: { 'X-Corvantis-Desktop': key, 'Content-Type': 'application/json' },
        body: JSON.stringify({ id }),
      });
      return { status: res.status, body: await res.json() };
    }, { key: a.key, id: bId });
    assert.equal(granted.status, 200, JSON.stringify(granted.body));
    const grantToken = new URL(granted.body.invite.replace(/^corvantis:/, 'https:')).searchParams.get('token');
    assert.ok(grantToken && grantToken.length >= 40, granted.body.invite);
    secrets.push(grantToken, granted.body.invite);

    // The same bundle as the page got it, for its order and format.
    const data = await page.evaluate(async (key) => {
      const res = await fetch('/api/host/logs?target=all&mode=raw&lines=400', { headers: { 'X-Corvantis-Desktop': key } });
      return { status: res.status, text: await res.text() };
    }, a.key);
    assert.equal(data.status, 200);
    const bundle = JSON.parse(data.text);
    const addrs = bundle.reports.map((r) => r.address);
    assert.equal(addrs[0], a.status.address);
    const peers = bundle.reports.slice(1);
    const sorted = [...peers].sort((x, y) => (x.device === y.device ? (x.address < y.address ? -1 : 1) : (x.device < y.device ? -1 : 1)));
    assert.deepEqual(peers.map((r) => r.address), sorted.map((r) => r.address));
    assert.deepEqual(new Set(addrs), new Set([a.status.address, b.status.address, c.status.address]));
    const sections = bundle.formatted.split(`\n${'='.repeat(60)}\n`);
    assert.match(sections[0], /^=== 雾梭 Tavimor 局域网诊断日志 \(.+, 共 3 台设备\) ===\n$/);
    assert.equal(sections.length, 4);
    assert.ok(sections[1].startsWith(`[本机] ${bundle.reports[0].device} (${a.status.address})\n版本: v`), sections[1].slice(0, 200));
    for (const [i, r] of peers.entries()) {
      assert.ok(sections[i + 2].startsWith(`[远端设备] ${r.device} (${r.address})\n版本: v`), sections[i + 2].slice(0, 200));
      assert.match(sections[i + 2], /\n日志模式: raw \| 显示 \d+ \/ 总读取 \d+ 行\n-{60}\n/);
    }
    assertNoSecret('the bundle', data.text, secrets);
    const logFiles = bundle.reports.map((r) => r.logPath).filter(Boolean);

    // Two stand-ins join in host 4: one that answers 404 (an old version) and one whose
    // certificate no longer matches what it announces (reinstalled); C goes away. The next refresh
    // lists each of the three with its error, A and B unaffected.
    const dir = tempDir(defer, 'fake-peers');
    for (const n of ['old', 'changed', 'other']) {
      const r = lab.exec(4, ['openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
        '-keyout', join(dir, `${n}.key`), '-out', join(dir, `${n}.pem`), '-days', '1', '-subj', `/CN=${n}`]);
      assert.equal(r.code, 0, r.stderr);
    }
    const fakePeer = join(dirname(fileURLToPath(import.meta.url)), 'lib', 'fake-peer.mjs');
    const broadcast = '10.77.0.255';
    for (const [port, n, extra] of [[45001, 'old', []], [45002, 'changed', ['--other-fingerprint', join(dir, 'other.pem')]]]) {
      const fake = lab.spawn(4, [process.execPath, fakePeer, `${port}`, join(dir, `${n}.pem`), join(dir, `${n}.key`),
        `fake-${n}`, broadcast, ...extra]);
      defer(() => fake.stop());
      await fake.waitForLine(/^serving /, { timeout: 20000 });
    }
    c.child.killGroup('SIGKILL');
    await c.child.wait();
    const oldAddress = `${lab.address(4)}:45001`;
    const changedAddress = `${lab.address(4)}:45002`;
    let failures;
    const until = Date.now() + 30000;
    for (;;) {
      await page.click('#logs-refresh');
      await waitFor(page, () => !document.getElementById('logs-refresh').disabled, null, { timeout: 30000 });
      failures = await page.evaluate(() => {
        const out = {};
        const tabs = [...document.querySelectorAll('#logs-tabs .logs-tab')];
        tabs.forEach((tab) => {
          if (tab.querySelector('.logs-tab-dot').dataset.state !== 'error') return;
          tab.click();
          const meta = document.getElementById('logs-meta').textContent;
          out[meta.slice(meta.indexOf('(') + 1, meta.indexOf(')'))] = document.getElementById('logs-content').value;
        });
        return { tabs: tabs.length, out, feedback: document.getElementById('logs-feedback').textContent };
      });
      if (Object.keys(failures.out).length >= 3 || Date.now() > until) break;
      await new Promise((r) => setTimeout(r, 1000));
    }
    assert.equal(failures.tabs, 5, JSON.stringify(failures));
    assert.equal(failures.feedback, '已拉取 2/5 台设备日志');
    assert.ok(failures.out[c.status.address]?.startsWith(`无法获取该设备的日志：\n无法拉取 ${c.status.address} 的日志：`),
      JSON.stringify(failures.out));
    assert.equal(failures.out[oldAddress], '无法获取该设备的日志：\n该设备运行的版本低于 v0.5.7，升级后即可远程拉取日志');
    assert.equal(failures.out[changedAddress], '无法获取该设备的日志：\n设备证书指纹已变化，请刷新设备列表后重试');
    await screenshot(page, 'lan-logs-failures');

    // The export from the real page.
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#logs-download')]);
    assert.match(download.suggestedFilename(), /^tavimor-lan-logs-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.txt$/);
    const exported = readFileSync(await download.path(), 'utf8');
    assert.match(exported, /^=== 雾梭 Tavimor 局域网诊断日志 \(.+, 共 5 台设备\) ===\n/);
    assert.ok(exported.includes(`状态: 拉取失败 -> 无法拉取 ${c.status.address} 的日志：`), exported.slice(0, 2000));
    assert.ok(exported.includes(`[远端设备] fake-old (${oldAddress})\n状态: 拉取失败 -> 该设备运行的版本低于 v0.5.7`));
    assert.ok(exported.includes(`[远端设备] fake-changed (${changedAddress})\n状态: 拉取失败 -> 设备证书指纹已变化`));
    assert.match(await page.textContent('#logs-feedback'), /^已导出全网诊断日志报告$/);
    assertNoSecret('the export', exported, secrets);

    for (const file of logFiles) {
      assert.ok(existsSync(file), file);
      assertNoSecret(file, readFileSync(file, 'utf8'), secrets);
    }
  });
