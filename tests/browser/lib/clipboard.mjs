// What the clipboard lab tests share: an X application in a lab host, and the page's clipboard
// notice as a person sees it.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { launchBrowser, openPage, shownBox, waitFor, waitForHomeScreen, WEBRTC_ARGS } from './browser.mjs';
import { DESKTOP } from './desktop.mjs';
import { labAvailable } from './lab.mjs';
import { X_PROBE } from './xprobe.mjs';

// Why a clipboard lab test cannot run here (no root for the lab, the program or the probe not
// built), or false.
export function clipboardLabSkip() {
  const avail = labAvailable();
  const missing = [DESKTOP, X_PROBE].find((f) => !existsSync(f));
  return !avail.ok ? avail.reason : missing ? `${missing} is not built` : false;
}

// An X application on `display` in lab host `host` (see tests/support/x_probe.cpp); `waitFor`
// gives a line up to `timeout` ms.
export async function startApp(defer, lab, host, display, fill, { timeout = 20000 } = {}) {
  const child = lab.spawn(host, [X_PROBE, '--display', display, '--fill', fill], { stdin: 'pipe' });
  defer(() => child.stop());
  await child.waitForLine(/^ready \d+ \d+$/, { timeout: 20000 });
  return {
    lines: child.lines,
    async ask(command, answer) {
      const from = child.lines.length;
      child.write(`${command}\n`);
      return child.waitForLine(answer, { from, timeout: 10000 });
    },
    waitFor: (re, from) => child.waitForLine(re, { from, timeout }),
  };
}

// The clipboard notice's text once it shows one starting with a text of `accept`, checked as a
// person sees it.
export async function noticeShows(page, accept, { timeout = 30000 } = {}) {
  const text = await waitFor(page, (texts) => {
    const box = document.getElementById('clipboard-feedback');
    return !box.hidden && texts.some((t) => box.textContent.startsWith(t)) && box.textContent;
  }, accept, { timeout, polling: 50 }).catch(async (err) => {
    const now = await page.evaluate(() => {
      const box = document.getElementById('clipboard-feedback');
      return `${box.hidden ? 'hidden' : 'shown'} "${box.textContent}"`;
    }).catch(() => 'unreadable');
    throw new Error(`${err.message}\nthe notice is ${now}; wanted one of ${JSON.stringify(accept)}`);
  });
  assert.ok(await shownBox(page, '#clipboard-feedback'), `notice "${text}" not on screen`);
  return text;
}

// B's real page in lab host 2 connected to `invite` by the pairing form, with the host's clipboard
// offered (the key hint shows) and the remote picture clicked, so that keys go to `appA`'s window.
export async function connectFocused(t, defer, lab, program, invite, appA) {
  const browser = await launchBrowser({ netns: lab.ns(2), args: WEBRTC_ARGS });
  defer(() => browser.close());
  const page = await openPage(browser, program.page);
  await waitForHomeScreen(t, browser, page);
  await connectSession(page, invite, appA);
  return page;
}

// The same on a page that shows its home screen; resolves with the session's identifier, as the
// host answered the page's offer.
export async function connectSession(page, invite, appA) {
  const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/connect', { timeout: 45000 });
  await page.click('#open-manual');
  await page.fill('#invite', invite);
  await page.click('#connect');
  const { session } = await (await answered).json();
  assert.match(session ?? '', /^[A-Z2-7]{26}$/, 'the host names the session');
  await waitFor(page, () => document.getElementById('status').textContent === '已连接', undefined, { timeout: 30000 });
  await page.waitForSelector('#clipboard-hint', { state: 'visible', timeout: 15000 });
  const box = await shownBox(page, '#screen');
  assert.ok(box, 'the remote picture is on screen');
  const from = appA.lines.length;
  await page.mouse.click(box.left + box.width / 2, box.top + box.height / 2);
  await appA.waitFor(/^button up 1 /, from);
  return session;
}

// The page's disconnect notice for `session`, sent as the page sends it (through its program to
// the host), while the session view stays: the host ends the session.
export async function endFromPage(page, invite, session) {
  const status = await page.evaluate(async ({ invite, session }) => (await fetch('/api/disconnect', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ invite, session }),
  })).status, { invite, session });
  assert.ok(status === 200 || status === 204, `disconnect answered ${status}`);
}
