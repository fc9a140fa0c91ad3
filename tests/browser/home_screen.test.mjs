// The home screen of the real program on a computer without a LAN address: a lab host whose only
// link has no address. Sharing cannot start there; the reason shows on the home screen under the
// start button, both after the program's own start and after a click on "开启被控", and the
// pairing-link dialog keeps the same text.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { test } from 'node:test';
import { launchBrowser, openPage, screenshot, shownBox, waitFor } from './lib/browser.mjs';
import { cleanup } from './lib/cleanup.mjs';
import { DESKTOP, startProgram } from './lib/desktop.mjs';
import { labAvailable, labUp } from './lib/lab.mjs';

const avail = labAvailable();
const skip = !avail.ok ? avail.reason : !existsSync(DESKTOP) ? `${DESKTOP} is not built` : false;

const NO_ADDRESS = '没有找到局域网 IPv4 地址。请连接 Wi-Fi 或网线后重试。';

// The failure line's text once it shows, and the start button ready for another try.
const failureShown = () => {
  const el = document.getElementById('local-error');
  const start = document.getElementById('host-start');
  return !el.hidden && !start.hidden && !start.disabled && el.textContent;
};

test('without a LAN address a failed start shows on the home screen, where 开启被控 was clicked',
  { skip, timeout: 180000 }, async (t) => {
    const defer = cleanup(t);
    const lab = labUp(1);
    defer(() => lab.down());
    const flushed = lab.exec(1, ['ip', 'address', 'flush', 'dev', 'eth0']);
    assert.equal(flushed.code, 0, flushed.stderr);
    assert.doesNotMatch(lab.exec(1, ['ip', '-4', 'address', 'show', 'dev', 'eth0']).stdout, /inet /);

    const program = await startProgram(defer, lab, 1, undefined);
    const browser = await launchBrowser({ netns: lab.ns(1) });
    defer(() => browser.close());
    const page = await openPage(browser, program.page);
    await page.bringToFront();

    // The program's own start at launch already failed.
    await page.waitForSelector('#local-state[data-state="idle"]');
    assert.equal(await waitFor(page, failureShown), NO_ADDRESS);
    assert.equal(await page.isHidden('#manual-backdrop'), true, 'the pairing dialog is closed');

    // A click starts sharing again: the program tries (and logs) again, the failure comes back.
    const from = program.child.lines.length;
    await page.click('#host-start');
    await program.child.waitForLine(/选择局域网地址失败/, { from, timeout: 20000 });
    assert.equal(await waitFor(page, failureShown), NO_ADDRESS);
    assert.equal(await page.textContent('#local-state-text'), '被控已暂停');

    const error = await shownBox(page, '#local-error');
    const button = await shownBox(page, '#host-start');
    assert.ok(error, 'the failure is visible on the home screen');
    assert.ok(button, 'the start button is visible');
    assert.ok(error.top >= button.top + button.height - 1, `the failure is under the button: ${JSON.stringify({ error, button })}`);
    await screenshot(page, 'home-no-lan-address');

    // The pairing-link dialog says the same.
    await page.click('#open-manual');
    assert.equal(await page.textContent('#host-error'), NO_ADDRESS);
    assert.ok(await shownBox(page, '#host-error'), 'the dialog shows it too');

    const errors = browser.logs.filter((l) => l.startsWith('[pageerror]'));
    assert.deepEqual(errors, []);
    assert.equal(await program.child.stop(10000), 0, program.child.describe());
  });
