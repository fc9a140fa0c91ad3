// The diagnostics module's pure pieces: the export name, tab titles and the meta line; logClient's
// request and its silence on failure.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { exportFileName, logClient, reportMeta, reportTitle } from '../../web/logs.js';

test('export file name from the UTC time', () => {
  assert.equal(exportFileName(new Date(Date.UTC(2026, 11, 15, 4, 5, 6, 789))), 'tavimor-lan-logs-2026-12-15T04-05-06.txt');
});

test('tab titles', () => {
  const cases = [
    [{ local: true, device: '书房', version: '0.6.0' }, '本机 · 书房 v0.6.0'],
    [{ device: '', address: '10.0.0.3:1' }, '10.0.0.3:1'],
    [{}, '设备'],
  ];
  for (const [report, want] of cases) assert.equal(reportTitle(report), want);
});

test('meta lines of good and failed reports', () => {
  assert.equal(reportMeta({ error: 'x', device: '书房', address: '10.0.0.3:1' }), '书房 (10.0.0.3:1) · 拉取失败');
  assert.equal(reportMeta({ error: 'x' }), '远端设备 (未知地址) · 拉取失败');
  assert.equal(
    reportMeta({ local: true, version: '0.6.0', os: 'linux', arch: 'amd64', address: '10.0.0.2:4000', link: 'wired',
      state: 'waiting', activePeer: '10.0.0.9', display: '1280x720', peers: [{}, {}], lines: ['a'], totalLines: 9 }),
    '本机 · v0.6.0 · linux/amd64 · 10.0.0.2:4000 · 网络:wired · 状态:waiting · 当前主控:10.0.0.9 · 桌面:1280x720 · 已发现2台 · 1/9行');
  assert.equal(reportMeta({ os: 'linux', lines: [], totalLines: 0 }), '远端设备 · v? · linux · 0/0行');
});

test('logClient posts the four members with keep-alive and swallows failures', async () => {
  const saved = globalThis.fetch;
  const calls = [];
  globalThis.fetch = (url, init) => { calls.push({ url, init }); return Promise.reject(new Error('offline')); };
  try {
    logClient('webrtc', 'ice failed', 'S1', 'warn');
    logClient('webrtc', '');
    assert.equal(calls.length, 1);
    assert.equal(calls[0].url, '/api/logs/client');
    assert.equal(calls[0].init.keepalive, true);
    assert.equal(calls[0].init.headers['Content-Type'], 'application/json');
    assert.deepEqual(JSON.parse(calls[0].init.body), { level: 'warn', tag: 'webrtc', session: 'S1', message: 'ice failed' });
    await new Promise((r) => setTimeout(r, 10)); // the rejected request raises nothing
  } finally {
    globalThis.fetch = saved;
  }
});
