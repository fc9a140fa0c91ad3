// Offer and answer of a session through the loopback server (/api/connect relays them to the
// host), the viewer's link kind (/api/link) and the disconnect notice (/api/disconnect). No DOM.
import { fallbackPreset, log, timeoutSignal, wirePreset } from './logic.js';
import { isOpen } from './phase.js';

const GATHER_LIMIT_MS = 6000;

export function postDisconnect(session) {
  if (!session.id) return;
  try {
    fetch('/api/disconnect', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ invite: session.invite, session: session.id }),
      keepalive: true,
    }).catch(() => {});
  } catch {
    // best effort
  }
}

async function detectViewerLink(session) {
  try {
    const res = await fetch('/api/link', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ invite: session.invite }),
      signal: timeoutSignal(800),
    });
    if (!res.ok) return;
    const body = await res.json();
    if (body && typeof body.link === 'string') session.viewerLink = body.link;
  } catch {
    // the link kind is a hint only
  }
}

function waitForGathering(peer, signal) {
  if (peer.iceGatheringState === 'complete') return Promise.resolve();
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => done(new Error('收集局域网连接地址超时')), GATHER_LIMIT_MS);
    const onChange = () => { if (peer.iceGatheringState === 'complete') done(); };
    const onAbort = () => done(signal.reason || new Error('aborted'));
    function done(err) {
      clearTimeout(timer);
      peer.removeEventListener('icegatheringstatechange', onChange);
      signal.removeEventListener('abort', onAbort);
      if (err) reject(err); else resolve();
    }
    peer.addEventListener('icegatheringstatechange', onChange);
    signal.addEventListener('abort', onAbort);
  });
}

async function postConnect(session, preset, offer) {
  return fetch('/api/connect', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ invite: session.invite, preset, offer }),
    signal: session.abort.signal,
  });
}

// Receive-only H.264 video (RTX kept for retransmissions) and Opus audio, as the host sends them.
// The audio transceiver sends nothing until voice input puts the microphone on its sender, so
// connecting never opens the local microphone.
function setCodecs(peer) {
  peer.addTransceiver('video', { direction: 'recvonly' });
  const audio = peer.addTransceiver('audio', { direction: 'sendrecv' });
  try {
    const caps = RTCRtpReceiver.getCapabilities && RTCRtpReceiver.getCapabilities('audio');
    const opus = caps ? caps.codecs.filter((c) => c.mimeType.toLowerCase() === 'audio/opus') : [];
    if (opus.length) audio.setCodecPreferences(opus);
  } catch {
    // a refusal leaves the engine's default order
  }
  const videoCaps = RTCRtpReceiver.getCapabilities && RTCRtpReceiver.getCapabilities('video');
  if (videoCaps) {
    const kept = videoCaps.codecs.filter((c) => ['video/h264', 'video/rtx'].includes(c.mimeType.toLowerCase()));
    const h264 = kept.filter((c) => c.mimeType.toLowerCase() === 'video/h264');
    if (!h264.length) throw new Error('当前浏览器没有 H.264 解码能力，请换用 Chrome、Edge 或 Safari');
    const videoTransceiver = peer.getTransceivers().find((t) => t.receiver.track.kind === 'video');
    try {
      videoTransceiver.setCodecPreferences(kept);
    } catch {
      try { videoTransceiver.setCodecPreferences(h264); } catch { /* engine default */ }
    }
  }
  return audio.sender;
}

// Offers with every candidate gathered, asks the host through the loopback server and applies its
// answer. A session that ended meanwhile gets a disconnect notice instead.
export async function negotiate(session) {
  const { peer } = session;
  // Handed to voice input (audio.js) by session.js.
  session.micSender = setCodecs(peer);
  await peer.setLocalDescription(await peer.createOffer());
  await waitForGathering(peer, session.abort.signal);
  const offer = { type: peer.localDescription.type, sdp: peer.localDescription.sdp };

  let asked = session.preset;
  if (asked === 'auto') {
    await detectViewerLink(session);
    asked = wirePreset('auto', session.viewerLink);
  }
  let res = await postConnect(session, asked, offer);
  const fallback = fallbackPreset(asked, session.viewerLink);
  if (res.status === 400 && fallback) {
    log('warn', 'webrtc', session.name, 'preset refused, retrying with', fallback);
    res = await postConnect(session, fallback, offer);
    session.preset = fallback;
    session.autoMode = false;
  }
  let body = null;
  try { body = await res.json(); } catch { body = null; }
  if (!res.ok) {
    log('error', 'webrtc', session.name, 'connect answered', res.status);
    throw new Error(body && typeof body.error === 'string' && body.error ? body.error : '被控电脑拒绝了连接');
  }
  session.id = body && typeof body.session === 'string' ? body.session : '';
  if (!session.viewerLink) detectViewerLink(session);
  if (!isOpen(session)) {
    postDisconnect(session);
    return;
  }
  await peer.setRemoteDescription(body.answer);
}
