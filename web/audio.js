// The remote session's sound in the page, both ways. Only the shown session plays: its player is
// unmuted and the host is asked for sound ("audio-start"); switching away, a lost connection or a
// host error turn it off again ("audio-stop"). When the browser refuses to start playback the
// sound is switched off with a hint, and the next click into the picture turns it back on.
// Voice input: while it is on (Ctrl+Alt+M, stored per computer) the shown session's audio sender
// carries this computer's microphone and the host is asked to play it into its virtual microphone
// ("mic-start"); switching sessions moves it, hiding the page releases the microphone entirely.
// session.js calls in at the moments named on each export; nothing runs at import.
import { log } from './logic.js';
import { logClient } from './logs.js';

const FEEDBACK_MS = 7000;
const VOICE_KEY = 'tavimor.voiceInput.v3';
const OPEN_MIC_LIMIT_MS = 4000;

const NO_CABLE_HINT = '对方电脑暂未安装虚拟麦克风：请在对方电脑的「设置与更新」点「一键安装虚拟麦克风」（主控电脑无需安装）';

const contexts = new WeakMap();
let active = null;
let feedbackTimer = 0;

// Voice input: the stored preference (or off for this page run after a failure), the one local
// microphone track, the context whose sender holds it, the queue of synchronisations.
let voiceEnabled = null;
let sourceTrack = null;
let micOwner = null;
let micQueue = Promise.resolve();
let stateListener = null;
let watching = false;

function readVoicePreference() {
  try {
    return localStorage.getItem(VOICE_KEY) !== 'off';
  } catch {
    return true;
  }
}

function voiceOn() {
  if (voiceEnabled === null) voiceEnabled = readVoicePreference();
  return voiceEnabled;
}

function notify(c) {
  if (!stateListener) return;
  try {
    stateListener(c ? c.session : null);
  } catch {
    // the listener's own trouble
  }
}

// The toast under the picture; an empty message hides it at once.
function feedback(message) {
  const el = document.getElementById('audio-feedback');
  if (!el) return;
  clearTimeout(feedbackTimer);
  feedbackTimer = 0;
  el.textContent = message || '';
  el.hidden = !message;
  if (message) feedbackTimer = setTimeout(() => { el.hidden = true; }, FEEDBACK_MS);
}

function sendControl(session, message) {
  try {
    if (!session.control || session.control.readyState !== 'open') return false;
    session.control.send(JSON.stringify(message));
    return true;
  } catch {
    return false;
  }
}

function contextOf(session) {
  let c = contexts.get(session);
  if (c) return c;
  const player = document.createElement('audio');
  player.preload = 'none';
  player.muted = true;
  player.className = 'remote-audio';
  player.hidden = true;
  document.body.appendChild(player);
  c = {
    session, player, ready: false, supported: false, enabled: false, manualMute: false, revision: 0,
    micSupported: false, micDevice: '', micProblem: '', micSender: null, micEnabled: false, micPausedError: false,
  };
  contexts.set(session, c);
  watchPage();
  return c;
}

function silence(c) {
  c.player.muted = true;
  c.player.pause();
}

function play(c) {
  if (!c.player.srcObject) return;
  c.player.muted = false;
  const revision = c.revision;
  let started;
  try {
    started = c.player.play();
  } catch (err) {
    started = Promise.reject(err);
  }
  if (!started || typeof started.catch !== 'function') return;
  started.catch(() => {
    if (c.revision !== revision || !c.enabled) return;
    setSound(c, false, false);
    if (c === active) feedback('点击画面后将自动开启远端声音');
  });
}

// Turns a session's sound on or off; a change the user asked for also decides whether the sound
// may come back by itself.
function setSound(c, enabled, user) {
  if (user) c.manualMute = !enabled;
  if (enabled && !(c.ready && c.supported)) return;
  if (c.enabled === enabled) {
    if (enabled) play(c);
    return;
  }
  if (!sendControl(c.session, { type: enabled ? 'audio-start' : 'audio-stop' })) {
    c.enabled = false;
    c.player.pause();
    if (user) feedback('当前连接无法切换声音');
    return;
  }
  c.enabled = enabled;
  c.revision += 1;
  if (enabled) play(c); else silence(c);
}

const wanted = (c) => c.ready && c.supported && !c.manualMute && !c.enabled;

// A session becomes the shown one; none when no session is shown.
export function attachAudio(session) {
  if (!session) {
    if (active) setSound(active, false, false);
    active = null;
    feedback('');
    syncMic();
    return;
  }
  const c = contextOf(session);
  if (active && active !== c) setSound(active, false, false);
  c.micPausedError = false;
  active = c;
  feedback('');
  if (wanted(c)) setSound(c, true, false);
  syncMic();
}

// A session ends.
export function detachAudio(session) {
  const c = contexts.get(session);
  if (!c) return;
  c.player.pause();
  c.player.srcObject = null;
  c.player.remove();
  contexts.delete(session);
  if (micOwner === c) {
    micOwner = null;
    c.micEnabled = false;
  }
  if (active === c) active = null;
  syncMic();
}

// `changes`: supported, micSupported, micDevice, micProblem (the host's capabilities), micSender
// (the audio transceiver's sender, at set-up), ready (first frame shown and control open; false
// while the connection is interrupted).
export function updateAudio(session, changes) {
  const c = contextOf(session);
  if ('supported' in changes) c.supported = changes.supported === true;
  if ('ready' in changes) c.ready = changes.ready === true;
  if ('micSupported' in changes) c.micSupported = changes.micSupported === true;
  if ('micDevice' in changes) c.micDevice = typeof changes.micDevice === 'string' ? changes.micDevice : '';
  if ('micProblem' in changes) c.micProblem = typeof changes.micProblem === 'string' ? changes.micProblem : '';
  if ('micSender' in changes) c.micSender = changes.micSender || null;
  if (!c.ready || !c.supported) {
    if (c.enabled) sendControl(c.session, { type: 'audio-stop' });
    c.enabled = false;
    c.revision += 1;
    silence(c);
  } else if (c === active && wanted(c)) {
    setSound(c, true, false);
  }
  syncMic();
}

// The peer connection delivered the remote audio track.
export function receiveAudio(session, track) {
  const c = contextOf(session);
  c.player.srcObject = new MediaStream([track]);
  track.addEventListener('unmute', () => {
    if (c === active && c.enabled && c.player.paused) play(c);
  });
  if (c === active && c.enabled) play(c);
}

// The user clicked into the picture: a gesture the browser accepts for playback.
export function retryActiveAudio() {
  if (active && wanted(active)) setSound(active, true, false);
}

// An "audio-error" from the host: the sound stays off for this session.
export function audioError(session, message) {
  const c = contexts.get(session);
  if (!c) return;
  c.enabled = false;
  c.manualMute = true;
  c.revision += 1;
  silence(c);
  const text = typeof message === 'string' ? message : '';
  log('error', 'audio', session.name, 'audio-error', text);
  logClient('audio', `audio-error: ${text}`, session.name, 'error');
  if (c === active) feedback(text || '对方电脑未能共享声音');
}


// ---- voice input ----

function watchPage() {
  if (watching) return;
  watching = true;
  document.addEventListener('visibilitychange', () => syncMic());
  try {
    if (navigator.mediaDevices && navigator.mediaDevices.addEventListener) {
      navigator.mediaDevices.addEventListener('devicechange', () => syncMic());
    }
  } catch {
    // no device events: changes are noticed at the next synchronisation
  }
}

// The context that should own the microphone now, or null.
function micTarget() {
  const c = active;
  if (!c || !voiceOn() || document.visibilityState !== 'visible') return null;
  if (!c.ready || !c.micSupported || c.micPausedError || !c.micSender) return null;
  return contexts.get(c.session) === c ? c : null;
}

const liveTrack = (t) => !!t && t.readyState === 'live';

function stopSource() {
  if (sourceTrack) {
    try { sourceTrack.stop(); } catch { /* already stopped */ }
  }
  sourceTrack = null;
}

function micErrorText(err) {
  const name = err && err.name;
  if (name === 'NotFoundError' || name === 'DevicesNotFoundError') return '未检测到本机麦克风，无法向对方输入语音';
  if (name === 'NotAllowedError' || name === 'PermissionDeniedError') return '本机未允许麦克风权限，请在 Windows 隐私设置中允许后重试';
  if (name === 'NotReadableError' || name === 'TrackStartError') return '本机麦克风正被其他程序独占，暂无法输入语音';
  return '无法打开本机麦克风，暂无法向对方输入语音';
}

// This computer's microphone as one track: echo cancellation and noise suppression on, gain
// control off, one channel. A grant that comes after the time limit is given back at once.
async function openSourceMic() {
  if (liveTrack(sourceTrack)) return sourceTrack;
  if (!navigator.mediaDevices || typeof navigator.mediaDevices.getUserMedia !== 'function') {
    throw new Error('当前环境不支持麦克风采集');
  }
  let timedOut = false;
  let timer = 0;
  const asked = navigator.mediaDevices.getUserMedia({
    audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: false, channelCount: 1 },
    video: false,
  }).then((stream) => {
    if (timedOut) {
      stream.getTracks().forEach((t) => t.stop());
      return null;
    }
    return stream;
  }, (err) => {
    if (timedOut) return null;
    throw new Error(micErrorText(err));
  });
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => {
      timedOut = true;
      reject(new Error('获取本机麦克风超时，暂无法输入语音'));
    }, OPEN_MIC_LIMIT_MS);
  });
  let stream;
  try {
    stream = await Promise.race([asked, limit]);
  } finally {
    clearTimeout(timer);
  }
  const track = stream && stream.getAudioTracks()[0];
  if (!track) {
    if (stream) stream.getTracks().forEach((t) => t.stop());
    throw new Error('未检测到本机麦克风，无法向对方输入语音');
  }
  track.addEventListener('ended', () => {
    if (sourceTrack !== track) return;
    sourceTrack = null;
    syncMic();
  });
  sourceTrack = track;
  return track;
}

async function detachOwner() {
  const owner = micOwner;
  if (!owner) return;
  if (owner.micEnabled) {
    sendControl(owner.session, { type: 'mic-stop' });
    owner.micEnabled = false;
  }
  try {
    if (owner.micSender) await owner.micSender.replaceTrack(null);
  } catch {
    // the connection is gone: nothing is sent anyway
  }
  micOwner = null;
  notify(owner);
}

async function synchronise() {
  const target = micTarget();
  if (micOwner && micOwner !== target) await detachOwner();
  if (!target) {
    if (sourceTrack) {
      stopSource();
      notify(null);
    }
    return;
  }
  if (micOwner === target && liveTrack(sourceTrack) && target.micEnabled) return;
  let track;
  try {
    track = await openSourceMic();
  } catch (err) {
    const text = err && err.message ? err.message : String(err);
    voiceEnabled = false; // for this page run; the stored preference stays
    log('error', 'mic', target.session.name, 'openSourceMic failed', text);
    logClient('mic', `openSourceMic failed: ${text}`, target.session.name, 'error');
    feedback(text);
    notify(target);
    return;
  }
  if (micTarget() !== target) {
    syncMic();
    return;
  }
  try {
    await target.micSender.replaceTrack(track);
  } catch {
    feedback('当前连接无法发送麦克风语音，请重新连接后再试');
    return;
  }
  track.enabled = true;
  micOwner = target;
  if (!target.micEnabled && sendControl(target.session, { type: 'mic-start' })) target.micEnabled = true;
  notify(target);
}

// Synchronisations run one after another; a failure never stops the queue.
function syncMic() {
  micQueue = micQueue.then(synchronise).catch(() => {});
  return micQueue;
}

export function voiceInputEnabled() {
  return voiceOn();
}

// Ctrl+Alt+M or a click on the microphone hint; stored for the next page run.
export function setVoiceInput(enabled) {
  voiceEnabled = !!enabled;
  try {
    localStorage.setItem(VOICE_KEY, voiceEnabled ? 'on' : 'off');
  } catch {
    // not stored: it still applies to this run
  }
  if (voiceEnabled && active) active.micPausedError = false;
  const c = active;
  if (voiceEnabled && c && c.ready && !c.micSupported) feedback(c.micProblem || NO_CABLE_HINT);
  else if (c && c.ready) feedback(voiceEnabled ? '麦克风语音输入已开启' : '麦克风语音输入已关闭（Ctrl+Alt+M 可重新开启）');
  else feedback('');
  notify(c);
  return syncMic();
}

export function toggleVoiceInput() {
  if (voiceOn() && active && active.micPausedError) return setVoiceInput(true);
  return setVoiceInput(!voiceOn());
}

// A "mic-error" from the host: "feedback" turns voice input off for this page run, anything else
// pauses it for that session only.
export function micError(session, message, reason) {
  const c = contexts.get(session);
  if (!c) return;
  c.micEnabled = false;
  const text = typeof message === 'string' ? message : '';
  const why = typeof reason === 'string' && reason ? reason : 'none';
  log('error', 'mic', session.name, 'mic-error', why, text);
  logClient('mic', `mic-error reason=${why} ${text}`, session.name, 'error');
  if (why === 'feedback') voiceEnabled = false;
  else c.micPausedError = true;
  if (c === active || why === 'feedback') feedback(text || '对方电脑未能开启远端语音输入');
  notify(c);
  syncMic();
}

// The session's voice is live: the host was asked, and this computer's microphone is on its sender.
export function isMicActive(session) {
  const c = contexts.get(session);
  return !!c && c.micEnabled && micOwner === c && liveTrack(sourceTrack);
}

export function onAudioStateChange(listener) {
  stateListener = listener;
}
