// The remote session's system sound in the page. Only the shown session plays: its player is
// unmuted and the host is asked for sound ("audio-start"); switching away, a lost connection or a
// host error turn it off again ("audio-stop"). When the browser refuses to start playback the
// sound is switched off with a hint, and the next click into the picture turns it back on.
// session.js calls in at the moments named on each export; nothing runs at import.
import { log } from './logic.js';
import { logClient } from './logs.js';

const FEEDBACK_MS = 7000;

const contexts = new WeakMap();
let active = null;
let feedbackTimer = 0;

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
  c = { session, player, ready: false, supported: false, enabled: false, manualMute: false, revision: 0 };
  contexts.set(session, c);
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
    return;
  }
  const c = contextOf(session);
  if (active && active !== c) setSound(active, false, false);
  active = c;
  feedback('');
  if (wanted(c)) setSound(c, true, false);
}

// A session ends.
export function detachAudio(session) {
  const c = contexts.get(session);
  if (!c) return;
  c.player.pause();
  c.player.srcObject = null;
  c.player.remove();
  contexts.delete(session);
  if (active === c) active = null;
}

// `changes`: supported (the host's capabilities), ready (first frame shown and control open; false
// while the connection is interrupted).
export function updateAudio(session, changes) {
  const c = contextOf(session);
  if ('supported' in changes) c.supported = changes.supported === true;
  if ('ready' in changes) c.ready = changes.ready === true;
  if (!c.ready || !c.supported) {
    if (c.enabled) sendControl(c.session, { type: 'audio-stop' });
    c.enabled = false;
    c.revision += 1;
    silence(c);
    return;
  }
  if (c === active && wanted(c)) setSound(c, true, false);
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

