// The update panel of a headless program's page in an ordinary browser, which reaches the program's
// updater through the desktop route: the program in lab host 1 finds a newer release signed with
// the test's key on a private distribution host in the same host (throttled, so that the download
// lasts several seconds). While it downloads, the title-bar pill and the settings panel's bar move
// on screen; then the panel shows the verified release, ready to install. A manifest changed after
// signing ends in the check's error in the panel, and its installer is never fetched.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { evaluate, launchBrowser, openPage, screenshot, shownBox, waitForHomeScreen } from './lib/browser.mjs';
import { cleanup } from './lib/cleanup.mjs';
import { DESKTOP, buildFile, startProgram, tempDir } from './lib/desktop.mjs';
import { makeLocalhostCertificate, makePublisher, startDistributionHost } from './lib/distribution.mjs';
import { labAvailable, labUp } from './lib/lab.mjs';

const INSTALLER = buildFile('tests/update/corvantis-fake-installer');

const avail = labAvailable();
const skip = !avail.ok ? avail.reason : !existsSync(DESKTOP) ? `${DESKTOP} is not built`
  : !existsSync(INSTALLER) ? `${INSTALLER} is not built` : false;

const MANIFEST = '/tavimor/updates/linux-amd64.json';
const DOWNLOAD = '/tavimor/downloads/Tavimor-0.7.0.run';
const sha256 = (data) => createHash('sha256').update(data).digest('hex');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Host 1: the distribution host publishing v0.7.0 (an ELF installer padded to some 3 MiB, like a
// real one), and the program that trusts the test's key. `forge` changes the signed manifest.
async function startWithRelease(defer, lab, { rate, forge = false }) {
  const dir = tempDir(defer, 'update-panel');
  makeLocalhostCertificate(dir);
  const publisher = makePublisher();
  const folder = join(dir, 'www');
  mkdirSync(join(folder, 'tavimor', 'updates'), { recursive: true });
  mkdirSync(join(folder, 'tavimor', 'downloads'), { recursive: true });
  const installer = Buffer.concat([readFileSync(INSTALLER), randomBytes(3 * 1048576)]);
  writeFileSync(join(folder, DOWNLOAD), installer);
  const dist = await startDistributionHost(defer, lab, 1, dir, folder, rate);
  const manifest = JSON.stringify({ version: '0.7.0', url: `${dist.origin}${DOWNLOAD}`, sha256: sha256(installer),
    size: installer.length });
  let envelope = publisher.envelope(manifest);
  if (forge) envelope = envelope.replace('"version":"0.7.0"', '"version":"0.9.0"');
  writeFileSync(join(folder, MANIFEST), envelope);
  const program = await startProgram(defer, lab, 1, undefined, {
    env: {
      XDG_CACHE_HOME: join(dir, 'cache'),
      CORVANTIS_UPDATE_MANIFEST_URL: `${dist.origin}${MANIFEST}`,
      CORVANTIS_UPDATE_PUBLIC_KEY: publisher.publicKey,
      CORVANTIS_UPDATE_CA_FILE: join(dir, 'cert.pem'),
    },
  });
  return { dist, program, installer };
}

// What the panel and the title bar show now.
function panelNow(page) {
  return evaluate(page, () => {
    const text = (id) => document.getElementById(id).textContent;
    return {
      phase: document.getElementById('software-update').dataset.phase,
      line: text('update-status'),
      pill: text('update-pill-text'),
      label: text('update-progress-label'),
      value: document.getElementById('update-progress').value,
      button: text('update-action'),
      error: text('update-error'),
    };
  });
}

test('the page shows a signed release downloading with a moving bar, then ready to install',
  { skip, timeout: 240000 }, async (t) => {
    const defer = cleanup(t);
    const lab = labUp(1);
    defer(() => lab.down());

    // About 3.2 MiB at 256 KiB/s: some twelve seconds of download.
    const { dist, program, installer } = await startWithRelease(defer, lab, { rate: 256 * 1024 });
    const browser = await launchBrowser({ netns: lab.ns(1) });
    defer(() => browser.close());
    const page = await openPage(browser, program.page);
    await page.bringToFront();
    await waitForHomeScreen(t, browser, page);

    // The title bar's pill first (the settings dialog covers it), then the panel.
    const total = (installer.length / 1000000).toFixed(1);
    const pills = new Set();
    for (const end = Date.now() + 30000; Date.now() < end && pills.size < 2;) {
      const now = await panelNow(page);
      const m = now.pill.match(/^下载中 (\d+)%$/);
      if (m && Number(m[1]) < 100 && (await shownBox(page, '#update-pill'))) pills.add(Number(m[1]));
      await sleep(150);
    }
    assert.ok(pills.size >= 2, `the pill moved on screen: ${[...pills]}`);
    await screenshot(page, 'update-panel-pill');

    await page.click('#open-settings');
    await page.waitForSelector('#software-update:not([hidden])');
    const label = /^(\d+)% · (\d+\.\d) \/ (\d+\.\d) MB$/;
    const seen = new Map();
    let shot = false;
    let last;
    for (const end = Date.now() + 60000; Date.now() < end;) {
      last = await panelNow(page);
      if (last.phase !== 'downloading') {
        if (seen.size > 0) break;
        await sleep(100);
        continue;
      }
      const m = last.label.match(label);
      assert.ok(m, last.label);
      if ((await shownBox(page, '#update-progress')) && (await shownBox(page, '#update-progress-label'))) {
        assert.equal(last.line, '正在下载 v0.7.0 安装包…');
        assert.equal(last.button, '正在下载…');
        assert.equal(m[3], total);
        assert.equal(Number(m[1]), last.value);
        seen.set(Number(m[1]), m[2]);
        if (!shot && Number(m[1]) > 0) {
          await screenshot(page, 'update-panel-downloading');
          shot = true;
        }
      }
      await sleep(200);
    }
    const partial = [...seen.keys()].filter((p) => p > 0 && p < 100);
    assert.ok(partial.length >= 2, `the bar advanced on screen: ${JSON.stringify([...seen])}`);
    assert.ok(new Set(partial.map((p) => seen.get(p))).size >= 2, 'with the received size in its label');

    // Verified: ready to install, the bar gone, the pill offering the install.
    await page.waitForSelector('#software-update[data-phase="ready"]', { timeout: 60000 });
    last = await panelNow(page);
    assert.equal(last.line, 'v0.7.0 已校验完成，安装时会短暂停顿并自动重启，重启后自动重连原远控设备。');
    assert.equal(last.button, '更新本机并重启');
    assert.equal(last.pill, '安装 v0.7.0');
    assert.ok(await shownBox(page, '#update-status'));
    assert.ok(await shownBox(page, '#update-action'));
    assert.equal(await page.isHidden('#update-details'), true);
    assert.equal(await page.isHidden('#update-error'), true);
    // No window here: neither the installer's folder nor the download page can be opened.
    assert.equal(await page.isHidden('#update-reveal'), true);
    assert.equal(await page.isHidden('#update-manual-download'), true);
    await screenshot(page, 'update-panel-ready');
    assert.equal(dist.child.lines.filter((l) => l === `GET ${DOWNLOAD} 200`).length, 1);

    const errors = browser.logs.filter((l) => l.startsWith('[pageerror]'));
    assert.deepEqual(errors, []);
    assert.equal(await program.child.stop(10000), 0, program.child.describe());
  });

test('a manifest changed after signing shows the check failure in the panel; nothing is fetched',
  { skip, timeout: 180000 }, async (t) => {
    const defer = cleanup(t);
    const lab = labUp(1);
    defer(() => lab.down());

    const { dist, program } = await startWithRelease(defer, lab, { rate: 0, forge: true });
    const browser = await launchBrowser({ netns: lab.ns(1) });
    defer(() => browser.close());
    const page = await openPage(browser, program.page);
    await page.bringToFront();
    await waitForHomeScreen(t, browser, page);
    await page.click('#open-settings');

    const refused = '暂时无法检查更新：invalid update manifest signature';
    await page.waitForSelector('#software-update[data-phase="error"]', { timeout: 30000 });
    let now = await panelNow(page);
    assert.equal(now.line, '检查更新失败，可重试或前往官网手动下载。');
    assert.equal(now.error, refused);
    assert.equal(now.button, '重新检查');
    assert.ok(await shownBox(page, '#update-error'), 'the failure is visible');
    await screenshot(page, 'update-panel-forged');

    // Checking again through the page asks the program again, with the same answer.
    const asked = dist.child.lines.filter((l) => l === `GET ${MANIFEST} 200`).length;
    await page.click('#update-action');
    for (const end = Date.now() + 20000; Date.now() < end;) {
      if (dist.child.lines.filter((l) => l === `GET ${MANIFEST} 200`).length > asked) break;
      await sleep(100);
    }
    assert.ok(dist.child.lines.filter((l) => l === `GET ${MANIFEST} 200`).length > asked, 'checked again');
    await page.waitForSelector('#software-update[data-phase="error"]', { timeout: 30000 });
    now = await panelNow(page);
    assert.equal(now.error, refused);
    assert.equal(now.pill, '');
    assert.equal(await page.isHidden('#update-pill'), true);
    assert.equal(dist.child.lines.some((l) => l.includes(DOWNLOAD)), false, 'the installer is never fetched');
    assert.equal(await program.child.stop(10000), 0, program.child.describe());
  });
