// What the clipboard lab tests share: an X application in a lab host, and the page's clipboard
// notice as a person sees it.
import assert from 'node:assert/strict';
import { shownBox, waitFor } from './browser.mjs';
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
