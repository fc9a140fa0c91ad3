// Hosts that cannot take the viewer's voice still give a working session. Program A shares an Xvfb
// in lab host 1 with no sound server at all; program C shares one in host 3 with a PulseAudio
// daemon that has no cable; B runs headless in host 2 and Chromium there opens B's page. Connected
// to each in turn, the page decodes the picture; switching voice input on (Ctrl+Alt+M at A, the
// microphone hint's button at C) shows the page's notice that the host has no virtual microphone,
// on screen; the picture keeps coming, the session stays connected, and neither host starts a
// microphone or fails.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { test } from 'node:test';
import {
  connectByForm, launchBrowser, moreFrames, openPage, screenshot, shownBox, waitFor, WEBRTC_ARGS,
} from './lib/browser.mjs';
import { cleanup } from './lib/cleanup.mjs';
import { DESKTOP, inviteOf, startProgram } from './lib/desktop.mjs';
import { labAvailable, labUp } from './lib/lab.mjs';
import { NO_CABLE_HINT, startPulse } from './lib/pulse.mjs';
import { startXvfb } from './lib/xprobe.mjs';

const avail = labAvailable();
const skip = !avail.ok ? avail.reason : !existsSync(DESKTOP) ? `${DESKTOP} is not built` : false;

const SOUND_STOPPED = '系统声音采集已停止。请检查被控设备的播放设备后重试。';
const VOICE_OFF = '麦克风语音输入已关闭（Ctrl+Alt+M 可重新开启）';

const feedbackIs = (page, text, timeout = 15000) =>
  waitFor(page, (want) => document.getElementById('audio-feedback').textContent === want, text, { timeout });

// Voice input is on (the page's default); turning it off and on again with `toggle` must end on the
// notice, visible, while the picture goes on.
async function voiceNoticeShown(page, program, picture, toggle, shot) {
  await waitFor(page, () => document.getElementById('mic-hint-label').textContent === '麦克风 开·未就绪');
  await toggle();
  await feedbackIs(page, VOICE_OFF);
  await toggle();
  await feedbackIs(page, NO_CABLE_HINT);
  assert.ok(await shownBox(page, '#audio-feedback'), 'the notice is visible');
  await screenshot(page, shot);
  const later = await moreFrames(page, picture.frames);
  assert.ok(later > picture.frames, 'the picture keeps coming');
  assert.equal(await page.textContent('#status'), '已连接');
  assert.equal(program.child.lines.some((l) => l.includes('[mic] 已开启远端语音输入')), false);
  assert.ok(program.child.running, program.child.describe());
}

test('a host without a sound server, and one without a cable, keep their picture and the page says why there is no voice',
  { skip, timeout: 300000 }, async (t) => {
    const defer = cleanup(t);
    const lab = labUp(3);
    defer(() => lab.down());
    lab.defaultRoute(2); // Chromium gathers no candidates without one

    const pulseC = await startPulse(defer, lab, 3, { sinks: ['speakers'] });
    const pulseB = await startPulse(defer, lab, 2, { sinks: ['speakers'] });
    // Chosen by the user, so the sound server keeps it when the session adds a sink of its own.
    pulseC.pactl('set-default-source', 'speakers.monitor');
    const [displayA, displayC] = await Promise.all([startXvfb(defer, lab, 1), startXvfb(defer, lab, 3)]);
    // A's runtime folder is a fresh one with no sound server's socket, and nothing may start one.
    const a = await startProgram(defer, lab, 1, displayA);
    const c = await startProgram(defer, lab, 3, displayC, { env: pulseC.env });
    const b = await startProgram(defer, lab, 2, undefined, { env: pulseB.env });
    const [inviteA, inviteC] = await Promise.all([inviteOf(a), inviteOf(c)]);

    const browser = await launchBrowser({ netns: lab.ns(2), args: WEBRTC_ARGS });
    defer(() => browser.close());
    const page = await openPage(browser, b.page);
    await page.bringToFront();

    // --- A has no sound server: the sound's notice first, then the voice's with Ctrl+Alt+M ---
    const pictureA = await connectByForm(page, inviteA);
    assert.ok(pictureA.frames > 0 && pictureA.width > 0);
    await a.child.waitForLine(/\[audio\] 系统声音采集停止: open the sound server: /, { timeout: 20000 });
    await feedbackIs(page, SOUND_STOPPED, 20000);
    await page.click('#screen');
    await voiceNoticeShown(page, a, pictureA, () => page.keyboard.press('Control+Alt+KeyM'), 'sound-missing-a-no-server');

    // --- C has a sound server without a cable: the voice's notice with the hint's button ---
    await page.keyboard.press('F8');
    await page.click('#session-tabs .session-tab[title^="返回设备列表"]');
    const pictureC = await connectByForm(page, inviteC);
    assert.ok(pictureC.frames > 0 && pictureC.width > 0);
    await voiceNoticeShown(page, c, pictureC, () => page.click('#mic-hint'), 'sound-missing-c-no-cable');
    assert.equal(pulseC.pactl('get-default-source'), 'speakers.monitor', 'C\'s default microphone is untouched');

    const errors = browser.logs.filter((l) => l.startsWith('[pageerror]'));
    assert.deepEqual(errors, []);
    for (const p of [a, c, b]) assert.equal(await p.child.stop(10000), 0, p.child.describe());
  });
