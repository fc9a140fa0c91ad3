// A live session end to end in the lab. Program A shares an Xvfb in host 1 on which the x probe (or
// the flasher) runs; Chromium in host 2 connects through program B's /api/connect with the
// viewer's offer (recvonly video and audio, "control" ordered, "pointer" unordered without
// retransmissions) and checks, in one browser:
//   - frames decode; input sent on the channels reaches the X client on A's screen (pointer
//     position, buttons, keys, wheel notches);
//   - a key held when the session ends is released, whether the page closes its connection or
//     disconnects through B; A goes back to waiting;
//   - killing A's FFmpeg mid-session restarts capture inside the same stream;
//   - "quality-set" switches the capture size and announces it with a stream notice;
//   - heavy content at 1920x1080: no freezes, no RTP gaps between FFmpeg and the host;
//   - a capture that cannot start reaches the page as {"message": ..., "type": "error"}.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { artifactsDir, evaluate, launchBrowser, openRelayPage, screenshot, WEBRTC_ARGS } from './lib/browser.mjs';
import { cleanup } from './lib/cleanup.mjs';
import { buildFile, DESKTOP, hostStatus, inviteOf, startProgram, waitState } from './lib/desktop.mjs';
import { labAvailable, labUp } from './lib/lab.mjs';

const PROBE = buildFile('tests/support/corvantis-x-probe', 'CORVANTIS_X_PROBE_BIN');
const FLASHER = buildFile('capture_flasher', 'CORVANTIS_FLASHER_BIN');

const avail = labAvailable();
const missing = [DESKTOP, PROBE, FLASHER].find((f) => !existsSync(f));
const skip = !avail.ok ? avail.reason : missing ? `${missing} is not built` : false;

// The viewer's failure text for a capture that cannot start on this platform (no session or
// monitor facts apply to an X display that is missing).
const CAPTURE_FAILED_TEXT = '无法采集画面：请确认被控电脑已解锁并保持亮屏，可在设置「全网诊断日志」查看详细采集报错。';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Runs in the page: window.live connects like the viewer does and records what arrives.
function installLive() {
  const L = {};
  window.live = L;
  L.connect = async ({ invite, preset }) => {
    const pc = new RTCPeerConnection();
    const states = [pc.connectionState];
    Object.assign(L, { pc, raw: [], msgs: [], states, seq: 0, lastControlSeq: 0, controlClosed: false });
    pc.addEventListener('connectionstatechange', () => states.push(pc.connectionState));
    pc.addTransceiver('video', { direction: 'recvonly' });
    pc.addTransceiver('audio', { direction: 'recvonly' });
    L.control = pc.createDataChannel('control');
    L.pointer = pc.createDataChannel('pointer', { ordered: false, maxRetransmits: 0 });
    L.control.onmessage = (e) => {
      if (typeof e.data !== 'string') return;
      L.raw.push(e.data);
      try { L.msgs.push(JSON.parse(e.data)); } catch { /* kept raw */ }
    };
    const control = L.control;
    control.onclose = () => { if (L.control === control) L.controlClosed = true; };
    if (!L.video) {
      L.video = document.createElement('video');
      Object.assign(L.video, { muted: true, autoplay: true, playsInline: true });
      L.video.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:100vh;background:#000';
      document.body.appendChild(L.video);
    }
    pc.ontrack = (e) => { if (e.track.kind === 'video') L.video.srcObject = new MediaStream([e.track]); };
    const { status, body } = await window.__connectThroughRelay(pc, invite, preset);
    if (status !== 200) return { status, body };
    const answer = JSON.parse(body);
    await pc.setRemoteDescription(answer.answer);
    L.session = answer.session;
    return { status, session: answer.session };
  };
  // Position messages are numbered from one counter, whichever channel they take.
  L.sendControl = (msg) => {
    if ('x' in msg && msg.type !== 'key') { msg.seq = ++L.seq; L.lastControlSeq = msg.seq; }
    L.control.send(JSON.stringify(msg));
  };
  L.sendPointerMove = (x, y) => {
    L.pointer.send(JSON.stringify({ type: 'move', x, y, seq: ++L.seq, afterControl: L.lastControlSeq }));
  };
  L.stats = async () => {
    const out = { at: performance.now(), state: L.pc.connectionState, states: L.states, videoWidth: L.video.videoWidth, videoHeight: L.video.videoHeight };
    (await L.pc.getStats()).forEach((s) => {
      if (s.type !== 'inbound-rtp' || s.kind !== 'video') return;
      Object.assign(out, {
        id: s.id, ssrc: s.ssrc, framesDecoded: s.framesDecoded ?? 0, packetsReceived: s.packetsReceived ?? 0,
        packetsLost: s.packetsLost ?? 0, freezeCount: s.freezeCount ?? 0, totalFreezesDuration: s.totalFreezesDuration ?? 0,
        framesDropped: s.framesDropped ?? 0, framesPerSecond: s.framesPerSecond ?? 0, keyFramesDecoded: s.keyFramesDecoded ?? 0,
        frameWidth: s.frameWidth ?? 0, frameHeight: s.frameHeight ?? 0, nackCount: s.nackCount ?? 0, pliCount: s.pliCount ?? 0,
      });
    });
    const [rtp] = L.pc.getReceivers().filter((r) => r.track.kind === 'video')
      .map((r) => r.getSynchronizationSources()[0]?.rtpTimestamp);
    out.rtpTimestamp = rtp ?? null;
    return out;
  };
  // The colour of the decoded picture at a fraction of its size.
  L.pixel = (fx, fy) => {
    const v = L.video;
    const c = document.createElement('canvas');
    c.width = v.videoWidth;
    c.height = v.videoHeight;
    const g = c.getContext('2d');
    g.drawImage(v, 0, 0);
    return Array.from(g.getImageData(Math.floor(fx * c.width), Math.floor(fy * c.height), 1, 1).data.slice(0, 3));
  };
  L.disconnect = async (invite) => {
    const res = await fetch('/api/disconnect', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ invite, session: L.session }),
    });
    return res.status;
  };
}

// Polls `probe` (async) until `ok(value)`; fails with the last value.
async function until(what, probe, ok, timeout = 30000, every = 250) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    last = await probe();
    if (ok(last)) return last;
    await sleep(every);
  }
  assert.fail(`${what}: not reached in ${timeout} ms; last ${JSON.stringify(last)}`);
}

// A's output in the artefacts folder, for reading a failure afterwards (the invite line, which
// carries the token, left out).
function saveLog(defer, program, name) {
  defer(async () => {
    await program.child.stop(10000);
    writeFileSync(join(artifactsDir(), `${name}.log`),
      `${program.child.lines.filter((l) => !l.startsWith('invite: ')).join('\n')}\n`);
  });
}

async function startXvfb(defer, lab, screen) {
  const xvfb = lab.spawn(1, ['Xvfb', '-displayfd', '1', '-screen', '0', `${screen}x24`, '-nolisten', 'tcp']);
  defer(() => xvfb.stop());
  return `:${(await xvfb.waitForLine(/^(\d+)$/, { timeout: 20000 }))[1]}`;
}

// FFmpeg children of the program: /proc/<pid>/task/*/children lists every thread's children.
function ffmpegChildren(pid) {
  const kids = [];
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    let list = '';
    try { list = readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8'); } catch { continue; }
    for (const k of list.split(/\s+/).filter(Boolean)) {
      try {
        if (readFileSync(`/proc/${k}/comm`, 'utf8').trim() === 'ffmpeg') kids.push(Number(k));
      } catch { /* gone */ }
    }
  }
  return kids;
}

// Connects the page to `program` and waits for decoded frames; returns { session, invite, caps }.
async function connect(page, program, preset, { from = 0 } = {}) {
  const invite = await inviteOf(program, { from });
  const r = await evaluate(page, (a) => window.live.connect(a), { invite, preset });
  assert.equal(r.status, 200, r.body);
  assert.match(r.session, /^[A-Z2-7]{26}$/);
  const caps = await until('capabilities on control', () => evaluate(page, () => window.live.msgs.find((m) => m.type === 'capabilities')),
    (m) => m, 30000);
  return { session: r.session, invite, caps };
}

const stats = (page) => evaluate(page, () => window.live.stats());

async function framesRise(page, what, by = 10, timeout = 30000) {
  const before = await stats(page);
  return until(what, () => stats(page), (s) => (s.framesDecoded ?? 0) >= (before.framesDecoded ?? 0) + by && s.videoWidth > 0, timeout);
}

// The probe's lines, each after the previous one.
async function expectLines(probe, patterns, from, timeout = 10000) {
  let at = from;
  const found = [];
  for (const re of patterns) {
    const m = await probe.waitForLine(re, { from: at, timeout });
    found.push(m);
    at = m.line + 1;
  }
  return { found, next: at };
}

// Keys and buttons held since probe line `from` (the probe shows auto-repeat as further presses, so
// an "up" is a real release): none is released before `end` runs, each is after it, and nothing
// repeats afterwards. Returns the milliseconds from `end` to the last release.
async function releasedBy(probe, from, ups, end, timeout = 30000) {
  for (const re of ups) assert.ok(!probe.lines.slice(from).some((l) => re.test(l)), `${re} before the session ended`);
  const endFrom = probe.lines.length;
  const t0 = Date.now();
  await end();
  let last = endFrom;
  for (const re of ups) last = Math.max(last, (await probe.waitForLine(re, { from: endFrom, timeout })).line);
  const ms = Date.now() - t0;
  await sleep(1000);
  assert.deepEqual(probe.lines.slice(last + 1).filter((l) => l.startsWith('key down ')), [], 'a key still repeats');
  return ms;
}

async function probePointer(probe) {
  const from = probe.lines.length;
  probe.write('pointer\n');
  const m = await probe.waitForLine(/^pointer (\d+) (\d+)$/, { from, timeout: 5000 });
  return [Number(m[1]), Number(m[2])];
}

test('a live session between Chromium and the headless program, end to end', { skip, timeout: 540000 }, async (t) => {
  const defer = cleanup(t);
  const lab = labUp(2);
  defer(() => lab.down());
  lab.defaultRoute(2); // Chromium gathers no candidates without one
  const b = await startProgram(defer, lab, 2);
  const browser = await launchBrowser({ netns: lab.ns(2), args: WEBRTC_ARGS });
  defer(() => browser.close());
  const page = await openRelayPage(browser, b.page);
  await evaluate(page, installLive);

  await t.test('input reaches the desktop; held keys are released when the session ends; FFmpeg restarts inside the stream', async (st) => {
    const d = cleanup(st);
    const display = await startXvfb(d, lab, '1280x720');
    const probe = lab.spawn(1, [PROBE, '--display', display, '--fill', '3366cc'], { stdin: 'pipe' });
    d(() => probe.stop());
    await probe.waitForLine(/^ready 1280 720$/, { timeout: 20000 });
    const a = await startProgram(d, lab, 1, display);
    saveLog(d, a, 'live-session-input');
    await waitState(lab, a, 'waiting');

    const { caps, invite } = await connect(page, a, 'wifi');
    assert.equal(caps.liveQuality, true);
    const first = await framesRise(page, 'first frames decode', 5, 60000);
    assert.deepEqual([first.videoWidth, first.videoHeight], [1280, 720]);
    await waitState(lab, a, 'connected');
    await screenshot(page, 'live-session-decoded');
    // The picture is A's screen: the probe's fill (0x3366cc), give or take the codec's rounding.
    const rgb = await evaluate(page, () => window.live.pixel(0.1, 0.1));
    assert.ok(rgb.every((c, i) => Math.abs(c - [0x33, 0x66, 0xcc][i]) <= 24), `decoded colour ${rgb}`);
    // The start notice, members in the wire order; sizes of the "wifi" preset.
    const notice = await until('start stream notice', () => evaluate(page, () => window.live.raw.find((m) => m.includes('"stream"'))), (m) => m);
    assert.match(notice, /^\{"type":"stream","preset":"wifi","autoMode":false,"width":1280,"height":720,"fps":30,"kbps":2500,"maxKbps":2500,"bitrateLevel":0,"perfLevel":0,"hostLink":"[^"]*"\}$/);

    // Pointer: a move on control, one on the unordered channel, then a click at the centre.
    let from = probe.lines.length;
    await evaluate(page, () => window.live.sendControl({ type: 'move', x: 0.25, y: 0.25 }));
    await probe.waitForLine(/^motion 3(19|20|21) 1(79|80|81)$/, { from, timeout: 10000 });
    from = probe.lines.length;
    await evaluate(page, () => window.live.sendPointerMove(0.75, 0.75));
    await probe.waitForLine(/^motion 9(59|60|61) 5(39|40|41)$/, { from, timeout: 10000 });
    from = probe.lines.length;
    await evaluate(page, () => {
      window.live.sendControl({ type: 'move', x: 0.5, y: 0.5 });
      window.live.sendControl({ type: 'button', x: 0.5, y: 0.5, button: 0, down: true });
      window.live.sendControl({ type: 'button', x: 0.5, y: 0.5, button: 0, down: false });
    });
    const click = await expectLines(probe, [/^button down 1 (\d+) (\d+)$/, /^button up 1 (\d+) (\d+)$/], from);
    for (const m of click.found) {
      assert.ok(Math.abs(Number(m[1]) - 640) <= 1 && Math.abs(Number(m[2]) - 360) <= 1, m[0]);
    }
    const [px, py] = await probePointer(probe);
    assert.ok(Math.abs(px - 640) <= 1 && Math.abs(py - 360) <= 1, `pointer at ${px} ${py}`);

    // A pointer move that was sent after a control message the host has not applied yet waits
    // for it: here the move (to 0.75, 0.25) leaves first and names the button sent 200 ms later.
    from = probe.lines.length;
    await evaluate(page, () => new Promise((resolve) => {
      const L = window.live;
      const button = L.seq + 1;
      L.seq += 2;
      L.pointer.send(JSON.stringify({ type: 'move', x: 0.75, y: 0.25, seq: button + 1, afterControl: button }));
      setTimeout(() => {
        L.control.send(JSON.stringify({ type: 'button', x: 0.5, y: 0.5, button: 0, down: true, seq: button }));
        L.lastControlSeq = button;
        L.sendControl({ type: 'button', x: 0.5, y: 0.5, button: 0, down: false });
        resolve();
      }, 200);
    }));
    const held = await expectLines(probe, [/^button down 1 6(39|40|41) 3(59|60|61)$/, /^motion 9(59|60|61) 1(79|80|81)$/,
      /^button up 1 6(39|40|41) 3(59|60|61)$/], from);
    assert.ok(!probe.lines.slice(from, held.found[0].line).some((l) => /^motion 9(59|60|61) 1(79|80|81)$/.test(l)), `the move overtook the button: ${JSON.stringify(probe.lines.slice(from, held.next))}`);

    // Keys, a chord among them; names are the unshifted keysyms.
    from = probe.lines.length;
    await evaluate(page, () => {
      for (const [code, down] of [['KeyA', true], ['KeyA', false], ['ShiftLeft', true], ['KeyB', true], ['KeyB', false], ['ShiftLeft', false]]) {
        window.live.sendControl({ type: 'key', code, down });
      }
    });
    await expectLines(probe, [/^key down 38 a$/, /^key up 38 a$/, /^key down 50 Shift_L$/, /^key down 56 b$/,
      /^key up 56 b$/, /^key up 50 Shift_L$/], from);

    // Wheel: 100 CSS pixels make a notch; down is button 5, up button 4.
    from = probe.lines.length;
    await evaluate(page, (positioned) => {
      const at = positioned ? { x: 0.5, y: 0.5 } : {};
      window.live.sendControl({ type: 'wheel', deltaX: 0, deltaY: 100, ...at });
      window.live.sendControl({ type: 'wheel', deltaX: 0, deltaY: -200, ...at });
    }, caps.positionedWheel === true);
    await expectLines(probe, [/^button down 5 /, /^button up 5 /, /^button down 4 /, /^button up 4 /,
      /^button down 4 /, /^button up 4 /], from);

    // "release" lets go of everything the viewer holds.
    from = probe.lines.length;
    await evaluate(page, () => {
      window.live.sendControl({ type: 'key', code: 'KeyD', down: true });
      window.live.sendControl({ type: 'button', x: 0.5, y: 0.5, button: 2, down: true });
      window.live.sendControl({ type: 'release' });
    });
    await expectLines(probe, [/^key down 40 d$/, /^button down 3 /], from);
    await probe.waitForLine(/^key up 40 d$/, { from, timeout: 10000 });
    await probe.waitForLine(/^button up 3 /, { from, timeout: 10000 });

    // Input the device refuses is logged once per session and does not stop later input.
    let logAt = a.child.lines.length;
    from = probe.lines.length;
    await evaluate(page, () => {
      window.live.sendControl({ type: 'move', x: 1.5, y: 0.5 });
      window.live.sendControl({ type: 'key', code: 'NoSuchKey', down: true });
      window.live.sendControl({ type: 'key', code: 'KeyE', down: true });
      window.live.sendControl({ type: 'key', code: 'KeyE', down: false });
    });
    await expectLines(probe, [/^key down 26 e$/, /^key up 26 e$/], from);
    await a.child.waitForLine(/键鼠输入失败: /, { from: logAt, timeout: 5000 });
    assert.equal(a.child.lines.slice(logAt).filter((l) => l.includes('键鼠输入失败')).length, 1, a.child.describe());

    // Telemetry from the page reaches A's log (the log escapes the quotes inside its message).
    logAt = a.child.lines.length;
    await evaluate(page, () => window.live.sendControl({
      type: 'telemetry', proto: 'UDP', res: '1280×720', fps: 30, rxPkts: 100, lost: 0, rtx: 0, decoded: 90, kf: 1,
      dropped: 0, freezes: 0, rttMs: 2, mbps: 1.5, nack: 0, pli: 0, dec: 'test', rs: 4, paused: false, hidden: false,
      playErr: '', link: 'wired', jbMs: 20, decMs: 3,
    }));
    await a.child.waitForLine(/\[viewer-rx\] link=wired proto=UDP res=1280×720 fps=30 rxPkts=100 lost=0 rtx=0 dec=90 kf=1 drop=0 freeze=0 rtt=2ms jb=20ms decMs=3ms mbps=1\.5 nack=0 pli=0 impl=\\"test\\" rs=4 paused=false hidden=false err=\\"\\"/,
      { from: logAt, timeout: 5000 });

    // FFmpeg killed mid-session: capture restarts and the page's stream simply goes on.
    const [ffmpeg] = ffmpegChildren(a.child.pid);
    assert.ok(ffmpeg, `no FFmpeg child of ${a.child.pid}`);
    const logFrom = a.child.lines.length;
    const beforeKill = await stats(page);
    process.kill(ffmpeg, 'SIGKILL');
    await a.child.waitForLine(/desktop capture interrupted, restarting/, { from: logFrom, timeout: 15000 });
    await a.child.waitForLine(/desktop capture started/, { from: logFrom, timeout: 20000 });
    // The screen is quiet, so the new capture sends its key frame and then a frame a second.
    const afterKill = await until('frames after the FFmpeg restart', () => stats(page),
      (s) => s.framesDecoded >= beforeKill.framesDecoded + 3 && s.keyFramesDecoded > beforeKill.keyFramesDecoded, 30000);
    const [again] = ffmpegChildren(a.child.pid);
    assert.ok(again && again !== ffmpeg, `a new FFmpeg runs (was ${ffmpeg}, now ${again})`);
    assert.equal(afterKill.id, beforeKill.id, 'the same inbound stream');
    assert.equal(afterKill.ssrc, beforeKill.ssrc);
    // Sequence numbers continue across the restart: a jump would count as thousands lost.
    assert.ok(afterKill.packetsLost - beforeKill.packetsLost <= 5,
      `packets lost across the restart: ${beforeKill.packetsLost} -> ${afterKill.packetsLost}`);
    // Timestamps go on at 90 kHz of wall-clock time (a new FFmpeg starts anywhere in 2^32).
    const tsMs = ((afterKill.rtpTimestamp - beforeKill.rtpTimestamp) >>> 0) / 90;
    const wallMs = afterKill.at - beforeKill.at;
    assert.ok(tsMs > 0 && tsMs < wallMs + 1000, `RTP time advanced ${tsMs} ms in ${wallMs} ms`);
    assert.ok(!afterKill.states.includes('failed') && afterKill.state === 'connected', JSON.stringify(afterKill.states));
    assert.equal(a.child.lines.slice(logFrom).filter((l) => l.includes('远控已连接')).length, 0, 'no new session');
    st.diagnostic(`FFmpeg ${ffmpeg} killed: frames ${beforeKill.framesDecoded} -> ${afterKill.framesDecoded}, ` +
      `lost ${beforeKill.packetsLost} -> ${afterKill.packetsLost}, rtp ts ${beforeKill.rtpTimestamp} -> ${afterKill.rtpTimestamp}`);
    assert.equal((await waitState(lab, a, 'connected', 5000)).state, 'connected');

    // A key held when the page closes its connection is released by the host.
    from = probe.lines.length;
    await evaluate(page, () => window.live.sendControl({ type: 'key', code: 'KeyC', down: true }));
    await probe.waitForLine(/^key down 54 c$/, { from, timeout: 10000 });
    const closeMs = await releasedBy(probe, from, [/^key up 54 c$/], () => evaluate(page, () => window.live.pc.close()));
    await waitState(lab, a, 'waiting');
    st.diagnostic(`held key released ${closeMs} ms after the page closed its connection`);

    // The same when the tab itself goes away.
    const tab = await openRelayPage(browser, b.page);
    await evaluate(tab, installLive);
    await connect(tab, a, 'wifi');
    await framesRise(tab, 'frames in a second tab', 5, 60000);
    await waitState(lab, a, 'connected');
    from = probe.lines.length;
    await evaluate(tab, () => window.live.sendControl({ type: 'key', code: 'KeyF', down: true }));
    await probe.waitForLine(/^key down 41 f$/, { from, timeout: 10000 });
    const tabMs = await releasedBy(probe, from, [/^key up 41 f$/], () => tab.close());
    await waitState(lab, a, 'waiting');
    st.diagnostic(`held key released ${tabMs} ms after the tab closed`);

    // And when the page disconnects through B.
    await connect(page, a, 'wifi');
    await framesRise(page, 'frames of the second session', 5, 60000);
    await waitState(lab, a, 'connected');
    // One session at a time: a second offer meanwhile is refused.
    const busy = await evaluate(page, async (i) => {
      const res = await fetch('/api/connect', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ invite: i, preset: 'wifi', offer: { type: 'offer', sdp: 'v=0\r\n' } }),
      });
      return { status: res.status, body: await res.json() };
    }, invite);
    assert.deepEqual(busy, { status: 409, body: { error: '被控端已有连接，请先断开该连接' } });
    from = probe.lines.length;
    await evaluate(page, () => {
      window.live.sendControl({ type: 'key', code: 'KeyC', down: true });
      window.live.sendControl({ type: 'button', x: 0.5, y: 0.5, button: 0, down: true });
    });
    await expectLines(probe, [/^key down 54 c$/, /^button down 1 /], from);
    let status;
    const disconnectMs = await releasedBy(probe, from, [/^key up 54 c$/, /^button up 1 /], async () => {
      status = await evaluate(page, (i) => window.live.disconnect(i), invite);
    }, 10000);
    assert.equal(status, 204);
    st.diagnostic(`held key and button released ${disconnectMs} ms after the disconnect request`);
    await waitState(lab, a, 'waiting');
    await evaluate(page, () => window.live.pc.close());

    assert.equal(await a.child.stop(10000), 0, a.child.describe());
  });

  await t.test('quality-set and heavy content at 1920x1080', async (st) => {
    const d = cleanup(st);
    const display = await startXvfb(d, lab, '1920x1080');
    const flasher = lab.spawn(1, [FLASHER, '--display', display, '--fps', '60']);
    d(() => flasher.stop());
    await flasher.waitForLine(/flasher ready 1920x1080/, { timeout: 20000 });
    const a = await startProgram(d, lab, 1, display);
    saveLog(d, a, 'live-session-quality');
    await waitState(lab, a, 'waiting');

    await connect(page, a, 'wifi');
    const small = await framesRise(page, 'frames at the "wifi" size', 5, 60000);
    assert.deepEqual([small.videoWidth, small.videoHeight], [1280, 720]);

    // A preset outside the table is ignored: no switch, no restart.
    let logFrom = a.child.lines.length;
    await evaluate(page, () => window.live.sendControl({ type: 'quality-set', preset: 'ultra' }));
    await framesRise(page, 'frames after an ignored quality-set', 30, 30000);
    assert.deepEqual(a.child.lines.slice(logFrom).filter((l) => /\[quality\]|starting FFmpeg capture/.test(l)), []);

    logFrom = a.child.lines.length;
    const beforeSwitch = await stats(page);
    await evaluate(page, () => window.live.sendControl({ type: 'quality-set', preset: 'wired' }));
    const notice = await until('stream notice of the switch',
      () => evaluate(page, () => window.live.raw.find((m) => m.includes('"reason":"手动切换画质"'))), (m) => m, 20000);
    assert.match(notice, /^\{"type":"stream","preset":"wired","autoMode":false,"width":1920,"height":1080,"fps":60,"kbps":10000,"maxKbps":10000,"bitrateLevel":0,"perfLevel":0,"hostLink":"[^"]*","reason":"手动切换画质"\}$/);
    await a.child.waitForLine(/\[quality\] 实时切换画质 preset=wired -> 1920×1080@60fps 10000kbps/, { from: logFrom, timeout: 10000 });
    await until('video at the "wired" size', () => stats(page), (s) => s.videoWidth === 1920 && s.videoHeight === 1080, 30000);
    const afterSwitch = await framesRise(page, 'frames after the switch', 30, 30000);
    assert.equal(afterSwitch.id, beforeSwitch.id, 'the same inbound stream');
    assert.ok(afterSwitch.packetsLost - beforeSwitch.packetsLost <= 5,
      `packets lost across the switch: ${beforeSwitch.packetsLost} -> ${afterSwitch.packetsLost}`);

    // Ten seconds of whole-screen change at 60 fps, sampled every second.
    const txFrom = a.child.lines.length;
    const samples = [await stats(page)];
    for (let i = 0; i < 10; i++) {
      await sleep(1000);
      samples.push(await stats(page));
    }
    const [s0, s1] = [samples[0], samples[10]];
    const tx = a.child.lines.slice(txFrom).filter((l) => l.includes('[video-tx]'));
    const sentFps = tx.map((l) => Number((l.match(/ fps=([\d.]+)/) ?? [])[1]));
    const hostFps = sentFps.reduce((x, y) => x + y, 0) / Math.max(1, sentFps.length);
    const figures = {
      decoded: s1.framesDecoded - s0.framesDecoded, perSecond: samples.slice(1).map((x, i) => x.framesDecoded - samples[i].framesDecoded),
      freezes: s1.freezeCount - s0.freezeCount, freezeSeconds: +(s1.totalFreezesDuration - s0.totalFreezesDuration).toFixed(2),
      dropped: s1.framesDropped - s0.framesDropped, lost: s1.packetsLost - s0.packetsLost, size: `${s1.videoWidth}x${s1.videoHeight}`,
      // What the host sent per 2-second window: frame rate, kbps, sequence gaps from FFmpeg.
      sent: tx.map((l) => (l.match(/fps=\S+ .*?kbps=\d+ .*?gaps=\d+/) ?? [l])[0].replace(/pkts\/s=\d+ /, '')),
    };
    st.diagnostic(`heavy content over 10 s: ${JSON.stringify(figures)}`);
    assert.ok(tx.length >= 3, `[video-tx] lines in 10 s: ${tx.length}`);
    for (const line of tx) assert.match(line, / gaps=0 /, `RTP lost between FFmpeg and the host: ${line}`);
    assert.ok(figures.perSecond.every((n) => n > 0), `a second without a decoded frame: ${figures.perSecond}`);
    assert.ok(figures.decoded >= 0.8 * hostFps * 10, `decoded ${figures.decoded} of about ${Math.round(hostFps * 10)} sent`);
    assert.equal(figures.lost, 0);
    // Freezes say something about the path only when the encoder kept a pace: an encoder that
    // the CPU starves (2-second windows below 24 fps) sends frames late and irregularly, and the
    // page rightly counts freezes.
    if (Math.min(...sentFps) >= 24) {
      assert.ok(figures.freezes === 0 || figures.freezeSeconds < 1, `freezes: ${JSON.stringify(figures)}`);
    } else {
      st.diagnostic(`freeze check not applied: this machine's encoder delivered ${sentFps.join(', ')} of 60 fps ` +
        `at 1920x1080 (freezes ${figures.freezes}, ${figures.freezeSeconds} s)`);
    }
    assert.equal(s1.state, 'connected');
    await screenshot(page, 'live-session-flasher');

    await evaluate(page, () => window.live.pc.close());
    await waitState(lab, a, 'waiting');
    assert.equal(await a.child.stop(10000), 0, a.child.describe());
  });

  await t.test('a capture that cannot start reaches the page as an error', async (st) => {
    const d = cleanup(st);
    // The display goes away while A waits: the input device notices the lost connection, and the
    // next capture finds no screen to read.
    const xvfb = lab.spawn(1, ['Xvfb', '-displayfd', '1', '-screen', '0', '1280x720x24', '-nolisten', 'tcp']);
    d(() => xvfb.stop());
    const display = `:${(await xvfb.waitForLine(/^(\d+)$/, { timeout: 20000 }))[1]}`;
    const a = await startProgram(d, lab, 1, display);
    saveLog(d, a, 'live-session-failure');
    await waitState(lab, a, 'waiting');
    await xvfb.stop();
    await connect(page, a, 'wifi');
    const error = await until('error on control', () => evaluate(page, () => window.live.raw.find((m) => m.includes('"type":"error"'))),
      (m) => m, 30000);
    assert.equal(error, JSON.stringify({ message: CAPTURE_FAILED_TEXT, type: 'error' }));
    await a.child.waitForLine(/画面采集失败 \[/, { timeout: 10000 });
    await until('control closed by the host', () => evaluate(page, () => window.live.controlClosed === true), (v) => v, 20000);
    // The failure stays visible as the status error, and A takes the next viewer again.
    const after = await until('status after the failure', () => hostStatus(lab, a), (s) => s.state === 'waiting', 20000);
    assert.equal(after.error, CAPTURE_FAILED_TEXT);
    await evaluate(page, () => window.live.pc.close());
    assert.equal(await a.child.stop(10000), 0, a.child.describe());
  });

  assert.equal(await b.child.stop(10000), 0, b.child.describe());
});
