// The session clipboard between two real programs in the lab, each on its own Xvfb, with the
// viewer in its real page. A (host 1) shares its screen, where an X application (the probe) has the
// focus; B runs headless in host 2 on its own X screen, and Chromium in host 2 shows B's page
// connected to A. Ctrl+V in the page pastes the text another application put on B's clipboard into
// A's application (which reads the CLIPBOARD on Ctrl+V as any application does); Ctrl+C in the page
// makes A's application copy its selection, and the text lands on B's X clipboard. Chinese text and
// emoji survive both ways, and the page's notice says what happened.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { screenshot } from './lib/browser.mjs';
import { cleanup } from './lib/cleanup.mjs';
import { clipboardLabSkip, connectFocused, noticeShows, startApp } from './lib/clipboard.mjs';
import { inviteOf, startProgram } from './lib/desktop.mjs';
import { labUp } from './lib/lab.mjs';
import { hex, startXvfb, unhex } from './lib/xprobe.mjs';

const skip = clipboardLabSkip();


test('text goes both ways between the clipboards of two real programs through the page',
  { skip, timeout: 300000 }, async (t) => {
    const defer = cleanup(t);
    const lab = labUp(2);
    defer(() => lab.down());
    lab.defaultRoute(2); // Chromium gathers no ICE candidates without one

    const displayA = await startXvfb(defer, lab, 1);
    const displayB = await startXvfb(defer, lab, 2);
    const appA = await startApp(defer, lab, 1, displayA, '2a5a8a');
    const appB = await startApp(defer, lab, 2, displayB, '404040');
    const a = await startProgram(defer, lab, 1, displayA);
    const invite = await inviteOf(a);
    const b = await startProgram(defer, lab, 2, displayB);

    // The host offers its clipboard (the key hint shows); input goes to it once the picture is clicked.
    const page = await connectFocused(t, defer, lab, b, invite, appA);

    // --- Ctrl+V: B's clipboard into A's application ---
    const pasted = '中文剪贴板 😀 emoji ✓\n第二行 𠮷';
    await appB.ask(`clipboard-set ${hex(pasted)}`, /^owned$/);
    let from = appA.lines.length;
    await page.keyboard.down('Control');
    await page.keyboard.press('KeyV');
    await page.keyboard.up('Control');
    const got = await appA.waitFor(/^pasted ([0-9a-f]*)$/, from);
    assert.equal(unhex(got[1]), pasted);
    assert.equal(await noticeShows(page, ['已粘贴到对方电脑']), '已粘贴到对方电脑');
    // The host pressed its own chord: Control, then V, each released.
    const keys = appA.lines.slice(from).filter((l) => l.startsWith('key '));
    assert.ok(keys.some((l) => /^key down \d+ v$/.test(l)) && keys.some((l) => /^key up \d+ Control_L$/.test(l)), keys.join(' | '));
    await screenshot(page, 'clipboard-pasted');

    // --- Ctrl+C: A's application's selection onto B's clipboard ---
    const copied = '复制回来 🎉 繁體字 ½\n尾行';
    await appA.ask(`select ${hex(copied)}`, /^selection$/);
    from = appA.lines.length;
    await page.keyboard.down('Control');
    await page.keyboard.press('KeyC');
    await page.keyboard.up('Control');
    await appA.waitFor(/^copied$/, from);
    assert.equal(await noticeShows(page, ['已复制到本机', '无法写入本机剪贴板，请检查剪贴板权限后重试', '剪贴板操作超时，请重试']),
      '已复制到本机');
    const onB = await appB.ask('clipboard-get', /^clipboard(?:-none| ([0-9a-f]*))$/);
    assert.equal(unhex(onB[1] ?? ''), copied);

    // Ctrl+Shift+V is no paste: the keys go to the host as they are, and A's application pastes
    // its own clipboard (still the selection it copied), not B's.
    await appB.ask(`clipboard-set ${hex('不应粘贴')}`, /^owned$/);
    await page.evaluate(() => {
      window.__notices = [];
      const box = document.getElementById('clipboard-feedback');
      new MutationObserver(() => window.__notices.push(box.textContent)).observe(box, { childList: true, characterData: true, subtree: true });
    });
    from = appA.lines.length;
    await page.keyboard.down('Control');
    await page.keyboard.down('Shift');
    await page.keyboard.press('KeyV');
    await page.keyboard.up('Shift');
    await page.keyboard.up('Control');
    const own = await appA.waitFor(/^pasted ([0-9a-f]*)$/, from);
    assert.equal(unhex(own[1]), copied);
    await appA.waitFor(/^key up \d+ Control_L$/, from);
    assert.ok(appA.lines.slice(from).some((l) => /^key down \d+ Shift_L$/.test(l)));
    assert.deepEqual(await page.evaluate(() => window.__notices), []);
    await screenshot(page, 'clipboard-copied');
  });
