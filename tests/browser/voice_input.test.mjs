// The viewer's voice in the real page. Program A shares an Xvfb in lab host 1 with a PulseAudio
// daemon of its own that has this program's cable (a null sink and its monitor remapped as a
// source); program C in host 3 has a sound server without any cable; B runs headless in host 2 and
// Chromium there (with its fake microphone, which beeps) opens B's page. Connected to A, the page
// puts its microphone on the session and asks for the voice: the cable's recording side becomes
// A's default microphone, and a plain client of A's sound server recording that default hears the
// fake microphone's beeps (level and frequency). Ctrl+Alt+M turns it off (A gives the former
// default microphone back) and on again. Connected to C, the picture keeps coming and the page
// says that C has no virtual microphone when voice input is switched on. Last, B's own settings
// set up a cable on B's sound server with one button: the block reads 已就绪, the cable's devices
// exist, the defaults are unchanged, and B's user configuration loads it at the next login.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import {
  connectByForm, launchBrowser, moreFrames, openPage, screenshot, shownBox, waitFor, waitUntil, WEBRTC_ARGS,
} from './lib/browser.mjs';
import { cleanup } from './lib/cleanup.mjs';
import { DESKTOP, inviteOf, startProgram, tempDir } from './lib/desktop.mjs';
import { labAvailable, labUp } from './lib/lab.mjs';
import {
  analyseVoice, CABLE_MODULES, FAKE_MIC_HZ, NO_CABLE_HINT, recordDefaultMic, startPulse,
} from './lib/pulse.mjs';
import { startXvfb } from './lib/xprobe.mjs';

const avail = labAvailable();
const skip = !avail.ok ? avail.reason : !existsSync(DESKTOP) ? `${DESKTOP} is not built` : false;

test('the fake microphone in the page reaches the host\'s virtual microphone; a host without a cable keeps its picture and says why',
  { skip, timeout: 300000 }, async (t) => {
    const defer = cleanup(t);
    const lab = labUp(3);
    defer(() => lab.down());
    lab.defaultRoute(2); // Chromium gathers no candidates without one

    const pulseA = await startPulse(defer, lab, 1, { sinks: ['speakers'], modules: CABLE_MODULES });
    const pulseC = await startPulse(defer, lab, 3, { sinks: ['speakers'] });
    const pulseB = await startPulse(defer, lab, 2, { sinks: ['speakers'] });
    const configB = tempDir(defer, 'b-config');
    const defaultSource = () => pulseA.pactl('get-default-source');
    pulseA.pactl('set-default-source', 'speakers.monitor');
    const [displayA, displayC] = await Promise.all([startXvfb(defer, lab, 1), startXvfb(defer, lab, 3)]);
    const dataA = tempDir(defer, 'a-data');
    const recordings = tempDir(defer, 'mic-rec');
    const a = await startProgram(defer, lab, 1, displayA, { env: { ...pulseA.env, XDG_DATA_HOME: dataA } });
    const c = await startProgram(defer, lab, 3, displayC, { env: pulseC.env });
    const b = await startProgram(defer, lab, 2, undefined, { env: { ...pulseB.env, XDG_CONFIG_HOME: configB } });
    const [inviteA, inviteC] = await Promise.all([inviteOf(a), inviteOf(c)]);

    const browser = await launchBrowser({ netns: lab.ns(2), args: WEBRTC_ARGS });
    defer(() => browser.close());
    const page = await openPage(browser, b.page);
    await page.bringToFront();

    // --- A: voice input is on by default; the page's microphone reaches A's default microphone ---
    await connectByForm(page, inviteA);
    await a.child.waitForLine(/\[mic\] 已开启远端语音输入/, { timeout: 20000 });
    await a.child.waitForLine(/\[mic\] 已转发首个主控端语音包/, { timeout: 20000 });
    await waitUntil(() => defaultSource() === 'tavimor_cable_output', 'the cable is the default microphone');
    await waitFor(page, () => document.getElementById('status').textContent === '已连接 · 语音已通'
      && document.getElementById('mic-hint-label').textContent === '麦克风 开', undefined, { timeout: 15000 });
    assert.ok(await shownBox(page, '#mic-hint'), 'the microphone hint is visible');

    const heard = analyseVoice(recordDefaultMic(lab, pulseA, recordings, 3));
    t.diagnostic(`heard on A's default microphone: ${JSON.stringify(heard)}`);
    assert.ok(heard.peakChunk > 0.05, `the beeps are loud enough: ${JSON.stringify(heard)}`);
    assert.ok(heard.loudMs >= 40, `beeps heard for a while: ${JSON.stringify(heard)}`);
    assert.ok(Math.abs(heard.hz - FAKE_MIC_HZ) <= 20 && heard.share > 0.1,
      `the fake microphone's ${FAKE_MIC_HZ} Hz: ${JSON.stringify(heard)}`);
    await screenshot(page, 'voice-input-a');

    // --- Ctrl+Alt+M: off (A's former default microphone comes back), on again ---
    await page.click('#mic-hint');
    await a.child.waitForLine(/\[mic\] 已停止远端语音输入（共转发 \d+ 个音频包）/, { timeout: 15000 });
    await waitUntil(() => defaultSource() === 'speakers.monitor', 'the former default microphone is back');
    await waitFor(page, () => document.getElementById('audio-feedback').textContent === '麦克风语音输入已关闭（Ctrl+Alt+M 可重新开启）'
      && document.getElementById('status').textContent === '已连接', undefined, { timeout: 10000 });
    const quiet = analyseVoice(recordDefaultMic(lab, pulseA, recordings, 1));
    assert.ok(quiet.loudMs === 0, `nothing of the page reaches A's microphone now: ${JSON.stringify(quiet)}`);
    await page.click('#screen');
    await page.keyboard.press('Control+Alt+KeyM');
    await waitUntil(() => defaultSource() === 'tavimor_cable_output', 'the cable is the default microphone again');
    await waitFor(page, () => document.getElementById('status').textContent === '已连接 · 语音已通', undefined, { timeout: 15000 });

    // --- C has no cable: the picture keeps coming, and switching voice on says why it cannot ---
    await page.evaluate(() => { document.getElementById('error').textContent = ''; });
    await page.keyboard.press('F8');
    await page.click('#session-tabs .session-tab[title^="返回设备列表"]');
    await page.click('#open-manual');
    await page.fill('#invite', inviteC);
    await page.click('#connect');
    const pictureC = await waitFor(page, () => {
      const v = document.querySelector('#screen-stage .picture:not([hidden]) video');
      const q = v && v.getVideoPlaybackQuality();
      return v && v.videoWidth > 0 && q.totalVideoFrames > 0 && document.getElementById('status').textContent === '已连接'
        && { frames: q.totalVideoFrames };
    }, undefined, { timeout: 45000 });
    // Moving to C released the microphone on A.
    await waitUntil(() => defaultSource() === 'speakers.monitor', 'A gave its default microphone back when the page moved on');
    await waitFor(page, () => document.getElementById('mic-hint-label').textContent === '麦克风 开·未就绪');
    await page.click('#mic-hint'); // off
    await page.click('#mic-hint'); // on: C cannot take it
    await waitFor(page, (text) => document.getElementById('audio-feedback').textContent === text, NO_CABLE_HINT, { timeout: 10000 });
    assert.ok(await shownBox(page, '#audio-feedback'), 'the notice is visible');
    await screenshot(page, 'voice-input-c-without-cable');
    const later = await moreFrames(page, pictureC.frames);
    assert.ok(later > pictureC.frames);
    assert.equal(c.child.lines.some((l) => l.includes('[mic] 已开启远端语音输入')), false);

    // --- B's own settings: one button sets up the cable on B ---
    await page.click('#session-tabs .session-tab[title^="返回设备列表"]');
    await page.click('#open-settings');
    await waitFor(page, () => document.getElementById('mic-badge').textContent === '仅被控时需要');
    assert.ok(await shownBox(page, '#install-vbcable'), 'the install button is visible');
    await page.click('#install-vbcable');
    await waitFor(page, () => document.getElementById('mic-badge').textContent === '已就绪'
      && document.getElementById('mic-install-msg').textContent === '虚拟麦克风驱动安装成功，已自动识别且原默认扬声器未受影响。',
    undefined, { timeout: 20000 });
    assert.equal(await page.textContent('#mic-status'),
      '已检测到虚拟麦克风驱动（Tavimor Virtual Cable）。作为主控端时直接使用本机麦克风；作为被控端时自动接收主控端语音输入，本机声音转到主控电脑播放，断开后自动还原。');
    assert.equal(await shownBox(page, '#install-vbcable'), null, 'the button goes away');
    await screenshot(page, 'voice-input-b-cable-set-up');
    assert.match(pulseB.pactl('list', 'short', 'sources'), /tavimor_cable_output/);
    assert.equal(pulseB.pactl('get-default-sink'), 'speakers');
    const script = readFileSync(join(configB, 'pulse', 'default.pa'), 'utf8');
    assert.match(script, /^\.include \/etc\/pulse\/default\.pa\n/);
    assert.match(script, /load-module module-remap-source master=tavimor_cable_input\.monitor source_name=tavimor_cable_output/);

    const errors = browser.logs.filter((l) => l.startsWith('[pageerror]'));
    assert.deepEqual(errors, []);
    for (const p of [a, c, b]) assert.equal(await p.child.stop(10000), 0, p.child.describe());
  });
