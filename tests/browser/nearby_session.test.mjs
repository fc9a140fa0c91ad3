// Nearby devices between real programs in the lab: three programs, each sharing its own Xvfb, list
// one another; a click on A's card in B's page opens a live session to A with no invite typed (the
// picture decodes, a click lands on A's X display); a stopped program drops out of the others'
// lists once its last announcement is 7 s old. Discovery runs only inside the lab's namespaces.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { test } from 'node:test';
import { launchBrowser, openPage, screenshot, waitFor, WEBRTC_ARGS } from './lib/browser.mjs';
import { cleanup } from './lib/cleanup.mjs';
import { DESKTOP, buildFile, hostStatus, inviteOf, startProgram } from './lib/desktop.mjs';
import { labAvailable, labUp } from './lib/lab.mjs';
import { X_PROBE as PROBE, startXProbe, startXvfb } from './lib/xprobe.mjs';

const DISCOVERY_PROBE = buildFile('tests/discovery/corvantis-discovery-probe');

const avail = labAvailable();
const skip = !avail.ok ? avail.reason
  : !existsSync(DESKTOP) ? `${DESKTOP} is not built`
  : !existsSync(PROBE) ? `${PROBE} is not built`
  : !existsSync(DISCOVERY_PROBE) ? `${DISCOVERY_PROBE} is not built` : false;

const FILL = '2a6f97';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A sharing program in host i, with its invite and the time that invite appeared.
async function startSharing(defer, lab, host, display) {
  const p = await startProgram(defer, lab, host, display);
  p.invite = await inviteOf(p);
  p.sharing = Date.now();
  return p;
}

async function waitDevices(lab, p, pred, timeout) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    last = hostStatus(lab, p);
    if (pred(last.devices)) return last;
    await sleep(150);
  }
  throw new Error(`h${p.host}: devices ${JSON.stringify(last && last.devices)} after ${timeout} ms`);
}

test('nearby devices: listed within 3 s, one click to a live session, a stopped one drops out',
  { skip, timeout: 300000 }, async (t) => {
    const defer = cleanup(t);
    const lab = labUp(3);
    defer(() => lab.down());
    lab.defaultRoute(2);

    const displays = await Promise.all([1, 2, 3].map((i) => startXvfb(defer, lab, i)));
    const programs = await Promise.all([1, 2, 3].map((i) => startSharing(defer, lab, i, displays[i - 1])));
    const [a, b, c] = programs;

    // Each lists the other two within 3 s of sharing, with their addresses and MACs.
    const ids = {};
    for (const p of programs) {
      const s = await waitDevices(lab, p, (d) => d.length === 2, Math.max(0, p.sharing + 3000 - Date.now()) + 150);
      for (const d of s.devices) {
        assert.match(d.id, /^[0-9a-f]{64}$/);
        assert.match(d.mac, /^([0-9a-f]{2}:){5}[0-9a-f]{2}$/);
        const host = Number(d.address.split(':')[0].split('.')[3]) - 10;
        assert.notEqual(host, p.host);
        ids[host] = d.id;
      }
    }
    assert.equal(Object.keys(ids).length, 3);

    // Grant rules on A's API, asked from B (h2) and C (h3) as a viewer's service would.
    const apiA = a.invite.match(/^corvantis:\/\/([\d.]+:\d+)\?/)[1];
    const curl = (host, path, body, token) => {
      const args = ['curl', '-sk', '--max-time', '5', '-o', '-', '-w', '\n%{http_code}', '-X', 'POST',
        '-H', 'Content-Type: application/json', '--data-binary', body];
      if (token) args.push('-H', `Authorization: Bearer ${token}`);
      const r = lab.exec(host, [...args, `https://${apiA}${path}`]);
      const lines = r.stdout.trimEnd().split('\n');
      const status = Number(lines.pop());
      return { status, body: lines.join('\n') ? JSON.parse(lines.join('\n')) : null };
    };
    const grant = (host, name) => {
      const r = curl(host, '/request', JSON.stringify({ name }));
      assert.equal(r.status, 200, JSON.stringify(r));
      const invite = r.body.invite;
      assert.ok(invite.startsWith(`corvantis://${apiA}?fp=${ids[1]}&token=`), invite);
      return new URL(invite.replace('corvantis://', 'https://')).searchParams.get('token');
    };
    // A body that passes admission but is no offer: 400 when the grant admits, 401 when not.
    const badOffer = JSON.stringify({ preset: 'nope', offer: { type: 'offer', sdp: 'v=0' } });
    const refused = { status: 401, body: { error: '配对授权已失效，请重新请求连接或复制配对链接' } };
    const first = grant(2, '乙机');
    assert.deepEqual(curl(3, '/connect', badOffer, first), refused, 'a grant used from another address');
    assert.equal(curl(2, '/connect', badOffer, first).status, 400, 'the requester is admitted');
    const second = grant(3, '丙机');
    assert.deepEqual(curl(2, '/connect', badOffer, first), refused, 'a replaced grant');
    assert.equal(curl(3, '/connect', badOffer, second).status, 400);
    assert.deepEqual(curl(2, '/request', JSON.stringify({ name: 'pc ' })),
      { status: 400, body: { error: '请求中的设备名称无效' } });
    await sleep(15200);
    assert.deepEqual(curl(3, '/connect', badOffer, second), refused, 'a grant after 15 s');

    // B's page: A's card, one click, a live picture of A's screen.
    const probe = startXProbe(defer, lab, 1, displays[0], FILL);
    await probe.waitFor(/^ready 1280 720$/);
    const browser = await launchBrowser({ netns: lab.ns(2), args: WEBRTC_ARGS });
    defer(() => browser.close());
    const page = await openPage(browser, b.page);
    await page.waitForSelector('#nearby:not([hidden])');
    await waitFor(page, () => document.getElementById('device-count').textContent === '2', undefined, { timeout: 10000 });
    await screenshot(page, 'nearby-home');
    assert.equal(await page.isVisible('#empty-devices'), false);
    assert.equal(await page.inputValue('#invite'), '');
    const granted = page.waitForResponse((r) => r.url().endsWith('/api/host/request'));
    await page.click(`#device-list button[data-device-id="${ids[1]}"]`);
    await waitFor(page, () => document.body.dataset.remote === 'true', undefined, { timeout: 30000 });
    const video = await waitFor(page, () => {
      const v = document.querySelector('#screen-stage .picture:not([hidden]) video');
      const q = v && v.getVideoPlaybackQuality();
      return v && v.videoWidth > 0 && q.totalVideoFrames > 0 && { width: v.videoWidth, height: v.videoHeight };
    }, undefined, { timeout: 30000 });
    assert.deepEqual(video, { width: 1280, height: 720 });
    await a.child.waitForLine(/\[host\] \/request 已签发一次性连接授权: 来自 /, { timeout: 5000 });
    const box = await page.evaluate(() => {
      const r = document.querySelector('#screen-stage .picture:not([hidden]) video').getBoundingClientRect();
      return { left: r.left, top: r.top, width: r.width, height: r.height };
    });
    const from = probe.lines.length;
    await page.mouse.click(box.left + box.width / 2, box.top + box.height / 2);
    const down = await probe.waitFor(/^button down 1 (\d+) (\d+)$/, from);
    assert.ok(Math.abs(Number(down[1]) - 640) <= 2 && Math.abs(Number(down[2]) - 360) <= 2, down[0]);
    await screenshot(page, 'nearby-session');
    // The grant that opened the session is used up: the same token from B's address is refused.
    const used = new URL((await (await granted).json()).invite.replace('corvantis://', 'https://')).searchParams.get('token');
    assert.deepEqual(curl(2, '/connect', badOffer, used), refused, 'a grant used twice');
    // Busy with B's session, A refuses further requests.
    assert.deepEqual(curl(3, '/request', JSON.stringify({ name: '丙机' })),
      { status: 409, body: { error: '对方设备已接入另一台主控设备' } });

    // C stops: the others keep it while its last announcement is younger than 7 s, then drop it.
    c.child.stop();
    const stopped = Date.now();
    // Read with curl, which answers within milliseconds (a node process can take seconds to start
    // on a busy machine, and the reading must fall before the 5 s that C is sure to stay listed).
    await sleep(4000);
    const r = lab.exec(a.host, ['curl', '-s', '--max-time', '1', '-H', `X-Corvantis-Desktop: ${a.key}`,
      `http://127.0.0.1:${a.port}/api/host/status`]);
    const readAt = Date.now() - stopped;
    const kept = JSON.parse(r.stdout).devices;
    assert.ok(readAt < 5000, `status read ${readAt} ms after the stop`);
    assert.ok(kept.some((d) => d.id === ids[3]), `dropped ${readAt} ms after the stop: ${JSON.stringify(kept)}`);
    await waitDevices(lab, a, (d) => d.length === 1 && d[0].id === ids[2], 5000);
    assert.ok(Date.now() - stopped >= 5000);
    await waitDevices(lab, b, (d) => d.length === 1 && d[0].id === ids[1], 2000);

    // On B's home screen C, seen with a MAC, is now an offline device; its wake button sends the
    // magic packet, which a listener in C's namespace receives on port 9 of the lab's broadcast.
    const capture = lab.spawn(3, [DISCOVERY_PROBE, 'capture', '9']);
    defer(() => capture.stop());
    await capture.waitForLine(/^capturing$/, { timeout: 5000 });
    await page.click('#session-tabs .session-tab');  // the first tab: the device list
    await page.waitForSelector('#offline-section:not([hidden])', { timeout: 10000 });
    const card = page.locator('#offline-list .offline-card', { hasText: lab.address(3) });
    assert.match(await card.textContent(), new RegExp(`${lab.address(3).replaceAll('.', '\\.')}:\\d+ · 离线`));
    await card.locator('.wake-button').click();
    await waitFor(page, () => /^已向「.+」发送开机指令，上线后会自动出现在上方。$/.test(document.getElementById('wake-feedback').textContent),
      undefined, { timeout: 5000 });
    const got = await capture.waitForLine(/^from (\S+) to (\S+) len (\d+) hex ([0-9a-f]+)$/, { timeout: 5000 });
    assert.deepEqual([got[1], got[2], got[3]], [lab.address(2), '10.77.0.255', '102']);
    assert.equal(got[4].slice(0, 12), 'ffffffffffff');
    const macC = lab.exec(3, ['cat', '/sys/class/net/eth0/address']).stdout.trim();
    assert.equal(got[4].slice(12), macC.replaceAll(':', '').repeat(16));
    await screenshot(page, 'nearby-offline');
  });
