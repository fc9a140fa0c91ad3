// The real page against real programs in the lab. A (host 1) and C (host 3) share their own
// Xvfb screens; B runs headless in host 2 and Chromium in host 2 opens B's page. Through the home
// screen's pairing form the page connects to A: the picture shows, mouse, wheel and keys reach A's
// X server (seen by the X probe), the quality menu changes A's stream, telemetry reaches A's log,
// fullscreen keys stay local; a second session to C and the switch shortcuts move between tabs;
// A stopping ends its session with the page's text, and a restarted A can be connected anew.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { artifactsDir, launchBrowser, openPage, screenshot, waitFor, WEBRTC_ARGS } from './lib/browser.mjs';
import { cleanup } from './lib/cleanup.mjs';
import { labAvailable, labUp } from './lib/lab.mjs';
import { X_PROBE as PROBE, startXProbe, startXvfb } from './lib/xprobe.mjs';

const BUILD = dirname(artifactsDir());
const DESKTOP = process.env.CORVANTIS_DESKTOP_BIN ?? join(BUILD, 'corvantis-desktop');

const avail = labAvailable();
// Input on A's X display is half of what this test is for: without the probe it does not run.
const missing = [DESKTOP, PROBE].find((f) => !existsSync(f));
const skip = !avail.ok ? avail.reason : missing ? `${missing} is not built` : false;

// The probe's window colour on A's screen (also in the picture's cursor check).
const FILL = '2a6f97';

// X keycodes of the host's injection (evdev code + 8).
const KEYCODE = { KeyA: 38, KeyB: 56, F8: 74, F11: 95 };

function tempDir(defer, tag) {
  const dir = mkdtempSync(join(tmpdir(), `corvantis-${tag}-`));
  defer(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Starts the program headless in a lab host; returns its child, page address and (if it shares a
// display) its invite.
async function startProgram(defer, lab, host, display, dir) {
  const child = lab.spawn(host, [DESKTOP, '--headless'], {
    env: { DISPLAY: display ?? '', XDG_RUNTIME_DIR: dir, XDG_DATA_HOME: join(dir, 'data') },
  });
  defer(() => child.stop());
  const m = await child.waitForLine(/^page: (http:\/\/127\.0\.0\.1:(\d+)\/#desktop=[A-Z2-7]{26})$/, { timeout: 60000 });
  let invite = '';
  if (display) invite = (await child.waitForLine(/^invite: (corvantis:\/\/\S+)$/, { timeout: 60000 }))[1];
  return { child, page: m[1], invite };
}

const near = (p, x, y, tol = 2) => Math.abs(p.x - x) <= tol && Math.abs(p.y - y) <= tol;

// The shown picture's box in page coordinates.
async function pictureBox(page) {
  return page.evaluate(() => {
    const v = document.querySelector('#screen-stage .picture:not([hidden]) video');
    const r = v.getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height };
  });
}

// Waits until the decoded picture shows the X cursor over (x, y): on the probe's plain fill the
// only other pixels are the cursor's.
async function cursorInPicture(page, x, y) {
  return waitFor(page, ({ x, y, fill }) => {
    const v = document.querySelector('#screen-stage .picture:not([hidden]) video');
    const canvas = document.createElement('canvas');
    canvas.width = v.videoWidth;
    canvas.height = v.videoHeight;
    const g = canvas.getContext('2d');
    g.drawImage(v, 0, 0);
    const d = g.getImageData(0, 0, canvas.width, canvas.height).data;
    const [r, gr, b] = [0, 2, 4].map((i) => parseInt(fill.slice(i, i + 2), 16));
    let x0 = Infinity, y0 = Infinity, x1 = -1, y1 = -1;
    for (let py = 0; py < canvas.height; py++) {
      for (let px = 0; px < canvas.width; px++) {
        const i = (py * canvas.width + px) * 4;
        if (Math.abs(d[i] - r) + Math.abs(d[i + 1] - gr) + Math.abs(d[i + 2] - b) > 60) {
          x0 = Math.min(x0, px); y0 = Math.min(y0, py); x1 = Math.max(x1, px); y1 = Math.max(y1, py);
        }
      }
    }
    return x0 <= x && x1 >= x && y0 <= y && y1 >= y && x1 - x0 < 48 && y1 - y0 < 48 && { x0, y0, x1, y1 };
  }, { x, y, fill: FILL }, { timeout: 10000, polling: 250 });
}

// Pastes an invite into the home screen's pairing form and waits for a live picture.
async function connectByForm(page, invite) {
  await page.click('#open-manual');
  await page.fill('#invite', invite);
  await page.click('#connect');
  await waitFor(page, () => document.body.dataset.remote === 'true');
  await page.waitForSelector('#loading', { state: 'hidden', timeout: 30000 });
  await waitFor(page, () => document.getElementById('status').textContent === '已连接', undefined, { timeout: 30000 });
  return waitFor(page, () => {
    const v = document.querySelector('#screen-stage .picture:not([hidden]) video');
    const q = v && v.getVideoPlaybackQuality();
    return v && v.videoWidth > 0 && q.totalVideoFrames > 0 && { width: v.videoWidth, height: v.videoHeight, frames: q.totalVideoFrames };
  }, undefined, { timeout: 30000 });
}

const selectedTab = (page) => page.textContent('#session-tabs .session-tab[aria-selected="true"]');

test('the page drives real hosts: pairing form, input on X, quality, telemetry, tabs, fullscreen, host loss',
  { skip, timeout: 420000 }, async (t) => {
    const defer = cleanup(t);
    const lab = labUp(3);
    defer(() => lab.down());
    lab.defaultRoute(2); // Chromium gathers no candidates without one

    const [displayA, displayC] = await Promise.all([startXvfb(defer, lab, 1), startXvfb(defer, lab, 3)]);
    let a = await startProgram(defer, lab, 1, displayA, tempDir(defer, 'h1'));
    const c = await startProgram(defer, lab, 3, displayC, tempDir(defer, 'h3'));
    const b = await startProgram(defer, lab, 2, undefined, tempDir(defer, 'h2'));
    const nameA = lab.address(1);
    const nameC = lab.address(3);

    const probe = startXProbe(defer, lab, 1, displayA, FILL);
    const ready = await probe.waitFor(/^ready (\d+) (\d+)$/);
    assert.deepEqual([Number(ready[1]), Number(ready[2])], [1280, 720]);

    const browser = await launchBrowser({ netns: lab.ns(2), args: WEBRTC_ARGS });
    defer(() => browser.close());
    const page = await openPage(browser, b.page);
    await page.bringToFront();
    await page.waitForSelector('#local-bar:not([hidden])');
    await screenshot(page, 'webui-home');

    // --- A through the pairing form ---
    const video = await connectByForm(page, a.invite);
    assert.deepEqual([video.width, video.height], [1280, 720], JSON.stringify(video));
    assert.equal((await selectedTab(page)).includes(nameA), true);
    await waitFor(page, () => document.getElementById('screen').dataset.captured === 'true');
    assert.equal(await page.textContent('#input-hint-label'), '释放键鼠');

    // --- input reaches A's X server ---
    let box = await pictureBox(page);
    const at = (fx, fy) => [box.left + box.width * fx, box.top + box.height * fy];
    let from = probe.lines.length;
    await page.mouse.move(...at(0.25, 0.25), { steps: 4 });
    await probe.waitFor(/^motion (\d+) (\d+)$/, from, (m) => near({ x: Number(m[1]), y: Number(m[2]) }, 320, 180));
    assert.ok(near(await probe.pointer(), 320, 180), 'a move puts the pointer at a quarter of the screen');
    await cursorInPicture(page, 320, 180);

    from = probe.lines.length;
    await page.mouse.click(...at(0.5, 0.5));
    const down = await probe.waitFor(/^button down 1 (\d+) (\d+)$/, from);
    assert.ok(near({ x: Number(down[1]), y: Number(down[2]) }, 640, 360), down[0]);
    await probe.waitFor(/^button up 1 /, down.line);
    assert.ok(near(await probe.pointer(), 640, 360), 'the click leaves the pointer at the centre');
    await cursorInPicture(page, 640, 360);

    from = probe.lines.length;
    await page.mouse.click(...at(0.5, 0.5), { button: 'right' });
    await probe.waitFor(/^button down 3 /, from);
    await probe.waitFor(/^button up 3 /, from);

    from = probe.lines.length;
    await page.mouse.wheel(0, 100);
    await probe.waitFor(/^button down 5 /, from);

    // A drag that leaves the picture keeps going, pinned to the edge.
    from = probe.lines.length;
    await page.mouse.move(...at(0.5, 0.5));
    await page.mouse.down();
    await page.mouse.move(box.left + box.width + 30, box.top + box.height * 0.5, { steps: 5 });
    await page.mouse.up();
    const up = await probe.waitFor(/^button up 1 (\d+) (\d+)$/, from);
    assert.ok(Number(up[1]) >= 1277 && near({ x: 0, y: Number(up[2]) }, 0, 360), `drag release at the right edge: ${up[0]}`);

    from = probe.lines.length;
    await page.keyboard.type('ab');
    await probe.waitFor(new RegExp(`^key down ${KEYCODE.KeyA} `), from);
    await probe.waitFor(new RegExp(`^key up ${KEYCODE.KeyA} `), from);
    await probe.waitFor(new RegExp(`^key down ${KEYCODE.KeyB} `), from);

    // --- telemetry reaches A's log ---
    await a.child.waitForLine(/\[viewer-rx\] link=\S+ proto=UDP res=1280×720 /, { timeout: 20000 });

    // --- the quality menu: opening it releases input, a choice changes A's stream ---
    const fromQuality = a.child.lines.length;
    await page.click('#hud-quality-btn');
    await waitFor(page, () => document.getElementById('screen').dataset.captured !== 'true');
    assert.equal(await page.textContent('#input-hint-label'), '点击画面操作键鼠');
    await page.click('#hud-quality-popover button[data-preset="wifi"]');
    await a.child.waitForLine(/\[quality\] 实时切换画质 preset=wifi /, { timeout: 20000, from: fromQuality });
    assert.equal(await page.textContent('#hud-quality-label'), '省流');
    const fromKeys = probe.lines.length;
    await page.mouse.click(...at(0.5, 0.5));
    await waitFor(page, () => document.getElementById('screen').dataset.captured === 'true');
    assert.equal(await page.textContent('#input-hint-label'), '释放键鼠');
    // The stream goes on after the change: the picture follows the pointer.
    await page.mouse.move(...at(0.25, 0.25), { steps: 4 });
    await cursorInPicture(page, 320, 180);
    await page.mouse.move(...at(0.5, 0.5), { steps: 4 });
    await cursorInPicture(page, 640, 360);
    await page.waitForTimeout(1500); // a few more frames after the change, for the picture
    await screenshot(page, 'webui-session');

    // --- the window losing focus while a key is held: the host lets go of it ---
    from = probe.lines.length;
    await page.keyboard.down('KeyA');
    await probe.waitFor(new RegExp(`^key down ${KEYCODE.KeyA} `), from);
    // Headless Chromium keeps every page focused; the page sees the window's blur as it would.
    await page.evaluate(() => window.dispatchEvent(new FocusEvent('blur')));
    await waitFor(page, () => document.getElementById('screen').dataset.captured !== 'true');
    await probe.waitFor(new RegExp(`^key up ${KEYCODE.KeyA} `), from);
    await page.keyboard.up('KeyA');
    await page.mouse.click(...at(0.5, 0.5));
    await waitFor(page, () => document.getElementById('screen').dataset.captured === 'true');

    // --- fullscreen: F11 and F8 stay with the page ---
    await page.keyboard.press('F11');
    await waitFor(page, () => document.body.dataset.fullscreen === 'document');
    await waitFor(page, () => document.getElementById('screen').dataset.captured === 'true');
    await page.waitForTimeout(500);
    await screenshot(page, 'webui-fullscreen');
    await page.keyboard.press('F8');
    await waitFor(page, () => !document.body.dataset.fullscreen && document.getElementById('screen').dataset.captured !== 'true');
    // Something that does reach the host, so that the probe has caught up before the check.
    await page.mouse.click(...at(0.5, 0.5));
    await page.keyboard.press('KeyB');
    await probe.waitFor(new RegExp(`^key up ${KEYCODE.KeyB} `), fromKeys);
    const local = probe.lines.slice(fromKeys).filter((l) => new RegExp(`^key (down|up) (${KEYCODE.F8}|${KEYCODE.F11}) `).test(l));
    assert.deepEqual(local, [], 'F8 and F11 never reach the host');

    // --- a second session to C, and the switch shortcuts ---
    await page.click('#session-tabs .session-tab:first-child');
    await waitFor(page, () => document.getElementById('remote').hidden);
    await connectByForm(page, c.invite);
    assert.equal((await selectedTab(page)).includes(nameC), true);
    assert.equal(await page.isVisible('#switch-hint'), true);
    await page.keyboard.press('Control+Alt+ArrowLeft');
    await waitFor(page, (n) => document.querySelector('#session-tabs .session-tab[aria-selected="true"]').textContent.includes(n), nameA);
    assert.equal(await page.textContent('#switch-feedback'), `已切换至 ${nameA}（1/2）`);
    await page.keyboard.press('Control+Alt+ArrowRight');
    await waitFor(page, (n) => document.querySelector('#session-tabs .session-tab[aria-selected="true"]').textContent.includes(n), nameC);
    assert.equal(await page.textContent('#switch-feedback'), `已切换至 ${nameC}（2/2）`);
    await page.keyboard.press('Control+Alt+ArrowRight'); // wraps to the first
    await waitFor(page, (n) => document.querySelector('#session-tabs .session-tab[aria-selected="true"]').textContent.includes(n), nameA);
    await waitFor(page, () => document.getElementById('screen').dataset.captured === 'true');
    // Control and Alt reach A; the switch away releases input and A lets go of both.
    from = probe.lines.length;
    await page.keyboard.down('Control');
    await page.keyboard.down('Alt');
    await probe.waitFor(/^key down \d+ Alt_L$/, from);
    await page.keyboard.press('ArrowLeft');
    await waitFor(page, (n) => document.querySelector('#session-tabs .session-tab[aria-selected="true"]').textContent.includes(n), nameC);
    await probe.waitFor(/^key up \d+ Control_L$/, from);
    await probe.waitFor(/^key up \d+ Alt_L$/, from);
    assert.deepEqual(probe.lines.slice(from).filter((l) => /^key (down|up) \d+ Left$/.test(l)), [], 'the shortcut key stays local');
    await page.keyboard.up('Alt');
    await page.keyboard.up('Control');
    await page.keyboard.press('Control+Alt+ArrowRight');
    await waitFor(page, (n) => document.querySelector('#session-tabs .session-tab[aria-selected="true"]').textContent.includes(n), nameA);

    // --- A goes away: its session ends with the page's text, C stays ---
    const firstA = a;
    a.child.killGroup('SIGKILL');
    await a.child.wait();
    const ended = await waitFor(page, (n) => {
      const text = document.getElementById('error').textContent;
      const tabs = [...document.querySelectorAll('#session-tabs .tab-name')].map((e) => e.textContent);
      return !tabs.includes(n) && text;
    }, nameA, { timeout: 45000 });
    // Nothing closes the channels of a killed host: the connection drops and stays down for 5 s.
    assert.equal(ended, `${nameA} 连接已中断`);
    assert.equal((await selectedTab(page)).includes(nameC), true, 'the remaining session is shown');

    // --- A comes back (new certificate, new invite): the page connects anew ---
    a = await startProgram(defer, lab, 1, displayA, tempDir(defer, 'h1-again'));
    await page.click('#session-tabs .session-tab:first-child');
    await waitFor(page, () => document.getElementById('remote').hidden);
    const again = await connectByForm(page, a.invite);
    assert.ok(again.frames > 0);
    assert.equal((await selectedTab(page)).includes(nameA), true);

    // --- A stops cleanly this time ---
    await page.evaluate(() => { document.getElementById('error').textContent = ''; });
    assert.equal(await a.child.stop(10000), 0, a.child.describe());
    const stopped = await waitFor(page, (n) => {
      const text = document.getElementById('error').textContent;
      const tabs = [...document.querySelectorAll('#session-tabs .tab-name')].map((e) => e.textContent);
      return !tabs.includes(n) && text;
    }, nameA, { timeout: 45000 });
    // A stopping closes the session's channels.
    assert.equal(stopped, `${nameA} 已断开连接`);

    assert.deepEqual([...firstA.child.lines, ...a.child.lines, ...c.child.lines].filter((l) => l.includes('键鼠输入失败')), [],
      'no input the hosts could not apply');
    const errors = browser.logs.filter((l) => l.startsWith('[pageerror]'));
    assert.deepEqual(errors, []);
    for (const p of [c, b]) assert.equal(await p.child.stop(10000), 0, p.child.describe());
  });
