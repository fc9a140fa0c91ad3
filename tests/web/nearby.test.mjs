// The nearby section's pure rules: the empty state, card badges while a request runs, and which
// request answers carry an invite.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { cardState, emptyState, inviteFromAnswer, runtimeProgressView } from '../../web/nearby.js';

test('empty state follows the phase, download progress and errors', () => {
  const cases = [
    [{}, 'starting', '正在查找附近设备…', '在同一局域网的另一台电脑打开雾梭 Tavimor 即可自动发现。'],
    [{ detail: '下载中' , runtimeProgress: { phase: 'download' } }, 'starting', '正在下载 FFmpeg 视频组件…', '下载中'],
    [{ runtimeProgress: { phase: 'extracting' } }, 'starting', '正在解压视频组件…', '在同一局域网的另一台电脑打开雾梭 Tavimor 即可自动发现。'],
    [{}, 'idle', '暂未发现附近设备', '点击上方「开启被控」后可自动发现局域网设备。'],
    [{ error: '没有找到局域网 IPv4 地址。', detail: 'x' }, 'waiting', '暂未发现附近设备', '没有找到局域网 IPv4 地址。'],
    [{ detail: 'only while starting' }, 'waiting', '暂未发现附近设备', '在同一局域网的另一台电脑打开雾梭 Tavimor 即可自动发现。'],
  ];
  for (const [status, phase, title, detail] of cases) {
    assert.deepEqual(emptyState(status, phase), { title, detail }, JSON.stringify([status, phase]));
  }
});

test('the FFmpeg download bar shows only while sharing starts with a download under way', () => {
  const M = 1048576;
  const downloading = { runtimeProgress: { phase: 'downloading', received: 1.5 * M, total: 3 * M } };
  assert.deepEqual(runtimeProgressView(downloading, 'starting'),
    { percent: 50, indeterminate: false, label: '50% · 1.5 / 3.0 MiB' });
  assert.equal(runtimeProgressView({ runtimeProgress: { phase: 'extracting', received: 3, total: 3 } }, 'starting').label,
    '100% · 正在校验并解压 ffmpeg.exe…');
  for (const [status, phase] of [[downloading, 'waiting'], [downloading, 'idle'], [{}, 'starting'], [null, 'starting']]) {
    assert.equal(runtimeProgressView(status, phase), null, JSON.stringify([status, phase]));
  }
});

test('while a request runs every other card is disabled; connected devices switch', () => {
  const a = { id: 'a' }, b = { id: 'b' };
  assert.deepEqual(cardState(a), { badge: '连接', disabled: false });
  assert.deepEqual(cardState(a, { requestingId: 'a' }), { badge: '连接', disabled: false });
  assert.deepEqual(cardState(b, { requestingId: 'a' }), { badge: '连接', disabled: true });
  assert.deepEqual(cardState(b, { connectedIds: ['b'] }), { badge: '切换', disabled: false });
});

test('an answer must carry a corvantis:// invite', () => {
  const invite = 'corvantis://10.77.0.11:4000?fp=' + 'a'.repeat(64) + '&token=' + 't'.repeat(43);
  assert.equal(inviteFromAnswer({ invite }), invite);
  for (const bad of [null, {}, { invite: 5 }, { invite: 'https://x' }, { invite: '' }]) {
    assert.throws(() => inviteFromAnswer(bad), { message: '对方返回了无效的配对链接。' });
  }
});
