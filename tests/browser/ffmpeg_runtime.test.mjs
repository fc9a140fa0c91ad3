// A computer without FFmpeg: the program in lab host 1 runs with a search path that holds none
// (and nothing beside it), so sharing fetches FFmpeg from a private distribution host in the same
// host, signed with the test's own key. The archive packs this machine's /usr/bin/ffmpeg (its
// shared libraries are the system's). The home screen shows the download's progress while it
// runs; afterwards the program shares its screen with it and a viewer on host 2 decodes the
// picture. An archive changed after signing is refused: nothing is installed, nothing started.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, readlinkSync, writeFileSync } from 'node:fs';
import { createHash, randomBytes } from 'node:crypto';
import { join, relative } from 'node:path';
import { test } from 'node:test';
import {
  decodedVideo, evaluate, launchBrowser, offerThroughRelay, openPage, openRelayPage, screenshot, shownBox, waitFor, WEBRTC_ARGS,
} from './lib/browser.mjs';
import { cleanup } from './lib/cleanup.mjs';
import { DESKTOP, inviteOf, startProgram, tempDir, waitState } from './lib/desktop.mjs';
import { makeLocalhostCertificate, makePublisher, startDistributionHost, zipArchive } from './lib/distribution.mjs';
import { labAvailable, labUp } from './lib/lab.mjs';
import { startXvfb } from './lib/xprobe.mjs';

const avail = labAvailable();
const skip = !avail.ok ? avail.reason : !existsSync(DESKTOP) ? `${DESKTOP} is not built`
  : !existsSync('/usr/bin/ffmpeg') ? '/usr/bin/ffmpeg is not installed' : false;

const VERSION = 'lab-1';
const INNER = `ffmpeg-${VERSION}/bin/ffmpeg`;
const ARCHIVE = `ffmpeg-${VERSION}-linux-amd64.zip`;
const NO_FFMPEG = '无法准备 FFmpeg。请检查 GitHub 网络连接并重试，也可以先在本机安装 FFmpeg。';
const sha256 = (data) => createHash('sha256').update(data).digest('hex');

// The distribution folder: the signed runtime manifest and the archive (`tamper` changes one byte
// of the archive after signing). The archive also holds 3 MiB of other files, like a real release,
// so that the download lasts a few seconds at the host's rate.
function publish(dir, publisher, { tamper = false } = {}) {
  const ffmpeg = readFileSync('/usr/bin/ffmpeg');
  const archive = zipArchive([
    { name: `ffmpeg-${VERSION}/doc/manual.bin`, data: randomBytes(3 * 1048576) },
    { name: INNER, data: ffmpeg, mode: 0o100755 },
  ]);
  const folder = join(dir, 'www');
  mkdirSync(join(folder, 'tavimor', 'runtime'), { recursive: true });
  return (origin) => {
    const manifest = JSON.stringify({
      version: VERSION, path: INNER, size: ffmpeg.length, digest: sha256(ffmpeg),
      sources: [{ url: `${origin}/tavimor/runtime/${ARCHIVE}`, size: archive.length, digest: sha256(archive) }],
    });
    writeFileSync(join(folder, 'tavimor', 'runtime', 'linux-amd64.json'), publisher.envelope(manifest));
    const served = Buffer.from(archive);
    if (tamper) served[served.length - 100] ^= 0x01;
    writeFileSync(join(folder, 'tavimor', 'runtime', ARCHIVE), served);
    return { ffmpeg, archive };
  };
}

// Host 1: the distribution host, an X screen and the program without FFmpeg of its own.
async function startWithoutFFmpeg(defer, lab, { tamper = false, rate }) {
  const dir = tempDir(defer, 'ffmpeg-runtime');
  makeLocalhostCertificate(dir);
  const publisher = makePublisher();
  const write = publish(dir, publisher, { tamper });
  const dist = await startDistributionHost(defer, lab, 1, dir, join(dir, 'www'), rate);
  const published = write(dist.origin);
  const emptyPath = join(dir, 'bin');
  mkdirSync(emptyPath);
  const display = await startXvfb(defer, lab, 1);
  const program = await startProgram(defer, lab, 1, display, {
    path: emptyPath,
    env: {
      CORVANTIS_UPDATE_MANIFEST_URL: `${dist.origin}/tavimor/updates/linux-amd64.json`,
      CORVANTIS_UPDATE_PUBLIC_KEY: publisher.publicKey,
      CORVANTIS_UPDATE_CA_FILE: join(dir, 'cert.pem'),
    },
  });
  const runtime = join(program.dir, 'data', 'Tavimor', 'runtime');
  return { dist, program, published, runtime };
}

// Every regular file below `dir`, relative to it.
function filesBelow(dir) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile() || e.isSymbolicLink())
    .map((e) => relative(dir, join(e.path ?? e.parentPath, e.name)))
    .sort();
}

// Processes whose program lies below `dir`.
function processesFrom(dir) {
  const out = [];
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const exe = readlinkSync(`/proc/${pid}/exe`);
      if (exe.startsWith(dir)) out.push(`${pid} ${exe}`);
    } catch { /* gone, or not ours to read */ }
  }
  return out;
}

test('without FFmpeg the home screen shows it being fetched, then the screen is shared with it',
  { skip, timeout: 300000 }, async (t) => {
    const defer = cleanup(t);
    const lab = labUp(2);
    defer(() => lab.down());
    lab.defaultRoute(2); // Chromium gathers no candidates without one

    // About 3.3 MiB at 384 KiB/s: the download takes some nine seconds.
    const { program: a, published, runtime } = await startWithoutFFmpeg(defer, lab, { rate: 384 * 1024 });
    const browser = await launchBrowser({ netns: lab.ns(1) });
    defer(() => browser.close());
    const page = await openPage(browser, a.page);
    await page.bringToFront();

    // While it downloads: the title, the detail and a moving bar with its sizes.
    const label = /^(\d+)% · (\d+\.\d) \/ (\d+\.\d) MiB$/;
    const seen = new Set();
    let shot = false;
    const total = (published.archive.length / 1048576).toFixed(1);
    for (const end = Date.now() + 60000; Date.now() < end;) {
      const now = await evaluate(page, () => ({
        title: document.getElementById('empty-title').textContent,
        detail: document.getElementById('empty-detail').textContent,
        label: document.getElementById('ffmpeg-progress-label').textContent,
        value: document.getElementById('ffmpeg-progress').value,
        state: document.getElementById('local-state').dataset.state,
      }));
      if (now.state !== 'starting') break;
      const m = now.label.match(label);
      if (m && (await shownBox(page, '#ffmpeg-progress')) && (await shownBox(page, '#ffmpeg-progress-label'))) {
        assert.equal(now.title, '正在下载 FFmpeg 视频组件…');
        assert.equal(now.detail, '首次运行正在下载 FFmpeg 精简视频组件（约 39 MiB），完成后自动开启远控。');
        assert.equal(m[3], total);
        assert.equal(Number(m[1]), now.value);
        if (Number(m[1]) < 100) seen.add(Number(m[1]));
        if (!shot && Number(m[1]) > 0) {
          await screenshot(page, 'ffmpeg-runtime-downloading');
          shot = true;
        }
      }
      await new Promise((r) => setTimeout(r, 200));
    }
    assert.ok(seen.size >= 2, `the bar moved on screen while downloading: ${[...seen]}`);
    assert.ok([...seen].some((p) => p > 0 && p < 100), `a partial download was shown: ${[...seen]}`);

    // Then sharing starts with the fetched program: the bar goes, the invite comes.
    const invite = await inviteOf(a);
    await waitState(lab, a, 'waiting');
    await page.waitForSelector('#local-state[data-state="waiting"]');
    assert.equal(await page.isHidden('#ffmpeg-progress-box'), true);
    assert.deepEqual(filesBelow(runtime), [`ffmpeg-${VERSION}/ffmpeg`, 'ffmpeg.json']);
    assert.ok(readFileSync(join(runtime, `ffmpeg-${VERSION}`, 'ffmpeg')).equals(published.ffmpeg));

    // A viewer on host 2 decodes host 1's screen, captured by the fetched FFmpeg.
    const b = await startProgram(defer, lab, 2, undefined);
    const viewer = await launchBrowser({ netns: lab.ns(2), args: WEBRTC_ARGS });
    defer(() => viewer.close());
    const relay = await openRelayPage(viewer, b.page);
    const connect = await offerThroughRelay(relay, invite, { audio: false });
    assert.equal(connect.status, 200, connect.body);
    await evaluate(relay, (answer) => window.__pc.setRemoteDescription(answer), JSON.parse(connect.body).answer);
    const decoded = await decodedVideo(relay);
    assert.ok(decoded.width > 0, JSON.stringify(decoded));
    assert.ok(processesFrom(runtime).length > 0, 'the capture runs the fetched FFmpeg');
    await screenshot(relay, 'ffmpeg-runtime-shared');

    const errors = [...browser.logs, ...viewer.logs].filter((l) => l.startsWith('[pageerror]'));
    assert.deepEqual(errors, []);
  });

test('an archive changed after signing is refused: nothing is installed and nothing starts',
  { skip, timeout: 180000 }, async (t) => {
    const defer = cleanup(t);
    const lab = labUp(1);
    defer(() => lab.down());

    const { program, runtime } = await startWithoutFFmpeg(defer, lab, { tamper: true, rate: 0 });
    const browser = await launchBrowser({ netns: lab.ns(1) });
    defer(() => browser.close());
    const page = await openPage(browser, program.page);
    await page.bringToFront();

    // The failed start shows on the home screen; the second try of the last source is part of it.
    await page.waitForSelector('#local-state[data-state="idle"]', { timeout: 60000 });
    assert.equal(await waitFor(page, () => {
      const el = document.getElementById('local-error');
      return !el.hidden && el.textContent;
    }), NO_FFMPEG);
    assert.ok(await shownBox(page, '#local-error'), 'the failure is visible');
    assert.equal(await page.isHidden('#ffmpeg-progress-box'), true);
    await program.child.waitForLine(/查找 FFmpeg 失败: verify FFmpeg archive: size or SHA-256 verification failed/,
      { timeout: 10000 });
    await screenshot(page, 'ffmpeg-runtime-refused');

    assert.deepEqual(filesBelow(runtime), [], 'no executable and no half-written file');
    assert.deepEqual(processesFrom(runtime), []);
    assert.equal(program.child.lines.some((l) => l.startsWith('invite: ')), false, 'sharing never started');
    assert.equal(await program.child.stop(10000), 0, program.child.describe());
  });
