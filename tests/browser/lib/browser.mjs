// Debian's Chromium driven by playwright-core (never a downloaded browser), optionally inside a lab
// host namespace, with a fresh profile per launch and screenshots in the artefacts folder.
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));

export const CHROMIUM = process.env.CORVANTIS_CHROMIUM ?? '/usr/bin/chromium';

// Flags every test browser gets. The background-networking group keeps Chromium from calling out
// of a machine that has no way out; the fake media devices stand in for camera and microphone.
export const BASE_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--use-fake-device-for-media-stream',
  '--use-fake-ui-for-media-stream',
  '--autoplay-policy=no-user-gesture-required',
];

// Chromium hides host candidates behind mDNS names unless the page holds a media permission; in
// the lab the peer needs the real address.
export const WEBRTC_ARGS = ['--disable-features=WebRtcHideLocalIpsWithMdns'];

// $CORVANTIS_ARTIFACTS, or build/artifacts at the top of the tree.
export function artifactsDir() {
  const dir = process.env.CORVANTIS_ARTIFACTS ?? resolve(here, '..', '..', '..', 'build', 'artifacts');
  mkdirSync(dir, { recursive: true });
  return dir;
}

// Starts Chromium. Options:
//   netns     run inside this lab host namespace (lab.ns(i))
//   headless  default true; false needs `display` (an Xvfb ":N")
//   display   DISPLAY for a headed browser
//   args      extra Chromium flags (appended to BASE_ARGS)
//   env       extra environment for the browser
//   viewport  { width, height } of pages, default 1280x720
// Returns { context, userDataDir, newPage(), close(), logs } where logs collects every page's
// console lines and page errors ("[page] ..."), handy in failure messages.
export async function launchBrowser({ netns, headless = true, display, args = [], env = {},
  viewport = { width: 1280, height: 720 } } = {}) {
  const userDataDir = mkdtempSync(join(tmpdir(), 'corvantis-chromium-'));
  const browserEnv = { ...process.env, ...env };
  if (display) browserEnv.DISPLAY = display;
  let executablePath = CHROMIUM;
  if (netns) {
    executablePath = join(here, 'chromium-netns.sh');
    browserEnv.CORVANTIS_NETNS = netns;
    browserEnv.CORVANTIS_CHROMIUM = CHROMIUM;
  }
  let context;
  try {
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath,
      headless,
      args: [...BASE_ARGS, ...args],
      env: browserEnv,
      viewport,
      timeout: 60000,
    });
  } catch (err) {
    rmSync(userDataDir, { recursive: true, force: true });
    throw err;
  }
  const logs = [];
  const watch = (page) => {
    page.on('console', (m) => logs.push(`[${m.type()}] ${m.text()}`));
    page.on('pageerror', (e) => logs.push(`[pageerror] ${e.message}`));
    page.on('requestfailed', (r) => logs.push(`[requestfailed] ${r.url()} ${r.failure()?.errorText ?? ''}`));
    page.on('response', (r) => { if (r.status() >= 400) logs.push(`[response ${r.status()}] ${r.url()}`); });
  };
  context.pages().forEach(watch);
  context.on('page', watch);
  let closed = false;
  return {
    context,
    userDataDir,
    logs,
    // A new tab, or the first empty one the browser opened with.
    async newPage() {
      const blank = context.pages().find((p) => p.url() === 'about:blank' && !p.__used);
      const page = blank ?? await context.newPage();
      page.__used = true;
      return page;
    },
    async close() {
      if (closed) return;
      closed = true;
      try { await context.close(); } finally { rmSync(userDataDir, { recursive: true, force: true }); }
    },
  };
}

// Opens `url` in a new page and waits for its load event.
// A program's own page (its address carries the desktop key) is opened up to its home screen.
export async function openPage(browser, url, { timeout = 30000 } = {}) {
  const page = await browser.newPage();
  await page.goto(url, { waitUntil: 'load', timeout });
  if (url.includes('#desktop=')) await homeScreenShown(browser, page, (text) => console.log(text));
  return page;
}

// Waits for a program's own page to show its home screen (the local bar appears once the page's
// script has started with the desktop key). Twice, in full clean-clone runs on a loaded machine, a
// page that had loaded never showed it (not reproduced in 100 loads, quiet or loaded); so the wait
// prints the page's console, failed requests and error answers to the test's output and loads the
// page again once, which keeps the evidence without failing a test that is about something else.
async function homeScreenShown(browser, page, report, timeout = 20000) {
  const shown = '#local-bar:not([hidden])';
  try {
    await page.waitForSelector(shown, { timeout });
  } catch {
    report(`home screen missing after ${timeout} ms; page console: ${JSON.stringify(browser.logs.slice(-40))}`);
    await page.reload({ waitUntil: 'load', timeout: 30000 });
    await page.waitForSelector(shown, { timeout: 30000 });
  }
}

export function waitForHomeScreen(t, browser, page, { timeout = 20000 } = {}) {
  return homeScreenShown(browser, page, (text) => t.diagnostic(text), timeout);
}

// Opens a program's own page (`page:` address) for a test page that offers like the viewer: the
// page gets window.__connectThroughRelay(pc, invite, preset), which sends the offer with every
// candidate gathered to the program's /api/connect (relayed to the host) and returns
// {status, body} as the relay answered.
export async function openRelayPage(browser, url, options) {
  const page = await openPage(browser, url, options);
  await page.evaluate(() => {
    window.__connectThroughRelay = async (pc, invite, preset) => {
      await pc.setLocalDescription(await pc.createOffer());
      await new Promise((resolve) => {
        if (pc.iceGatheringState === 'complete') return resolve();
        pc.addEventListener('icegatheringstatechange', () => { if (pc.iceGatheringState === 'complete') resolve(); });
      });
      const res = await fetch('/api/connect', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ invite, preset, offer: { type: pc.localDescription.type, sdp: pc.localDescription.sdp } }),
      });
      return { status: res.status, body: await res.text() };
    };
  });
  return page;
}

// In a page from openRelayPage: a receive-only offer (video, and audio unless `audio` is false)
// with the "control" and "pointer" channels, sent through the relay to `invite`; the video plays in
// a muted element. Sets window.__pc and window.__video and returns {status, body} as the relay
// answered.
export function offerThroughRelay(page, invite, { audio = true, preset = 'auto' } = {}) {
  return page.evaluate(({ invite, audio, preset }) => {
    const pc = new RTCPeerConnection();
    window.__pc = pc;
    pc.addTransceiver('video', { direction: 'recvonly' });
    if (audio) pc.addTransceiver('audio', { direction: 'recvonly' });
    pc.createDataChannel('control');
    pc.createDataChannel('pointer', { ordered: false, maxRetransmits: 0 });
    const video = document.createElement('video');
    video.muted = true;
    video.autoplay = true;
    video.playsInline = true;
    document.body.appendChild(video);
    window.__video = video;
    pc.ontrack = (e) => { if (e.track.kind === 'video') video.srcObject = new MediaStream([e.track]); };
    return window.__connectThroughRelay(pc, invite, preset);
  }, { invite, audio, preset });
}

// Waits in the page until window.__pc has decoded video that window.__video shows: {frames, width,
// height}, or width 0 with the connection state after `timeout` ms.
export function decodedVideo(page, timeout = 60000) {
  // Polled in the page: getStats is asynchronous.
  return page.evaluate(async (timeout) => {
    const end = Date.now() + timeout;
    let frames = 0;
    while (Date.now() < end) {
      const stats = await window.__pc.getStats();
      stats.forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') frames = s.framesDecoded ?? 0; });
      if (frames > 0 && window.__video.videoWidth > 0) {
        return { frames, width: window.__video.videoWidth, height: window.__video.videoHeight };
      }
      await new Promise((r) => setTimeout(r, 250));
    }
    return { frames, width: 0, height: 0, connection: window.__pc.connectionState };
  }, timeout);
}

// Runs `fn(arg)` in the page and returns its (serialisable) result.
export function evaluate(page, fn, arg) { return page.evaluate(fn, arg); }

// Waits until `fn(arg)` is truthy in the page; returns its value.
export async function waitFor(page, fn, arg, { timeout = 30000, polling = 100 } = {}) {
  const handle = await page.waitForFunction(fn, arg, { timeout, polling });
  try { return await handle.jsonValue(); } finally { await handle.dispose(); }
}

// Saves a PNG of the page in the artefacts folder as <name>.png and returns its path.
export async function screenshot(page, name, { fullPage = false } = {}) {
  const path = join(artifactsDir(), `${name.replace(/[^\w.-]+/g, '_')}.png`);
  await page.screenshot({ path, fullPage });
  return path;
}

// What a person sees of `selector`: its box when it is shown (not hidden, a non-empty box inside
// the viewport, and on top at its centre, not covered by something else), else null.
export async function shownBox(page, selector) {
  return page.evaluate((sel) => {
    const el = document.querySelector(sel);
    if (!el || el.closest('[hidden]')) return null;
    const style = getComputedStyle(el);
    if (style.visibility !== 'visible' || Number(style.opacity) === 0) return null;
    const r = el.getBoundingClientRect();
    if (!(r.width > 0 && r.height > 0)) return null;
    if (r.right <= 0 || r.bottom <= 0 || r.left >= innerWidth || r.top >= innerHeight) return null;
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (!top || !(top === el || el.contains(top))) return null;
    return { left: r.left, top: r.top, width: r.width, height: r.height };
  }, selector);
}

// Pastes an invite into the home screen's pairing form and waits until the session is connected
// and its picture decoded: { width, frames }.
export async function connectByForm(page, invite) {
  await page.click('#open-manual');
  await page.fill('#invite', invite);
  await page.click('#connect');
  await waitFor(page, () => document.getElementById('status').textContent.startsWith('已连接'), undefined, { timeout: 45000 });
  return waitFor(page, () => {
    const v = document.querySelector('#screen-stage .picture:not([hidden]) video');
    const q = v && v.getVideoPlaybackQuality();
    return v && v.videoWidth > 0 && q.totalVideoFrames > 0 && { width: v.videoWidth, frames: q.totalVideoFrames };
  }, undefined, { timeout: 30000 });
}

// Waits until the shown picture has decoded more than `before` frames; returns the count.
export function moreFrames(page, before, { timeout = 20000 } = {}) {
  return waitFor(page, (n) => {
    const v = document.querySelector('#screen-stage .picture:not([hidden]) video');
    const now = v.getVideoPlaybackQuality().totalVideoFrames;
    return now > n && now;
  }, before, { timeout });
}

// Polls `check` (in the test) every 200 ms until it holds; fails after `timeout`.
export async function waitUntil(check, what, timeout = 15000) {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    if (check()) return;
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`${what}: not within ${timeout} ms`);
}
