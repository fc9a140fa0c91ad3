#!/usr/bin/env node
// Glass-to-glass latency of the whole path: host screen → x11grab → encoder → RTP → WebRTC → the
// viewer page's decoder → compositor. Not a test: it prints figures, asserts nothing about speed.
//
// The host, corvantis-desktop --headless, shares its own Xvfb in lab host 1. A second headless
// program, B, runs in lab host 2, and Debian's Chromium in host 2 opens B's page and connects to
// the host through B's /api/connect with the preset of the configuration (as the page does). The
// flasher (g2g_flasher) changes the host's screen at known wall-clock times; the sampler in the
// page (sampler.js) timestamps the first presented frame of every change. Both run on this
// machine's one CLOCK_REALTIME.
//
// Usage (root; the lab needs network namespaces; tests/browser needs `npm ci`):
//   node bench/g2g/run.mjs --build build-g2g [--changes 80] [--interval-ms 400] [--jitter-ms 60]
//                          [--only 720p30|1080p60] [--json out.json] [--shots]
// --shots saves a screenshot of the viewer page halfway through every run in <build>/artifacts.
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { evaluate, launchBrowser, openRelayPage, screenshot, waitFor, WEBRTC_ARGS } from '../../tests/browser/lib/browser.mjs';
import { cleanup } from '../../tests/browser/lib/cleanup.mjs';
import { labAvailable, labUp } from '../../tests/browser/lib/lab.mjs';
import { startSharedHostAndRelay, waitState } from '../../tests/browser/lib/desktop.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '..', '..');

const { values: opt } = parseArgs({
  options: {
    build: { type: 'string', default: join(root, 'build-g2g') },
    changes: { type: 'string', default: '80' },
    'interval-ms': { type: 'string', default: '400' },
    'jitter-ms': { type: 'string', default: '60' },
    only: { type: 'string' },
    json: { type: 'string' },
    shots: { type: 'boolean', default: false },
  },
});

// Each configuration: the host's screen is exactly the preset's box, so x11grab captures at the
// preset's size (no scaling) and frame rate.
const CONFIGS = [
  { name: '720p30', screen: '1280x720x24', preset: 'wifi', width: 1280, height: 720, fps: 30 },
  { name: '1080p60', screen: '1920x1080x24', preset: 'wired', width: 1920, height: 1080, fps: 60 },
];
const KINDS = ['solid', 'picture'];

function fail(msg) {
  console.error(`g2g: ${msg}`);
  process.exit(1);
}

const build = resolve(opt.build);
// Executables sit at the top of the build tree (or beside their sources without a common output
// folder).
const built = (...paths) => paths.map((p) => join(build, ...p)).find((p) => existsSync(p)) ?? join(build, ...paths[0]);
const DESKTOP = built(['corvantis-desktop'], ['src', 'app', 'corvantis-desktop']);
const FLASHER = built(['g2g_flasher'], ['bench', 'g2g_flasher']);
const changes = Number(opt.changes);
const intervalMs = Number(opt['interval-ms']);
const jitterMs = Number(opt['jitter-ms']);
if (!Number.isInteger(changes) || changes < 6) fail('--changes must be a whole number of at least 6');
if (!Number.isInteger(intervalMs) || intervalMs < 100) fail('--interval-ms must be at least 100');
if (!Number.isInteger(jitterMs) || jitterMs < 0) fail('--jitter-ms must be 0 or more');
const configs = CONFIGS.filter((c) => !opt.only || c.name === opt.only);
if (configs.length === 0) fail(`--only takes ${CONFIGS.map((c) => c.name).join(' or ')}`);
for (const f of [DESKTOP, FLASHER]) if (!existsSync(f)) fail(`${f} is not built (ninja -C ${build} corvantis-desktop g2g_flasher)`);
const avail = labAvailable();
if (!avail.ok) fail(avail.reason);

process.env.CORVANTIS_ARTIFACTS ??= join(build, 'artifacts');
const SAMPLER = readFileSync(join(here, 'sampler.js'), 'utf8');
const CLK_TCK = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;

// --- process CPU from /proc -------------------------------------------------------------------

// utime + stime of one process (all its threads), in clock ticks; null when it is gone.
function cpuTicks(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(f[11]) + Number(f[12]); // fields 14 and 15 of proc(5)
  } catch {
    return null;
  }
}

// The FFmpeg children of the host program (a capture restart replaces the process).
function ffmpegChildren(ppid) {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const ppidOf = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppidOf === ppid && comm === 'ffmpeg') out.push(Number(name));
    } catch { /* ended meanwhile */ }
  }
  return out;
}

// Everything in lab host 2 (program B and all of Chromium's processes): the viewer machine's share.
function viewerTicks(ns) {
  const r = spawnSync('ip', ['netns', 'pids', ns], { encoding: 'utf8' });
  const pids = (r.stdout ?? '').split(/\s+/).filter(Boolean).map(Number);
  const ticks = new Map();
  for (const pid of pids) {
    const t = cpuTicks(pid);
    if (t !== null) ticks.set(pid, t);
  }
  return ticks;
}

function cpuSnapshot(desktopPid, xvfbPid, viewerNs) {
  const ff = ffmpegChildren(desktopPid);
  return {
    at: performance.now(),
    desktop: cpuTicks(desktopPid),
    xvfb: cpuTicks(xvfbPid),
    viewer: viewerTicks(viewerNs),
    ffmpegPid: ff.length === 1 ? ff[0] : null,
    ffmpeg: ff.length === 1 ? cpuTicks(ff[0]) : null,
  };
}

// Processes present at both ends only (a renderer that came or went in between is not counted).
function viewerPercent(a, b) {
  let ticks = 0;
  for (const [pid, t] of b.viewer) if (a.viewer.has(pid)) ticks += t - a.viewer.get(pid);
  return (ticks / CLK_TCK) / ((b.at - a.at) / 1000) * 100;
}

function cpuPercent(a, b, key) {
  if (a[key] === null || b[key] === null) return null;
  return ((b[key] - a[key]) / CLK_TCK) / ((b.at - a.at) / 1000) * 100;
}

// --- figures --------------------------------------------------------------------------------

function percentile(sorted, p) {
  if (sorted.length === 0) return null;
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

// Pairs each screen change with the first later event of its colour. Events arrive in screen order;
// a change whose colour does not show before the next use of the same colour counts as missed
// (the events are left for the changes that follow).
function matchChanges(changeList, events, toWall, paletteSize) {
  const lat = { exp: [], pres: [], recv: [] };
  const missedK = [];
  let unsure = 0;
  let j = 0;
  for (let k = 0; k < changeList.length; k++) {
    const ch = changeList[k];
    const sameNext = changeList[k + paletteSize];
    let found = -1;
    for (let i = j; i < events.length; i++) {
      if (events[i].c !== ch.c) continue;
      if (sameNext && toWall(events[i].pres) >= sameNext.t) break;
      found = i;
      break;
    }
    if (found < 0) { missedK.push(ch.k); continue; }
    const e = events[found];
    j = found + 1;
    // The flasher was held up between drawing and its clock reading: the change time is unsure
    // by that much, so the pair is left out (and counted).
    if (ch.syncUs > UNSURE_US) { unsure++; continue; }
    lat.exp.push(toWall(e.exp) - ch.t);
    lat.pres.push(toWall(e.pres) - ch.t);
    if (e.recv !== null) lat.recv.push(toWall(e.recv) - ch.t);
  }
  for (const v of [lat.exp, lat.pres, lat.recv]) v.sort((a, b) => a - b);
  return { lat, missedK, unsure, spurious: events.length - (changeList.length - missedK.length) };
}

// A change whose drawing-to-clock gap exceeds this has no usable time.
const UNSURE_US = 5000;

const fmt = (v, d = 1) => (v === null || v === undefined || Number.isNaN(v) ? '–' : v.toFixed(d));

// --- one configuration ------------------------------------------------------------------------

// [video-tx] lines of the host between two line indexes: achieved capture frame rate and kbps.
function videoTx(lines, from, to) {
  const fps = [];
  const kbps = [];
  for (const l of lines.slice(from, to)) {
    const m = l.match(/\[video-tx\] fps=([\d.]+) pkts\/s=[\d.]+ kbps=([\d.]+)/);
    if (m) { fps.push(Number(m[1])); kbps.push(Number(m[2])); }
  }
  const mean = (a) => (a.length ? a.reduce((x, y) => x + y, 0) / a.length : null);
  return { fps: mean(fps), kbps: mean(kbps), windows: fps.length };
}

async function runKind(ctx, kind) {
  const { lab, page, a, display, cfg, timeOrigin } = ctx;
  // A high priority keeps the flasher's clock reading close to its drawing on a busy machine (it
  // sleeps nearly all the time, so it takes nothing from the path being measured).
  const flasher = lab.spawn(1, ['nice', '-n', '-15', FLASHER, '--display', display, '--mode', kind, '--count', `${changes}`,
    '--interval-ms', `${intervalMs}`, '--jitter-ms', `${jitterMs}`, '--lead-ms', '1500']);
  try {
    const ready = await flasher.waitForLine(/^ready (\d+)x(\d+) marker=(\d+) palette=([0-9A-F,]+)$/, { timeout: 60000 });
    const palette = ready[4].split(',').map((h) => [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16)));
    const marker = { size: Number(ready[3]), width: Number(ready[1]), height: Number(ready[2]) };
    await evaluate(page, (arg) => window.__g2g.arm(arg), { palette, marker });
    const offset0 = await evaluate(page, () => window.__g2g.clockOffset());
    const logFrom = a.child.lines.length;
    const cpu0 = cpuSnapshot(a.child.pid, ctx.xvfbPid, lab.ns(2));
    const st0 = await evaluate(page, () => window.__g2g.stats());

    const total = 1500 + changes * (intervalMs + jitterMs) + 60000;
    if (opt.shots) {
      await flasher.waitForLine(new RegExp(`^change ${Math.floor(changes / 2)} `), { timeout: total });
      await new Promise((r) => setTimeout(r, intervalMs / 2));
      await screenshot(page, `g2g-${cfg.name}-${kind}`);
    }
    await flasher.waitForLine(/^done \d+$/, { timeout: total });
    const cpu1 = cpuSnapshot(a.child.pid, ctx.xvfbPid, lab.ns(2));
    const st1 = await evaluate(page, () => window.__g2g.stats());
    // The last changes are still on their way.
    await new Promise((r) => setTimeout(r, 2000));
    const offset1 = await evaluate(page, () => window.__g2g.clockOffset());
    const events = await evaluate(page, () => window.__g2g.take());
    const logTo = a.child.lines.length;

    const changeList = flasher.lines
      .map((l) => l.match(/^change (\d+) (\d+) (\d+) (\d+)$/))
      .filter(Boolean)
      .map((m) => ({ k: Number(m[1]), c: Number(m[2]), t: Number(BigInt(m[3]) / 1000n) / 1000, syncUs: Number(m[4]) }));
    const offset = (offset0 + offset1) / 2;
    const toWall = (t) => timeOrigin + t - offset;
    const { lat, missedK, unsure, spurious } = matchChanges(changeList, events, toWall, palette.length);
    const secs = (st1.at - st0.at) / 1000;
    const v0 = st0.video ?? {};
    const v1 = st1.video ?? {};
    const dFrames = (v1.jbCount ?? 0) - (v0.jbCount ?? 0);
    return {
      config: cfg.name, kind, changes: changeList.length, matched: lat.exp.length, missed: missedK.length, unsure, spurious,
      negative: lat.pres.filter((v) => v < 0).length,
      p50: percentile(lat.pres, 50), p95: percentile(lat.pres, 95),
      expP50: percentile(lat.exp, 50), expP95: percentile(lat.exp, 95),
      recvP50: percentile(lat.recv, 50), recvP95: percentile(lat.recv, 95),
      min: lat.pres[0] ?? null, max: lat.pres[lat.pres.length - 1] ?? null,
      videoBytesPerSec: ((v1.bytes + v1.headerBytes) - (v0.bytes + v0.headerBytes)) / secs,
      transportBytesPerSec: (st1.transportBytes - st0.transportBytes) / secs,
      decodedFps: (v1.decoded - v0.decoded) / secs,
      dropped: v1.dropped - v0.dropped, lost: v1.lost - v0.lost,
      jitterBufferMs: dFrames > 0 ? ((v1.jbDelay - v0.jbDelay) / dFrames) * 1000 : null,
      decodeMs: (v1.decoded - v0.decoded) > 0 ? ((v1.decodeTime - v0.decodeTime) / (v1.decoded - v0.decoded)) * 1000 : null,
      frameSize: `${v1.width}x${v1.height}`, decoder: v1.decoder, rttMs: st1.rttMs ?? null,
      cpuDesktop: cpuPercent(cpu0, cpu1, 'desktop'),
      cpuFFmpeg: cpu0.ffmpegPid !== null && cpu0.ffmpegPid === cpu1.ffmpegPid ? cpuPercent(cpu0, cpu1, 'ffmpeg') : null,
      cpuXvfb: cpuPercent(cpu0, cpu1, 'xvfb'), cpuViewer: viewerPercent(cpu0, cpu1),
      ffmpegPid: cpu0.ffmpegPid, ffmpegRestarted: cpu0.ffmpegPid !== cpu1.ffmpegPid,
      clockOffsetMs: offset, clockDriftMs: offset1 - offset0,
      hostTx: videoTx(a.child.lines, logFrom, logTo),
      missedChanges: missedK,
      raw: { changes: changeList, events: events.map((e) => ({ ...e, wall: toWall(e.pres) })) },
    };
  } finally {
    await flasher.stop();
  }
}

async function runConfig(cfg) {
  const hooks = [];
  const defer = cleanup({ after: (fn) => hooks.push(fn) });
  try {
    const lab = labUp(2);
    defer(() => lab.down());
    lab.defaultRoute(2); // Chromium gathers no candidates without one

    const { xvfb, display, a, invite, b } = await startSharedHostAndRelay(defer, lab, cfg.screen, { bin: DESKTOP });

    const browser = await launchBrowser({ netns: lab.ns(2), args: WEBRTC_ARGS });
    defer(() => browser.close());
    const page = await openRelayPage(browser, b.page);
    await evaluate(page, SAMPLER);
    const timeOrigin = await evaluate(page, () => performance.timeOrigin);

    const connect = await evaluate(page, (arg) => window.__g2g.connect(arg), { invite, preset: cfg.preset });
    if (connect.status !== 200) throw new Error(`/api/connect answered ${connect.status}: ${connect.body}`);
    await waitFor(page, () => window.__g2g.firstFrame !== null, undefined, { timeout: 60000 });
    const first = await evaluate(page, () => ({ f: window.__g2g.firstFrame, offer: window.__g2g.offerAt, answered: window.__g2g.answeredAt }));
    await waitState(lab, a, 'connected');
    // Past the controller's 5 s warm-up and the first statistics window: a steady stream.
    await new Promise((r) => setTimeout(r, 6000));
    const notices = await evaluate(page, () => window.__g2g.notices);
    const size = await evaluate(page, () => ({ w: window.__g2g.video.videoWidth, h: window.__g2g.video.videoHeight }));
    const stream = notices.filter((n) => n.type === 'stream').pop() ?? null;

    const ctx = { lab, page, a, display, cfg, timeOrigin, xvfbPid: xvfb.pid };
    const kinds = [];
    for (const kind of KINDS) {
      kinds.push(await runKind(ctx, kind));
    }
    const adapt = a.child.lines.filter((l) => l.includes('[adapt]'));
    const session = connect.session;
    await evaluate(page, (arg) => window.__g2g.disconnect(arg), { invite, session }).catch(() => {});
    const captureLog = a.child.lines.filter((l) => /FFmpeg|capture|\[quality\]|\[adapt\]/.test(l));
    // How much of the start-up went into trying encoders: first FFmpeg start → first packet.
    const logTime = (re) => {
      const l = captureLog.find((x) => re.test(x));
      const m = l?.match(/time=(\S+)/);
      return m ? Date.parse(m[1]) : null;
    };
    const t0 = logTime(/starting FFmpeg capture/);
    const t1 = logTime(/desktop capture started/);
    const encoderTries = captureLog.filter((l) => /starting FFmpeg capture/.test(l)).length;
    return {
      config: cfg, stream, videoSize: size, adapt, captureLog, encoderTries,
      captureStartMs: t0 !== null && t1 !== null ? t1 - t0 : null,
      offerToFirstFrameMs: first.f.pres - first.offer,
      offerToAnswerMs: first.answered - first.offer, kinds,
    };
  } finally {
    await hooks[0]?.();
  }
}

// --- main -----------------------------------------------------------------------------------

const loadBefore = readFileSync('/proc/loadavg', 'utf8').trim();
const results = [];
for (const cfg of configs) {
  console.error(`g2g: ${cfg.name} (preset ${cfg.preset}, screen ${cfg.screen}) …`);
  results.push(await runConfig(cfg));
}
const loadAfter = readFileSync('/proc/loadavg', 'utf8').trim();
const cores = spawnSync('nproc', { encoding: 'utf8' }).stdout.trim();

console.log(`glass-to-glass (ms): change on the host's X screen (after XSync) → presentationTime of the viewer's first frame showing it`);
console.log(`machine: ${cores} cores, load before ${loadBefore.split(' ').slice(0, 3).join(' ')}, after ${loadAfter.split(' ').slice(0, 3).join(' ')}`);
console.log(`${changes} changes per kind, every ${intervalMs}+U(0,${jitterMs}) ms; n = changes timed; ` +
  `unsure = changes left out because the flasher's clock reading came over ${UNSURE_US / 1000} ms after its drawing`);
for (const r of results) {
  const s = r.stream;
  console.log('');
  console.log(`${r.config.name}: preset "${r.config.preset}", stream notice ${s ? `${s.width}x${s.height}@${s.fps} ${s.kbps} kbps` : 'none'}, ` +
    `video ${r.videoSize.w}x${r.videoSize.h}; offer→answer ${fmt(r.offerToAnswerMs, 0)} ms, ` +
    `offer→first frame ${fmt(r.offerToFirstFrameMs, 0)} ms, ` +
    `of which ${fmt(r.captureStartMs, 0)} ms from the first FFmpeg start to the first packet (${r.encoderTries} encoder tries)`);
  if (r.adapt.length) console.log(`  adaptive changes: ${r.adapt.length} (${r.adapt[0]})`);
  console.log('  kind     n/of   p50    p95    min    max  | exp p50/p95 | recv p50/p95 | video kB/s  all kB/s  fps  host fps | jb ms dec ms | cpu desktop ffmpeg (Xvfb, viewer) | clock off/drift');
  for (const k of r.kinds) {
    console.log(`  ${k.kind.padEnd(8)} ${`${k.matched}/${k.changes}`.padStart(5)} ${fmt(k.p50).padStart(6)} ${fmt(k.p95).padStart(6)} ` +
      `${fmt(k.min).padStart(6)} ${fmt(k.max).padStart(6)} | ${fmt(k.expP50)}/${fmt(k.expP95)} | ${fmt(k.recvP50)}/${fmt(k.recvP95)} | ` +
      `${fmt(k.videoBytesPerSec / 1000, 0).padStart(9)} ${fmt(k.transportBytesPerSec / 1000, 0).padStart(9)} ${fmt(k.decodedFps, 1).padStart(4)} ${fmt(k.hostTx.fps, 1).padStart(8)} | ` +
      `${fmt(k.jitterBufferMs)} ${fmt(k.decodeMs)} | ${fmt(k.cpuDesktop, 0).padStart(6)}% ${fmt(k.cpuFFmpeg, 0).padStart(5)}%${k.ffmpegRestarted ? ' (restarted)' : ''} (${fmt(k.cpuXvfb, 0)}%, ${fmt(k.cpuViewer, 0)}%) | ` +
      `${fmt(k.clockOffsetMs, 2)}/${fmt(k.clockDriftMs, 2)}` +
      (k.missed || k.negative ? `  missed ${k.missed} [${k.missedChanges.join(',')}], negative ${k.negative}` : '') +
      (k.unsure ? `  unsure ${k.unsure}` : ''));
  }
}
if (opt.json) writeFileSync(opt.json, JSON.stringify({ loadBefore, loadAfter, changes, intervalMs, jitterMs, results }, null, 2));
