#!/usr/bin/env node
// Throughput of the page's send-file path through the lab, and what it costs our two programs.
// Not a test: it prints figures and asserts nothing about speed.
//
// Program A, corvantis-desktop --headless, shares its own Xvfb in lab host 1 and receives into a
// Downloads folder of its own; program B runs headless in lab host 2, and Debian's Chromium in
// host 2 opens B's page and connects to A with the invite, as a person does. Each round picks one
// file of --mib MiB (random bytes) in the page's file input: the page streams it to B's
// /api/files/upload, which forwards it over HTTPS pinned to the invite to A's /files/upload, which
// writes, flushes and publishes it. A round is timed from the pick to the page's "已发送" notice
// (A's answer after the file is on disk), and the file A published is checked against the source's
// SHA-256. CPU is utime + stime from /proc/<pid>/stat of each program over the round (A also keeps
// its video stream running; its FFmpeg child is counted apart, and so is Chromium, every other
// process of host 2), beside the same figures in a quiet stretch of the session before the rounds.
//
// Usage (root; the lab needs network namespaces; tests/browser needs `npm ci`):
//   node bench/transfer/run.mjs --build build [--mib 512] [--rounds 3] [--quiet-s 5] [--rate 1gbit]
// --rate caps both lab hosts' outgoing traffic (tc); none by default.
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, readdirSync, rmSync } from 'node:fs';
import { cpus, loadavg } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { connectByForm, launchBrowser, openPage, waitFor, waitForHomeScreen, WEBRTC_ARGS } from '../../tests/browser/lib/browser.mjs';
import { cleanup } from '../../tests/browser/lib/cleanup.mjs';
import { startProgram, tempDir } from '../../tests/browser/lib/desktop.mjs';
import { MiB, randomFile, sha256Of } from '../../tests/browser/lib/files.mjs';
import { labAvailable, labUp } from '../../tests/browser/lib/lab.mjs';
import { CLK_TCK, cpuTicks } from '../../tests/browser/lib/process.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '..', '..');

const { values: opt } = parseArgs({
  options: {
    build: { type: 'string', default: join(root, 'build') },
    mib: { type: 'string', default: '512' },
    rounds: { type: 'string', default: '3' },
    'quiet-s': { type: 'string', default: '5' },
    rate: { type: 'string' },
  },
});

function fail(msg) {
  console.error(`transfer: ${msg}`);
  process.exit(1);
}

const build = resolve(opt.build);
const DESKTOP = join(build, 'corvantis-desktop');
const mib = Number(opt.mib);
const rounds = Number(opt.rounds);
const quietS = Number(opt['quiet-s']);
if (!Number.isInteger(mib) || mib < 1 || mib > 512) fail('--mib must be a whole number from 1 to 512 (the limit of one file)');
if (!Number.isInteger(rounds) || rounds < 1) fail('--rounds must be a whole number of at least 1');
if (!(quietS >= 1)) fail('--quiet-s must be at least 1');
if (!existsSync(DESKTOP)) fail(`${DESKTOP} is not built (cmake --build ${build} --target corvantis-desktop)`);
const avail = labAvailable();
if (!avail.ok) fail(avail.reason);
process.env.CORVANTIS_ARTIFACTS ??= join(build, 'artifacts');
process.env.CORVANTIS_DESKTOP_BIN ??= DESKTOP;

// The FFmpeg children of a program (its direct children named ffmpeg).
function ffmpegOf(pid) {
  const r = spawnSync('pgrep', ['-P', String(pid), '-x', 'ffmpeg'], { encoding: 'utf8' });
  return (r.stdout ?? '').split(/\s+/).filter(Boolean).map(Number);
}

// Every process in lab host `ns` but `except`: there, the browser's.
function othersIn(ns, except) {
  const r = spawnSync('ip', ['netns', 'pids', ns], { encoding: 'utf8' });
  const pids = (r.stdout ?? '').split(/\s+/).filter(Boolean).map(Number).filter((p) => p !== except);
  return new Map(pids.map((pid) => [pid, cpuTicks(pid)]));
}

function snapshot(a, b, viewerNs) {
  const helpers = new Map(ffmpegOf(a).map((pid) => [pid, cpuTicks(pid)]));
  return { at: performance.now(), a: cpuTicks(a), b: cpuTicks(b), helpers, browser: othersIn(viewerNs, b) };
}

// Ticks of the processes present at both ends.
function sharedTicks(s, e) {
  let ticks = 0;
  for (const [pid, t] of e) if (s.has(pid) && t !== null && s.get(pid) !== null) ticks += t - s.get(pid);
  return ticks;
}

// CPU % of one core between two snapshots: A, B, A's FFmpeg and the browser.
function cpuBetween(s, e) {
  const secs = (e.at - s.at) / 1000;
  const pct = (ticks) => (ticks / CLK_TCK) / secs * 100;
  return {
    a: pct(e.a - s.a), b: pct(e.b - s.b), ffmpeg: pct(sharedTicks(s.helpers, e.helpers)),
    browser: pct(sharedTicks(s.browser, e.browser)), secs,
  };
}

const fmt = (n, d = 1) => n.toFixed(d);

async function main() {
  const stack = [];
  const defer = (fn) => stack.push(fn);
  const t = { diagnostic: (m) => console.log(`# ${m}`) };
  try {
    const lab = labUp(2);
    defer(() => lab.down());
    lab.defaultRoute(2);
    if (opt.rate) {
      lab.rate(1, opt.rate, 'out');
      lab.rate(2, opt.rate, 'out');
    }
    const downloads = tempDir(defer, 'bench-downloads');
    const src = tempDir(defer, 'bench-src');
    const xvfb = lab.spawn(1, ['Xvfb', '-displayfd', '1', '-screen', '0', '1280x720x24', '-nolisten', 'tcp']);
    defer(() => xvfb.stop());
    const display = `:${(await xvfb.waitForLine(/^(\d+)$/, { timeout: 20000 }))[1]}`;
    const a = await startProgram(defer, lab, 1, display, { env: { XDG_DOWNLOAD_DIR: downloads } });
    const invite = (await a.child.waitForLine(/^invite: (corvantis:\/\/\S+)$/, { timeout: 60000 }))[1];
    const b = await startProgram(defer, lab, 2, undefined);
    for (const p of [a, b]) {
      const comm = execFileSync('cat', [`/proc/${p.child.pid}/comm`], { encoding: 'utf8' }).trim();
      if (!'corvantis-desktop'.startsWith(comm)) throw new Error(`pid ${p.child.pid} is ${comm}, not the program`);
    }

    const browser = await launchBrowser({ netns: lab.ns(2), args: WEBRTC_ARGS });
    defer(() => browser.close());
    const page = await openPage(browser, b.page);
    await waitForHomeScreen(t, browser, page);
    await connectByForm(page, invite);
    await page.waitForSelector('#file-send:not([disabled])', { state: 'visible', timeout: 20000 });

    const name = `bench-${mib}MiB.bin`;
    const file = join(src, name);
    console.log(`# writing ${mib} MiB of random bytes`);
    const sha = randomFile(file, mib * MiB);
    const inbox = join(downloads, 'Tavimor');

    console.log(`# machine: ${cpus().length} cores, load ${loadavg().map((l) => fmt(l, 2)).join(' ')}; ` +
      `lab links ${opt.rate ? `capped at ${opt.rate}` : 'uncapped'}`);
    const snap = () => snapshot(a.child.pid, b.child.pid, lab.ns(2));
    const q0 = snap();
    await new Promise((r) => setTimeout(r, quietS * 1000));
    const quiet = cpuBetween(q0, snap());
    console.log(`quiet session (${fmt(quiet.secs)} s): CPU A ${fmt(quiet.a)} %  B ${fmt(quiet.b)} %  ` +
      `[A's FFmpeg ${fmt(quiet.ffmpeg)} %, Chromium ${fmt(quiet.browser)} %]`);

    const results = [];
    for (let r = 1; r <= rounds; r++) {
      const s = snap();
      await page.setInputFiles('#file-input', file);
      const status = await waitFor(page, () => {
        const box = document.getElementById('file-feedback');
        const text = document.getElementById('file-status').textContent;
        return (text.startsWith('已发送 ') || box.dataset.error === 'true') && text;
      }, undefined, { timeout: 600000, polling: 20 });
      const e = snap();
      if (!status.startsWith('已发送 ')) throw new Error(`round ${r}: the page says "${status}"`);
      const cpu = cpuBetween(s, e);
      const got = join(inbox, name);
      if ((await sha256Of(got)) !== sha) throw new Error(`round ${r}: A's copy differs from the source`);
      for (const n of readdirSync(inbox)) rmSync(join(inbox, n), { force: true });
      const rate = mib / cpu.secs;
      results.push({ rate, ...cpu });
      console.log(`round ${r}: ${mib} MiB in ${fmt(cpu.secs, 2)} s = ${fmt(rate)} MiB/s; ` +
        `CPU A ${fmt(cpu.a)} %  B ${fmt(cpu.b)} %  [A's FFmpeg ${fmt(cpu.ffmpeg)} %, Chromium ${fmt(cpu.browser)} %]; ` +
        `per MiB A ${fmt(cpu.a * cpu.secs / 100 / mib * 1000, 2)} ms  B ${fmt(cpu.b * cpu.secs / 100 / mib * 1000, 2)} ms of CPU`);
    }
    const med = (k) => results.map((x) => x[k]).sort((x, y) => x - y)[Math.floor(results.length / 2)];
    console.log(`median of ${rounds}: ${fmt(med('rate'))} MiB/s; CPU A ${fmt(med('a'))} %  B ${fmt(med('b'))} % ` +
      '(% of one core, over the round)');
  } finally {
    while (stack.length) {
      try { await stack.pop()(); } catch (err) { console.error(`clean-up: ${err.message}`); }
    }
  }
}

main().catch((err) => {
  console.error(err.stack ?? err);
  process.exitCode = 1;
});
