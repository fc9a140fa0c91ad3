// The page's sound with stand-ins for the DOM, the media element and the control channel: only the
// shown session asks for sound and plays; switching moves it; a refused playback turns the sound
// off with the click hint and the click turns it back on; a host's error keeps it off with the
// host's text; a lost connection or a host without sound never asks. Voice input with a stand-in
// microphone and senders: the shown session carries it and switching moves it, a hidden page lets
// it go, a host without a cable says so, howling and a denied microphone turn it off for the run.
import assert from 'node:assert/strict';
import { test } from 'node:test';

// A toast element and a body that keeps the players; each player's play() is answered by the test.
const toast = { textContent: '', hidden: true };
const players = [];
let refusePlayback = false;
globalThis.document = {
  getElementById: (id) => (id === 'audio-feedback' ? toast : null),
  createElement: () => {
    const p = {
      muted: false, paused: true, srcObject: null, hidden: false, plays: 0,
      play() {
        this.plays += 1;
        if (refusePlayback) return Promise.reject(new Error('NotAllowedError'));
        this.paused = false;
        return Promise.resolve();
      },
      pause() { this.paused = true; },
      remove() {},
    };
    players.push(p);
    return p;
  },
  body: { appendChild: () => {} },
  visibilityState: 'visible',
  listeners: {},
  addEventListener(type, fn) { (this.listeners[type] ||= []).push(fn); },
};
function setVisibility(state) {
  document.visibilityState = state;
  for (const fn of document.listeners.visibilitychange || []) fn();
}

// The microphone: each grant is a new live track; `micFailure` makes the next asks fail by name.
const stored = new Map();
globalThis.localStorage = {
  getItem: (k) => (stored.has(k) ? stored.get(k) : null),
  setItem: (k, v) => stored.set(k, String(v)),
};
let micFailure = '';
const micAsks = [];
Object.defineProperty(globalThis, 'navigator', {
  configurable: true,
  value: {
    mediaDevices: {
      addEventListener() {},
      getUserMedia(constraints) {
        micAsks.push(constraints);
        if (micFailure) {
          const err = new Error('refused');
          err.name = micFailure;
          return Promise.reject(err);
        }
        const t = { kind: 'audio', readyState: 'live', enabled: false, stop() { this.readyState = 'ended'; }, addEventListener() {} };
        return Promise.resolve({ getAudioTracks: () => [t], getTracks: () => [t] });
      },
    },
  },
});
globalThis.MediaStream = class { constructor(tracks) { this.tracks = tracks; } };
globalThis.fetch = () => Promise.resolve({});

const audio = await import('../../web/audio.js');

function session(name) {
  const sent = [];
  return {
    name,
    sent,
    control: { readyState: 'open', send: (text) => sent.push(JSON.parse(text).type) },
  };
}

const track = () => ({ addEventListener() {} });
const settle = () => new Promise((r) => setTimeout(r, 0));

// A session shown, its track received, the host's capabilities and the first frame in.
function connect(s, supported = true) {
  audio.attachAudio(s);
  audio.receiveAudio(s, track());
  audio.updateAudio(s, { supported });
  audio.updateAudio(s, { ready: true });
}

test('only the shown session plays; switching moves the sound', async () => {
  const a = session('a');
  const b = session('b');
  connect(a);
  await settle();
  const playerA = players.at(-1);
  assert.deepEqual(a.sent, ['audio-start']);
  assert.equal(playerA.paused, false);
  assert.equal(playerA.muted, false);

  connect(b);
  await settle();
  const playerB = players.at(-1);
  assert.deepEqual(a.sent, ['audio-start', 'audio-stop']);
  assert.deepEqual(b.sent, ['audio-start']);
  assert.equal(playerA.paused, true);
  assert.equal(playerA.muted, true);
  assert.equal(playerB.paused, false);

  audio.attachAudio(a);
  await settle();
  assert.deepEqual(a.sent, ['audio-start', 'audio-stop', 'audio-start']);
  assert.deepEqual(b.sent, ['audio-start', 'audio-stop']);
  audio.attachAudio(null);
  assert.deepEqual(a.sent.at(-1), 'audio-stop');
  audio.detachAudio(a);
  audio.detachAudio(b);
});

test('a refused playback turns the sound off with the hint; the click into the picture turns it on', async () => {
  const s = session('s');
  refusePlayback = true;
  connect(s);
  await settle();
  assert.deepEqual(s.sent, ['audio-start', 'audio-stop']);
  assert.equal(toast.textContent, '点击画面后将自动开启远端声音');
  assert.equal(toast.hidden, false);

  refusePlayback = false;
  audio.retryActiveAudio();
  await settle();
  assert.deepEqual(s.sent, ['audio-start', 'audio-stop', 'audio-start']);
  assert.equal(players.at(-1).paused, false);
  audio.detachAudio(s);
});

test("a host's error keeps the sound off with its text; a later click does not ask again", async () => {
  for (const [message, shown] of [['系统声音采集已停止。请检查被控设备的播放设备后重试。', '系统声音采集已停止。请检查被控设备的播放设备后重试。'], [undefined, '对方电脑未能共享声音']]) {
    const s = session('s');
    connect(s);
    await settle();
    audio.audioError(s, message);
    assert.equal(toast.textContent, shown);
    assert.equal(players.at(-1).muted, true);
    audio.retryActiveAudio();
    audio.updateAudio(s, { ready: true });
    await settle();
    assert.deepEqual(s.sent, ['audio-start']);
    audio.detachAudio(s);
  }
});

test('no sound is asked of a host without it, and a lost connection stops it', async () => {
  const quiet = session('quiet');
  connect(quiet, false);
  await settle();
  assert.deepEqual(quiet.sent, []);
  audio.detachAudio(quiet);

  const s = session('s');
  connect(s);
  await settle();
  audio.updateAudio(s, { ready: false });
  assert.deepEqual(s.sent, ['audio-start', 'audio-stop']);
  assert.equal(players.at(-1).paused, true);
  // Back again: the sound comes back by itself.
  audio.updateAudio(s, { ready: true });
  await settle();
  assert.deepEqual(s.sent, ['audio-start', 'audio-stop', 'audio-start']);
  audio.detachAudio(s);
});

// A sender whose track the page replaces.
function sender() {
  return { track: null, replaceTrack(t) { this.track = t; return Promise.resolve(); } };
}
const mic = (s) => s.sent.filter((t) => t.startsWith('mic-'));
const flush = async () => { for (let i = 0; i < 5; i++) await settle(); };

// Shown and ready, with a cable on the host (unless `cable` is false).
function connectVoice(s, cable = true, extra = {}) {
  s.micSender = sender();
  audio.attachAudio(s);
  audio.updateAudio(s, { supported: true, micSupported: cable, micSender: s.micSender, ...extra });
  audio.updateAudio(s, { ready: true });
}

test('voice input is on by default: the shown session carries the microphone and switching moves it', async () => {
  const a = session('a');
  const b = session('b');
  connectVoice(a);
  await flush();
  assert.deepEqual(mic(a), ['mic-start']);
  assert.equal(a.micSender.track.readyState, 'live');
  assert.equal(a.micSender.track.enabled, true);
  assert.equal(audio.isMicActive(a), true);
  const c = micAsks.at(-1).audio;
  assert.deepEqual([c.echoCancellation, c.noiseSuppression, c.autoGainControl, c.channelCount], [true, true, false, 1]);

  const asked = micAsks.length;
  connectVoice(b);
  await flush();
  assert.deepEqual(mic(a), ['mic-start', 'mic-stop']);
  assert.equal(a.micSender.track, null);
  assert.deepEqual(mic(b), ['mic-start']);
  assert.equal(micAsks.length, asked, 'the same microphone track moves over');
  assert.equal(audio.isMicActive(a), false);
  assert.equal(audio.isMicActive(b), true);

  // A hidden page lets the microphone go entirely; shown again, it comes back.
  const track = b.micSender.track;
  setVisibility('hidden');
  await flush();
  assert.deepEqual(mic(b), ['mic-start', 'mic-stop']);
  assert.equal(track.readyState, 'ended');
  setVisibility('visible');
  await flush();
  assert.deepEqual(mic(b), ['mic-start', 'mic-stop', 'mic-start']);
  assert.equal(b.micSender.track.readyState, 'live');

  // Ctrl+Alt+M turns it off (stored) and on again.
  await audio.toggleVoiceInput();
  await flush();
  assert.equal(toast.textContent, '麦克风语音输入已关闭（Ctrl+Alt+M 可重新开启）');
  assert.equal(stored.get('tavimor.voiceInput.v3'), 'off');
  assert.deepEqual(mic(b).at(-1), 'mic-stop');
  await audio.toggleVoiceInput();
  await flush();
  assert.equal(toast.textContent, '麦克风语音输入已开启');
  assert.deepEqual(mic(b).at(-1), 'mic-start');
  audio.detachAudio(a);
  audio.detachAudio(b);
  await flush();
});

test('a host without a cable is never asked, and switching voice on there says why', async () => {
  for (const [problem, shown] of [['', '对方电脑暂未安装虚拟麦克风：请在对方电脑的「设置与更新」点「一键安装虚拟麦克风」（主控电脑无需安装）'],
    ['本机的默认播放设备是「X」，与虚拟麦克风是同一条线', '本机的默认播放设备是「X」，与虚拟麦克风是同一条线']]) {
    const s = session('s');
    connectVoice(s, false, { micProblem: problem });
    await flush();
    assert.deepEqual(mic(s), []);
    await audio.setVoiceInput(true);
    assert.equal(toast.textContent, shown);
    assert.deepEqual(mic(s), []);
    audio.detachAudio(s);
  }
});

test('howling turns voice off for this page run only; another host error pauses that session only', async () => {
  stored.set('tavimor.voiceInput.v3', 'on');
  const s = session('s');
  connectVoice(s);
  await flush();
  assert.deepEqual(mic(s), ['mic-start']);
  audio.micError(s, '检测到啸叫回声，已自动关闭麦克风语音输入。', 'feedback');
  await flush();
  assert.equal(toast.textContent, '检测到啸叫回声，已自动关闭麦克风语音输入。');
  assert.equal(audio.voiceInputEnabled(), false);
  assert.equal(stored.get('tavimor.voiceInput.v3'), 'on', 'the stored preference stays');
  assert.equal(s.micSender.track, null);
  await audio.toggleVoiceInput();
  await flush();
  assert.deepEqual(mic(s), ['mic-start', 'mic-start']);

  audio.micError(s, undefined, undefined);
  await flush();
  assert.equal(toast.textContent, '对方电脑未能开启远端语音输入');
  assert.equal(audio.voiceInputEnabled(), true);
  assert.equal(audio.isMicActive(s), false);
  // Ctrl+Alt+M lifts the pause.
  await audio.toggleVoiceInput();
  await flush();
  assert.deepEqual(mic(s).at(-1), 'mic-start');
  assert.equal(audio.isMicActive(s), true);
  audio.detachAudio(s);
  await flush();
});

test('a microphone that cannot be opened says why and leaves voice off for this run', async () => {
  const cases = [
    ['NotAllowedError', '本机未允许麦克风权限，请在 Windows 隐私设置中允许后重试'],
    ['NotFoundError', '未检测到本机麦克风，无法向对方输入语音'],
    ['NotReadableError', '本机麦克风正被其他程序独占，暂无法输入语音'],
    ['AbortError', '无法打开本机麦克风，暂无法向对方输入语音'],
  ];
  for (const [name, text] of cases) {
    await audio.setVoiceInput(true);
    micFailure = name;
    const s = session('s');
    connectVoice(s);
    await flush();
    assert.equal(toast.textContent, text, name);
    assert.equal(audio.voiceInputEnabled(), false, name);
    assert.deepEqual(mic(s), [], name);
    audio.detachAudio(s);
    micFailure = '';
  }
  assert.equal(stored.get('tavimor.voiceInput.v3'), 'on');
});
