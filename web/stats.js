// Stream statistics: reading the engine's WebRTC statistics, the per-interval figures, the short
// summary, the detailed line and the telemetry report. Pure functions, so node can test them.

const LINK_LABELS = { wifi: 'Wi-Fi', wired: '有线', virtual: '虚拟网卡' };

const TELEMETRY_INTERVAL_MS = 2400;

function linkLabel(kind) {
  return Object.prototype.hasOwnProperty.call(LINK_LABELS, kind) ? LINK_LABELS[kind] : '';
}

export function linkSummary(viewerLink, hostLink) {
  const mine = linkLabel(viewerLink);
  const theirs = linkLabel(hostLink);
  if (mine && theirs) return `本机${mine}⇄对方${theirs}`;
  if (mine) return `本机${mine}`;
  if (theirs) return `对方${theirs}`;
  return 'LAN';
}

const n = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// Picks the inbound video stream, the selected candidate pair and its local candidate out of a
// statistics report (any iterable of entries, e.g. RTCStatsReport.values()).
export function rawReading(entries, now) {
  const list = [...entries];
  const byId = new Map(list.map((e) => [e.id, e]));
  const inbound = list.find((e) => e.type === 'inbound-rtp' && (e.kind === 'video' || e.mediaType === 'video')) || {};
  const transport = list.find((e) => e.type === 'transport' && e.selectedCandidatePairId);
  const pair = transport ? byId.get(transport.selectedCandidatePairId) : undefined;
  const local = pair ? byId.get(pair.localCandidateId) : undefined;
  const rtt = pair && typeof pair.currentRoundTripTime === 'number' && Number.isFinite(pair.currentRoundTripTime)
    ? Math.round(pair.currentRoundTripTime * 1000) : -1;
  return {
    time: now,
    bytes: n(inbound.bytesReceived),
    packets: n(inbound.packetsReceived),
    decoded: n(inbound.framesDecoded),
    jbDelay: n(inbound.jitterBufferDelay),
    jbEmitted: n(inbound.jitterBufferEmittedCount),
    decodeTime: n(inbound.totalDecodeTime),
    engineFps: typeof inbound.framesPerSecond === 'number' && Number.isFinite(inbound.framesPerSecond)
      ? Math.round(inbound.framesPerSecond) : null,
    lost: n(inbound.packetsLost),
    rtx: n(inbound.retransmittedPacketsReceived),
    keyFrames: n(inbound.keyFramesDecoded),
    dropped: n(inbound.framesDropped),
    freezes: n(inbound.freezeCount),
    nack: n(inbound.nackCount),
    pli: n(inbound.pliCount),
    decoder: typeof inbound.decoderImplementation === 'string' ? inbound.decoderImplementation : '',
    proto: local && typeof local.protocol === 'string' && local.protocol ? local.protocol.toUpperCase() : 'UDP',
    rttMs: rtt,
  };
}

// Figures of one reading against the previous one (or none). Unknown values are null.
export function analyse(cur, prev) {
  const out = { fps: cur.engineFps, mbps: null, jbMs: null, decMs: null, stalled: false };
  if (!prev) return out;
  const dt = Math.max(0.2, (cur.time - prev.time) / 1000);
  const decoded = Math.max(0, cur.decoded - prev.decoded);
  const packets = Math.max(0, cur.packets - prev.packets);
  if (cur.engineFps === null || (cur.engineFps > 0 && decoded === 0)) out.fps = Math.round(decoded / dt);
  out.mbps = (Math.max(0, cur.bytes - prev.bytes) * 8) / dt / 1000000;
  const emitted = cur.jbEmitted - prev.jbEmitted;
  if (emitted > 0) out.jbMs = Math.max(0, Math.round(((cur.jbDelay - prev.jbDelay) / emitted) * 1000));
  if (decoded > 0) out.decMs = Math.max(0, Math.round(((cur.decodeTime - prev.decodeTime) / decoded) * 1000));
  out.stalled = (packets > 20 && decoded === 0) || (cur.decoded === 0 && cur.packets > 0);
  return out;
}

export function resolutionText(width, height) {
  return width > 0 && height > 0 ? `${width}×${height}` : '等待画面';
}

export function shortSummary(res, figures, rttMs) {
  const parts = [];
  if (res !== '等待画面') parts.push(res);
  if (figures.fps !== null) parts.push(`${figures.fps} FPS`);
  if (rttMs >= 0) parts.push(`${rttMs} ms`);
  return parts.join(' · ');
}

// host: { capKbps, maxKbps, perfLevel } as last reported by the host.
export function detailLine(cur, figures, res, link, host) {
  const parts = [`${cur.proto} ${link}`, res];
  if (figures.fps !== null) parts.push(`${figures.fps} FPS`);
  if (cur.rttMs >= 0) parts.push(`${cur.rttMs} ms`);
  if (figures.jbMs !== null) parts.push(`缓冲 ${figures.jbMs}ms`);
  if (figures.decMs !== null) parts.push(`解码 ${figures.decMs}ms`);
  if (figures.mbps !== null) {
    const notes = [];
    if (host.capKbps > 0 && host.maxKbps > 0 && host.capKbps < host.maxKbps) notes.push(`上限 ${(host.capKbps / 1000).toFixed(1)}`);
    if (host.perfLevel > 0) notes.push('自动降载');
    parts.push(`${figures.mbps.toFixed(1)} Mbps${notes.length ? `（${notes.join(' · ')}）` : ''}`);
  }
  parts.push(`丢包 ${cur.lost}`);
  if (cur.rtx > 0) parts.push(`重传 ${cur.rtx}`);
  if (figures.stalled) parts.push(`解码卡住(收包${cur.packets}/解${cur.decoded}/关键帧${cur.keyFrames})`);
  return parts.join(' · ');
}

// video: { readyState, paused, hidden, playError }.
export function telemetryMessage(cur, figures, res, viewerLink, video) {
  return {
    type: 'telemetry',
    proto: cur.proto,
    res,
    fps: figures.fps ?? 0,
    rxPkts: cur.packets,
    lost: cur.lost,
    rtx: cur.rtx,
    decoded: cur.decoded,
    kf: cur.keyFrames,
    dropped: cur.dropped,
    freezes: cur.freezes,
    rttMs: cur.rttMs,
    mbps: figures.mbps === null ? 0 : Math.round(figures.mbps * 10) / 10,
    nack: cur.nack,
    pli: cur.pli,
    dec: cur.decoder,
    rs: video.readyState,
    paused: video.paused,
    hidden: video.hidden,
    playErr: video.playError || '',
    link: viewerLink || '',
    jbMs: figures.jbMs ?? -1,
    decMs: figures.decMs ?? -1,
  };
}

export function shouldReport(lastSent, now, stalled) {
  return !lastSent || now - lastSent >= TELEMETRY_INTERVAL_MS || stalled;
}
