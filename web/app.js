// Session view: turns an invite into a live WebRTC session with a remote host and shows its
// screen. The page is the receiver; the loopback server only relays offer and answer.
import {
  PRESETS,
  PRESET_STORAGE_KEY,
  applyCapabilities,
  applyStreamMessage,
  errorText,
  fallbackPreset,
  fitPicture,
  normalizePreset,
  parseControlMessage,
  parseInviteInput,
  presetInfo,
  qualityButtonLabel,
  sessionName,
  switchTarget,
  timeoutSignal,
  updatingText,
  wirePreset,
} from './logic.js';
import { connectDiscoveredDevice, initializeDesktop, setViewerActive } from './host.js';
import {
  HOST_UPDATE_TTL_MS,
  OWN_RESTART_TTL_MS,
  RECONNECT_DELAY_MS,
  dropExpired,
  findDevice,
  loadRecords,
  persistRecords,
  recordFor,
  upsertByHost,
  upsertByOldId,
} from './reconnect.js';
import { makeFullscreen } from './fullscreen.js';
import { isVoiceShortcut, keyRoute, makeInput, positionIn, scaleWheel } from './input.js';
import {
  analyse,
  detailLine,
  linkSummary,
  rawReading,
  resolutionText,
  shortSummary,
  shouldReport,
  telemetryMessage,
} from './stats.js';
import {
  formatShortcutPair,
  isShortcutRecording,
  loadSwitchShortcuts,
  matchesShortcut,
  onSwitchShortcutsChange,
  syncNativeSwitchShortcuts,
} from './shortcuts.js';

const $ = (id) => document.getElementById(id);

const SETUP_LIMIT_MS = 25000;
const RECOVERY_LIMIT_MS = 5000;
const GATHER_LIMIT_MS = 6000;

const sessions = new Map();
let active = null;
let switchToastTimer = 0;
let switchShortcuts = loadSwitchShortcuts();
let fullscreen = null;
let telemetryOpen = false;

function log(level, tag, ...parts) {
  const fn = level === 'error' ? console.error : level === 'warn' ? console.warn : console.info;
  fn(`[${tag}]`, ...parts);
}

// ---- banners and notices ----

export function showError(message) {
  const el = $('error');
  el.textContent = message || '';
  el.hidden = !message;
}

export function showSwitchToast(message, isError = false) {
  const el = $('switch-feedback');
  el.textContent = message;
  if (isError) el.dataset.error = 'true'; else delete el.dataset.error;
  el.hidden = false;
  clearTimeout(switchToastTimer);
  switchToastTimer = setTimeout(() => { el.hidden = true; }, isError ? 7000 : 1800);
}

function setStatus(session, label, live) {
  session.statusLabel = label;
  session.statusLive = !!live;
  if (session === active) showStatus(label, live);
}

export function showStatus(label, live) {
  const el = $('status');
  el.textContent = label;
  el.dataset.live = live ? 'true' : 'false';
}

// ---- channels ----

export function send(channel, message) {
  try {
    if (!channel || channel.readyState !== 'open') return false;
    channel.send(JSON.stringify(message));
    return true;
  } catch {
    return false;
  }
}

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

// ---- input capture ----

const input = makeInput({
  session: () => active,
  send,
  now: () => performance.now(),
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (id) => clearTimeout(id),
  releaseInput: () => releaseInput(),
  // The session clipboard is not built yet: no key makes a clipboard shortcut and no read runs.
  clipboardBusy: () => false,
  clipboardShortcut: () => false,
  startClipboard: () => {},
});

function canCapture() {
  const s = active;
  return !!s && isOpen(s) && s.hasFrame && s.peer.connectionState === 'connected' && s.control.readyState === 'open';
}

function setKeyboardHook(on) {
  if (typeof window.corvantisKeyboardHook !== 'function') return;
  try {
    Promise.resolve(window.corvantisKeyboardHook(on)).catch(() => {});
  } catch {
    // the page keeps working without the hook
  }
}

function renderCaptureHint() {
  const on = input.captured;
  const screen = $('screen');
  for (const el of [screen, active && active.picture]) {
    if (!el) continue;
    if (on) el.dataset.captured = 'true'; else delete el.dataset.captured;
  }
  for (const s of sessions.values()) if (s !== active) delete s.picture.dataset.captured;
  $('input-hint-key').hidden = !on;
  $('input-hint-label').textContent = on ? '释放键鼠' : '点击画面操作键鼠';
}

function captureInput() {
  if (!canCapture()) return;
  $('screen').focus({ preventScroll: true });
  input.capture();
  setKeyboardHook(true);
  // Voice input does not exist yet; its start needs this user gesture once it does.
  renderCaptureHint();
}

function releasePointerCapture() {
  const id = input.state.dragPointer;
  input.state.dragPointer = null;
  if (id === null) return;
  try {
    const screen = $('screen');
    if (screen.hasPointerCapture(id)) screen.releasePointerCapture(id);
  } catch {
    // the capture is already gone
  }
}

function releaseInput() {
  releasePointerCapture();
  input.release();
  setKeyboardHook(false);
  renderCaptureHint();
}

function pictureBox() {
  if (!active || active.picture.hidden || active.picture.dataset.waiting === 'true') return null;
  return active.video.getBoundingClientRect();
}

function getPosition(e, clamp) {
  return positionIn(pictureBox(), e.clientX, e.clientY, clamp);
}

function inViewerUI(target) {
  return !!(target && target instanceof Element && target.closest('[data-viewer-ui]'));
}

function isEditable(target) {
  if (!target || !(target instanceof Element)) return false;
  return target.isContentEditable || !!target.closest('input, textarea, select, [contenteditable="true"]');
}

function onScreenPointerDown(e) {
  if (!canCapture() || e.pointerType !== 'mouse' || !e.isPrimary || inViewerUI(e.target)) return;
  if (e.button !== 0 && e.button !== 1 && e.button !== 2) return;
  const pos = getPosition(e, false);
  if (!pos) return;
  e.preventDefault();
  captureInput();
  if (!input.captured) return;
  try {
    $('screen').setPointerCapture(e.pointerId);
  } catch {
    // the press still counts without the capture
  }
  input.state.dragPointer = e.pointerId;
  input.syncButtons(e.buttons, pos);
}

function onWindowPointerMove(e) {
  if (!input.captured || e.pointerType !== 'mouse' || !e.isPrimary) return;
  const drag = input.state.dragPointer === e.pointerId;
  if (!drag && inViewerUI(e.target)) return;
  const pos = getPosition(e, drag);
  if (drag) {
    if (!input.syncButtons(e.buttons, pos)) return;
    if (input.state.pressedButtons.size === 0) releasePointerCapture();
    if (!input.captured) return;
  }
  input.queueMove(pos);
}

function onWindowPointerUp(e) {
  if (input.state.dragPointer !== e.pointerId) return;
  input.syncButtons(e.buttons, getPosition(e, true));
  if (input.state.pressedButtons.size === 0) releasePointerCapture();
  e.preventDefault();
}

function onDragLost(e) {
  if (input.state.dragPointer === e.pointerId) releaseInput();
}

function onScreenWheel(e) {
  if (!input.captured || inViewerUI(e.target)) return;
  const pos = getPosition(e, false);
  if (!pos) return;
  e.preventDefault();
  const d = scaleWheel(e.deltaX, e.deltaY, e.deltaMode, $('screen').clientHeight);
  input.wheel(pos, d.deltaX, d.deltaY);
}

function onKeyDown(e) {
  const editable = isEditable(e.target);
  let switchStep = 0;
  if (matchesShortcut(e, switchShortcuts.prev)) switchStep = -1;
  else if (matchesShortcut(e, switchShortcuts.next)) switchStep = 1;
  const route = keyRoute(e, {
    menuOpen: !$('hud-quality-popover').hidden,
    canCapture: canCapture(),
    fullscreen: !!fullscreen && fullscreen.active,
    captured: input.captured,
    recording: isShortcutRecording(),
    sessionCount: sessions.size,
    editable,
    switchStep,
    voice: isVoiceShortcut(e),
  });
  if (route === 'page') return;
  e.preventDefault();
  e.stopPropagation();
  switch (route) {
    case 'close-menu':
      closeQualityMenu();
      break;
    case 'fullscreen':
      fullscreen.toggle();
      break;
    case 'leave':
      if (fullscreen.active) fullscreen.leave(); else releaseInput();
      break;
    case 'voice':
      // Voice input does not exist yet: the shortcut is kept from the host and does nothing.
      break;
    case 'switch':
      switchSession(switchStep);
      break;
    case 'host':
      input.keyDown(e);
      break;
    default:
      break;
  }
}

function onKeyUp(e) {
  if (input.keyUp(e.code)) e.preventDefault();
}

function wireInput() {
  const screen = $('screen');
  screen.addEventListener('pointerdown', onScreenPointerDown);
  window.addEventListener('pointermove', onWindowPointerMove);
  window.addEventListener('pointerup', onWindowPointerUp);
  window.addEventListener('pointercancel', onDragLost);
  screen.addEventListener('lostpointercapture', onDragLost);
  screen.addEventListener('wheel', onScreenWheel, { passive: false });
  for (const type of ['contextmenu', 'auxclick']) {
    screen.addEventListener(type, (e) => {
      if (!inViewerUI(e.target) && getPosition(e, false)) e.preventDefault();
    });
  }
  document.addEventListener('keydown', onKeyDown, true);
  document.addEventListener('keyup', onKeyUp, true);
  screen.addEventListener('blur', () => releaseInput());
  window.addEventListener('blur', () => releaseInput());
  document.addEventListener('visibilitychange', () => { if (document.hidden) releaseInput(); });
  // Called by the native keyboard hook for the keys the engine never sees.
  window.__tavimorNativeKey = (code, down) => input.nativeKey(code, !!down);
  renderCaptureHint();
}

// ---- statistics ----

function startStats(session, period, firstAfter) {
  if (session.statsTimer) return;
  session.statsTimer = setInterval(() => updateStats(session), period);
  if (firstAfter) setTimeout(() => updateStats(session), firstAfter);
}

async function updateStats(session) {
  let report;
  try {
    report = await session.peer.getStats();
  } catch {
    return;
  }
  if (!isOpen(session)) return;
  const now = Date.now();
  const cur = rawReading(report.values(), now);
  if (!session.hasFrame && session.video.videoWidth && session.video.videoHeight) markFrameReady(session);
  const figures = analyse(cur, session.prevStats);
  session.prevStats = cur;
  const res = resolutionText(session.video.videoWidth, session.video.videoHeight);
  session.telemetryWarn = figures.stalled;
  session.telemetryText = detailLine(cur, figures, res, linkSummary(session.viewerLink, session.hostLink), session);
  session.statsText = shortSummary(res, figures, cur.rttMs);
  if (session === active) showStats(session);
  if (session.control.readyState === 'open' && shouldReport(session.lastTelemetrySent, now, figures.stalled)) {
    const video = {
      readyState: session.video.readyState,
      paused: session.video.paused,
      hidden: session.picture.hidden || session.picture.dataset.waiting === 'true',
      playError: session.playError,
    };
    if (send(session.control, telemetryMessage(cur, figures, res, session.viewerLink, video))) session.lastTelemetrySent = now;
  }
}

function showStats(session) {
  const stats = $('stats');
  stats.textContent = session ? session.statsText : '';
  stats.hidden = !stats.textContent;
  syncTelemetry(session);
}

function syncTelemetry(session) {
  const panel = $('stream-telemetry');
  const text = session ? session.telemetryText : '';
  panel.textContent = text;
  panel.hidden = !telemetryOpen || !text;
  if (session && session.telemetryWarn) panel.dataset.warn = 'true'; else delete panel.dataset.warn;
}

// ---- picture ----

function sizePicture(session) {
  const picture = session.picture;
  const screen = $('screen');
  const fit = session.hasFrame
    ? fitPicture(screen.clientWidth, screen.clientHeight, session.video.videoWidth, session.video.videoHeight)
    : null;
  if (!fit) {
    picture.dataset.waiting = 'true';
    picture.style.removeProperty('width');
    picture.style.removeProperty('height');
    picture.style.removeProperty('left');
    picture.style.removeProperty('top');
    return;
  }
  delete picture.dataset.waiting;
  picture.style.width = `${fit.width}px`;
  picture.style.height = `${fit.height}px`;
  picture.style.left = `${fit.left}px`;
  picture.style.top = `${fit.top}px`;
}

function isOpen(session) {
  return sessions.get(session.key) === session;
}

function markFrameReady(session) {
  if (!isOpen(session) || session.video.srcObject !== session.stream) return;
  if (!session.video.videoWidth || !session.video.videoHeight) return;
  if (!session.hasFrame) {
    session.hasFrame = true;
    delete session.picture.dataset.waiting;
    enableInputWhenReady(session);
    renderSessionTabs();
  } else if (session === active) {
    sizePicture(session);
  }
}

function connectedLabel() {
  return '已连接';
}

function enableInputWhenReady(session) {
  if (!isOpen(session) || !session.hasFrame || session.control.readyState !== 'open') return;
  clearTimeout(session.setupTimer);
  session.setupTimer = 0;
  setStatus(session, connectedLabel(session), true);
  startStats(session, 1500, 0);
  renderSessionTabs();
  if (session === active) {
    $('loading').hidden = true;
    sizePicture(session);
    if (!input.captured && document.hasFocus()) captureInput();
  }
}

// ---- quality menu ----

function renderQuality(session) {
  if (session !== active) return;
  $('hud-quality-label').textContent = qualityButtonLabel(session);
  for (const item of $('hud-quality-popover').querySelectorAll('button[data-preset]')) {
    item.setAttribute('aria-checked', item.dataset.preset === normalizePreset(session.preset) ? 'true' : 'false');
  }
}

function buildQualityMenu() {
  const menu = $('hud-quality-popover');
  for (const p of PRESETS) {
    const item = document.createElement('button');
    item.type = 'button';
    item.setAttribute('role', 'menuitemradio');
    item.dataset.preset = p.id;
    const name = document.createElement('span');
    name.textContent = p.name;
    const sub = document.createElement('span');
    sub.className = 'sub';
    sub.textContent = p.sub;
    item.append(name, sub);
    item.addEventListener('click', () => applyLiveQuality(p.id));
    menu.append(item);
  }
  $('hud-quality-btn').addEventListener('click', (e) => {
    e.stopPropagation();
    if (menu.hidden) openQualityMenu(); else closeQualityMenu();
  });
  document.addEventListener('pointerdown', (e) => {
    if (!menu.hidden && !e.target.closest('.hud-quality')) closeQualityMenu();
  });
}

function openQualityMenu() {
  releaseInput();
  if (active) renderQuality(active);
  $('hud-quality-popover').hidden = false;
  $('hud-quality-btn').setAttribute('aria-expanded', 'true');
  $('remote-hud').dataset.menuOpen = 'true';
}

function closeQualityMenu() {
  $('hud-quality-popover').hidden = true;
  $('hud-quality-btn').setAttribute('aria-expanded', 'false');
  delete $('remote-hud').dataset.menuOpen;
}

function applyLiveQuality(choice) {
  const preset = normalizePreset(choice);
  closeQualityMenu();
  const session = active;
  if (!session) return;
  if (session.control.readyState !== 'open') {
    showSwitchToast('正在等待连接就绪，请稍后再切换画质', true);
    return;
  }
  if (!session.liveQualitySupported) {
    showSwitchToast('对方版本低于 v0.6.0，请先同步升级后使用在线画质切换', true);
    return;
  }
  if (!send(session.control, { type: 'quality-set', preset: wirePreset(preset, session.viewerLink) })) {
    showSwitchToast('发送画质切换指令失败', true);
    return;
  }
  session.preset = preset;
  session.autoMode = preset === 'auto';
  session.bitrateLevel = 0;
  session.perfLevel = 0;
  renderQuality(session);
  log('info', 'quality', session.name, preset);
  showSwitchToast(`已切换画质：${presetInfo(preset).name}`);
}

// ---- sessions ----

function openDeviceIds() {
  return [...sessions.values()].map((s) => s.deviceId).filter(Boolean);
}

function reportSessions() {
  setViewerActive(sessions.size > 0, openDeviceIds());
}

function endText(session, fallback) {
  return session.updating ? updatingText(session.name, session.updateVersion) : `${session.name}${fallback}`;
}

function handleControlMessage(session, data) {
  if (!isOpen(session)) return;
  const msg = parseControlMessage(data);
  if (!msg) return;
  switch (msg.type) {
    case 'host-updating': {
      session.updating = true;
      session.updateVersion = typeof msg.version === 'string' ? msg.version : '';
      const text = updatingText(session.name, session.updateVersion);
      showError(text);
      showSwitchToast(text);
      queueHostUpdatingReconnect(session, session.updateVersion);
      break;
    }
    case 'error':
      if (typeof msg.message === 'string') endSession(session, msg.message);
      break;
    case 'stream': {
      const adapt = applyStreamMessage(session, msg);
      if (adapt) log('info', 'adapt', adapt.width, adapt.height, adapt.fps, adapt.kbps, adapt.reason);
      renderQuality(session);
      break;
    }
    case 'capabilities':
      applyCapabilities(session, msg);
      break;
    default:
      break;
  }
}

function monitor(session) {
  const { peer } = session;
  peer.addEventListener('iceconnectionstatechange', () => {
    const state = peer.iceConnectionState;
    log(state === 'failed' ? 'error' : 'info', 'webrtc', session.name, 'ice', state);
  });
  peer.addEventListener('connectionstatechange', () => {
    const state = peer.connectionState;
    log('info', 'webrtc', session.name, 'connection', state);
    if (!isOpen(session)) return;
    if (state === 'connected') {
      clearTimeout(session.recoveryTimer);
      session.recoveryTimer = 0;
      setStatus(session, session.hasFrame ? connectedLabel(session) : '等待画面', session.hasFrame);
      startStats(session, 1200, 600);
      if (session.hasFrame) enableInputWhenReady(session);
    } else if (state === 'disconnected') {
      if (session === active) releaseInput();
      setStatus(session, '连接中断，等待恢复', false);
      clearTimeout(session.recoveryTimer);
      session.recoveryTimer = setTimeout(() => endSession(session, `${session.name} 连接已中断`), RECOVERY_LIMIT_MS);
    } else if (state === 'failed') {
      endSession(session, endText(session, ' 远程连接未建立，请确认同一局域网并检查防火墙'));
    } else if (state === 'closed') {
      endSession(session, endText(session, ' 远程连接已关闭'));
    }
  });
  peer.addEventListener('track', (e) => {
    try {
      if ('playoutDelayHint' in e.receiver) e.receiver.playoutDelayHint = 0;
      if ('jitterBufferTarget' in e.receiver) e.receiver.jitterBufferTarget = 0;
    } catch {
      // hints only
    }
    if (e.track.kind !== 'video') return;
    session.stream = new MediaStream([e.track]);
    session.video.srcObject = session.stream;
    session.video.play().catch((err) => { session.playError = String(err && err.name ? err.name : err); });
  });
  session.control.addEventListener('open', () => {
    log('info', 'webrtc', session.name, 'control open');
    enableInputWhenReady(session);
  });
  session.control.addEventListener('close', () => {
    log('info', 'webrtc', session.name, 'control closed');
    endSession(session, endText(session, ' 已断开连接'));
  });
  session.control.addEventListener('message', (e) => handleControlMessage(session, e.data));
}

function createSession(key, invite, preset, meta) {
  const peer = new RTCPeerConnection({ iceServers: [], bundlePolicy: 'max-bundle' });
  const picture = document.createElement('div');
  picture.className = 'picture';
  picture.dataset.waiting = 'true';
  picture.hidden = true;
  const video = document.createElement('video');
  video.autoplay = true;
  video.muted = true;
  video.playsInline = true;
  video.disablePictureInPicture = true;
  picture.append(video);
  $('screen-stage').append(picture);
  const normalized = normalizePreset(preset);
  return {
    key,
    deviceId: meta.deviceId || '',
    mac: meta.mac || '',
    address: meta.address || '',
    name: sessionName(meta.name, invite),
    invite,
    preset: normalized,
    autoMode: normalized === 'auto',
    liveQualitySupported: false,
    positionedWheel: false,
    filesSupported: false,
    fileReceiveSupported: false,
    bitrateLevel: 0,
    perfLevel: 0,
    capKbps: 0,
    maxKbps: 0,
    peer,
    picture,
    video,
    control: peer.createDataChannel('control', { ordered: true }),
    pointer: peer.createDataChannel('pointer', { ordered: false, maxRetransmits: 0 }),
    sequence: 0,
    lastControlSequence: 0,
    abort: new AbortController(),
    id: '',
    hasFrame: false,
    updating: false,
    updateVersion: '',
    statusLabel: '正在连接',
    statusLive: false,
    viewerLink: '',
    hostLink: '',
    playError: '',
    statsText: '',
    telemetryText: '',
    telemetryWarn: false,
    prevStats: null,
    lastTelemetrySent: 0,
    setupTimer: 0,
    recoveryTimer: 0,
    statsTimer: 0,
    stream: null,
  };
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

async function negotiate(session) {
  const { peer } = session;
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

export async function connect(invite, preset, meta = {}) {
  if (typeof RTCPeerConnection !== 'function') {
    throw new Error('此浏览器无法使用 WebRTC，请用最新版 Chrome、Edge 或 Safari 打开');
  }
  const key = meta.deviceId || invite;
  const existing = sessions.get(key);
  if (existing) {
    activateSession(existing);
    return;
  }
  const session = createSession(key, invite, preset, meta);
  for (const ev of ['playing', 'loadeddata', 'canplay', 'resize']) {
    session.video.addEventListener(ev, () => markFrameReady(session));
  }
  sessions.set(key, session);
  log('info', 'session', session.name, 'start', session.preset, sessions.size);
  reportSessions();
  monitor(session);
  activateSession(session);
  session.setupTimer = setTimeout(() => endSession(session, `${session.name} 建立连接或等待远程画面超时`), SETUP_LIMIT_MS);
  showError('');
  negotiate(session).catch((err) => {
    if (!isOpen(session)) return;
    log('error', 'webrtc', session.name, err);
    endSession(session, `${session.name}：${err && err.message ? err.message : String(err)}`);
  });
}

export function activateSession(session) {
  closeQualityMenu();
  if (session === active && !$('remote').hidden) {
    sizePicture(session);
    return;
  }
  releaseInput();
  for (const s of sessions.values()) s.picture.hidden = s !== session;
  active = session;
  $('workspace').hidden = true;
  $('remote').hidden = false;
  document.body.dataset.remote = 'true';
  $('loading').hidden = session.hasFrame;
  showStatus(session.statusLabel, session.statusLive);
  showStats(session);
  renderQuality(session);
  sizePicture(session);
  renderSessionTabs();
  if (canCapture() && document.hasFocus()) captureInput();
}

export function showHome(message) {
  closeQualityMenu();
  if (fullscreen) fullscreen.leave();
  releaseInput();
  if (active) active.picture.hidden = true;
  active = null;
  $('remote').hidden = true;
  $('workspace').hidden = false;
  delete document.body.dataset.remote;
  showError(message || '');
  renderSessionTabs();
}

export function endSession(session, message, moveFocus = true) {
  if (!isOpen(session)) return;
  const wasActive = session === active;
  if (wasActive) {
    closeQualityMenu();
    releaseInput();
  }
  sessions.delete(session.key);
  clearTimeout(session.setupTimer);
  clearTimeout(session.recoveryTimer);
  clearInterval(session.statsTimer);
  session.abort.abort();
  try { session.peer.close(); } catch { /* already closed */ }
  postDisconnect(session);
  session.video.srcObject = null;
  session.picture.remove();
  reportSessions();
  log(message ? 'warn' : 'info', 'session', session.name, 'end', message || 'manual', sessions.size);
  if (wasActive) {
    const next = sessions.values().next().value;
    if (next) {
      active = null;
      activateSession(next);
      if (message) {
        showError(message);
        showSwitchToast(message, true);
      }
    } else {
      showHome(message);
      if (moveFocus) {
        const invite = $('invite');
        if (invite && !invite.closest('[hidden]')) invite.focus();
      }
    }
  } else {
    renderSessionTabs();
    if (message) {
      showError(message);
      if (active) showSwitchToast(message, true);
    }
  }
}

// ---- tabs and switching ----

function renderSessionTabs() {
  const strip = $('session-tabs');
  strip.replaceChildren();
  strip.hidden = sessions.size === 0;
  if (sessions.size > 0) {
    const home = document.createElement('button');
    home.type = 'button';
    home.className = 'session-tab';
    home.textContent = '设备';
    home.title = '返回设备列表（可同时连接更多电脑）';
    home.setAttribute('aria-selected', active ? 'false' : 'true');
    home.addEventListener('click', () => showHome(''));
    strip.append(home);
  }
  for (const session of sessions.values()) {
    const tab = document.createElement('button');
    tab.type = 'button';
    tab.className = 'session-tab';
    tab.setAttribute('aria-selected', session === active ? 'true' : 'false');
    const dot = document.createElement('span');
    dot.className = 'tab-dot';
    dot.dataset.live = session.hasFrame ? 'true' : 'false';
    const name = document.createElement('span');
    name.className = 'tab-name';
    name.textContent = session.name;
    const close = document.createElement('span');
    close.className = 'tab-close';
    close.textContent = '✕';
    close.title = `断开 ${session.name}`;
    close.addEventListener('click', (e) => {
      e.stopPropagation();
      endSession(session, '');
    });
    tab.append(dot, name, close);
    tab.addEventListener('click', () => activateSession(session));
    strip.append(tab);
  }

  const several = sessions.size >= 2;
  const switcher = $('hud-switcher');
  switcher.replaceChildren();
  if (several) {
    for (const session of sessions.values()) {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = session.name;
      b.title = `切换到 ${session.name}`;
      if (session === active) b.setAttribute('aria-current', 'true');
      b.addEventListener('click', () => activateSession(session));
      switcher.append(b);
    }
  }
  switcher.hidden = !several;
  $('switch-hint-keys').textContent = formatShortcutPair(switchShortcuts);
  $('switch-hint').hidden = !several;
  for (const sep of document.querySelectorAll('#remote-hud .switch-sep')) sep.hidden = !several;
}

export function switchSession(step) {
  const list = [...sessions.values()];
  if (list.length === 0) return;
  if (list.length === 1) {
    if (list[0] !== active) {
      activateSession(list[0]);
      showSwitchToast(`已切换至 ${list[0].name}`);
    } else {
      showSwitchToast('当前仅连接了 1 台设备');
    }
    return;
  }
  const index = switchTarget(list.length, list.indexOf(active), step);
  activateSession(list[index]);
  showSwitchToast(`已切换至 ${list[index].name}（${index + 1}/${list.length}）`);
}

// ---- auto-reconnect ----

let pendingReconnects = [];

function pageStorage() {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

function savedRecord(session, waitForNewId, ttl) {
  return recordFor(session, {
    wasActive: session === active,
    waitForNewId,
    expiresAt: Date.now() + ttl,
    fallbackPreset: $('preset').value,
  });
}

// Before this program restarts for its own update.
export function saveSessionsForAutoReconnect() {
  for (const s of sessions.values()) upsertByHost(pendingReconnects, savedRecord(s, false, OWN_RESTART_TTL_MS));
  persistRecords(pageStorage(), pendingReconnects, Date.now());
  log('info', 'reconnect', 'saved', sessions.size);
}

// A host announced its own update: it comes back with a new certificate and so a new id.
export function queueHostUpdatingReconnect(session, version) {
  upsertByOldId(pendingReconnects, savedRecord(session, true, HOST_UPDATE_TTL_MS));
  persistRecords(pageStorage(), pendingReconnects, Date.now());
  log('info', 'reconnect', 'queued', session.name, version || '');
}

// After every accepted status poll, with the discovered devices.
export function processPendingReconnects(devices) {
  const now = Date.now();
  if (dropExpired(pendingReconnects, now)) persistRecords(pageStorage(), pendingReconnects, now);
  const taken = [...sessions.values()].map((s) => s.deviceId).filter(Boolean);
  for (const record of pendingReconnects) {
    if (record.trying) continue;
    const device = findDevice(record, devices, taken);
    if (!device) continue;
    record.trying = true;
    taken.push(device.id);
    log('info', 'reconnect', record.name, 'found as', device.id);
    showSwitchToast(`${device.name} 已重启上线，正在自动重连…`);
    setTimeout(async () => {
      const ok = await connectDiscoveredDevice(device, record.preset);
      if (ok) {
        pendingReconnects = pendingReconnects.filter((r) => r !== record);
        persistRecords(pageStorage(), pendingReconnects, Date.now());
      } else {
        record.trying = false;
      }
    }, RECONNECT_DELAY_MS);
  }
}

// ---- page start ----

function restorePreset() {
  const select = $('preset');
  try {
    const stored = localStorage.getItem(PRESET_STORAGE_KEY);
    if (stored && [...select.options].some((o) => o.value === stored)) select.value = stored;
  } catch {
    // storage unavailable
  }
  select.addEventListener('change', () => {
    try { localStorage.setItem(PRESET_STORAGE_KEY, select.value); } catch { /* ignored */ }
  });
}

function wireConnectionForm() {
  $('connection-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const invite = parseInviteInput($('invite').value);
    if (!invite) {
      showError('请粘贴被控电脑显示的完整配对链接');
      return;
    }
    try {
      await connect(invite, $('preset').value, {});
      $('manual-backdrop').hidden = true;
    } catch (err) {
      showError(errorText(err, '无法开启远程桌面。'));
    }
  });
}

function start() {
  pendingReconnects = loadRecords(pageStorage(), Date.now());
  fullscreen = makeFullscreen(canCapture, captureInput, releaseInput, (message) => {
    if (active) setStatus(active, message, false);
  });
  $('shortcut-fullscreen').addEventListener('click', () => fullscreen.toggle());
  $('stats').addEventListener('click', () => {
    telemetryOpen = !telemetryOpen;
    syncTelemetry(active);
  });
  // Called by the native keyboard hook while input is captured.
  window.__tavimorSwitchSession = (direction) => {
    if (isShortcutRecording()) return;
    switchSession(direction === 'prev' ? -1 : 1);
  };
  onSwitchShortcutsChange((pair) => {
    switchShortcuts = pair;
    renderSessionTabs();
  });
  syncNativeSwitchShortcuts(switchShortcuts);
  wireInput();
  restorePreset();
  buildQualityMenu();
  wireConnectionForm();
  new ResizeObserver(() => { if (active) sizePicture(active); }).observe($('screen'));
  window.addEventListener('pagehide', () => {
    for (const s of [...sessions.values()]) endSession(s, '', false);
  });
  window.addEventListener('error', (e) => log('error', 'js-error', e.message, e.filename, e.lineno));
  window.addEventListener('unhandledrejection', (e) => {
    const r = e.reason;
    log('error', 'js-reject', r && r.stack ? r.stack : String(r && r.message ? r.message : r));
  });
  initializeDesktop(
    (invite, meta) => connect(invite, meta && meta.preset ? meta.preset : $('preset').value, meta || {}),
    (deviceId) => {
      for (const s of sessions.values()) if (s.deviceId === deviceId) activateSession(s);
    },
    { onDevicesUpdated: processPendingReconnects, onBeforeLocalRestart: saveSessionsForAutoReconnect },
  );
}

start();
