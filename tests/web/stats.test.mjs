// Unit tests of the stream statistics (web/stats.js) on hand-made statistics reports.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as S from '../../web/stats.js';

const report = (inbound = {}, { pair = true, protocol = 'udp', rtt = 0.004 } = {}) => {
  const entries = [
    { id: 'in1', type: 'inbound-rtp', kind: 'audio', packetsReceived: 999 },
    { id: 'in2', type: 'inbound-rtp', kind: 'video', ...inbound },
  ];
  if (pair) {
    entries.push({ id: 't', type: 'transport', selectedCandidatePairId: 'p' });
    entries.push({ id: 'p', type: 'candidate-pair', localCandidateId: 'l', currentRoundTripTime: rtt });
    entries.push({ id: 'l', type: 'local-candidate', protocol });
  }
  return entries;
};

test('link labels and summary', () => {
  assert.equal(S.linkSummary('wifi', 'wired'), '本机Wi-Fi⇄对方有线');
  assert.equal(S.linkSummary('virtual', ''), '本机虚拟网卡');
  assert.equal(S.linkSummary('cellular', 'wired'), '对方有线');
  assert.equal(S.linkSummary('', undefined), 'LAN');
});

test('the video stream, the selected pair and its protocol are picked', () => {
  const r = S.rawReading(report({ packetsReceived: 10, framesPerSecond: 29.6 }, { protocol: 'tcp', rtt: 0.0126 }), 1000);
  assert.deepEqual([r.packets, r.engineFps, r.proto, r.rttMs], [10, 30, 'TCP', 13]);
  const none = S.rawReading(report({}, { pair: false }), 0);
  assert.deepEqual([none.proto, none.rttMs, none.engineFps, none.bytes], ['UDP', -1, null, 0]);
  const media = S.rawReading([{ id: 'x', type: 'inbound-rtp', mediaType: 'video', framesDecoded: 3 }], 0);
  assert.equal(media.decoded, 3);
});

test('first reading has only the engine frame rate', () => {
  const cur = S.rawReading(report({ framesPerSecond: 30, bytesReceived: 1e6 }), 1000);
  const f = S.analyse(cur, null);
  assert.deepEqual(f, { fps: 30, mbps: null, jbMs: null, decMs: null, stalled: false });
  const line = S.detailLine(cur, f, '1920×1080', 'LAN', { capKbps: 0, maxKbps: 0, perfLevel: 0 });
  assert.equal(line, 'UDP LAN · 1920×1080 · 30 FPS · 4 ms · 丢包 0');
});

test('interval figures', () => {
  const prev = S.rawReading(report({ bytesReceived: 0, packetsReceived: 100, framesDecoded: 100,
    jitterBufferDelay: 1.0, jitterBufferEmittedCount: 100, totalDecodeTime: 0.5 }), 0);
  // 100 ms later: the interval counts as 0.2 s.
  const cur = S.rawReading(report({ bytesReceived: 250000, packetsReceived: 130, framesDecoded: 106,
    jitterBufferDelay: 1.12, jitterBufferEmittedCount: 106, totalDecodeTime: 0.53 }), 100);
  const f = S.analyse(cur, prev);
  assert.equal(f.fps, 30);
  assert.equal(f.mbps, 10);
  assert.equal(f.jbMs, 20);
  assert.equal(f.decMs, 5);
  assert.equal(f.stalled, false);
});

test('engine frame rate without decoded frames reads 0 and counts as stalled', () => {
  const prev = S.rawReading(report({ packetsReceived: 100, framesDecoded: 50 }), 0);
  const cur = S.rawReading(report({ packetsReceived: 150, framesDecoded: 50, framesPerSecond: 30, keyFramesDecoded: 1 }), 1200);
  const f = S.analyse(cur, prev);
  assert.equal(f.fps, 0);
  assert.equal(f.stalled, true);
  assert.equal(f.decMs, null);
  const line = S.detailLine(cur, f, '等待画面', '本机有线', { capKbps: 5000, maxKbps: 10000, perfLevel: 1 });
  assert.equal(line, 'UDP 本机有线 · 等待画面 · 0 FPS · 4 ms · 0.0 Mbps（上限 5.0 · 自动降载） · 丢包 0 · 解码卡住(收包150/解50/关键帧1)');
  // Packets but never a decoded frame is stalled too, even below 20 packets.
  const never = S.analyse(S.rawReading(report({ packetsReceived: 5 }), 1000), S.rawReading(report({ packetsReceived: 0 }), 0));
  assert.equal(never.stalled, true);
});

test('short summary and telemetry report', () => {
  const cur = S.rawReading(report({ packetsReceived: 7, packetsLost: -1, decoderImplementation: 'FFmpeg' }, { pair: false }), 0);
  const f = { fps: null, mbps: null, jbMs: null, decMs: null, stalled: false };
  assert.equal(S.shortSummary('等待画面', f, cur.rttMs), '');
  assert.equal(S.shortSummary('1280×720', { ...f, fps: 60 }, 8), '1280×720 · 60 FPS · 8 ms');
  const msg = S.telemetryMessage(cur, f, S.resolutionText(0, 0), 'wifi', { readyState: 4, paused: false, hidden: true, playError: '' });
  assert.deepEqual(Object.keys(msg), ['type', 'proto', 'res', 'fps', 'rxPkts', 'lost', 'rtx', 'decoded', 'kf', 'dropped',
    'freezes', 'rttMs', 'mbps', 'nack', 'pli', 'dec', 'rs', 'paused', 'hidden', 'playErr', 'link', 'jbMs', 'decMs']);
  assert.deepEqual([msg.proto, msg.res, msg.fps, msg.lost, msg.rttMs, msg.mbps, msg.dec, msg.jbMs, msg.decMs, msg.link],
    ['UDP', '等待画面', 0, -1, -1, 0, 'FFmpeg', -1, -1, 'wifi']);
});

test('reports every 2400 ms, or on every reading while stalled', () => {
  assert.equal(S.shouldReport(0, 5000, false), true);
  assert.equal(S.shouldReport(5000, 6200, false), false);
  assert.equal(S.shouldReport(5000, 7400, false), true);
  assert.equal(S.shouldReport(5000, 6200, true), true);
});
