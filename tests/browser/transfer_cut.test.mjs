// Transfers cut half-way between two real programs in the lab, each on its own Xvfb, with the
// viewer in its real page and the lab's links slowed so that 100 MiB takes many seconds:
// - a clipboard paste of files (B uploads to A) cut by the end of the session, then by killing B;
// - a clipboard copy of files (B pulls from A) cut by the end of the session, then by killing A;
// - the page's send-file path cut by the end of the session.
// The session ends by the page's disconnect notice (sent by the page's program, as the page sends
// it): the host closes the connection and the page goes home with the session's end notice, no
// transfer notice left behind. A killed peer leaves the page in its session with the clipboard's
// notice of the failed job. After each cut the receiving side holds no file and no partial file
// (A's ClipboardPaste and Downloads/Tavimor, B's ClipboardPull) and the receiving clipboard lists
// none of them.
import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { launchBrowser, openPage, screenshot, shownBox, waitFor, waitForHomeScreen, WEBRTC_ARGS } from './lib/browser.mjs';
import { cleanup } from './lib/cleanup.mjs';
import { clipboardLabSkip, connectSession, endFromPage, noticeShows, startApp } from './lib/clipboard.mjs';
import { inviteOf, startProgram, tempDir } from './lib/desktop.mjs';
import { filesUnder, MiB, randomFile } from './lib/files.mjs';
import { labUp } from './lib/lab.mjs';
import { hex, startXvfb, unhex, uriList } from './lib/xprobe.mjs';

const skip = clipboardLabSkip();


// What the page shows when a killed host cuts a pull: the relay's failure, or the end of the
// connection, whichever reaches the page first.
const PULL_CUT = ['写入本机剪贴板文件失败', '拉取远端剪贴板文件失败，请重试', '连接中断，剪贴板操作已取消'];

// The page back at its home screen with the end of the session as its notice, and neither the
// clipboard's nor the file transfer's notice still on screen.
async function endShown(page) {
  const text = await waitFor(page, () => {
    const err = document.getElementById('error');
    return !err.hidden && /(已断开连接|远程连接已关闭)$/.test(err.textContent) && err.textContent;
  }, undefined, { timeout: 30000, polling: 50 });
  assert.ok(await shownBox(page, '#error'), `"${text}" not on screen`);
  assert.equal(await shownBox(page, '#clipboard-feedback'), null, 'no clipboard notice left');
  assert.equal(await shownBox(page, '#file-feedback'), null, 'no transfer notice left');
  return text;
}

// Waits until a file below `dir` has at least `bytes`: the transfer is under way.
async function partialAt(dir, bytes, what, timeout = 60000) {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    const f = filesUnder(dir).find((e) => e.size >= bytes);
    if (f) return f;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`${what}: no partial file of ${bytes} bytes in ${dir} within ${timeout} ms`);
}

async function emptied(dir, what, timeout = 15000) {
  const end = Date.now() + timeout;
  let left = filesUnder(dir);
  while (left.length && Date.now() < end) {
    await new Promise((r) => setTimeout(r, 100));
    left = filesUnder(dir);
  }
  assert.deepEqual(left, [], `${what}: left behind`);
}

test('transfers cut by the end of the session or a killed peer leave no file on either side',
  { skip, timeout: 540000 }, async (t) => {
    const defer = cleanup(t);
    const src = tempDir(defer, 'cut-src');
    const lab = labUp(2);
    defer(() => lab.down());
    lab.defaultRoute(2);

    const cacheA = tempDir(defer, 'cut-cache-a');
    const cacheB = tempDir(defer, 'cut-cache-b');
    const downloads = tempDir(defer, 'cut-downloads');
    const pasteA = join(cacheA, 'Tavimor', 'ClipboardPaste');
    const pullB = join(cacheB, 'Tavimor', 'ClipboardPull');
    const inbox = join(downloads, 'Tavimor');

    const displayA = await startXvfb(defer, lab, 1);
    const displayB = await startXvfb(defer, lab, 2);
    const appA = await startApp(defer, lab, 1, displayA, '2a5a8a', { timeout: 60000 });
    const appB = await startApp(defer, lab, 2, displayB, '404040');
    const startA = async () => {
      const a = await startProgram(defer, lab, 1, displayA, { env: { XDG_CACHE_HOME: cacheA, XDG_DOWNLOAD_DIR: downloads } });
      return { a, invite: await inviteOf(a) };
    };
    let { a, invite } = await startA();
    const b = await startProgram(defer, lab, 2, displayB, { env: { XDG_CACHE_HOME: cacheB } });
    const browser = await launchBrowser({ netns: lab.ns(2), args: WEBRTC_ARGS });
    defer(() => browser.close());
    const page = await openPage(browser, b.page);
    await waitForHomeScreen(t, browser, page);
    let session = await connectSession(page, invite, appA);
    // A fresh session on the same page: loaded anew at its home screen, then connected.
    const reconnect = async () => {
      await page.reload({ waitUntil: 'load' });
      await waitForHomeScreen(t, browser, page);
      session = await connectSession(page, invite, appA);
    };

    // 100 MiB takes about 20 s at 40 Mbit/s each way; the cuts come after the first 8 MiB.
    lab.rate(1, '40mbit', 'out');
    lab.rate(2, '40mbit', 'out');
    const big = join(src, 'big 大.bin');
    randomFile(big, 100 * MiB);
    const marker = 'B 的剪贴板 before';
    const key = async (letter) => {
      await page.keyboard.down('Control');
      await page.keyboard.press(`Key${letter}`);
      await page.keyboard.up('Control');
    };
    // The text an application finds on its clipboard (a file list reads as its paths).
    const clipboardHolds = async (app) => {
      const m = await app.ask('clipboard-get', /^clipboard(?:-none| ([0-9a-f]*))$/);
      return unhex(m[1] ?? '');
    };

    // --- a paste of files (B uploads to A) cut by the end of the session ---
    await appB.ask(`clipboard-set-files ${hex(uriList([big]))}`, /^owned$/);
    let fromA = a.child.lines.length;
    let fromApp = appA.lines.length;
    await key('V');
    await partialAt(pasteA, 8 * MiB, 'upload');
    await endFromPage(page, invite, session);
    t.diagnostic(`A: ${(await a.child.waitForLine(/\[host\] clipboard upload from \S+ failed: .*$/, { from: fromA, timeout: 30000 }))[0]}`);
    t.diagnostic(`paste cut by the session's end: "${await endShown(page)}"`);
    await emptied(pasteA, "A's paste cache after the session's end");
    assert.ok(!appA.lines.slice(fromApp).some((l) => l.startsWith('pasted')), 'A pasted nothing');
    assert.ok(!(await clipboardHolds(appA)).includes('ClipboardPaste'), "A's clipboard lists no pasted file");
    await screenshot(page, 'transfer-cut-paste-ended');

    // --- a copy of files (B pulls from A) cut by the end of the session ---
    await reconnect();
    await appB.ask(`clipboard-set ${hex(marker)}`, /^owned$/);
    await appA.ask(`select-files ${hex(uriList([big]))}`, /^selection$/);
    let fromB = b.child.lines.length;
    fromApp = appA.lines.length;
    await key('C');
    await appA.waitFor(/^copied$/, fromApp);
    await partialAt(pullB, 8 * MiB, 'pull');
    await endFromPage(page, invite, session);
    await b.child.waitForLine(/\[viewer\] clipboard file pull: /, { from: fromB, timeout: 30000 });
    t.diagnostic(`pull cut by the session's end: "${await endShown(page)}"`);
    await emptied(pullB, "B's pull cache after the session's end");
    assert.equal(await clipboardHolds(appB), marker, "B's clipboard keeps what it had");

    // --- the page's send-file path cut by the end of the session ---
    await reconnect();
    await page.waitForSelector('#file-send:not([disabled])', { state: 'visible', timeout: 20000 });
    fromA = a.child.lines.length;
    await page.setInputFiles('#file-input', big);
    await partialAt(inbox, 8 * MiB, 'send');
    assert.ok(readdirSync(inbox).every((n) => n.endsWith('.part')), 'only a partial file while it runs');
    await endFromPage(page, invite, session);
    const failed = await a.child.waitForLine(/\[host\] file upload from \S+ failed: (.*)$/, { from: fromA, timeout: 30000 });
    t.diagnostic(`send cut by the session's end: A says "${failed[1]}", the page "${await endShown(page)}"`);
    await emptied(inbox, "A's Downloads/Tavimor after the session's end");
    await screenshot(page, 'transfer-cut-send-ended');

    // --- a copy of files cut by killing A, the sending program, by its pid ---
    await reconnect();
    await appB.ask(`clipboard-set ${hex(marker)}`, /^owned$/);
    await appA.ask(`select-files ${hex(uriList([big]))}`, /^selection$/);
    fromB = b.child.lines.length;
    fromApp = appA.lines.length;
    await key('C');
    await appA.waitFor(/^copied$/, fromApp);
    await partialAt(pullB, 8 * MiB, 'pull');
    process.kill(a.child.pid, 'SIGKILL');
    await a.child.wait();
    await b.child.waitForLine(/\[viewer\] clipboard file pull: /, { from: fromB, timeout: 30000 });
    const pullKilled = await noticeShows(page, PULL_CUT);
    t.diagnostic(`pull cut by killing A: "${pullKilled}"`);
    await emptied(pullB, "B's pull cache after A was killed");
    assert.equal(await clipboardHolds(appB), marker, "B's clipboard keeps what it had");
    await screenshot(page, 'transfer-cut-pull-killed');

    // --- a paste of files cut by killing B, the sending program, by its pid ---
    await a.child.stop();
    ({ a, invite } = await startA());
    await reconnect();
    await appB.ask(`clipboard-set-files ${hex(uriList([big]))}`, /^owned$/);
    fromA = a.child.lines.length;
    fromApp = appA.lines.length;
    await key('V');
    await partialAt(pasteA, 8 * MiB, 'upload');
    process.kill(b.child.pid, 'SIGKILL');
    t.diagnostic(`A: ${(await a.child.waitForLine(/\[host\] clipboard upload from \S+ failed: .*$/, { from: fromA, timeout: 30000 }))[0]}`);
    // The page outlives its program: its call to the program fails.
    assert.equal(await noticeShows(page, ['跨设备粘贴文件失败', '剪贴板文件传输', '连接中断']), '跨设备粘贴文件失败，请重试');
    await emptied(pasteA, "A's paste cache after B was killed");
    assert.ok(!appA.lines.slice(fromApp).some((l) => l.startsWith('pasted')), 'A pasted nothing');
    assert.ok(!(await clipboardHolds(appA)).includes('ClipboardPaste'), "A's clipboard lists no pasted file");
    await screenshot(page, 'transfer-cut-paste-killed');
    assert.deepEqual(existsSync(inbox) ? readdirSync(inbox) : [], [], 'nothing was ever published to Downloads');
  });
