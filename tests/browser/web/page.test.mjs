// The page against a stand-in loopback server and a stand-in host in a second tab (real WebRTC in
// Chromium, everything on 127.0.0.1). Checks the page's own behaviour: home screen, pairing form,
// session set-up, quality menu, fullscreen and ending a session. The end-to-end checks against the
// real program live elsewhere.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, openPage, screenshot, shownBox, waitFor, WEBRTC_ARGS } from '../lib/browser.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '..', '..', '..');
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };
const KEY = 'test-desktop-key';

// Stand-in loopback server: static files, /api/host/{status,start,stop}, and /api/connect relayed
// to the stand-in host tab through a pair of waiting queues.
function standInServer() {
  // stopError: when set, a pause is refused with this text.
  const state = { state: 'waiting', connects: [], disconnects: [], stopError: '' };
  const offers = [];
  const answers = [];
  const waiters = { offer: [], answer: [] };
  const push = (queue, kind, value) => {
    const w = waiters[kind].shift();
    if (w) w(value); else queue.push(value);
  };
  const take = (queue, kind, ms) => new Promise((res) => {
    if (queue.length) return res(queue.shift());
    const t = setTimeout(() => { waiters[kind] = waiters[kind].filter((w) => w !== done); res(null); }, ms);
    const done = (v) => { clearTimeout(t); res(v); };
    waiters[kind].push(done);
  });
  const status = () => ({ available: true, state: state.state, name: '测试主机', wake: true,
    invite: state.state === 'waiting' ? 'corvantis://127.0.0.1:47000/standin' : '', devices: [] });
  const json = (res, code, body) => {
    res.writeHead(code, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(body));
  };
  const server = createServer(async (req, res) => {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const body = Buffer.concat(chunks).toString();
    const path = new URL(req.url, 'http://x').pathname;
    if (path.startsWith('/api/host/')) {
      if (req.headers['x-corvantis-desktop'] !== KEY) return json(res, 403, { error: 'forbidden' });
      if (path === '/api/host/status') return json(res, 200, status());
      if (path === '/api/host/stop') {
        if (state.stopError) return json(res, 500, { error: state.stopError });
        state.state = 'idle';
        return json(res, 200, status());
      }
      if (path === '/api/host/start') { state.state = 'waiting'; return json(res, 200, status()); }
      return json(res, 404, { error: 'not found' });
    }
    if (path === '/api/link') return json(res, 200, { link: 'wired' });
    if (path === '/api/disconnect') { state.disconnects.push(JSON.parse(body)); return json(res, 200, {}); }
    if (path === '/api/connect') {
      const offer = JSON.parse(body);
      state.connects.push(offer.preset);
      push(offers, 'offer', offer);
      const answer = await take(answers, 'answer', 15000);
      return answer ? json(res, 200, { session: 'standin-1', answer }) : json(res, 502, { error: '替身主机没有应答' });
    }
    if (path === '/__standin/offer') {
      const offer = await take(offers, 'offer', 20000);
      return offer ? json(res, 200, offer) : json(res, 204, {});
    }
    if (path === '/__standin/answer') { push(answers, 'answer', JSON.parse(body)); return json(res, 200, {}); }
    let file;
    if (path.startsWith('/__standin/')) file = join(here, 'standin', path.slice('/__standin/'.length));
    else if (path.startsWith('/brand/')) file = join(root, 'brand', path.slice('/brand/'.length));
    else file = join(root, 'web', path === '/' ? 'index.html' : path.slice(1));
    file = normalize(file);
    if (!file.startsWith(root)) return json(res, 404, {});
    try {
      const data = await readFile(file);
      res.writeHead(200, {
        'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream',
        'Content-Security-Policy': "default-src 'self'",
      });
      res.end(data);
    } catch {
      json(res, 404, { error: 'not found' });
    }
  });
  return new Promise((res) => server.listen(0, '127.0.0.1', () => res({ server, state, port: server.address().port })));
}

let srv;
let browser;
before(async () => {
  srv = await standInServer();
  browser = await launchBrowser({ args: WEBRTC_ARGS, viewport: { width: 1100, height: 700 } });
});
after(async () => {
  if (browser) await browser.close();
  if (srv) srv.server.close();
});

test('reduced mode shows only the pairing form', async () => {
  const page = await openPage(browser, `http://127.0.0.1:${srv.port}/`);
  assert.equal(await page.isVisible('#cli-manual-host #connection-form'), true);
  for (const id of ['#local-bar', '#workspace-footer', '#open-settings']) assert.equal(await page.isHidden(id), true, id);
  await page.close();
});

test('home screen, pairing form and a live session', async () => {
  const host = await openPage(browser, `http://127.0.0.1:${srv.port}/__standin/host.html`);
  const page = await openPage(browser, `http://127.0.0.1:${srv.port}/#desktop=${KEY}`);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.bringToFront();

  await page.waitForSelector('#local-state[data-state="waiting"]');
  assert.equal(await page.textContent('#local-state-text'), '可接收连接');
  assert.equal(await page.textContent('#local-name'), '测试主机');
  await screenshot(page, 'web-home');
  await page.click('#host-stop');
  await page.waitForSelector('#local-state[data-state="idle"]');
  assert.equal(await page.textContent('#local-state-text'), '被控已暂停');
  assert.equal(await page.isVisible('#host-start'), true);
  assert.equal(await page.isHidden('#host-copy-quick'), true, 'no invite while paused');
  await page.click('#host-start');
  await page.waitForSelector('#local-state[data-state="waiting"]');

  await page.click('#open-manual');
  assert.equal(await page.inputValue('#host-invite'), 'corvantis://127.0.0.1:47000/standin');
  await page.fill('#invite', 'https://example.invalid/');
  await page.click('#connect');
  assert.equal(await page.textContent('#error'), '请粘贴被控电脑显示的完整配对链接');

  await page.fill('#invite', '  corvantis://127.0.0.1:47000/standin  ');
  await page.click('#connect');
  await waitFor(page, () => document.body.dataset.remote === 'true');
  await page.waitForSelector('#loading', { state: 'hidden', timeout: 20000 });
  await waitFor(page, () => document.getElementById('status').textContent === '已连接');
  assert.deepEqual(srv.state.connects, ['auto']);
  assert.equal(await page.textContent('#session-tabs .session-tab[aria-selected="true"] .tab-name'), '127.0.0.1');
  const box = await page.evaluate(() => {
    const r = document.querySelector('.picture:not([hidden])').getBoundingClientRect();
    const s = document.getElementById('screen').getBoundingClientRect();
    return { w: r.width, h: r.height, sw: s.width, sh: s.height };
  });
  assert.ok(Math.abs(box.w / box.h - 16 / 9) < 0.01, `picture keeps 16:9, got ${box.w}x${box.h}`);
  assert.ok(Math.abs(box.w - box.sw) < 1 || Math.abs(box.h - box.sh) < 1, 'picture fills one side');
  await waitFor(page, () => /^1280×720 · \d+ FPS/.test(document.getElementById('stats').textContent));
  await waitFor(host, () => window.received.some((m) => m.label === 'control' && m.data.includes('"telemetry"')));
  const report = await host.evaluate(() => JSON.parse(window.received.find((m) => m.data.includes('"telemetry"')).data));
  assert.equal(report.proto, 'UDP');
  assert.equal(report.link, 'wired');
  await page.click('#stats');
  await waitFor(page, () => !document.getElementById('stream-telemetry').hidden);
  assert.match(await page.textContent('#stream-telemetry'), /^UDP 本机有线⇄对方有线 · 1280×720 · /);
  await screenshot(page, 'web-session');
  await page.click('#stats');
  assert.equal(await page.isHidden('#stream-telemetry'), true);

  await page.click('#hud-quality-btn');
  await page.click('#hud-quality-popover button[data-preset="wifi"]');
  await waitFor(host, () => window.received.some((m) => m.label === 'control' && m.data.includes('quality-set')));
  const sent = await host.evaluate(() => window.received.filter((m) => m.label === 'control').map((m) => JSON.parse(m.data)));
  assert.deepEqual(sent.at(-1), { type: 'quality-set', preset: 'wifi' });
  assert.equal(await page.textContent('#hud-quality-label'), '省流');
  assert.equal(await page.textContent('#switch-feedback'), '已切换画质：流畅省资源');

  await page.keyboard.press('F11');
  await waitFor(page, () => document.body.dataset.fullscreen === 'document');
  assert.equal(await page.textContent('#shortcut-fullscreen-label'), '退出全屏');
  await screenshot(page, 'web-fullscreen');
  await page.keyboard.press('F8');
  await waitFor(page, () => !document.body.dataset.fullscreen);
  assert.equal(await page.textContent('#shortcut-fullscreen-label'), '全屏');

  await page.click('#session-tabs .tab-close');
  await waitFor(page, () => document.getElementById('remote').hidden);
  assert.equal(await page.isHidden('#session-tabs'), true);
  // The disconnect is a keep-alive post that may land just after the view has changed.
  for (let i = 0; i < 50 && srv.state.disconnects.length === 0; i++) await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual(srv.state.disconnects.at(-1), { invite: 'corvantis://127.0.0.1:47000/standin', session: 'standin-1' });
  assert.deepEqual(errors, []);
  await page.close();
  await host.close();
});

test('a refused pause shows on the home screen under the buttons, and in the pairing dialog', async () => {
  const page = await openPage(browser, `http://127.0.0.1:${srv.port}/#desktop=${KEY}`);
  await page.waitForSelector('#local-state[data-state="waiting"]');
  assert.equal(await shownBox(page, '#local-error'), null);
  const refused = '无法暂停被控：替身主机拒绝了请求';
  srv.state.stopError = refused;
  try {
    await page.click('#host-stop');
    const text = await waitFor(page, () => !document.getElementById('local-error').hidden
      && document.getElementById('local-error').textContent);
    assert.equal(text, refused);
  } finally {
    srv.state.stopError = '';
  }
  const shown = await shownBox(page, '#local-error');
  assert.ok(shown, 'the failure is visible on the home screen');
  const buttons = await shownBox(page, '#host-stop');
  assert.ok(buttons && shown.top >= buttons.top + buttons.height - 1, `under the button: ${JSON.stringify({ shown, buttons })}`);
  assert.equal(await page.textContent('#local-state-text'), '可接收连接', 'the host still shares');
  await screenshot(page, 'web-pause-refused');

  await page.click('#open-manual');
  assert.equal(await page.textContent('#host-error'), refused);
  assert.ok(await shownBox(page, '#host-error'));
  await page.keyboard.press('Escape');

  // The next pause goes through and the failure line goes.
  await page.click('#host-stop');
  await page.waitForSelector('#local-state[data-state="idle"]');
  assert.equal(await shownBox(page, '#local-error'), null);
  await page.click('#host-start');
  await page.waitForSelector('#local-state[data-state="waiting"]');
  await page.close();
});
