// Our WebRTC transport against Debian's Chromium: the host half (tests/rtc/interop_host.cpp) in lab
// host 1, the browser in lab host 2. The page offers like the viewer; FFmpeg's H.264 goes out on our
// video track; both data channels carry text and binary both ways; closing the page ends the
// session by ICE consent; with 5 % loss NACK retransmission keeps the picture free of freezes; with
// loss at the host the viewer's microphone packets are asked for again and Chromium resends them,
// and Chromium's NACKs for the system sound are answered.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { evaluate, launchBrowser, openPage, screenshot, waitFor, WEBRTC_ARGS } from '../lib/browser.mjs';
import { cleanup } from '../lib/cleanup.mjs';
import { labAvailable, labUp } from '../lib/lab.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const HOST = process.env.CORVANTIS_RTC_INTEROP_HOST;
const PAGE = join(here, 'interop.html');

const avail = labAvailable();
const skip = !avail.ok ? avail.reason
  : !HOST || !existsSync(HOST) ? 'CORVANTIS_RTC_INTEROP_HOST does not name the built rtc_interop_host'
    : false;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The host's JSON event lines (other lines are its log).
function events(host, name) {
  return host.lines.filter((l) => l.startsWith('{')).map((l) => JSON.parse(l)).filter((e) => e.event === name);
}

async function setUp(t, { audio = false, mic = false, playoutDelay = true } = {}) {
  const defer = cleanup(t);
  const lab = labUp(2);
  defer(() => lab.down());
  // Chromium gathers no candidate (and so sends no check) on a host without a default route.
  lab.defaultRoute(2);
  const host = lab.spawn(1, [HOST, '--listen', lab.address(1), '--page', PAGE, ...(audio ? ['--audio'] : []),
    ...(playoutDelay ? [] : ['--no-playout-delay'])]);
  defer(() => host.stop());
  const ready = await host.waitForLine(/"event":"ready".*"port":(\d+)/);
  const port = Number(ready[1]);
  const origin = `http://${lab.address(1)}:${port}`;
  // getUserMedia needs a secure context; the test page is plain HTTP on the lab address.
  const args = mic ? [...WEBRTC_ARGS, `--unsafely-treat-insecure-origin-as-secure=${origin}`] : WEBRTC_ARGS;
  const browser = await launchBrowser({ netns: lab.ns(2), args });
  defer(() => browser.close());
  const page = await openPage(browser, `${origin}/`);
  const why = () => `\nhost: ${host.describe(40)}\nbrowser:\n${browser.logs.join('\n')}`;
  return { defer, lab, host, browser, page, why };
}

async function connect(s, options = {}) {
  await evaluate(s.page, (o) => start(o), options);
  await waitFor(s.page, () => T.state === 'connected', undefined, { timeout: 20000 })
    .catch((e) => { throw new Error(`${e.message}${s.why()}`); });
}

async function videoStats(page) {
  const st = await evaluate(page, () => inbound());
  return { ...(st.video ?? {}), sender: st.videoSender };
}

// Polls the page's getStats until `ok(stats)` holds (waitForFunction cannot await a predicate).
async function until(s, ok, what, timeout = 20000) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    last = await evaluate(s.page, () => inbound());
    if (ok(last)) return last;
    if (Date.now() > end) throw new Error(`${what}: ${JSON.stringify(last)}${s.why()}`);
    await sleep(200);
  }
}

async function framesAbove(s, n, timeout = 20000) {
  return until(s, (st) => (st.video?.framesDecoded ?? 0) > n, `fewer than ${n} frames decoded`, timeout);
}

test('Chromium decodes our H.264, both channels carry text and binary both ways, and closing the page ends the session',
  { skip, timeout: 240000 }, async (t) => {
    const s = await setUp(t);
    await connect(s);
    await waitFor(s.page, () => T.opened.control && T.opened.pointer, undefined, { timeout: 10000 });

    // The host saw the channels with the parameters the viewer asked for. (Its lines may trail the
    // page's open events: the acknowledgement leaves before the host reports the channel.)
    await s.host.waitForLine(/"event":"channel".*"label":"control"/, { timeout: 5000 });
    await s.host.waitForLine(/"event":"channel".*"label":"pointer"/, { timeout: 5000 });
    const channels = Object.fromEntries(events(s.host, 'channel').map((c) => [c.label, c]));
    assert.deepEqual(
      [channels.control?.ordered, channels.control?.maxRetransmits, channels.control?.maxPacketLifeTime],
      [true, null, null], s.why());
    assert.deepEqual(
      [channels.pointer?.ordered, channels.pointer?.maxRetransmits, channels.pointer?.maxPacketLifeTime],
      [false, 0, null], s.why());

    // Page → host on both channels, text and binary; the host echoes each.
    for (const label of ['control', 'pointer']) {
      await evaluate(s.page, ([l]) => { send(l, 'text', `ping-${l}`); send(l, 'binary', [1, 2, 3, 250]); }, [label]);
    }
    for (const label of ['control', 'pointer']) {
      await s.host.waitForLine(new RegExp(`"binary":false,"data":"ping-${label}","event":"message","label":"${label}"`));
      await s.host.waitForLine(new RegExp(`"binary":true,"data":"010203fa","event":"message","label":"${label}"`));
    }
    // Host → page: the greetings and the echoes.
    await waitFor(s.page, () => ['control', 'pointer'].every((l) => {
      const got = T.received[l].map((m) => `${m.binary ? 'b' : 't'}:${m.data}`);
      return [`t:hello from host on ${l}`, 'b:c0ffee', `t:echo:ping-${l}`, 'b:fa030201'].every((x) => got.includes(x));
    }), undefined, { timeout: 10000 }).catch(async (e) => {
      throw new Error(`${e.message}: ${JSON.stringify(await evaluate(s.page, () => T.received))}${s.why()}`);
    });

    // The picture: frames decoded, and still rising a little later.
    await framesAbove(s, 30);
    const first = await videoStats(s.page);
    await sleep(3000);
    const later = await videoStats(s.page);
    assert.ok(later.framesDecoded >= first.framesDecoded + 60,
      `frames ${first.framesDecoded} -> ${later.framesDecoded}${s.why()}`);
    assert.equal(later.frameWidth, 640);
    assert.equal(later.frameHeight, 360);
    assert.ok(later.keyFramesDecoded >= 1);
    await screenshot(s.page, 'rtc-interop-h264');
    const stats = events(s.host, 'stats').at(-1);
    assert.ok(stats.packetsSent > 100 && stats.writeErrors === 0, JSON.stringify(stats));
    assert.ok(stats.receiverReports > 0, `no receiver report from Chromium: ${JSON.stringify(stats)}`);

    // Closing the page: the browser stops its consent checks. Disconnected after about 8 s of
    // silence, failed about 8 s later.
    const from = s.host.lines.length;
    const closedAt = Date.now();
    await s.page.close();
    await s.host.waitForLine(/"event":"state".*"state":"disconnected"/, { timeout: 15000, from });
    const disconnectedAfter = Date.now() - closedAt;
    await s.host.waitForLine(/"event":"state".*"state":"failed"/, { timeout: 15000, from });
    const failedAfter = Date.now() - closedAt;
    assert.ok(disconnectedAfter >= 5000 && disconnectedAfter <= 11000, `disconnected after ${disconnectedAfter} ms`);
    assert.ok(failedAfter >= 13000 && failedAfter <= 19000, `failed after ${failedAfter} ms`);
    // A closed tab says nothing on the wire (no SCTP abort, no close_notify): consent is what ends
    // it, and the host's session stopped its encoder on the disconnect.
    assert.ok(events(s.host, 'ffmpeg-stopped').length === 1, s.why());
  });

// Without the playout-delay extension: with minimum and maximum 0 Chromium's zero-delay renderer
// counted one freeze of about 0.2 s in half of the runs under this loss although every packet was
// recovered (packetsLost 0, no NACK answered later than 100 ms after the packet first left); without
// it, no run froze. This test is about the transport's recovery, so it leaves the extension out.
test('with 5 % random loss NACK retransmission keeps the picture free of freezes',
  { skip, timeout: 240000 }, async (t) => {
    const s = await setUp(t, { playoutDelay: false });
    await connect(s);
    await framesAbove(s, 30);
    s.lab.loss(1, 5);
    const before = await videoStats(s.page);
    const nackBefore = events(s.host, 'stats').at(-1)?.nackPackets ?? 0;
    await sleep(20000);
    const after = await videoStats(s.page);
    s.lab.loss(1, 0);
    const host = events(s.host, 'stats').at(-1);
    const summary = `page before ${JSON.stringify(before)} after ${JSON.stringify(after)} host ${JSON.stringify(host)}`;
    console.log(summary);
    assert.ok(after.framesDecoded - before.framesDecoded >= 450, `too few frames: ${summary}`);
    assert.equal(after.freezeCount, before.freezeCount, `the picture froze: ${summary}`);
    assert.ok(host.nackPackets > nackBefore, `no NACK reached the host: ${summary}`);
    assert.ok(host.retransmitted > 0, `nothing retransmitted: ${summary}`);
    assert.ok(after.nackCount > 0, summary);
  });

test('the Opus track plays in Chromium and the viewer microphone arrives as a remote track',
  { skip, timeout: 240000 }, async (t) => {
    const s = await setUp(t, { audio: true, mic: true });
    await connect(s, { mic: true });
    const { audio } = await until(s, (st) => (st.audio?.packetsReceived ?? 0) > 100, 'no Opus packets');
    assert.ok(audio.totalSamplesReceived > 0, JSON.stringify(audio));
    const track = await s.host.waitForLine(/"event":"remote-track"/, { timeout: 10000 });
    const e = JSON.parse(s.host.lines[track.line]);
    assert.equal(e.kind, 'audio');
    assert.match(e.codec, /^audio\/opus$/i);
    await sleep(2000);
    const stats = events(s.host, 'stats').at(-1);
    assert.ok(stats.remotePackets > 50, `microphone packets: ${JSON.stringify(stats)}`);
    assert.ok(stats.audioPacketsSent > 50, JSON.stringify(stats));

    // pc.close() in the page aborts the SCTP association: both channels end at once on the host.
    const from = s.host.lines.length;
    await evaluate(s.page, () => window.pc.close());
    await s.host.waitForLine(/"event":"channel-closed".*"label":"control"/, { timeout: 5000, from });
    await s.host.waitForLine(/"event":"channel-closed".*"label":"pointer"/, { timeout: 5000, from });
  });

// Chromium offers no NACK for Opus; our answer asks for it on the audio section, which carries the
// microphone one way and the system sound the other. Chromium's sender then keeps what it sent and
// resends what our NACKs name, and its receiver asks for our lost Opus packets: with 10 % of the
// packets dropped each way at the host, the host asks for lost microphone packets, Chromium counts
// the NACKs and its retransmissions, the host sees asked-for packets arrive, and Chromium's NACKs
// for the system sound are answered from the host's history.
test('with loss at the host the microphone\'s lost packets are asked for and Chromium resends them; its NACKs for our Opus are answered',
  { skip, timeout: 240000 }, async (t) => {
    const s = await setUp(t, { audio: true, mic: true });
    await connect(s, { mic: true });
    const offer = await evaluate(s.page, () => T.offer);
    const answer = await evaluate(s.page, () => T.answer);
    const opus = /a=rtpmap:(\d+) opus\/48000\/2/.exec(offer)[1];
    assert.equal(offer.includes(`a=rtcp-fb:${opus} nack\r\n`), false, 'the offer names no NACK for Opus');
    assert.ok(answer.includes(`a=rtcp-fb:${opus} nack\r\n`), 'the answer asks for it');
    await s.host.waitForLine(/"event":"remote-track"/, { timeout: 10000 });
    await until(s, (st) => (st.audioOut?.packetsSent ?? 0) > 100, 'the microphone is not sending');

    s.lab.loss(1, 10);
    await sleep(15000);
    s.lab.loss(1, 0);
    await sleep(2000);
    const page = await evaluate(s.page, () => inbound());
    const host = events(s.host, 'stats').at(-1);
    const summary = `page ${JSON.stringify(page.audioOut)} ${JSON.stringify(page.audio)} host ${JSON.stringify(host.mic)} ` +
      `system sound nack=${host.audioNackPackets} retransmitted=${host.audioRetransmitted}`;
    console.log(summary);
    t.diagnostic(summary);
    assert.ok(host.mic.nacksSent > 0 && host.mic.requested > 0, `the host asked for nothing: ${summary}`);
    assert.ok(page.audioOut.nackCount > 0, `Chromium counted no NACK: ${summary}`);
    assert.ok(page.audioOut.retransmittedPacketsSent > 0, `Chromium resent nothing: ${summary}`);
    assert.ok(host.mic.recovered > 0, `no asked-for packet arrived: ${summary}`);
    assert.ok(page.audio.nackCount > 0 && host.audioRetransmitted > 0, `no system sound resent: ${summary}`);
  });
