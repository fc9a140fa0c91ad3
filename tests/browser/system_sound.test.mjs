// System sound in the real page. Program A shares an Xvfb in lab host 1 where the test runs a
// PulseAudio daemon of its own; program C in host 3 shares a screen on a machine without any sound
// server; B runs headless in host 2 and Chromium there opens B's page. Through the pairing form the
// page connects to A: the picture shows, the page asks for sound, and a 440 Hz tone played on A's
// default sink is heard in the page (a WebAudio analyser on the received track finds its peak and
// its level; before the tone it hears silence); with 5 % loss towards A's host it keeps playing.
// A's default playback is the virtual microphone's cable: a session plays the host's sound on a
// silent sink of its own (nothing reaches the speaker or the cable, the page still hears it) and
// gives the default back when it ends; killed mid-session, A leaves its state file, and started
// again it gives the default back from it and removes the session's sink. A second session to C keeps its picture and shows the sound's
// failure notice instead.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import {
  connectByForm, launchBrowser, moreFrames, openPage, screenshot, shownBox, waitFor, waitUntil, WEBRTC_ARGS,
} from './lib/browser.mjs';
import { cleanup } from './lib/cleanup.mjs';
import { DESKTOP, inviteOf, startProgram, tempDir } from './lib/desktop.mjs';
import { labAvailable, labUp } from './lib/lab.mjs';
import { startPulse } from './lib/pulse.mjs';
import { startXvfb } from './lib/xprobe.mjs';

const avail = labAvailable();
const skip = !avail.ok ? avail.reason : !existsSync(DESKTOP) ? `${DESKTOP} is not built` : false;

const STOPPED_TEXT = '系统声音采集已停止。请检查被控设备的播放设备后重试。';

// Listens for `ms` to what the page's sound player receives: the strongest frequency, its level,
// and the signal's RMS.
function listen(page, ms = 1500) {
  return page.evaluate(async (ms) => {
    const players = [...document.querySelectorAll('audio.remote-audio')].filter((p) => !p.paused && !p.muted);
    if (players.length !== 1 || !players[0].srcObject) return { players: players.length };
    const ctx = new AudioContext();
    await ctx.resume();
    const source = ctx.createMediaStreamSource(players[0].srcObject);
    const analyser = ctx.createAnalyser();
    analyser.fftSize = 8192;
    analyser.smoothingTimeConstant = 0;
    source.connect(analyser);
    await new Promise((r) => setTimeout(r, ms));
    const freq = new Float32Array(analyser.frequencyBinCount);
    analyser.getFloatFrequencyData(freq);
    const time = new Float32Array(analyser.fftSize);
    analyser.getFloatTimeDomainData(time);
    let peak = 0;
    for (let i = 1; i < freq.length; i++) if (freq[i] > freq[peak]) peak = i;
    const rms = Math.sqrt(time.reduce((s, v) => s + v * v, 0) / time.length);
    const result = { players: 1, hz: (peak * ctx.sampleRate) / analyser.fftSize, db: freq[peak], rms };
    await ctx.close();
    return result;
  }, ms);
}

async function hearTone(page, hz, timeout = 20000) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    last = await listen(page);
    if (last.players === 1 && Math.abs(last.hz - hz) <= 20 && last.rms > 0.03) return last;
  }
  assert.fail(`no ${hz} Hz tone heard: last ${JSON.stringify(last)}`);
}

test('a tone played on the host is heard in the page, not on its speaker; the routing is given back, also after a crash; a host without sound keeps its picture and says why',
  { skip, timeout: 300000 }, async (t) => {
    const defer = cleanup(t);
    const lab = labUp(3);
    defer(() => lab.down());
    lab.defaultRoute(2); // Chromium gathers no candidates without one

    // The cable by the names its driver gives: its playback side and its recording side.
    const pulse = await startPulse(defer, lab, 1, {
      modules: [
        'module-null-sink sink_name=cable_in sink_properties=\'device.description="CABLE Input (VB-Audio Virtual Cable)"\'',
        'module-remap-source master=cable_in.monitor source_name=cable_out source_properties=\'device.description="CABLE Output (VB-Audio Virtual Cable)"\'',
      ],
    });
    pulse.pactl('set-default-sink', 'cable_in');
    const [displayA, displayC] = await Promise.all([startXvfb(defer, lab, 1), startXvfb(defer, lab, 3)]);
    // A keeps its data folder across a restart: the routing's state file lives there.
    const dataA = tempDir(defer, 'a-data');
    const stateFile = join(dataA, 'Tavimor', 'audio-routing.json');
    const envA = { ...pulse.env, XDG_DATA_HOME: dataA };
    let a = await startProgram(defer, lab, 1, displayA, { env: envA });
    const defaultSink = () => pulse.pactl('get-default-sink');
    const c = await startProgram(defer, lab, 3, displayC);
    const b = await startProgram(defer, lab, 2, undefined);
    const [inviteA, inviteC] = await Promise.all([inviteOf(a), inviteOf(c)]);

    const browser = await launchBrowser({ netns: lab.ns(2), args: WEBRTC_ARGS });
    defer(() => browser.close());
    const page = await openPage(browser, b.page);
    await page.bringToFront();

    // --- A: the page asks for sound and plays the host's tone ---
    await connectByForm(page, inviteA);
    await a.child.waitForLine(/system audio playback capture opened device=\\"corvantis_session\\"/, { timeout: 20000 });
    const quiet = await waitFor(page, () => {
      const p = document.querySelector('audio.remote-audio');
      return p && p.srcObject && !p.paused && !p.muted && p.srcObject.getAudioTracks()[0].readyState === 'live';
    });
    assert.ok(quiet);
    const silence = await listen(page);
    assert.equal(silence.players, 1);
    assert.ok(silence.rms < 0.005, `silence before the tone: ${JSON.stringify(silence)}`);

    const tone = pulse.tone(440);
    const heard = await hearTone(page, 440);
    t.diagnostic(`heard ${JSON.stringify(heard)}`);

    // --- 5 % loss towards A's host: the sound keeps playing ---
    lab.loss(1, 5);
    await new Promise((r) => setTimeout(r, 2000));
    const lossy = await hearTone(page, 440, 10000);
    t.diagnostic(`with loss ${JSON.stringify(lossy)}`);
    lab.loss(1, 0);
    await tone.stop();
    await screenshot(page, 'system-sound-a');

    // --- the default: off the cable during the session, back on it when the session ends ---
    assert.equal(defaultSink(), 'corvantis_session', 'a sink of its own during the session');
    assert.ok(existsSync(stateFile));
    const beforeClose = a.child.lines.length;
    await page.click('#session-tabs .session-tab[aria-selected="true"] .tab-close');
    // The page's disconnect notice is sent without waiting while it closes the connection, so on a
    // busy machine the host may see DTLS close first: either ends the session.
    await a.child.waitForLine(/\[host\] 收到主控端主动断开请求|\[rtc\] peer connection \S+ closed/,
      { timeout: 20000, from: beforeClose });
    await waitUntil(() => defaultSink() === 'cable_in', 'given back after the session');
    assert.equal(existsSync(stateFile), false);

    // --- killed mid-session, A is repaired by its next start ---
    await page.waitForSelector('#open-manual');
    await connectByForm(page, inviteA);
    await waitUntil(() => defaultSink() === 'corvantis_session', 'moved again in a new session');
    a.child.killGroup('SIGKILL');
    await a.child.wait();
    assert.equal(defaultSink(), 'corvantis_session', 'nobody gave it back');
    assert.ok(existsSync(stateFile), 'the state file stays behind');
    a = await startProgram(defer, lab, 1, displayA, { env: envA });
    await a.child.waitForLine(/restored audio routing from an interrupted session/, { timeout: 30000 });
    assert.equal(defaultSink(), 'cable_in', 'given back from the state file');
    assert.equal(pulse.pactl('list', 'short', 'sinks').includes('corvantis_session'), false, 'the session sink is gone');
    assert.equal(existsSync(stateFile), false);
    // The page notices the lost connection and leaves the session.
    await waitFor(page, () => document.querySelectorAll('#session-tabs .tab-name').length === 0, undefined, { timeout: 45000 });

    // --- C has no sound server: its picture shows, and the page says why there is no sound ---
    await page.evaluate(() => { document.getElementById('error').textContent = ''; });
    const picture = await connectByForm(page, inviteC);
    assert.ok(picture.frames > 0);
    await c.child.waitForLine(/\[audio\] 系统声音采集停止: open the sound server: /, { timeout: 20000 });
    await waitFor(page, (text) => document.getElementById('audio-feedback').textContent === text, STOPPED_TEXT, { timeout: 20000 });
    assert.ok(await shownBox(page, '#audio-feedback'), 'the notice is visible');
    await screenshot(page, 'system-sound-c-without-pulse');
    // The session goes on: more frames arrive after the notice.
    const later = await moreFrames(page, picture.frames);
    assert.ok(later > picture.frames);
    assert.equal(await page.textContent('#status'), '已连接');

    const errors = browser.logs.filter((l) => l.startsWith('[pageerror]'));
    assert.deepEqual(errors, []);
    for (const p of [a, c, b]) assert.equal(await p.child.stop(10000), 0, p.child.describe());
  });
