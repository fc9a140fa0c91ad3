// The page's sound with stand-ins for the DOM, the media element and the control channel: only the
// shown session asks for sound and plays; switching moves it; a refused playback turns the sound
// off with the click hint and the click turns it back on; a host's error keeps it off with the
// host's text; a lost connection or a host without sound never asks.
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
};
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
