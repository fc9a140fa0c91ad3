// The viewer's voice over a lossy path. Program A shares an Xvfb in lab host 1 with a PulseAudio
// daemon that has this program's cable; B runs headless in host 2 and Chromium there (with its fake
// microphone, which beeps) opens B's page and connects to A. Then a tenth of everything that
// reaches A's host is dropped. A asks for the microphone packets it misses (generic NACK, which
// its answer turned on for Opus although Chromium's offer names none), Chromium's sender counts
// those NACKs and resends, A counts the asked-for packets that arrive, and the beeps still reach
// A's default microphone.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { test } from 'node:test';
import { connectByForm, launchBrowser, openPage, waitFor, waitUntil, WEBRTC_ARGS } from './lib/browser.mjs';
import { cleanup } from './lib/cleanup.mjs';
import { DESKTOP, inviteOf, startProgram, tempDir } from './lib/desktop.mjs';
import { labAvailable, labUp } from './lib/lab.mjs';
import { analyseVoice, CABLE_MODULES, FAKE_MIC_HZ, recordDefaultMic, startPulse } from './lib/pulse.mjs';
import { startXvfb } from './lib/xprobe.mjs';

const avail = labAvailable();
const skip = !avail.ok ? avail.reason : !existsSync(DESKTOP) ? `${DESKTOP} is not built` : false;

const LOSS_PERCENT = 10;

// What the page's own peer connections say of their audio senders: NACKs received, packets resent.
function senderStats(page) {
  return page.evaluate(async () => {
    const out = [];
    for (const pc of window.__peerConnections ?? []) {
      if (pc.connectionState !== 'connected') continue;
      (await pc.getStats()).forEach((s) => {
        if (s.type === 'outbound-rtp' && s.kind === 'audio') {
          out.push({ packetsSent: s.packetsSent, nackCount: s.nackCount,
            retransmittedPacketsSent: s.retransmittedPacketsSent });
        }
      });
    }
    return out;
  });
}

test('with loss towards the host the viewer\'s voice is asked for again, resent by Chromium and still heard',
  { skip, timeout: 300000 }, async (t) => {
    const defer = cleanup(t);
    const lab = labUp(2);
    defer(() => lab.down());
    lab.defaultRoute(2); // Chromium gathers no candidates without one

    const pulseA = await startPulse(defer, lab, 1, { sinks: ['speakers'], modules: CABLE_MODULES });
    const pulseB = await startPulse(defer, lab, 2, { sinks: ['speakers'] });
    pulseA.pactl('set-default-source', 'speakers.monitor');
    const displayA = await startXvfb(defer, lab, 1);
    const recordings = tempDir(defer, 'mic-rec');
    const a = await startProgram(defer, lab, 1, displayA, { env: pulseA.env });
    const b = await startProgram(defer, lab, 2, undefined, { env: pulseB.env });
    const inviteA = await inviteOf(a);

    const browser = await launchBrowser({ netns: lab.ns(2), args: WEBRTC_ARGS });
    defer(() => browser.close());
    // The page's peer connections, for reading its sender's statistics (the page keeps them private).
    await browser.context.addInitScript(() => {
      const Native = window.RTCPeerConnection;
      window.__peerConnections = [];
      window.RTCPeerConnection = class extends Native {
        constructor(...args) {
          super(...args);
          window.__peerConnections.push(this);
        }
      };
    });
    const page = await openPage(browser, b.page);
    await page.bringToFront();

    await connectByForm(page, inviteA);
    const track = await a.child.waitForLine(/\[rtc\] peer connection \S+: remote track .* nack=(on|off)/, { timeout: 20000 });
    assert.equal(track[1], 'on', 'the microphone section asks for NACK');
    await a.child.waitForLine(/\[mic\] 已转发首个主控端语音包/, { timeout: 20000 });
    await waitFor(page, () => document.getElementById('status').textContent === '已连接 · 语音已通', undefined, { timeout: 15000 });
    const clean = analyseVoice(recordDefaultMic(lab, pulseA, recordings, 2));
    assert.ok(clean.peakChunk > 0.05, `the beeps arrive before the loss: ${JSON.stringify(clean)}`);

    lab.loss(1, LOSS_PERCENT, 'in');
    await new Promise((r) => setTimeout(r, 3000));
    const heard = analyseVoice(recordDefaultMic(lab, pulseA, recordings, 6));
    await new Promise((r) => setTimeout(r, 3000));
    lab.loss(1, 0);
    await new Promise((r) => setTimeout(r, 1000));
    const senders = await senderStats(page);
    t.diagnostic(`with ${LOSS_PERCENT} % loss: heard ${JSON.stringify(heard)}; Chromium's audio sender ${JSON.stringify(senders)}`);
    assert.equal(senders.length, 1, 'one connected audio sender');
    assert.ok(senders[0].nackCount > 0, `Chromium's sender counted no NACK: ${JSON.stringify(senders)}`);
    assert.ok(senders[0].retransmittedPacketsSent > 0, `Chromium resent nothing: ${JSON.stringify(senders)}`);
    assert.ok(heard.peakChunk > 0.05 && heard.loudMs >= 40, `the beeps still arrive: ${JSON.stringify(heard)}`);
    assert.ok(Math.abs(heard.hz - FAKE_MIC_HZ) <= 20 && heard.share > 0.1,
      `the fake microphone's ${FAKE_MIC_HZ} Hz: ${JSON.stringify(heard)}`);

    // The session's end reports what the voice track received and what asking brought back.
    const before = a.child.lines.length;
    await page.click('#session-tabs .session-tab[aria-selected="true"] .tab-close');
    const line = await a.child.waitForLine(
      /\[mic\] viewer voice ssrc=\d+ packets=(\d+) nack: sent=(\d+) requested=(\d+) recovered=(\d+) givenUp=(\d+)/,
      { timeout: 20000, from: before });
    const [packets, sent, requested, recovered, givenUp] = line.slice(1, 6).map(Number);
    t.diagnostic(`A's voice track: packets=${packets} nack sent=${sent} requested=${requested} recovered=${recovered} givenUp=${givenUp}`);
    assert.ok(sent > 0 && requested > 0, 'A asked for lost packets');
    assert.ok(recovered > 0, 'asked-for packets arrived');
    assert.ok(recovered <= requested);
    await waitUntil(() => pulseA.pactl('get-default-source') === 'speakers.monitor', 'the former default microphone is back');

    const errors = browser.logs.filter((l) => l.startsWith('[pageerror]'));
    assert.deepEqual(errors, []);
    for (const p of [a, b]) assert.equal(await p.child.stop(10000), 0, p.child.describe());
  });
