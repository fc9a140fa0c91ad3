// An update pushed from one page, between three real programs in the lab. A's page (program A in
// lab host 1, Chromium beside it) has live sessions to B and C, each sharing its own Xvfb. The
// page's "update all devices" triggers both: B's distribution host publishes a newer release signed
// with the test's key, whose installer is a stand-in that starts program B again once it has quit,
// with the same data folder; C's distribution host has no release, so C's check fails. A's page
// shows B's "host-updating" banner, then reconnects by itself to the restarted B (a new process
// with a new certificate, so a new device id) and decodes its picture again; C's failure is shown
// in its row and C's session stays live throughout.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { evaluate, launchBrowser, moreFrames, openPage, screenshot, shownBox, waitFor, waitForHomeScreen, WEBRTC_ARGS }
  from './lib/browser.mjs';
import { cleanup } from './lib/cleanup.mjs';
import { DESKTOP, buildFile, hostStatus, inviteOf, startProgram, tempDir, waitState } from './lib/desktop.mjs';
import { makeLocalhostCertificate, makePublisher, startDistributionHost } from './lib/distribution.mjs';
import { labAvailable, labUp } from './lib/lab.mjs';
import { X_PROBE, startXProbe, startXvfb } from './lib/xprobe.mjs';

const RELAUNCH = buildFile('tests/update/corvantis-relaunch-installer');

const avail = labAvailable();
const skip = !avail.ok ? avail.reason : !existsSync(DESKTOP) ? `${DESKTOP} is not built`
  : !existsSync(RELAUNCH) ? `${RELAUNCH} is not built`
  : !existsSync(X_PROBE) ? `${X_PROBE} is not built` : false;

const MANIFEST = '/tavimor/updates/linux-amd64.json';
const DOWNLOAD = '/tavimor/downloads/Tavimor-0.7.0.run';
const SILENT = ['/SILENT', '/SUPPRESSMSGBOXES', '/NORESTART', '/CLOSEAPPLICATIONS', '/RESTARTAPPLICATIONS', '/SP-'];
const sha256 = (data) => createHash('sha256').update(data).digest('hex');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Each screen shows its own colour, so that a picture tells whose screen it is.
const FILL = { 2: [0xc0, 0x39, 0x2b], 3: [0x2a, 0x6f, 0x97] };
const hex = (rgb) => rgb.map((v) => v.toString(16).padStart(2, '0')).join('');

// A program in lab host `host` on its own Xvfb, trusting the test's key and a distribution host of
// its own, which publishes v0.7.0 with the stand-in installer when `release` is set and nothing
// otherwise.
async function startNode(defer, lab, host, publisher, { release }) {
  const dir = tempDir(defer, `update-push-h${host}`);
  makeLocalhostCertificate(dir);
  const folder = join(dir, 'www');
  mkdirSync(join(folder, 'tavimor', 'updates'), { recursive: true });
  mkdirSync(join(folder, 'tavimor', 'downloads'), { recursive: true });
  const dist = await startDistributionHost(defer, lab, host, dir, folder, 0);
  if (release) {
    const installer = readFileSync(RELAUNCH);
    writeFileSync(join(folder, DOWNLOAD), installer);
    writeFileSync(join(folder, MANIFEST), publisher.envelope(JSON.stringify({
      version: '0.7.0', url: `${dist.origin}${DOWNLOAD}`, sha256: sha256(installer), size: installer.length,
    })));
  }
  const out = join(dir, 'relaunch');
  mkdirSync(out);
  const display = await startXvfb(defer, lab, host);
  await startXProbe(defer, lab, host, display, hex(FILL[host])).waitFor(/^ready 1280 720$/);
  const program = await startProgram(defer, lab, host, display, {
    env: {
      XDG_CACHE_HOME: join(dir, 'cache'),
      CORVANTIS_UPDATE_MANIFEST_URL: `${dist.origin}${MANIFEST}`,
      CORVANTIS_UPDATE_PUBLIC_KEY: publisher.publicKey,
      CORVANTIS_UPDATE_CA_FILE: join(dir, 'cert.pem'),
      CORVANTIS_TEST_RELAUNCH_PROGRAM: DESKTOP,
      CORVANTIS_TEST_RELAUNCH_OUT: out,
    },
  });
  program.invite = await inviteOf(program);
  program.out = out;
  return program;
}

// The program's own updater through its page's desktop route, asked from inside its host as its
// page would (a POST carries the page's origin).
function updaterStatus(lab, program) {
  const r = lab.exec(program.host, ['curl', '-s', '--max-time', '5', '-X', 'POST', '-H', 'Content-Type: application/json',
    '-H', `Origin: http://127.0.0.1:${program.port}`, '-H', `X-Corvantis-Desktop: ${program.key}`, '--data-binary', '{"operation":"status"}',
    `http://127.0.0.1:${program.port}/api/host/update`]);
  return JSON.parse(r.stdout || '{}');
}

async function waitUpdater(lab, program, state, timeout = 60000) {
  let last;
  for (const end = Date.now() + timeout; Date.now() < end;) {
    last = updaterStatus(lab, program);
    if (last.state === state) return last;
    await sleep(200);
  }
  assert.fail(`h${program.host}: updater ${state} not reached; last ${JSON.stringify(last)}`);
}

// The page's session tabs (without the device tab): live dot and selection.
function tabs(page) {
  return evaluate(page, () => [...document.querySelectorAll('#session-tabs .session-tab')].slice(1).map((t) => ({
    live: t.querySelector('.tab-dot').dataset.live === 'true',
    selected: t.getAttribute('aria-selected') === 'true',
  })));
}

// Waits until the shown session's picture has decoded frames of the colour `rgb` (read a quarter
// in from the corner: the pointer sits at the centre):
// { width, frames }.
async function shownPicture(page, rgb, timeout = 45000) {
  let last;
  for (const end = Date.now() + timeout; Date.now() < end; await sleep(250)) {
    last = await evaluate(page, () => {
      const v = document.querySelector('#screen-stage .picture:not([hidden]) video');
      const q = v && v.getVideoPlaybackQuality();
      if (!v || !(v.videoWidth > 0) || !(q.totalVideoFrames > 0)) return null;
      const c = document.createElement('canvas');
      c.width = v.videoWidth;
      c.height = v.videoHeight;
      const g = c.getContext('2d');
      g.drawImage(v, 0, 0);
      const pixel = Array.from(g.getImageData(c.width >> 2, c.height >> 2, 1, 1).data.slice(0, 3));
      return { width: v.videoWidth, frames: q.totalVideoFrames, pixel };
    });
    if (last && last.pixel.every((x, i) => Math.abs(x - rgb[i]) <= 12)) return last;
  }
  assert.fail(`no picture of ${hex(rgb)} shown; last ${JSON.stringify(last)}`);
}

// Connects the page to the device `id` from the device list and waits for its decoded picture.
async function connectCard(page, id, rgb) {
  if (await page.isVisible('#session-tabs')) await page.click('#session-tabs .session-tab'); // the device list
  await page.click(`#device-list button[data-device-id="${id}"]`);
  return shownPicture(page, rgb);
}

test('an update pushed from the page restarts B, whose session comes back by itself; C fails and is reported',
  { skip, timeout: 420000 }, async (t) => {
    const defer = cleanup(t);
    const lab = labUp(3);
    defer(() => lab.down());
    // Discovery announces by broadcast and Chromium gathers candidates only with a default route;
    // the lab's guard keeps everything inside.
    for (const i of [1, 2, 3]) lab.defaultRoute(i);

    const publisher = makePublisher();
    const [b, c] = await Promise.all([
      startNode(defer, lab, 2, publisher, { release: true }),
      startNode(defer, lab, 3, publisher, { release: false }),
    ]);
    // The restarted B is nobody's child: it is ended by its process id.
    defer(async () => {
      const file = join(b.out, 'program.pid');
      if (!existsSync(file)) return;
      const pid = Number(readFileSync(file, 'utf8'));
      try { process.kill(pid, 'SIGTERM'); } catch { return; }
      for (let i = 0; i < 50; i++) {
        try { process.kill(pid, 0); } catch { return; }
        await sleep(200);
      }
      try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
    });
    // A shares too: discovery listens while the host service runs.
    const a = await startProgram(defer, lab, 1, await startXvfb(defer, lab, 1));
    await Promise.all([a, b, c].map((p) => waitState(lab, p, 'waiting')));
    // B has the release downloaded and verified; C's check failed.
    const ready = await waitUpdater(lab, b, 'ready');
    assert.deepEqual([ready.currentVersion, ready.version], ['0.6.0', '0.7.0']);
    assert.match((await waitUpdater(lab, c, 'error')).message, /^暂时无法检查更新：/);

    const devices = (await (async () => {
      for (const end = Date.now() + 20000; Date.now() < end; await sleep(200)) {
        const list = hostStatus(lab, a).devices;
        if (list.length === 2) return list;
      }
      assert.fail('A does not list B and C');
    })());
    const byHost = (i) => devices.find((d) => d.address.startsWith(`${lab.address(i)}:`));
    const [deviceB, deviceC] = [byHost(2), byHost(3)];
    assert.ok(deviceB && deviceC, JSON.stringify(devices));

    const browser = await launchBrowser({ netns: lab.ns(1), args: WEBRTC_ARGS });
    defer(() => browser.close());
    const page = await openPage(browser, a.page);
    await page.bringToFront();
    await waitForHomeScreen(t, browser, page);
    await waitFor(page, () => document.getElementById('device-count').textContent === '2', undefined, { timeout: 15000 });
    // C first, then B, which stays shown.
    assert.equal((await connectCard(page, deviceC.id, FILL[3])).width, 1280);
    assert.equal((await connectCard(page, deviceB.id, FILL[2])).width, 1280);
    await waitState(lab, b, 'connected');
    await waitState(lab, c, 'connected');
    assert.deepEqual(await tabs(page), [{ live: true, selected: false }, { live: true, selected: true }]);
    await screenshot(page, 'update-push-before');

    // The push: from the device list (the session view has no settings button), the settings
    // dialog's button; then the dialog is closed again.
    await page.click('#session-tabs .session-tab');
    await page.click('#open-settings');
    const syncButton = '#update-sync-all';
    await page.waitForSelector(`${syncButton}:not([hidden])`);
    assert.equal(await page.textContent(syncButton), '同步更新全部设备（含 2 台附近设备）');
    await page.click(syncButton);
    await page.click('#settings-backdrop [data-close]');

    // B's banner on the device list, then B quits: its installer ran silently and starts B again.
    const banner = `${deviceB.name} 正在安装 v0.7.0 并自动重启，完成后将自动重连…`;
    await waitFor(page, (text) => document.getElementById('error').textContent === text, banner, { timeout: 20000 });
    assert.ok(await shownBox(page, '#error'), 'the banner is visible');
    await screenshot(page, 'update-push-banner');
    assert.equal(await b.child.wait(), 0, b.child.describe());
    const report = join(b.out, 'installer.txt');
    for (const end = Date.now() + 10000; Date.now() < end && !existsSync(report);) await sleep(50);
    const installer = readFileSync(report, 'utf8').trimEnd().split('\n');
    assert.deepEqual(installer.slice(1), SILENT);
    assert.match(installer[0], /\/cache\/Tavimor\/Updates\//, 'started in its stage');

    // The restarted B: a new process that shares again, with a new certificate.
    const pidFile = join(b.out, 'program.pid');
    for (const end = Date.now() + 30000; Date.now() < end && !existsSync(pidFile);) await sleep(100);
    const newPid = Number(readFileSync(pidFile, 'utf8'));
    assert.ok(newPid > 0 && newPid !== b.child.pid, `${newPid} vs ${b.child.pid}`);
    const logFile = join(b.out, 'program.log');
    let page2;
    for (const end = Date.now() + 60000; Date.now() < end && !page2; await sleep(200)) {
      page2 = readFileSync(logFile, 'utf8').match(/^page: http:\/\/127\.0\.0\.1:(\d+)\/#desktop=([A-Z2-7]{26})$/m);
    }
    assert.ok(page2, readFileSync(logFile, 'utf8'));
    const b2 = { host: 2, port: Number(page2[1]), key: page2[2] };

    // A's page finds it under its new id and reconnects by itself; the picture decodes again.
    const notice = `${deviceB.name} 已重启上线，正在自动重连…`;
    let noticed = false;
    let now;
    for (const end = Date.now() + 90000; Date.now() < end; await sleep(100)) {
      now = await evaluate(page, () => ({
        toast: document.getElementById('switch-feedback').textContent,
        toastShown: !document.getElementById('switch-feedback').hidden,
        tabs: [...document.querySelectorAll('#session-tabs .session-tab')].slice(1)
          .map((el) => el.querySelector('.tab-dot').dataset.live === 'true'),
      }));
      if (now.toastShown && now.toast === notice) noticed = true;
      if (now.tabs.length === 2 && now.tabs.every(Boolean)) break;
    }
    assert.deepEqual(now.tabs, [true, true], 'two live sessions again');
    assert.ok(noticed, 'the page said it reconnects');
    // It was B's own record, the one its notice saved, that brought the session back, in one
    // attempt: no record went for another device of the same name (all lab hosts share one name),
    // and none is left for B's old id.
    const found = browser.logs.filter((l) => l.includes('[reconnect]') && l.includes(' found as '));
    assert.equal(found.length, 1, JSON.stringify(found));
    assert.ok(!found[0].endsWith(deviceB.id) && !found[0].endsWith(deviceC.id), found[0]);
    const records = await evaluate(page, () => JSON.parse(localStorage.getItem('tavimor.autoReconnect.v1') || '[]'));
    assert.deepEqual(records.filter((r) => r.oldDeviceId === deviceB.id), [], JSON.stringify(records));
    const listedB = hostStatus(lab, a).devices.filter((d) => d.address.startsWith(`${lab.address(2)}:`));
    assert.ok(listedB.some((d) => d.id !== deviceB.id && d.mac === deviceB.mac), JSON.stringify(listedB));
    assert.equal(hostStatus(lab, b2).state, 'connected');
    const fromA = lab.address(1).replaceAll('.', '\\.');
    const restartedLog = readFileSync(logFile, 'utf8');
    assert.match(restartedLog, new RegExp(`/request 已签发一次性连接授权: 来自 \\S*\\(${fromA}\\)`));
    assert.match(restartedLog, new RegExp(`远控已连接，来源 ${fromA}，`));
    // The restarted B's screen in its tab (the third, after the device list and C's), and C's own.
    await page.click('#session-tabs .session-tab:nth-child(3)');
    const { frames } = await shownPicture(page, FILL[2]);
    await moreFrames(page, frames);
    await screenshot(page, 'update-push-reconnected');

    // The rows of the push: B restarting, C's failure in its words; C's session never ended.
    await page.click('#session-tabs .session-tab');
    await page.click('#open-settings');
    const rows = await waitFor(page, () => {
      const list = [...document.querySelectorAll('#update-peers .update-peer-row')].map((r) => ({
        name: r.querySelector('.update-peer-name').textContent,
        state: r.querySelector('.update-peer-state').textContent,
        tone: r.querySelector('.update-peer-state').dataset.tone,
      }));
      return list.length === 2 && !document.getElementById('update-sync-all').disabled && list;
    }, undefined, { timeout: 30000 });
    const rowOf = (i) => rows.find((r) => r.name === `${deviceB.name} (${lab.address(i)})`);
    assert.ok(['正在安装 v0.7.0 并自动重启…', '正在安装并重启…'].includes(rowOf(2).state), JSON.stringify(rows));
    assert.equal(rowOf(2).tone, 'ok');
    assert.match(rowOf(3).state, /^暂时无法检查更新：/);
    assert.equal(rowOf(3).tone, 'error');
    assert.ok(await shownBox(page, '#update-peers'));
    assert.equal(await page.textContent('#update-status'),
      '已通知局域网设备同步更新并自动重启（本机已是最新版本），重启上线后将自动重连。');
    await screenshot(page, 'update-push-rows');
    await page.click('#settings-backdrop [data-close]');
    await page.click('#session-tabs .session-tab:nth-child(2)');
    await shownPicture(page, FILL[3]);
    assert.equal(c.child.running, true);
    assert.equal(hostStatus(lab, c).state, 'connected');
    assert.equal(c.child.lines.some((l) => l.includes('已通知当前主控端')), false);

    const errors = browser.logs.filter((l) => l.startsWith('[pageerror]'));
    assert.deepEqual(errors, []);
  });
