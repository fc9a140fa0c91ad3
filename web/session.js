// Sessions with remote hosts: an invite becomes a WebRTC session whose phase (phase.js) moves from
// connecting to live and on to ended; the page is the receiver. Also the statistics loop, the
// host's control messages, switching between sessions and auto-reconnect across restarts. Nothing
// runs at import: startSessions() hands in the input capture of input-wiring.js.
import {
  applyCapabilities,
  applyStreamMessage,
  log,
  normalizePreset,
  parseControlMessage,
  presetInfo,
  sessionName,
  switchTarget,
  updatingText,
  wirePreset,
} from './logic.js';
import {
  attachAudio,
  audioError,
  detachAudio,
  isMicActive,
  micError,
  onAudioStateChange,
  receiveAudio,
  toggleVoiceInput,
  updateAudio,
  voiceInputEnabled,
} from './audio.js';
import { attachClipboard, clipboardMessage, detachClipboard, readyClipboard } from './clipboard.js';
import { attachInbox, updateInbox } from './file-inbox.js';
import { attachFiles, updateFiles } from './files.js';
import { connectDiscoveredDevice, setViewerActive } from './host.js';
import { negotiate, postDisconnect } from './negotiate.js';
import { enterPhase, isOpen } from './phase.js';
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
import { analyse, detailLine, linkSummary, rawReading, resolutionText, shortSummary, shouldReport, telemetryMessage } from './stats.js';
import * as view from './view.js';

const SETUP_LIMIT_MS = 25000;
const RECOVERY_LIMIT_MS = 5000;

const sessions = new Map();
let active = null;
let pendingReconnects = [];

// Set by startSessions: input capture, fullscreen, the switch shortcuts' text and the preset
// chosen on the home screen.
let hooks = null;

export function activeSession() {
  return active;
}

// Sends one JSON message on an open channel; returns whether it was handed over.
export function send(channel, message) {
  try {
    if (!channel || channel.readyState !== 'open') return false;
    channel.send(JSON.stringify(message));
    return true;
  } catch {
    return false;
  }
}

// Whether the shown session takes input now.
export function canCapture() {
  const s = active;
  return !!s && s.phase === 'live' && s.peer.connectionState === 'connected' && s.control.readyState === 'open';
}

function setStatus(session, label, live) {
  session.statusLabel = label;
  session.statusLive = !!live;
  if (session === active) view.showStatus(label, live);
}

export function showStatusOfActive(label) {
  if (active) setStatus(active, label, false);
}

// "已连接", with the voice suffix while this session carries the microphone.
function connectedLabel(session) {
  return isMicActive(session) ? '已连接 · 语音已通' : '已连接';
}

// The microphone hint in the heads-up bar, for the shown session.
function renderMicHint() {
  view.renderMicHint(voiceInputEnabled(), !!active && isMicActive(active));
}

function renderQuality(session) {
  if (session === active) view.renderQuality(session);
}

export function renderSessionTabs() {
  view.renderTabs([...sessions.values()], active, hooks.shortcutText(), {
    home: () => showHome(''),
    activate: activateSession,
    close: (session) => endSession(session, ''),
  });
}

function reportSessions() {
  setViewerActive(sessions.size > 0, [...sessions.values()].map((s) => s.deviceId).filter(Boolean));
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
  if (session === active) view.showStats(session);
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

// ---- picture and phase ----

function markFrameReady(session) {
  if (!isOpen(session) || session.video.srcObject !== session.stream) return;
  if (!session.video.videoWidth || !session.video.videoHeight) return;
  if (!session.hasFrame) {
    session.hasFrame = true;
    delete session.picture.dataset.waiting;
    goLiveWhenReady(session);
    renderSessionTabs();
  } else if (session === active) {
    view.sizePicture(session);
  }
}

// Sending files and the host's offer follow the shown session; the modules ignore any other.
function tellFiles(session, flags) {
  updateFiles(session, flags);
  updateInbox(session, flags);
}

// A session goes live once its picture shows and its control channel is open (whichever comes
// last), not while its connection is down; the shown one then takes input if the page has the focus.
function goLiveWhenReady(session) {
  if (session.phase !== 'connecting' && session.phase !== 'live') return;
  if (!session.hasFrame || session.control.readyState !== 'open') return;
  if (session.phase !== 'live') enterPhase(session, 'live');
  tellFiles(session, { ready: true });
  readyClipboard(session.control, true);
  updateAudio(session, { ready: true });
  clearTimeout(session.setupTimer);
  session.setupTimer = 0;
  setStatus(session, connectedLabel(session), true);
  startStats(session, 1500, 0);
  renderSessionTabs();
  if (session === active) {
    view.hideLoading();
    view.sizePicture(session);
    if (!hooks.captured() && document.hasFocus()) hooks.capture();
  }
}

// ---- quality ----

export function applyLiveQuality(choice) {
  const preset = normalizePreset(choice);
  view.closeQualityMenu();
  const session = active;
  if (!session) return;
  if (session.control.readyState !== 'open') {
    view.showSwitchToast('正在等待连接就绪，请稍后再切换画质', true);
    return;
  }
  if (!session.liveQualitySupported) {
    view.showSwitchToast('对方版本低于 v0.6.0，请先同步升级后使用在线画质切换', true);
    return;
  }
  if (!send(session.control, { type: 'quality-set', preset: wirePreset(preset, session.viewerLink) })) {
    view.showSwitchToast('发送画质切换指令失败', true);
    return;
  }
  session.preset = preset;
  session.autoMode = preset === 'auto';
  session.bitrateLevel = 0;
  session.perfLevel = 0;
  renderQuality(session);
  log('info', 'quality', session.name, preset);
  view.showSwitchToast(`已切换画质：${presetInfo(preset).name}`);
}

// Before the quality menu opens: input goes back to the page and the menu shows the current choice.
export function prepareQualityMenu() {
  hooks.release();
  if (active) view.renderQuality(active);
}

// ---- the host's messages and the connection ----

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
      view.showError(text);
      view.showSwitchToast(text);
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
      updateFiles(session, { supported: session.filesSupported });
      updateInbox(session, { supported: session.fileReceiveSupported });
      updateAudio(session, {
        supported: msg.audio === true,
        micSupported: msg.mic === true,
        micDevice: msg.micDevice,
        micProblem: msg.micProblem,
      });
      clipboardMessage(session.control, msg, data);
      break;
    case 'clipboard-result':
      clipboardMessage(session.control, msg, data);
      break;
    case 'audio-error':
      audioError(session, msg.message);
      break;
    case 'mic-error':
      micError(session, msg.message, msg.reason);
      break;
    default:
      break;
  }
}

function onConnectionState(session) {
  const state = session.peer.connectionState;
  log('info', 'webrtc', session.name, 'connection', state);
  if (!isOpen(session)) return;
  if (state === 'connected') {
    clearTimeout(session.recoveryTimer);
    session.recoveryTimer = 0;
    if (session.phase === 'interrupted') enterPhase(session, 'connecting');
    setStatus(session, session.hasFrame ? connectedLabel(session) : '等待画面', session.hasFrame);
    startStats(session, 1200, 600);
    if (session.hasFrame) goLiveWhenReady(session);
  } else if (state === 'disconnected') {
    enterPhase(session, 'interrupted');
    tellFiles(session, { ready: false });
    readyClipboard(session.control, false);
    updateAudio(session, { ready: false });
    if (session === active) hooks.release();
    setStatus(session, '连接中断，等待恢复', false);
    clearTimeout(session.recoveryTimer);
    session.recoveryTimer = setTimeout(() => endSession(session, `${session.name} 连接已中断`), RECOVERY_LIMIT_MS);
  } else if (state === 'failed') {
    endSession(session, endText(session, ' 远程连接未建立，请确认同一局域网并检查防火墙'));
  } else if (state === 'closed') {
    endSession(session, endText(session, ' 远程连接已关闭'));
  }
}

function monitor(session) {
  const { peer } = session;
  peer.addEventListener('iceconnectionstatechange', () => {
    const state = peer.iceConnectionState;
    log(state === 'failed' ? 'error' : 'info', 'webrtc', session.name, 'ice', state);
  });
  peer.addEventListener('connectionstatechange', () => onConnectionState(session));
  peer.addEventListener('track', (e) => {
    try {
      if ('playoutDelayHint' in e.receiver) e.receiver.playoutDelayHint = 0;
      if ('jitterBufferTarget' in e.receiver) e.receiver.jitterBufferTarget = 0;
    } catch {
      // hints only
    }
    if (e.track.kind === 'audio') receiveAudio(session, e.track);
    if (e.track.kind !== 'video') return;
    session.stream = new MediaStream([e.track]);
    session.video.srcObject = session.stream;
    session.video.play().catch((err) => { session.playError = String(err && err.name ? err.name : err); });
  });
  session.control.addEventListener('open', () => {
    log('info', 'webrtc', session.name, 'control open');
    goLiveWhenReady(session);
  });
  session.control.addEventListener('close', () => {
    log('info', 'webrtc', session.name, 'control closed');
    endSession(session, endText(session, ' 已断开连接'));
  });
  session.control.addEventListener('message', (e) => handleControlMessage(session, e.data));
  for (const ev of ['playing', 'loadeddata', 'canplay', 'resize']) {
    session.video.addEventListener(ev, () => markFrameReady(session));
  }
}

function createSession(key, invite, preset, meta) {
  const peer = new RTCPeerConnection({ iceServers: [], bundlePolicy: 'max-bundle' });
  const { picture, video } = view.newPicture();
  const normalized = normalizePreset(preset);
  return {
    key,
    phase: 'connecting',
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

// ---- lifecycle ----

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
  sessions.set(key, session);
  log('info', 'session', session.name, 'start', session.preset, sessions.size);
  reportSessions();
  monitor(session);
  activateSession(session);
  session.setupTimer = setTimeout(() => endSession(session, `${session.name} 建立连接或等待远程画面超时`), SETUP_LIMIT_MS);
  view.showError('');
  const negotiating = negotiate(session);
  // The audio transceiver exists once negotiate has begun.
  if (session.micSender) updateAudio(session, { micSender: session.micSender });
  negotiating.catch((err) => {
    if (!isOpen(session)) return;
    log('error', 'webrtc', session.name, err);
    endSession(session, `${session.name}：${err && err.message ? err.message : String(err)}`);
  });
}

function activateSession(session) {
  view.closeQualityMenu();
  if (session === active && view.remoteShown()) {
    view.sizePicture(session);
    return;
  }
  hooks.release();
  active = session;
  attachClipboard(session.control, session);
  attachAudio(session);
  attachFiles(session);
  attachInbox(session);
  updateFiles(session, { ready: session.phase === 'live', supported: session.filesSupported });
  updateInbox(session, { ready: session.phase === 'live', supported: session.fileReceiveSupported });
  view.showRemote(session, sessions.values());
  view.renderQuality(session);
  renderMicHint();
  renderSessionTabs();
  if (canCapture() && document.hasFocus()) hooks.capture();
}

function showHome(message) {
  view.closeQualityMenu();
  hooks.leaveFullscreen();
  hooks.release();
  view.showHomeScreen(active, message);
  attachFiles(null);
  attachInbox(null);
  attachClipboard(null);
  active = null;
  attachAudio(null);
  renderSessionTabs();
}

function endSession(session, message, moveFocus = true) {
  if (!enterPhase(session, 'ending')) return;
  const wasActive = session === active;
  if (wasActive) {
    view.closeQualityMenu();
    hooks.release();
  }
  sessions.delete(session.key);
  clearTimeout(session.setupTimer);
  clearTimeout(session.recoveryTimer);
  clearInterval(session.statsTimer);
  session.abort.abort();
  try { session.peer.close(); } catch { /* already closed */ }
  postDisconnect(session);
  if (wasActive) {
    attachFiles(null);
    attachInbox(null);
  }
  detachClipboard(session.control);
  detachAudio(session);
  session.video.srcObject = null;
  session.picture.remove();
  enterPhase(session, 'ended');
  reportSessions();
  log(message ? 'warn' : 'info', 'session', session.name, 'end', message || 'manual', sessions.size);
  if (wasActive) {
    const next = sessions.values().next().value;
    if (next) {
      active = null;
      activateSession(next);
      if (message) {
        view.showError(message);
        view.showSwitchToast(message, true);
      }
    } else {
      showHome(message);
      if (moveFocus) view.focusInvite();
    }
  } else {
    renderSessionTabs();
    if (message) {
      view.showError(message);
      if (active) view.showSwitchToast(message, true);
    }
  }
}

// Every session, as when the page goes away.
// Shows the open session of a discovered device (its card reads 切换).
export function selectDeviceSession(deviceId) {
  const session = [...sessions.values()].find((s) => s.deviceId === deviceId);
  if (session) activateSession(session);
}

export function endAll() {
  for (const s of [...sessions.values()]) endSession(s, '', false);
}

export function switchSession(step) {
  const list = [...sessions.values()];
  if (list.length === 0) return;
  if (list.length === 1) {
    if (list[0] !== active) {
      activateSession(list[0]);
      view.showSwitchToast(`已切换至 ${list[0].name}`);
    } else {
      view.showSwitchToast('当前仅连接了 1 台设备');
    }
    return;
  }
  const index = switchTarget(list.length, list.indexOf(active), step);
  activateSession(list[index]);
  view.showSwitchToast(`已切换至 ${list[index].name}（${index + 1}/${list.length}）`);
}

export function resizeActive() {
  if (active) view.sizePicture(active);
}

export function openSessions() {
  return [...sessions.values()];
}

// ---- auto-reconnect ----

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
    fallbackPreset: hooks.preset(),
  });
}

// This program is about to restart for its own update: every open session comes back by itself to
// the same host (whose id does not change).
export function saveSessionsForRestart() {
  for (const s of sessions.values()) upsertByHost(pendingReconnects, savedRecord(s, false, OWN_RESTART_TTL_MS));
  persistRecords(pageStorage(), pendingReconnects, Date.now());
}

// A host announced its own update: it comes back with a new certificate and so a new id.
function queueHostUpdatingReconnect(session, version) {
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
    view.showSwitchToast(`${device.name} 已重启上线，正在自动重连…`);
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

// `h`: capture(), release(), captured(), leaveFullscreen(), shortcutText(), preset().
// Ctrl+Alt+M and a click on the microphone hint.
export function toggleVoice() {
  toggleVoiceInput();
  renderMicHint();
}

export function startSessions(h) {
  hooks = h;
  onAudioStateChange((session) => {
    const s = session && [...sessions.values()].find((x) => x === session);
    if (s && s.phase === 'live' && s.statusLive) setStatus(s, connectedLabel(s), true);
    renderMicHint();
  });
  renderMicHint();
  pendingReconnects = loadRecords(pageStorage(), Date.now());
}
