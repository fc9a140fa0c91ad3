// Files between two real programs in the lab through the real page. A (host 1) shares its Xvfb
// screen; B runs headless in host 2 and Chromium in host 2 opens B's page and connects to A. Three
// files (one of 100 MiB) go to A's Downloads/Tavimor by the page's send-file path, with the progress
// in the page's toast; three files go back: A's own page (a second Chromium in host 1) offers each,
// and B's page downloads it through its toolbar button. Every file arrives with the same SHA-256.
// A file over 512 MiB is refused by the page before anything is sent. Then a 100 MiB send is cut by
// killing B mid-way: A keeps no file and no partial file (transfer_cut cuts it by the session's end).
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, truncateSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { artifactsDir, launchBrowser, openPage, screenshot, waitFor, WEBRTC_ARGS } from './lib/browser.mjs';
import { cleanup } from './lib/cleanup.mjs';
import { MiB, randomFile, sha256Of } from './lib/files.mjs';
import { labAvailable, labUp } from './lib/lab.mjs';
import { startXvfb } from './lib/xprobe.mjs';

const BUILD = dirname(artifactsDir());
const DESKTOP = process.env.CORVANTIS_DESKTOP_BIN ?? join(BUILD, 'corvantis-desktop');

const avail = labAvailable();
const skip = !avail.ok ? avail.reason : !existsSync(DESKTOP) ? `${DESKTOP} is not built` : false;

function tempDir(defer, tag) {
  const dir = mkdtempSync(join(tmpdir(), `corvantis-${tag}-`));
  defer(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

async function startProgram(defer, lab, host, display, dir) {
  const child = lab.spawn(host, [DESKTOP, '--headless'], {
    env: {
      DISPLAY: display ?? '', XDG_RUNTIME_DIR: dir, XDG_DATA_HOME: join(dir, 'data'),
      XDG_DOWNLOAD_DIR: join(dir, 'Downloads'), TMPDIR: join(dir, 'tmp'),
    },
  });
  defer(() => child.stop());
  const m = await child.waitForLine(/^page: (http:\/\/127\.0\.0\.1:(\d+)\/#desktop=[A-Z2-7]{26})$/, { timeout: 60000 });
  let invite = '';
  if (display) invite = (await child.waitForLine(/^invite: (corvantis:\/\/\S+)$/, { timeout: 60000 }))[1];
  return { child, page: m[1], invite };
}

async function connectByForm(page, invite) {
  await page.click('#open-manual');
  await page.fill('#invite', invite);
  await page.click('#connect');
  await waitFor(page, () => document.body.dataset.remote === 'true');
  await waitFor(page, () => document.getElementById('status').textContent === '已连接', undefined, { timeout: 30000 });
}

// Records every text the toast shows, with whether it was visible then.
async function recordToast(page, boxId, textId) {
  await page.evaluate(({ boxId, textId }) => {
    window.__toast = [];
    const box = document.getElementById(boxId);
    const text = document.getElementById(textId);
    new MutationObserver(() => {
      const t = text.textContent;
      const last = window.__toast[window.__toast.length - 1];
      if (!last || last.text !== t || last.visible !== !box.hidden) window.__toast.push({ text: t, visible: !box.hidden });
    }).observe(box, { subtree: true, childList: true, characterData: true, attributes: true });
  }, { boxId, textId });
}

const tavimorFiles = (dir) => (existsSync(dir) ? readdirSync(dir).sort() : []);

test('files go both ways between real programs through the page, and a cut send leaves nothing',
  { skip, timeout: 540000 }, async (t) => {
    const defer = cleanup(t);
    const lab = labUp(2);
    defer(() => lab.down());
    lab.defaultRoute(2);

    const dirA = tempDir(defer, 'files-a');
    const dirB = tempDir(defer, 'files-b');
    for (const d of [dirA, dirB]) mkdirSync(join(d, 'tmp'));
    const inbox = join(dirA, 'Downloads', 'Tavimor');
    const displayA = await startXvfb(defer, lab, 1);
    const a = await startProgram(defer, lab, 1, displayA, dirA);
    const b = await startProgram(defer, lab, 2, undefined, dirB);

    const files = tempDir(defer, 'files-src');
    const sent = [
      { name: '报告 第1版.txt', size: 10 * 1024 },
      { name: 'photo 😀.bin', size: 3 * MiB + 17 },
      { name: 'big.iso', size: 100 * MiB },
    ].map((f) => ({ ...f, path: join(files, f.name) }));
    for (const f of sent) f.sha = randomFile(f.path, f.size);

    const browser = await launchBrowser({ netns: lab.ns(2), args: WEBRTC_ARGS });
    defer(() => browser.close());
    const page = await openPage(browser, b.page);
    await page.waitForSelector('#local-bar:not([hidden])');
    await connectByForm(page, a.invite);
    await page.waitForSelector('#file-send:not([disabled])', { state: 'visible', timeout: 20000 });
    await recordToast(page, 'file-feedback', 'file-status');

    // A file over the limit of one send (sparse: 512 MiB and a byte) is refused by the page itself.
    const tooBig = join(files, 'too big.bin');
    writeFileSync(tooBig, '');
    truncateSync(tooBig, 512 * MiB + 1);
    await page.setInputFiles('#file-input', tooBig);
    assert.equal(await waitFor(page, () => {
      const box = document.getElementById('file-feedback');
      return !box.hidden && box.dataset.error === 'true' && document.getElementById('file-status').textContent;
    }, undefined, { timeout: 10000 }), '文件超过单次发送上限 512 MiB');
    assert.deepEqual(tavimorFiles(inbox), []);

    // --- viewer to host: the page's send-file path ---
    for (const f of sent) {
      await page.evaluate(() => { window.__toast = []; });
      await page.setInputFiles('#file-input', f.path);
      const done = await waitFor(page, () => {
        const s = document.getElementById('file-status').textContent;
        return (s.startsWith('已发送 ') || document.getElementById('file-feedback').dataset.error === 'true') && s;
      }, undefined, { timeout: 180000, polling: 50 });
      assert.equal(done, `已发送 ${f.name}，对方可在 Downloads/Tavimor 找到`);
      const texts = await page.evaluate(() => window.__toast.filter((e) => e.visible).map((e) => e.text));
      assert.equal(texts[0], `正在发送 ${f.name}…`, texts.join(' | '));
      if (f.size >= 100 * MiB) {
        const steps = texts.filter((s) => /^发送进度 \d+%$/.test(s)).map((s) => Number(s.match(/\d+/)[0]));
        assert.ok(steps.length >= 2, `progress shown: ${texts.join(' | ')}`);
        for (let i = 1; i < steps.length; i++) assert.ok(steps[i] - steps[i - 1] >= 5, steps.join(','));
      }
      assert.equal(await sha256Of(join(inbox, f.name)), f.sha, f.name);
    }
    assert.deepEqual(tavimorFiles(inbox), sent.map((f) => f.name).sort());

    // --- host to viewer: A's own page offers, B's page downloads ---
    const hostBrowser = await launchBrowser({ netns: lab.ns(1) });
    defer(() => hostBrowser.close());
    const hostPage = await openPage(hostBrowser, a.page);
    await hostPage.waitForSelector('#target-file-send', { state: 'visible', timeout: 20000 });
    const back = [
      { name: '回执.txt', size: 5000 },
      { name: 'data (1).tar.gz', size: 2 * MiB },
      { name: 'movie.mkv', size: 100 * MiB },
    ].map((f) => ({ ...f, path: join(files, 'offer', f.name) }));  // the picker hands over the file's own name
    mkdirSync(join(files, 'offer'));
    for (const f of back) f.sha = randomFile(f.path, f.size);
    for (const f of back) {
      await hostPage.setInputFiles('#target-file-input', f.path);
      const offered = await waitFor(hostPage, () => {
        const box = document.getElementById('target-file-feedback');
        const s = document.getElementById('target-file-status').textContent;
        return !box.hidden && (s.startsWith('主控端可以下载 ') || box.dataset.error === 'true') && s;
      }, undefined, { timeout: 120000 });
      assert.equal(offered, `主控端可以下载 ${f.name}`);

      await waitFor(page, (name) => {
        const btn = document.getElementById('file-download');
        return !btn.hidden && document.getElementById('file-download-name').textContent === name && btn.title === `下载 ${name}`;
      }, f.name, { timeout: 15000 });
      const [download] = await Promise.all([
        page.waitForEvent('download', { timeout: 60000 }).catch((err) => {
          throw new Error(`${err.message}\nA: ${a.child.describe(15)}\nB: ${b.child.describe(15)}\n${browser.logs.slice(-10).join('\n')}`);
        }),
        page.click('#file-download'),
      ]);
      assert.equal(download.suggestedFilename(), f.name);
      const saved = join(dirB, `got-${f.size}`);
      await download.saveAs(saved);
      assert.equal(await download.failure(), null);
      assert.equal(await sha256Of(saved), f.sha, f.name);
      // Taken whole: the offer is gone from the page and its staging copy from A's folder.
      await waitFor(page, () => document.getElementById('file-download').hidden, undefined, { timeout: 15000 });
    }
    assert.deepEqual(readdirSync(join(dirA, 'tmp')).filter((n) => n.startsWith('corvantis-share-')), []);
    await screenshot(page, 'files-session');

    // --- a send cut by the viewer's program dying half-way ---
    lab.rate(2, '200mbit', 'out');
    const cut = join(files, 'cut.bin');
    randomFile(cut, 100 * MiB);
    await page.evaluate(() => { window.__toast = []; });
    await page.setInputFiles('#file-input', cut);
    await waitFor(page, () => /^发送进度 ([1-9]\d)%$/.test(document.getElementById('file-status').textContent), undefined,
      { timeout: 60000, polling: 50 });
    assert.equal(await page.isVisible('#file-cancel'), true);
    await screenshot(page, 'files-progress');
    const from = a.child.lines.length;
    b.child.killGroup('SIGKILL');
    await a.child.waitForLine(/\[host\] file upload from \S+ failed: /, { timeout: 30000, from });
    assert.deepEqual(tavimorFiles(inbox), sent.map((f) => f.name).sort());
    assert.deepEqual(tavimorFiles(inbox).filter((n) => n.endsWith('.part')), []);
  });
