// Files on the session clipboard between two real programs in the lab, each on its own Xvfb, with
// the viewer in its real page. B's clipboard holds a file manager's copy of three files (one of
// 100 MiB); Ctrl+V in B's page uploads them to A, and A's focused application pastes A's clipboard,
// which now lists A's copies: each has the SHA-256 of its source. A's application then copies three
// files (one of 100 MiB); Ctrl+C in the page brings them onto B's clipboard as B's own copies, equal
// again.
import assert from 'node:assert/strict';
import { basename, join } from 'node:path';
import { test } from 'node:test';
import { screenshot } from './lib/browser.mjs';
import { cleanup } from './lib/cleanup.mjs';
import { clipboardLabSkip, connectFocused, noticeShows, startApp } from './lib/clipboard.mjs';
import { inviteOf, startProgram, tempDir } from './lib/desktop.mjs';
import { MiB, randomFile, sha256Of } from './lib/files.mjs';
import { labUp } from './lib/lab.mjs';
import { hex, startXvfb, unhex, uriList } from './lib/xprobe.mjs';

const skip = clipboardLabSkip();

const listed = (text) => text.split('\n').map((l) => l.trim()).filter(Boolean);

test('files go both ways between the clipboards of two real programs through the page',
  { skip, timeout: 420000 }, async (t) => {
    const defer = cleanup(t);
    const src = tempDir(defer, 'clipfiles');
    const lab = labUp(2);
    defer(() => lab.down());
    lab.defaultRoute(2);

    const displayA = await startXvfb(defer, lab, 1);
    const displayB = await startXvfb(defer, lab, 2);
    const appA = await startApp(defer, lab, 1, displayA, '2a5a8a', { timeout: 180000 });
    const appB = await startApp(defer, lab, 2, displayB, '404040');
    const a = await startProgram(defer, lab, 1, displayA, { env: { XDG_CACHE_HOME: tempDir(defer, 'cache-a') } });
    const invite = await inviteOf(a);
    const b = await startProgram(defer, lab, 2, displayB, { env: { XDG_CACHE_HOME: tempDir(defer, 'cache-b') } });

    const page = await connectFocused(t, defer, lab, b, invite, appA);

    const shas = new Map();
    const make = (name, size) => {
      const p = join(src, name);
      shas.set(p, randomFile(p, size));
      return p;
    };
    // --- Ctrl+V: B's files into A's application ---
    const sent = [make('报告 一.bin', 100 * MiB), make('notes.txt', 1000), make('empty.dat', 0)];
    await appB.ask(`clipboard-set-files ${hex(uriList(sent))}`, /^owned$/);
    let from = appA.lines.length;
    await page.keyboard.down('Control');
    await page.keyboard.press('KeyV');
    await page.keyboard.up('Control');
    assert.equal(await noticeShows(page, ['已粘贴 3 个文件到对方电脑', '剪贴', '跨设备', '无法', '等待'], { timeout: 180000 }), '已粘贴 3 个文件到对方电脑');
    const got = await appA.waitFor(/^pasted ([0-9a-f]*)$/, from);
    const onA = listed(unhex(got[1]));
    assert.deepEqual(onA.map((p) => basename(p)), sent.map((p) => basename(p)));
    for (let i = 0; i < sent.length; i++) {
      assert.ok(!onA[i].startsWith(src), `${onA[i]} is A's own copy`);
      assert.equal(await sha256Of(onA[i]), shas.get(sent[i]), basename(sent[i]));
    }
    await screenshot(page, 'clipboard-files-pasted');

    // --- Ctrl+C: A's application copies three files onto B's clipboard ---
    const copied = [make('图 片.png', 3 * MiB), make('movie.mkv', 100 * MiB), make('b.bin', 5)];
    await appA.ask(`select-files ${hex(uriList(copied))}`, /^selection$/);
    from = appA.lines.length;
    await page.keyboard.down('Control');
    await page.keyboard.press('KeyC');
    await page.keyboard.up('Control');
    await appA.waitFor(/^copied$/, from);
    assert.equal(await noticeShows(page, ['已复制 3 个文件到本机剪贴板', '拉取', '无法', '剪贴', '对方', '写入'], { timeout: 180000 }),
      '已复制 3 个文件到本机剪贴板，按 Ctrl+V 即可粘贴');
    const text = await appB.ask('clipboard-get', /^clipboard(?:-none| ([0-9a-f]*))$/);
    const onB = listed(unhex(text[1] ?? ''));
    assert.deepEqual(onB.map((p) => basename(p)), copied.map((p) => basename(p)));
    for (let i = 0; i < copied.length; i++) {
      assert.ok(!onB[i].startsWith(src), `${onB[i]} is B's own copy`);
      assert.equal(await sha256Of(onB[i]), shas.get(copied[i]), basename(copied[i]));
    }
    await screenshot(page, 'clipboard-files-copied');
  });
