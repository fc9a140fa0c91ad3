#!/usr/bin/env node
// Glass-to-glass latency of the whole path: host screen → damage-driven grab → encoder → RTP → WebRTC → the
// viewer page's decoder → compositor. Not a test: it prints figures, asserts nothing about speed.
//
// The host, corvantis-desktop --headless, shares its own Xvfb in lab host 1. A second headless
// program, B, runs in lab host 2, and Debian's Chromium in host 2 opens B's page and connects to
// the host through B's /api/connect with the preset of the configuration (as the page does). The
// flasher (g2g_flasher) changes the host's screen at known wall-clock times; the sampler in the
// page (sampler.js) timestamps the first presented frame of every change. Both run on this
// machine's one CLOCK_REALTIME.
//
// A reference runs beside it in the same lab: x11vnc (-defer 0 -wait 5 -nonap) on its own Xvfb
// in host 1, websockify there serving noVNC and bridging to it, and noVNC (quality 9, compression
// 0, no scaling) in host 2's Chromium, timed by sampler-vnc.js when its canvas is drawn. The
// targets run in alternation, round by round, with the same flasher.
//
// Usage (root; the lab needs network namespaces; tests/browser needs `npm ci`; scripts/deps.sh bench):
//   node bench/g2g/run.mjs --build build-g2g [--changes 80] [--interval-ms 400] [--jitter-ms 60]
//                          [--only 720p30|1080p60] [--rounds 2] [--static-s 10]
//                          [--targets ours,reference] [--x11grab] [--json out.json] [--shots] [--logs]
// --x11grab adds a third target: ours with CORVANTIS_DAMAGE_CAPTURE=0, the x11grab fallback.
// --shots saves a screenshot of the viewer page halfway through every run in <build>/artifacts.
// --logs saves the host program's log of each of our runs there too (g2g-<config>-<target>-r<N>.log).
import { spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, readFileSync, readdirSync, symlinkSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { evaluate, launchBrowser, openRelayPage, screenshot, waitFor, WEBRTC_ARGS } from '../../tests/browser/lib/browser.mjs';
import { cleanup } from '../../tests/browser/lib/cleanup.mjs';
import { labAvailable, labUp } from '../../tests/browser/lib/lab.mjs';
import { startSharedHostAndRelay, tempDir, waitState } from '../../tests/browser/lib/desktop.mjs';
import { CLK_TCK, cpuTicks, spawn } from '../../tests/browser/lib/process.mjs';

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
    logs: { type: 'boolean', default: false },
    rounds: { type: 'string', default: '2' },
    'static-s': { type: 'string', default: '10' },
    x11grab: { type: 'boolean', default: false },
    targets: { type: 'string', default: 'ours,reference' },
    input: { type: 'string', default: '60' },
    'input-only': { type: 'boolean', default: false },
    'input-load': { type: 'string', default: '0' },
    'input-events': { type: 'boolean', default: false },
    'input-raw': { type: 'boolean', default: false },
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
const POINTER_WATCH = built(['g2g_pointer_watch'], ['bench', 'g2g_pointer_watch']);
const changes = Number(opt.changes);
const intervalMs = Number(opt['interval-ms']);
const jitterMs = Number(opt['jitter-ms']);
if (!Number.isInteger(changes) || changes < 6) fail('--changes must be a whole number of at least 6');
if (!Number.isInteger(intervalMs) || intervalMs < 100) fail('--interval-ms must be at least 100');
if (!Number.isInteger(jitterMs) || jitterMs < 0) fail('--jitter-ms must be 0 or more');
const rounds = Number(opt.rounds);
const staticS = Number(opt['static-s']);
if (!Number.isInteger(rounds) || rounds < 1) fail('--rounds must be a whole number of at least 1');
if (!(staticS >= 1)) fail('--static-s must be at least 1');
// ours: the program as shipped (damage-driven capture); reference: the tuned VNC server; x11grab:
// ours with the capture forced to its fallback, FFmpeg's x11grab polling at the frame rate.
const TARGETS = [...new Set([...opt.targets.split(','), ...(opt.x11grab ? ['x11grab'] : [])])];
if (TARGETS.some((t) => !['ours', 'reference', 'x11grab'].includes(t))) fail('--targets takes ours, reference and x11grab');
const NOVNC = '/usr/share/novnc';
const configs = CONFIGS.filter((c) => !opt.only || c.name === opt.only);
if (configs.length === 0) fail(`--only takes ${CONFIGS.map((c) => c.name).join(' or ')}`);
const inputMoves = Number(opt.input);
if (!Number.isInteger(inputMoves) || inputMoves < 0) fail('--input must be a whole number (0: no input figure)');
if (opt['input-only'] && inputMoves === 0) fail('--input-only needs --input above 0');
const inputLoad = Number(opt['input-load']);
if (!Number.isInteger(inputLoad) || inputLoad < 0 || inputLoad > 16) fail('--input-load must be 0..16');
for (const f of [DESKTOP, FLASHER, ...(inputMoves ? [POINTER_WATCH] : [])]) {
  if (!existsSync(f)) fail(`${f} is not built (ninja -C ${build} corvantis-desktop g2g_flasher g2g_pointer_watch)`);
}
if (TARGETS.includes('reference')) {
  for (const tool of ['x11vnc', 'websockify']) {
    if (spawnSync('sh', ['-c', `command -v ${tool}`]).status !== 0) fail(`${tool} is missing (scripts/deps.sh bench)`);
  }
  if (!existsSync(join(NOVNC, 'core', 'rfb.js'))) fail(`noVNC is missing in ${NOVNC} (scripts/deps.sh bench)`);
}
const avail = labAvailable();
if (!avail.ok) fail(avail.reason);

process.env.CORVANTIS_ARTIFACTS ??= join(build, 'artifacts');
const SHARED = readFileSync(join(here, 'sampler-common.js'), 'utf8');
const SAMPLER = `${SHARED}\n${readFileSync(join(here, 'sampler.js'), 'utf8')}`;
const INPUT_COMMON = readFileSync(join(here, 'input-common.js'), 'utf8');
const INPUT_DRIVER = `${INPUT_COMMON}\n${readFileSync(join(here, 'input-driver.js'), 'utf8')}`;
const INPUT_DRIVER_VNC = `${INPUT_COMMON}\n${readFileSync(join(here, 'input-driver-vnc.js'), 'utf8')}`;
const SAMPLER_VNC = `${SHARED}\n${readFileSync(join(here, 'sampler-vnc.js'), 'utf8')}`;

// --- process CPU from /proc -------------------------------------------------------------------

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

// server: the sharing process (corvantis-desktop, or x11vnc); helpers(): the pids of its helpers
// (the FFmpeg child; websockify and the child it forks per connection).
function cpuSnapshot(serverPid, helpers, xvfbPid, viewerNs) {
  const helper = new Map();
  for (const pid of helpers()) {
    const t = cpuTicks(pid);
    if (t !== null) helper.set(pid, t);
  }
  return {
    at: performance.now(),
    server: cpuTicks(serverPid),
    xvfb: cpuTicks(xvfbPid),
    viewer: viewerTicks(viewerNs),
    helper,
  };
}

// Helper CPU over processes present at both ends; null when none was (an FFmpeg restart in between).
function helperPercent(a, b) {
  let ticks = 0;
  let both = 0;
  for (const [pid, t] of b.helper) if (a.helper.has(pid)) { ticks += t - a.helper.get(pid); both++; }
  return both ? (ticks / CLK_TCK) / ((b.at - a.at) / 1000) * 100 : null;
}

// Children of ppid (with the given command name, when given).
function childrenOf(ppid, comm) {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const c = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const ppidOf = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppidOf === ppid && (comm === undefined || c === comm)) out.push(Number(name));
    } catch { /* ended meanwhile */ }
  }
  return out;
}

// Bytes received on the viewer host's lab interfaces: the whole transport of either target.
function rxBytes(ns) {
  const r = spawnSync('ip', ['netns', 'exec', ns, 'cat', '/proc/net/dev'], { encoding: 'utf8' });
  let sum = 0;
  for (const line of (r.stdout ?? '').split('\n').slice(2)) {
    const m = line.match(/^\s*([^:]+):\s*(\d+)/);
    if (m && m[1] !== 'lo') sum += Number(m[2]);
  }
  return sum;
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
  const pairs = []; // { ch, e } of every change with a sure time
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
    if (e.exp !== null) lat.exp.push(toWall(e.exp) - ch.t);
    lat.pres.push(toWall(e.pres) - ch.t);
    if (e.recv !== null) lat.recv.push(toWall(e.recv) - ch.t);
    pairs.push({ ch, e });
  }
  for (const v of [lat.exp, lat.pres, lat.recv]) v.sort((a, b) => a - b);
  return { lat, pairs, missedK, unsure, spurious: events.length - (changeList.length - missedK.length) };
}

// The stages of our path, from the host's frame trace (CORVANTIS_FRAME_TRACE=1: every grab of the
// damage-driven capture, and per RTP frame the arrival of its first packet from FFmpeg and the
// writing of its first and last packet to the track, wall-clock µs) and the viewer's frame times.
// A matched change is followed through the frame it was seen in (the RTP timestamp names it).
// Without a grab line (x11grab) capture and encoding are one stage.
const STAGES = [
  ['paint→grab', 'the damage notice and the wait for the drawing to settle'],
  ['grab→encoded', 'copy, FFmpeg\'s conversion and encoding (with x11grab: from the paint)'],
  ['encoded→first sent', 'our receive queue and the pacer'],
  ['first→last sent', 'pacing the frame\'s packets'],
  ['last sent→received', 'network and the viewer\'s receive side'],
  ['received→decoded', 'the viewer\'s jitter buffer and decoder'],
  ['decoded→presented', 'handing the picture to the compositor'],
];
function stageBreakdown(pairs, toWall, lines) {
  const frames = new Map();
  const grabs = [];
  for (const l of lines) {
    let m = l.match(/\[frame-trace\] frame ts=(\d+) in=(\d+) first=(\d+) last=(\d+)/);
    if (m) { frames.set(Number(m[1]), { in: Number(m[2]) / 1000, first: Number(m[3]) / 1000, last: Number(m[4]) / 1000 }); continue; }
    m = l.match(/\[frame-trace\] grab at=(\d+)/);
    if (m) grabs.push(Number(m[1]) / 1000);
  }
  const per = STAGES.map(() => []);
  let traced = 0;
  for (const { ch, e } of pairs) {
    const f = e.rtp !== null && e.rtp !== undefined ? frames.get(e.rtp) : undefined;
    if (!f || e.recv === null || e.proc === null) continue;
    traced++;
    // The grab this frame came from: the last one before its first packet came out of FFmpeg.
    let grab = null;
    for (const g of grabs) if (g <= f.in && g >= ch.t - 1) grab = g;
    const recv = toWall(e.recv);
    const decoded = recv + e.proc * 1000;
    const points = [ch.t, grab, f.in, f.first, f.last, recv, decoded, toWall(e.pres)];
    for (let i = 0; i < STAGES.length; i++) {
      if (i === 0 && grab === null) continue;
      const from = i === 1 && grab === null ? ch.t : points[i];
      per[i].push(points[i + 1] - from);
    }
  }
  return { traced, stages: per.map((v) => v.sort((a, b) => a - b)) };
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

// One run of `changes` screen changes of one kind against the target set up in ctx.
async function runKind(ctx, kind) {
  const { lab, page, display, cfg, timeOrigin, target, round } = ctx;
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
    const logFrom = ctx.log ? ctx.log.lines.length : 0;
    const cpu0 = ctx.cpu();
    const net0 = { at: performance.now(), bytes: rxBytes(lab.ns(2)) };
    const st0 = ctx.ours ? await evaluate(page, () => window.__g2g.stats()) : null;

    const total = 1500 + changes * (intervalMs + jitterMs) + 60000;
    if (opt.shots) {
      await flasher.waitForLine(new RegExp(`^change ${Math.floor(changes / 2)} `), { timeout: total });
      await new Promise((r) => setTimeout(r, intervalMs / 2));
      await screenshot(page, `g2g-${cfg.name}-${target}-${kind}-r${round}`);
    }
    await flasher.waitForLine(/^done \d+$/, { timeout: total });
    const cpu1 = ctx.cpu();
    const net1 = { at: performance.now(), bytes: rxBytes(lab.ns(2)) };
    const st1 = ctx.ours ? await evaluate(page, () => window.__g2g.stats()) : null;
    // The last changes are still on their way.
    await new Promise((r) => setTimeout(r, 2000));
    const offset1 = await evaluate(page, () => window.__g2g.clockOffset());
    const events = await evaluate(page, () => window.__g2g.take());
    const logTo = ctx.log ? ctx.log.lines.length : 0;

    const changeList = flasher.lines
      .map((l) => l.match(/^change (\d+) (\d+) (\d+) (\d+)$/))
      .filter(Boolean)
      .map((m) => ({ k: Number(m[1]), c: Number(m[2]), t: Number(BigInt(m[3]) / 1000n) / 1000, syncUs: Number(m[4]) }));
    const offset = (offset0 + offset1) / 2;
    const toWall = (t) => timeOrigin + t - offset;
    const { lat, pairs, missedK, unsure, spurious } = matchChanges(changeList, events, toWall, palette.length);
    const out = {
      target, round, config: cfg.name, kind, changes: changeList.length, matched: lat.pres.length, missed: missedK.length, unsure, spurious,
      negative: lat.pres.filter((v) => v < 0).length, pres: lat.pres,
      p50: percentile(lat.pres, 50), p95: percentile(lat.pres, 95),
      expP50: percentile(lat.exp, 50), expP95: percentile(lat.exp, 95),
      recvP50: percentile(lat.recv, 50), recvP95: percentile(lat.recv, 95),
      min: lat.pres[0] ?? null, max: lat.pres[lat.pres.length - 1] ?? null,
      netBytesPerSec: (net1.bytes - net0.bytes) / ((net1.at - net0.at) / 1000),
      cpuServer: cpuPercent(cpu0, cpu1, 'server'),
      cpuHelper: helperPercent(cpu0, cpu1),
      helperRestarted: [...cpu1.helper.keys()].some((pid) => !cpu0.helper.has(pid)),
      cpuXvfb: cpuPercent(cpu0, cpu1, 'xvfb'), cpuViewer: viewerPercent(cpu0, cpu1),
      clockOffsetMs: offset, clockDriftMs: offset1 - offset0,
      missedChanges: missedK,
      raw: { changes: changeList, events: events.map((e) => ({ ...e, wall: toWall(e.pres) })) },
    };
    if (ctx.ours) {
      const secs = (st1.at - st0.at) / 1000;
      const v0 = st0.video ?? {};
      const v1 = st1.video ?? {};
      const dFrames = (v1.jbCount ?? 0) - (v0.jbCount ?? 0);
      Object.assign(out, {
        videoBytesPerSec: ((v1.bytes + v1.headerBytes) - (v0.bytes + v0.headerBytes)) / secs,
        decodedFps: (v1.decoded - v0.decoded) / secs,
        dropped: v1.dropped - v0.dropped, lost: v1.lost - v0.lost,
        jitterBufferMs: dFrames > 0 ? ((v1.jbDelay - v0.jbDelay) / dFrames) * 1000 : null,
        decodeMs: (v1.decoded - v0.decoded) > 0 ? ((v1.decodeTime - v0.decodeTime) / (v1.decoded - v0.decoded)) * 1000 : null,
        frameSize: `${v1.width}x${v1.height}`, decoder: v1.decoder, rttMs: st1.rttMs ?? null,
        hostTx: videoTx(ctx.log.lines, logFrom, logTo),
        breakdown: stageBreakdown(pairs, toWall, ctx.log.lines.slice(logFrom, logTo)),
      });
    }
    return out;
  } finally {
    await flasher.stop();
  }
}

// --- input: the page's send of a pointer move → the X server's motion event ---------------------

// Moves come every U(INPUT_GAP_MS) ms; busy runs change the whole picture every
// INPUT_BUSY_INTERVAL_MS + U(0, 30) ms meanwhile, so the host encodes and sends video while moves
// arrive.
const INPUT_GAP_MS = [30, 90];
const INPUT_BUSY_INTERVAL_MS = 100;
const INPUT_LABELS = { idle: 'idle (static screen)', busy: `busy (a new picture every ${INPUT_BUSY_INTERVAL_MS}+U(0,30) ms)` };

// Pairs each stamped send with the first later motion at its pixel (in order: a motion is used
// once). A move the host dropped or shed has no motion and counts as unmatched.
function matchMoves(sends, motions, toWall) {
  const lat = [];
  const pairs = [];
  let j = 0;
  for (const s of sends) {
    const sent = toWall(s.t);
    for (let i = j; i < motions.length; i++) {
      const m = motions[i];
      if (m.x !== s.x || m.y !== s.y) continue;
      lat.push(m.t - sent);
      pairs.push({ seq: s.seq, sent, seen: m.t });
      j = i + 1;
      break;
    }
  }
  return { lat: [...lat].sort((a, b) => a - b), pairs };
}

// The host's input trace (CORVANTIS_INPUT_TRACE=1): per pointer message, wall-clock µs of the
// kernel's arrival of its datagram, the network thread's read of it, the SCTP stack's delivery of
// the message, the handler's start and the backend call's end.
function inputStages(pairs, lines) {
  const trace = new Map();
  for (const l of lines) {
    const m = l.match(/\[input-trace\] move seq=(\d+) arrived=(\d+) read=(\d+) sctp=(\d+) handler=(\d+) applied=(\d+)/);
    if (m) trace.set(Number(m[1]), m.slice(2, 7).map((v) => Number(v) / 1000));
  }
  const names = ['send→arrived', 'arrived→read', 'read→sctp', 'sctp→handler', 'handler→applied', 'applied→event'];
  const per = names.map(() => []);
  let traced = 0;
  for (const p of pairs) {
    const t = trace.get(p.seq);
    // A message completed on usrsctp's own thread has no datagram times.
    if (!t || t.some((v) => v === 0)) continue;
    traced++;
    const points = [p.sent, ...t, p.seen];
    for (let i = 0; i < names.length; i++) per[i].push(points[i + 1] - points[i]);
  }
  return { traced, names, stages: per.map((v) => v.sort((a, b) => a - b)) };
}

async function inputRun(ctx, busy, seed) {
  const { lab, page, display, timeOrigin } = ctx;
  // High priority, like the flasher: it sleeps nearly all the time, and its stamps should not
  // wait for a core.
  const watch = lab.spawn(1, ['nice', '-n', '-15', POINTER_WATCH, '--display', display]);
  let flasher = null;
  const spinners = [];
  try {
    const ready = await watch.waitForLine(/^ready (\d+)x(\d+)$/, { timeout: 30000 });
    const width = Number(ready[1]);
    const height = Number(ready[2]);
    if (busy) {
      const count = Math.ceil((inputMoves * INPUT_GAP_MS[1]) / INPUT_BUSY_INTERVAL_MS) + 10;
      flasher = lab.spawn(1, ['nice', '-n', '-15', FLASHER, '--display', display, '--mode', 'picture', '--count', `${count}`,
        '--interval-ms', `${INPUT_BUSY_INTERVAL_MS}`, '--jitter-ms', '30', '--lead-ms', '0', '--seed', `${seed}`]);
      await flasher.waitForLine(/^change 3 /, { timeout: 60000 });
    }
    // A busy machine: processes that only spin, at normal priority, for the length of the run.
    for (let i = 0; i < inputLoad; i++) spinners.push(spawn(['sh', '-c', 'while :; do :; done'], { name: 'spin' }));
    const offset0 = await evaluate(page, () => window.__g2g.clockOffset());
    const cpu0 = ctx.cpu();
    const load0 = readFileSync('/proc/loadavg', 'utf8').split(' ')[0];
    const logFrom = ctx.log ? ctx.log.lines.length : 0;
    const run = ctx.ours && opt['input-events'] ? await mouseMoves(page, width, height, seed)
      : await evaluate(page, (arg) => window.__g2g.inputRun(arg),
        { moves: inputMoves, minGapMs: INPUT_GAP_MS[0], maxGapMs: INPUT_GAP_MS[1], width, height, seed });
    if (run.error) throw new Error(`input run: ${run.error}`);
    const cpu1 = ctx.cpu();
    const logTo = ctx.log ? ctx.log.lines.length : 0;
    // The last moves are still on their way.
    await new Promise((r) => setTimeout(r, 500));
    const offset1 = await evaluate(page, () => window.__g2g.clockOffset());
    const offset = (offset0 + offset1) / 2;
    const toWall = (t) => timeOrigin + t - offset;
    const motions = watch.lines
      .map((l) => l.match(/^motion (-?\d+) (-?\d+) (\d+)$/))
      .filter(Boolean)
      .map((m) => ({ x: Number(m[1]), y: Number(m[2]), t: Number(BigInt(m[3]) / 1000n) / 1000 }));
    const { lat, pairs } = matchMoves(run.sends, motions, toWall);
    return {
      busy, moves: inputMoves, sent: run.sends.length, unsent: run.unsent, matched: lat.length, lat,
      eventDelays: run.delays ? [...run.delays].sort((a, b) => a - b) : null,
      p50: percentile(lat, 50), p95: percentile(lat, 95), max: lat[lat.length - 1] ?? null,
      negative: lat.filter((v) => v < 0).length,
      cpuServer: cpuPercent(cpu0, cpu1, 'server'), cpuHelper: helperPercent(cpu0, cpu1), cpuXvfb: cpuPercent(cpu0, cpu1, 'xvfb'),
      hostFps: ctx.log ? videoTx(ctx.log.lines, logFrom, logTo).fps : null, load: `${load0}→${readFileSync('/proc/loadavg', 'utf8').split(' ')[0]}`,
      clockOffsetMs: offset, clockDriftMs: offset1 - offset0,
      stages: ctx.log ? inputStages(pairs, ctx.log.lines.slice(logFrom)) : { traced: 0 },
    };
  } finally {
    for (const sp of spinners) await sp.stop();
    if (flasher) await flasher.stop();
    await watch.stop();
  }
}

// --input-events: the mouse moved by the browser's automation (CDP Input.dispatchMouseEvent) over
// the page, whose pointermove events (pointerrawupdate with --input-raw) feed the page's input
// code; same gaps as the page's moves.
async function mouseMoves(page, width, height, seed) {
  const l = await evaluate(page, (arg) => window.__g2g.inputListen(arg), { width, height, raw: opt['input-raw'] });
  if (l.error) return l;
  let s = seed;
  const rand = () => { s = (s * 1103515245 + 12345) % 2147483648; return s / 2147483648; };
  for (let i = 0; i < inputMoves; i++) {
    await new Promise((r) => setTimeout(r, INPUT_GAP_MS[0] + rand() * (INPUT_GAP_MS[1] - INPUT_GAP_MS[0])));
    await page.mouse.move(Math.floor(rand() * l.viewport.width), Math.floor(rand() * l.viewport.height));
  }
  await new Promise((r) => setTimeout(r, 50));
  return evaluate(page, () => window.__g2g.inputStop());
}

// One idle and one busy run of pointer moves through the viewer's input path.
async function measureInput(ctx) {
  await evaluate(ctx.page, ctx.ours ? INPUT_DRIVER : INPUT_DRIVER_VNC);
  const idle = await inputRun(ctx, false, 2 * ctx.round + 1);
  const busy = await inputRun(ctx, true, 2 * ctx.round + 2);
  return { idle, busy };
}

function printInput(r) {
  const withInput = r.legs.filter((l) => l.input);
  if (!withInput.length) return;
  console.log(`  input (ms): the viewer's hand-over of a pointer move (ours: to its data channel; reference: noVNC's PointerEvent to ` +
    `its WebSocket) → the host's X server reports the motion (an X client on its screen, matched by position); ` +
    `${inputMoves} moves per run every U(${INPUT_GAP_MS.join(',')}) ms` + (inputLoad ? `; ${inputLoad} spinning processes meanwhile` : ''));
  const pool = (legs, which) => legs.flatMap((l) => l.input[which].lat).sort((a, b) => a - b);
  for (const which of ['idle', 'busy']) for (const target of [...new Set(withInput.map((l) => l.target))]) {
    const legs = withInput.filter((l) => l.target === target);
    const all = pool(legs, which);
    const ref = target === 'reference' ? [] : pool(withInput.filter((l) => l.target === 'reference'), which);
    const n = legs.reduce((s, l) => s + l.input[which].moves, 0);
    const vs = (p) => ratio(percentile(all, p), percentile(ref, p));
    console.log(`    ${INPUT_LABELS[which].padEnd(44)} ${target.padEnd(10)} ${`${all.length}/${n}`.padStart(7)}  p50 ${fmt(percentile(all, 50), 2)} ${vs(50)}  ` +
      `p95 ${fmt(percentile(all, 95), 2)} ${vs(95)}  max ${fmt(all[all.length - 1], 2)}`);
    for (const l of legs) {
      const k = l.input[which];
      console.log(`      ${l.target} r${l.round}: ${k.matched}/${k.moves} (sent ${k.sent}) p50 ${fmt(k.p50, 2)} p95 ${fmt(k.p95, 2)} ` +
        `max ${fmt(k.max, 2)} | cpu server ${fmt(k.cpuServer, 0)}% helper ${fmt(k.cpuHelper, 0)}% Xvfb ${fmt(k.cpuXvfb, 0)}%, host fps ${fmt(k.hostFps, 1)}, load ${k.load} | clock ${fmt(k.clockOffsetMs, 2)}/${fmt(k.clockDriftMs, 2)}` +
        (k.negative ? ` negative ${k.negative}` : ''));
      if (k.eventDelays?.length) {
        const d = k.eventDelays;
        console.log(`        browser's ${opt['input-raw'] ? 'pointerrawupdate' : 'pointermove'}: event timeStamp → handler p50 ${fmt(percentile(d, 50), 2)} p95 ${fmt(percentile(d, 95), 2)} ` +
          `max ${fmt(d[d.length - 1], 2)} (${d.length} events, not part of the figure above)`);
      }
      const st = k.stages;
      if (st.traced) {
        console.log(`        stages p50/p95/max (${st.traced} traced): ` + st.names.map((name, i) =>
          `${name} ${fmt(percentile(st.stages[i], 50), 2)}/${fmt(percentile(st.stages[i], 95), 2)}/${fmt(st.stages[i][st.stages[i].length - 1], 2)}`).join(' · '));
      }
    }
  }
}

// The cost of a desktop where nothing changes: CPU of the sharing side and what reaches the viewer.
async function measureStatic(ctx) {
  const cpu0 = ctx.cpu();
  const net0 = { at: performance.now(), bytes: rxBytes(ctx.lab.ns(2)) };
  await new Promise((r) => setTimeout(r, staticS * 1000));
  const cpu1 = ctx.cpu();
  const net1 = { at: performance.now(), bytes: rxBytes(ctx.lab.ns(2)) };
  return {
    seconds: (net1.at - net0.at) / 1000,
    kbitPerSec: ((net1.bytes - net0.bytes) * 8) / ((net1.at - net0.at) / 1000) / 1000,
    cpuServer: cpuPercent(cpu0, cpu1, 'server'),
    cpuHelper: helperPercent(cpu0, cpu1),
  };
}

async function runKinds(ctx) {
  const kinds = [];
  for (const kind of KINDS) kinds.push(await runKind(ctx, kind));
  return kinds;
}

// Our program: corvantis-desktop --headless sharing its own Xvfb in host 1, viewed through program B
// in host 2 by the WebRTC sampler page.
async function runOurs(base, target) {
  const { lab, browser, cfg } = base;
  const hooks = [];
  const defer = cleanup({ after: (fn) => hooks.push(fn) });
  const saved = process.env.CORVANTIS_DAMAGE_CAPTURE;
  const savedTrace = process.env.CORVANTIS_FRAME_TRACE;
  const savedInputTrace = process.env.CORVANTIS_INPUT_TRACE;
  try {
    // The capture source is read from the host program's environment.
    if (target === 'x11grab') process.env.CORVANTIS_DAMAGE_CAPTURE = '0';
    else delete process.env.CORVANTIS_DAMAGE_CAPTURE;
    // A log line per frame with its grab and send times, for the stage breakdown; one per pointer
    // move for the input figure's stages.
    process.env.CORVANTIS_FRAME_TRACE = '1';
    if (inputMoves) process.env.CORVANTIS_INPUT_TRACE = '1';
    let started;
    try {
      started = await startSharedHostAndRelay(defer, lab, cfg.screen, { bin: DESKTOP });
    } finally {
      if (saved === undefined) delete process.env.CORVANTIS_DAMAGE_CAPTURE;
      else process.env.CORVANTIS_DAMAGE_CAPTURE = saved;
      if (savedTrace === undefined) delete process.env.CORVANTIS_FRAME_TRACE;
      else process.env.CORVANTIS_FRAME_TRACE = savedTrace;
      if (savedInputTrace === undefined) delete process.env.CORVANTIS_INPUT_TRACE;
      else process.env.CORVANTIS_INPUT_TRACE = savedInputTrace;
    }
    const { xvfb, display, a, invite, b } = started;
    const page = await openRelayPage(browser, b.page);
    defer(() => page.close());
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

    const ctx = {
      ...base, target, ours: true, page, display, timeOrigin, log: a.child,
      cpu: () => cpuSnapshot(a.child.pid, () => childrenOf(a.child.pid, 'ffmpeg'), xvfb.pid, lab.ns(2)),
    };
    const still = opt['input-only'] ? null : await measureStatic(ctx);
    const kinds = opt['input-only'] ? [] : await runKinds(ctx);
    const input = inputMoves ? await measureInput(ctx) : null;
    await evaluate(page, (arg) => window.__g2g.disconnect(arg), { invite, session: connect.session }).catch(() => {});
    if (opt.logs) {
      writeFileSync(join(process.env.CORVANTIS_ARTIFACTS, `g2g-${cfg.name}-${target}-r${base.round}.log`),
        `${a.child.lines.join('\n')}\n`);
    }
    const captureLog = a.child.lines.filter((l) => /FFmpeg|capture|\[quality\]|\[adapt\]/.test(l));
    // How much of the start-up went into trying encoders: first FFmpeg start → first packet.
    const logTime = (re) => {
      const l = captureLog.find((x) => re.test(x));
      const m = l?.match(/time=(\S+)/);
      return m ? Date.parse(m[1]) : null;
    };
    const t0 = logTime(/starting FFmpeg capture/);
    const t1 = logTime(/desktop capture started/);
    return {
      target, round: base.round, stream, videoSize: size, still, kinds, input,
      adapt: a.child.lines.filter((l) => l.includes('[adapt]')),
      // What the first capture ran with: the encoder and whether the damage-driven capture was on.
      captureMode: (a.child.lines.find((l) => /starting FFmpeg capture/.test(l)) ?? '').match(/encoder=\S+|damage=\S+/g)?.join(' ') ?? '',
      encoderTries: captureLog.filter((l) => /starting FFmpeg capture/.test(l)).length,
      captureStartMs: t0 !== null && t1 !== null ? t1 - t0 : null,
      offerToFirstFrameMs: first.f.pres - first.offer,
      offerToAnswerMs: first.answered - first.offer,
    };
  } finally {
    await hooks[0]?.();
  }
}

// The reference: x11vnc on its own Xvfb in host 1, websockify in host 1 serving noVNC's files and
// bridging to it, and noVNC in host 2's Chromium at quality 9, compression 0, scaling off.
const VNC_PORT = 5900;
const WEB_PORT = 6080;
async function runReference(base) {
  const { lab, browser, cfg } = base;
  const hooks = [];
  const defer = cleanup({ after: (fn) => hooks.push(fn) });
  try {
    const web = tempDir(defer, 'g2g-novnc');
    for (const d of ['core', 'vendor']) symlinkSync(join(NOVNC, d), join(web, d));
    copyFileSync(join(here, 'vnc.html'), join(web, 'vnc.html'));

    const xvfb = lab.spawn(1, ['Xvfb', '-displayfd', '1', '-screen', '0', cfg.screen, '-nolisten', 'tcp']);
    defer(() => xvfb.stop());
    const display = `:${(await xvfb.waitForLine(/^(\d+)$/, { timeout: 20000 }))[1]}`;
    // View only, unless the input figure is measured (the viewer stays view only outside its runs).
    const vnc = lab.spawn(1, ['x11vnc', '-display', display, '-defer', '0', '-wait', '5', '-nonap',
      '-forever', '-shared', '-nopw', '-localhost', '-rfbport', `${VNC_PORT}`, ...(inputMoves ? [] : ['-viewonly'])]);
    defer(() => vnc.stop());
    await vnc.waitForLine(new RegExp(`^PORT=${VNC_PORT}$`), { timeout: 30000 });
    const ws = lab.spawn(1, ['websockify', '--web', web, `${WEB_PORT}`, `127.0.0.1:${VNC_PORT}`]);
    defer(() => ws.stop());
    await ws.waitForLine(/Listen(ing)? on/, { timeout: 30000 });

    const page = await browser.newPage();
    defer(() => page.close());
    const origin = `http://${lab.address(1)}:${WEB_PORT}`;
    await page.goto(`${origin}/vnc.html`, { waitUntil: 'load', timeout: 30000 });
    await waitFor(page, () => typeof window.RFB === 'function', undefined, { timeout: 30000 });
    await evaluate(page, SAMPLER_VNC);
    const timeOrigin = await evaluate(page, () => performance.timeOrigin);
    const c = await evaluate(page, (arg) => window.__g2g.connect(arg),
      { url: `ws://${lab.address(1)}:${WEB_PORT}/`, quality: 9, compression: 0 });
    if (!c.canvas) throw new Error('noVNC made no canvas');
    await waitFor(page, () => window.__g2g.state === 'connected' && window.__g2g.firstFrame !== null, undefined, { timeout: 60000 });
    const first = await evaluate(page, () => window.__g2g.firstFrame.pres - window.__g2g.offerAt);
    await new Promise((r) => setTimeout(r, 3000));
    const ctx = {
      ...base, target: 'reference', ours: false, page, display, timeOrigin, log: null,
      cpu: () => cpuSnapshot(vnc.pid, () => [ws.pid, ...childrenOf(ws.pid)], xvfb.pid, lab.ns(2)),
    };
    const still = opt['input-only'] ? null : await measureStatic(ctx);
    const kinds = opt['input-only'] ? [] : await runKinds(ctx);
    const input = inputMoves ? await measureInput(ctx) : null;
    const state = await evaluate(page, () => ({ state: window.__g2g.state, draws: window.__g2g.draws, checkMs: window.__g2g.checkMs }));
    if (state.state !== 'connected') throw new Error(`noVNC ${state.state}`);
    await evaluate(page, () => window.__g2g.disconnect());
    return { target: 'reference', round: base.round, still, kinds, input, connectToFirstDrawMs: first, draws: state.draws, samplerMs: state.checkMs };
  } finally {
    await hooks[0]?.();
  }
}

// Every target of one configuration in one lab and one browser, in alternation round by round.
async function runConfig(cfg) {
  const hooks = [];
  const defer = cleanup({ after: (fn) => hooks.push(fn) });
  try {
    const lab = labUp(2);
    defer(() => lab.down());
    lab.defaultRoute(2); // Chromium gathers no candidates without one
    const browser = await launchBrowser({ netns: lab.ns(2), args: WEBRTC_ARGS });
    defer(() => browser.close());
    const legs = [];
    for (let round = 1; round <= rounds; round++) {
      for (const target of TARGETS) {
        // --input-only: the input figure of ours and the reference, nothing else.
        if (opt['input-only'] && target === 'x11grab') continue;
        console.error(`g2g: ${cfg.name} round ${round}: ${target} …`);
        const base = { lab, browser, cfg, round };
        legs.push(target === 'reference' ? await runReference(base) : await runOurs(base, target));
      }
    }
    return { config: cfg, legs };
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

const ratio = (a, b) => (a === null || b === null || !b ? '' : `(${(a / b).toFixed(2)}×)`);
const pooled = (legs, kind) => {
  const ks = legs.map((l) => l.kinds.find((k) => k.kind === kind));
  const all = ks.flatMap((k) => k.pres).sort((x, y) => x - y);
  return {
    p50: percentile(all, 50), p95: percentile(all, 95), n: all.length,
    of: ks.reduce((s, k) => s + k.changes, 0), missed: ks.reduce((s, k) => s + k.missed, 0),
  };
};

console.log('glass-to-glass (ms): change on the host\'s X screen (after XSync) → ours: presentationTime of the viewer\'s first ' +
  'decoded frame showing it (handed to the compositor); reference: noVNC\'s visible canvas drawn with it');
console.log(`machine: ${cores} cores, load before ${loadBefore.split(' ').slice(0, 3).join(' ')}, after ${loadAfter.split(' ').slice(0, 3).join(' ')}`);
console.log(`targets ${TARGETS.join(', ')} in alternation, ${rounds} round(s); ${changes} changes per kind, every ${intervalMs}+U(0,${jitterMs}) ms; ` +
  `reference: x11vnc -defer 0 -wait 5 -nonap, noVNC quality 9 compression 0`);
for (const r of results) {
  const byTarget = (t) => r.legs.filter((l) => l.target === t);
  console.log('');
  console.log(`${r.config.name} (preset "${r.config.preset}", screen ${r.config.screen})`);
  if (opt['input-only']) {
    printInput(r);
    continue;
  }
  console.log('  kind     target     n/of       p50 (ours/ref)    p95 (ours/ref)   missed   per round p50/p95');
  for (const kind of KINDS) {
    const ref = pooled(byTarget('reference'), kind);
    for (const t of TARGETS) {
      const p = pooled(byTarget(t), kind);
      const rounds1 = byTarget(t).map((l) => l.kinds.find((k) => k.kind === kind)).map((k) => `${fmt(k.p50)}/${fmt(k.p95)}`).join('  ');
      const isRef = t === 'reference';
      console.log(`  ${kind.padEnd(8)} ${t.padEnd(10)} ${`${p.n}/${p.of}`.padStart(7)}  ${fmt(p.p50).padStart(6)} ${(isRef ? '' : ratio(p.p50, ref.p50)).padEnd(9)}  ` +
        `${fmt(p.p95).padStart(6)} ${(isRef ? '' : ratio(p.p95, ref.p95)).padEnd(9)}  ${`${p.missed}`.padStart(5)}   ${rounds1}`);
    }
  }
  console.log('  static desktop, ~' + `${staticS} s with no change: CPU % of a core (server + helper: ours FFmpeg, reference websockify), kbit/s received by the viewer host`);
  for (const l of r.legs) {
    const s = l.still;
    const sum = s.cpuServer !== null ? s.cpuServer + (s.cpuHelper ?? 0) : null;
    console.log(`    ${l.target.padEnd(10)} r${l.round}: ${fmt(sum, 1).padStart(5)} % (${fmt(s.cpuServer, 1)} + ${fmt(s.cpuHelper, 1)})  ` +
      `${fmt(s.kbitPerSec, 1).padStart(7)} kbit/s` +
      (l.target === 'reference' ? `   connect → first canvas draw ${fmt(l.connectToFirstDrawMs, 0)} ms; ${l.draws} canvas draws, ${fmt(l.samplerMs, 0)} ms in the sampler's read-back`
        : `   offer → first decoded frame ${fmt(l.offerToFirstFrameMs, 0)} ms (answer ${fmt(l.offerToAnswerMs, 0)} ms; first FFmpeg start → first packet ${fmt(l.captureStartMs, 0)} ms, ${l.encoderTries} encoder tries)`));
  }
  console.log('  per run: kind target round | n/of p50 p95 min max | kbit/s | cpu server helper (Xvfb, viewer) | ours: exp, recv p50/p95, video kB/s, fps, host fps, jb/dec ms | clock off/drift');
  for (const l of r.legs) {
    if (l.stream !== undefined) {
      const s = l.stream;
      console.log(`    ${l.target} r${l.round}: stream ${s ? `${s.width}x${s.height}@${s.fps} ${s.kbps} kbps` : 'none'}, video ${l.videoSize.w}x${l.videoSize.h}` +
        `, capture ${l.captureMode}` + (l.adapt.length ? `, adaptive changes ${l.adapt.length}` : ''));
    }
    for (const k of l.kinds) {
      console.log(`    ${k.kind.padEnd(8)} ${l.target.padEnd(10)} r${l.round} | ${`${k.matched}/${k.changes}`.padStart(5)} ${fmt(k.p50).padStart(6)} ${fmt(k.p95).padStart(6)} ` +
        `${fmt(k.min).padStart(6)} ${fmt(k.max).padStart(6)} | ${fmt((k.netBytesPerSec * 8) / 1000, 0).padStart(6)} | ` +
        `${fmt(k.cpuServer, 0).padStart(4)}% ${fmt(k.cpuHelper, 0).padStart(4)}%${k.helperRestarted ? ' (restarted)' : ''} (${fmt(k.cpuXvfb, 0)}%, ${fmt(k.cpuViewer, 0)}%) | ` +
        (k.hostTx ? `${fmt(k.expP50)}/${fmt(k.expP95)}, ${fmt(k.recvP50)}/${fmt(k.recvP95)}, ${fmt(k.videoBytesPerSec / 1000, 0)}, ${fmt(k.decodedFps, 1)}, ${fmt(k.hostTx.fps, 1)}, ${fmt(k.jitterBufferMs)}/${fmt(k.decodeMs)} | ` : '') +
        `${fmt(k.clockOffsetMs, 2)}/${fmt(k.clockDriftMs, 2)}` +
        (k.missed || k.negative ? `  missed ${k.missed} [${k.missedChanges.join(',')}], negative ${k.negative}` : '') +
        (k.unsure ? `  unsure ${k.unsure}` : ''));
    }
  }
  // Where the time goes, pooled over the rounds: p50 of each stage and its share of the summed means.
  const withStages = r.legs.filter((l) => l.kinds.some((k) => k.breakdown));
  if (withStages.length) {
    console.log('  stages (ms, p50 / mean / share of the summed means; changes followed through the host\'s frame trace):');
    for (const target of [...new Set(withStages.map((l) => l.target))]) {
      for (const kind of KINDS) {
        const ks = withStages.filter((l) => l.target === target).flatMap((l) => l.kinds.filter((k) => k.kind === kind && k.breakdown));
        if (!ks.length) continue;
        const per = STAGES.map((_, i) => ks.flatMap((k) => k.breakdown.stages[i]).sort((a, b) => a - b));
        const mean = (v) => (v.length ? v.reduce((x, y) => x + y, 0) / v.length : null);
        const sum = per.reduce((s, v) => s + (mean(v) ?? 0), 0);
        const traced = ks.reduce((s, k) => s + k.breakdown.traced, 0);
        console.log(`    ${kind.padEnd(8)} ${target.padEnd(10)} (${traced} changes) ` + STAGES.map(([name], i) => per[i].length
          ? `${name} ${fmt(percentile(per[i], 50))}/${fmt(mean(per[i]))}/${fmt((100 * mean(per[i])) / sum, 0)}%` : null)
          .filter(Boolean).join(' · '));
      }
    }
    console.log('  ' + STAGES.map(([name, what]) => `${name}: ${what}`).join('; '));
  }
  printInput(r);
}
if (opt.json) writeFileSync(opt.json, JSON.stringify({ loadBefore, loadAfter, changes, intervalMs, jitterMs, rounds, results }, null, 2));
