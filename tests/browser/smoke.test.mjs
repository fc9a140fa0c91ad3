// The browser harness in the lab: Debian's Chromium inside one lab host reaches a server in another,
// sees nothing outside the lab, and its WebRTC stack offers the lab address as a host candidate.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { evaluate, launchBrowser, openPage, screenshot, waitFor, WEBRTC_ARGS } from './lib/browser.mjs';
import { cleanup } from './lib/cleanup.mjs';
import { labAvailable, labUp } from './lib/lab.mjs';
import { spawn } from './lib/process.mjs';

const avail = labAvailable();
const skip = avail.ok ? false : avail.reason;

function site(defer) {
  const dir = mkdtempSync(join(tmpdir(), 'corvantis-site-'));
  defer(() => rmSync(dir, { recursive: true, force: true }));
  writeFileSync(join(dir, 'index.html'),
    '<!doctype html><meta charset="utf-8"><title>Lab page</title>' +
    '<h1 id="hello" style="font: 48px sans-serif">你好，实验室</h1>');
  return dir;
}

// python3 -u: the "Serving HTTP" line must not sit in a pipe buffer.
async function serve(defer, lab, host, dir) {
  const server = lab.spawn(host, ['python3', '-u', '-m', 'http.server', '8000', '--bind',
    lab.address(host), '--directory', dir]);
  defer(() => server.stop());
  await server.waitForLine(/Serving HTTP on/);
  return server;
}

test('Chromium in lab host 2 loads a page served by lab host 1', { skip, timeout: 180000 }, async (t) => {
  const defer = cleanup(t);
  const lab = labUp(2);
  defer(() => lab.down());
  const server = await serve(defer, lab, 1, site(defer));
  const browser = await launchBrowser({ netns: lab.ns(2) });
  defer(() => browser.close());

  const page = await openPage(browser, `http://${lab.address(1)}:8000/`);
  assert.equal(await page.title(), 'Lab page');
  assert.equal(await evaluate(page, () => document.getElementById('hello').textContent), '你好，实验室');
  // The request came over the lab wire, from host 2's address.
  await server.waitForLine(/^10\.77\.0\.12 - - .*"GET \/ HTTP\/1\.1" 200/);

  const shot = await screenshot(page, 'browser-smoke-lab-page');
  const png = readFileSync(shot);
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  assert.equal(png.readUInt32BE(16), 1280); // IHDR width
  assert.equal(png.readUInt32BE(20), 720); // IHDR height
});

test('Chromium in a lab host does not reach the machine itself', { skip, timeout: 120000 }, async (t) => {
  const defer = cleanup(t);
  const lab = labUp(1);
  defer(() => lab.down());
  // A server on the machine's loopback: a lab host has a loopback of its own.
  const outside = spawn(['python3', '-u', '-m', 'http.server', '18080', '--bind', '127.0.0.1',
    '--directory', site(defer)]);
  defer(() => outside.stop());
  await outside.waitForLine(/Serving HTTP on/);
  const browser = await launchBrowser({ netns: lab.ns(1) });
  defer(() => browser.close());
  const page = await browser.newPage();
  await assert.rejects(page.goto('http://127.0.0.1:18080/', { timeout: 20000 }), /ERR_CONNECTION_REFUSED/);
});

test('Chromium WebRTC in a lab host gathers a host candidate on the lab address',
  { skip, timeout: 180000 }, async (t) => {
    const defer = cleanup(t);
    const lab = labUp(2);
    defer(() => lab.down());
    // Without a default route Chromium gathers nothing at all; the guarded one keeps reach in the lab.
    lab.defaultRoute(2);
    const browser = await launchBrowser({ netns: lab.ns(2), args: WEBRTC_ARGS });
    defer(() => browser.close());
    const page = await browser.newPage();

    await evaluate(page, async () => {
      const pc = new RTCPeerConnection();
      window.__pc = pc;
      pc.createDataChannel('probe');
      await pc.setLocalDescription(await pc.createOffer());
    });
    await waitFor(page, () => window.__pc.iceGatheringState === 'complete', undefined, { timeout: 30000 });
    const candidates = await evaluate(page, () =>
      window.__pc.localDescription.sdp.split('\r\n').filter((l) => l.startsWith('a=candidate:')));
    const host = candidates.filter((c) => / typ host/.test(c));
    assert.ok(host.some((c) => / 10\.77\.0\.12 \d+ typ host/.test(c)),
      `no host candidate on 10.77.0.12 among:\n${candidates.join('\n')}\nbrowser log:\n${browser.logs.join('\n')}`);
    // Nothing from outside the lab shows up (no other interface exists in the host).
    for (const c of host) assert.match(c, / (10\.77\.0\.12|[0-9a-f:]+) \d+ typ host/);
  });
