// Two headless programs in the lab: A shares its own Xvfb from host 1, B runs in host 2. Chromium in
// host 2 opens B's page address and connects to A with A's invite through B's /api/connect; the
// screen of A is decoded in the page, and A's status follows: waiting → connected → waiting.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { test } from 'node:test';
import { decodedVideo, evaluate, launchBrowser, offerThroughRelay, openRelayPage, screenshot, WEBRTC_ARGS } from './lib/browser.mjs';
import { cleanup } from './lib/cleanup.mjs';
import { DESKTOP, startSharedHostAndRelay, waitState } from './lib/desktop.mjs';
import { labAvailable, labUp } from './lib/lab.mjs';

const avail = labAvailable();
const skip = !avail.ok ? avail.reason : !existsSync(DESKTOP) ? `${DESKTOP} is not built` : false;

test('Chromium on B connects to A through B\'s /api/connect and decodes A\'s screen',
  { skip, timeout: 300000 }, async (t) => {
    const defer = cleanup(t);
    const lab = labUp(2);
    defer(() => lab.down());
    lab.defaultRoute(2); // Chromium gathers no candidates without one

    const { a, invite, b } = await startSharedHostAndRelay(defer, lab, '1280x720x24');

    const browser = await launchBrowser({ netns: lab.ns(2), args: WEBRTC_ARGS });
    defer(() => browser.close());
    const page = await openRelayPage(browser, b.page);

    const connect = await offerThroughRelay(page, invite);

    // A 404 here is A's host API without /connect: the fault this test is for, not a reason to skip.
    assert.equal(connect.status, 200, `relayed /connect answered ${connect.status}: ${connect.body}`);
    const answer = JSON.parse(connect.body);
    assert.match(answer.session, /^[A-Z2-7]{26}$/);
    assert.equal(answer.answer.type, 'answer');

    await evaluate(page, (a) => window.__pc.setRemoteDescription(a), answer.answer);
    const decoded = await decodedVideo(page);
    assert.ok(decoded.width > 0 && decoded.height > 0, JSON.stringify(decoded));
    await screenshot(page, 'desktop-headless-connected');
    assert.equal((await waitState(lab, a, 'connected')).state, 'connected');

    const closed = await evaluate(page, async ({ invite, session }) => {
      const res = await fetch('/api/disconnect', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ invite, session }),
      });
      window.__pc.close();
      return res.status;
    }, { invite, session: answer.session });
    assert.ok(closed === 200 || closed === 204, `disconnect answered ${closed}`);
    assert.equal((await waitState(lab, a, 'waiting')).state, 'waiting');

    for (const p of [a, b]) {
      assert.equal(await p.child.stop(10000), 0, p.child.describe());
    }
  });
