// What the clipboard lab tests share: an X application in a lab host, and the page's clipboard
// notice as a person sees it.
import assert from 'node:assert/strict';
import { launchBrowser, openPage, shownBox, waitFor, waitForHomeScreen, WEBRTC_ARGS } from './browser.mjs';
import { X_PROBE } from './xprobe.mjs';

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
  }, accept, { timeout, polling: 50 });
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
  await page.click('#open-manual');
  await page.fill('#invite', invite);
  await page.click('#connect');
  await waitFor(page, () => document.getElementById('status').textContent === '已连接', undefined, { timeout: 30000 });
  await page.waitForSelector('#clipboard-hint', { state: 'visible', timeout: 15000 });
  const box = await shownBox(page, '#screen');
  assert.ok(box, 'the remote picture is on screen');
  await page.mouse.click(box.left + box.width / 2, box.top + box.height / 2);
  await appA.waitFor(/^button up 1 /, 0);
  return page;
}
