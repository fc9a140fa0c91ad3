// The update panel's pure rules: phase under a pending action, texts by phase, progress, the
// action, and the rows of peers during an update of all devices.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  SYNC_WATCH_MS, actionDisabled, actionOperation, describePeerStatus, displayPhase, panelTexts, percentOf, progressView,
  syncAllDevices, syncButtonText,
} from '../../web/updates.js';

test('a pending action shows what it is about to do', () => {
  assert.equal(displayPhase({ state: 'current' }, 'check'), 'checking');
  assert.equal(displayPhase({ state: 'ready' }, 'install'), 'installing');
  assert.equal(displayPhase({ state: 'available' }, 'install'), 'connecting');
  assert.equal(displayPhase({ state: 'downloading' }, ''), 'downloading');
  assert.equal(displayPhase(null, ''), '');
});

test('texts by phase, with the retry wording after a failure', () => {
  const s = { version: '0.7.0', receivedBytes: 333, totalBytes: 1000 };
  assert.deepEqual(panelTexts('downloading', s, false),
    { line: '正在下载 v0.7.0 安装包…', button: '正在下载…', pill: '下载中 33%', hint: '下载 33%' });
  assert.equal(panelTexts('available', s, false).button, '下载更新');
  assert.equal(panelTexts('available', s, true).button, '重试下载');
  assert.equal(panelTexts('available', s, false).line, '发现新版本 v0.7.0，下载后将静默升级并自动重启（支持远控中断后自动重连）。');
  assert.equal(panelTexts('ready', s, true).button, '重试安装');
  assert.equal(panelTexts('ready', s, false).pill, '安装 v0.7.0');
  assert.equal(panelTexts('unconfigured', s, false).button, null);
  assert.equal(panelTexts('unconfigured', s, false).line, '当前为开发或未签名构建，可前往官网获取新版。');
  assert.deepEqual(panelTexts('idle', s, false), { line: '', button: '检查更新', pill: '', hint: '检查更新' });
  assert.equal(panelTexts('error', s, false).button, '重新检查');
  for (const phase of ['checking', 'current', 'error', 'idle']) assert.equal(panelTexts(phase, s, false).pill, '', phase);
});

test('percent and progress never pass the total', () => {
  assert.equal(percentOf(5, 0), 0);
  assert.equal(percentOf(999, 1000), 99);
  assert.equal(percentOf(1000, 1000), 100);
  assert.deepEqual(progressView('connecting', { totalBytes: 12345678 }), { shown: true, value: null, label: '12.3 MB' });
  assert.deepEqual(progressView('downloading', { totalBytes: 0, receivedBytes: 5 }), { shown: true, value: null, label: '等待服务器响应' });
  assert.deepEqual(progressView('downloading', { totalBytes: 2000000, receivedBytes: 3000000 }),
    { shown: true, value: 100, label: '100% · 2.0 / 2.0 MB' });
  assert.deepEqual(progressView('downloading', { totalBytes: 2000000, receivedBytes: 500000 }),
    { shown: true, value: 25, label: '25% · 0.5 / 2.0 MB' });
  assert.equal(progressView('verifying', { totalBytes: 10, receivedBytes: 10 }).value, 100);
  assert.deepEqual(progressView('ready', { totalBytes: 10 }), { shown: false });
});

test('the action follows the state and waits while busy', () => {
  assert.equal(actionOperation({ state: 'ready' }), 'install');
  assert.equal(actionOperation({ state: 'available' }), 'install');
  assert.equal(actionOperation({ state: 'error' }), 'check');
  assert.equal(actionOperation(null), 'check');
  for (const phase of ['checking', 'connecting', 'downloading', 'verifying', 'installing']) {
    assert.equal(actionDisabled(phase, '', false), true, phase);
  }
  assert.equal(actionDisabled('ready', '', false), false);
  assert.equal(actionDisabled('ready', 'install', false), true);
  assert.equal(actionDisabled('current', '', true), true);
});

test('peer rows: restarting peers, failures and every state', () => {
  const st = (state, extra = {}) => ({ status: { state, currentVersion: '0.6.0', version: '0.7.0', receivedBytes: 50, totalBytes: 200, ...extra } });
  const cases = [
    [{ error: '设备证书指纹已变化，可能正在重启' }, { done: true, restarting: true, tone: 'ok', text: '正在安装并重启…' }],
    [{ error: '无法连接该设备：connect: refused' }, { done: true, restarting: true, tone: 'ok', text: '正在安装并重启…' }],
    [{ error: '磁盘已满' }, { done: true, restarting: false, tone: 'error', text: '磁盘已满' }],
    [{}, { done: true, restarting: false, tone: 'error', text: '状态未知' }],
    [st('current'), { done: true, restarting: false, tone: 'ok', text: '已是最新 v0.6.0' }],
    [st('unconfigured'), { done: true, restarting: false, tone: 'warn', text: '跳过（v0.6.0 非安装包版本）' }],
    [st('installing'), { done: true, restarting: true, tone: 'ok', text: '正在安装 v0.7.0 并自动重启…' }],
    [st('checking'), { done: false, restarting: false, tone: '', text: '正在检查更新…' }],
    [st('connecting'), { done: false, restarting: false, tone: '', text: '正在连接下载 v0.7.0…' }],
    [st('downloading'), { done: false, restarting: false, tone: '', text: '下载 v0.7.0 · 25%' }],
    [st('verifying'), { done: false, restarting: false, tone: '', text: '校验 v0.7.0 签名…' }],
    [st('ready'), { done: false, restarting: false, tone: 'ok', text: 'v0.7.0 已就绪，即将安装…' }],
    [st('available', { message: '下载超时，请检查网络后重试。' }), { done: false, restarting: false, tone: 'warn', text: '下载超时，请检查网络后重试。' }],
    [st('available'), { done: false, restarting: false, tone: 'warn', text: '发现 v0.7.0' }],
    [st('error'), { done: true, restarting: false, tone: 'error', text: '检查更新失败' }],
    [st('idle'), { done: false, restarting: false, tone: '', text: 'idle' }],
  ];
  for (const [result, want] of cases) assert.deepEqual(describePeerStatus(result), want, JSON.stringify(result));
});

// A fake world for the update of all devices: a clock that sleeps instantly, scripted answers.
function world({ post, gets = [], local = [{ state: 'current' }] }) {
  let clock = 0;
  const calls = [];
  const deps = {
    postSync: async (payload) => { calls.push(['post', payload]); if (post instanceof Error) throw post; return post; },
    getSync: async () => { calls.push(['get']); const next = gets.length > 1 ? gets.shift() : gets[0]; if (next instanceof Error) throw next; return next; },
    localStatus: async () => (local.length > 1 ? local.shift() : local[0]),
    localAction: async (op) => { calls.push(['local', op]); },
    beforeRestart: () => calls.push(['beforeRestart']),
    sleep: async (ms) => { clock += ms; },
    now: () => clock,
    render: () => {},
    log: (text) => calls.push(['log', text]),
    nearbyCount: () => 2,
  };
  return { deps, calls, clock: () => clock };
}
const newSync = () => ({ running: false, summary: '', rows: new Map(), actionError: '' });
const peer = (id, state, extra = {}) => ({ id, name: `pc-${id}`, address: `10.77.0.1${id}:4000`, status: { state, currentVersion: '0.6.0', version: '0.7.0', ...extra } });

test('update all: peers triggered with install, a peer that leaves is restarting, a current node stays', async () => {
  const w = world({
    post: { peers: [peer('1', 'checking'), peer('2', 'checking')] },
    gets: [{ peers: [peer('1', 'downloading', { receivedBytes: 1, totalBytes: 2 }), peer('2', 'checking')] },
           { peers: [peer('2', 'error', { message: '暂时无法检查更新：update server returned HTTP 500' })] }],
  });
  const sync = newSync();
  await syncAllDevices(sync, w.deps);
  assert.deepEqual(w.calls[0], ['log', 'start syncAllDevices nearby=2']);
  assert.deepEqual(w.calls[1], ['beforeRestart']);
  assert.deepEqual(w.calls[2], ['post', { install: true, targets: [] }]);
  assert.equal(sync.rows.get('1').text, '正在安装并重启…');
  assert.equal(sync.rows.get('1').restarting, true);
  assert.equal(sync.rows.get('2').text, '暂时无法检查更新：update server returned HTTP 500');
  assert.equal(sync.rows.get('2').tone, 'error');
  assert.equal(sync.summary, '已通知局域网设备同步更新并自动重启（本机已是最新版本），重启上线后将自动重连。');
  assert.equal(sync.running, false);
  assert.equal(w.calls.filter((c) => c[0] === 'local').length, 0, 'a current node is left alone');
  assert.ok(w.clock() <= SYNC_WATCH_MS + 700);
});

test('update all: this node installs too when it is not current; a failed trigger ends the sync', async () => {
  const w = world({ post: { peers: [peer('1', 'installing')] }, local: [{ state: 'available' }, { state: 'ready' }] });
  const sync = newSync();
  await syncAllDevices(sync, w.deps);
  assert.deepEqual(w.calls.filter((c) => c[0] === 'local'), [['local', 'install'], ['local', 'auto-install']]);
  assert.ok(w.calls.some((c) => c[0] === 'log' && c[1] === 'triggering local auto-install state=ready'));
  assert.equal(w.calls.filter((c) => c[0] === 'beforeRestart').length, 2);
  assert.equal(sync.running, true, 'running until the program restarts');
  assert.equal(sync.summary, '远端设备已进入同步更新，本机即将静默安装并自动重启，重启后自动恢复远控连接…');
  assert.equal(w.calls.filter((c) => c[0] === 'get').length, 0, 'every row was done at once');

  const failed = world({ post: new Error('同步更新参数无效') });
  const s2 = newSync();
  await syncAllDevices(s2, failed.deps);
  assert.equal(s2.actionError, '同步更新参数无效');
  assert.equal(s2.running, false);
  assert.equal(s2.summary, '');
  const silent = world({ post: new Error('') });
  const s3 = newSync();
  await syncAllDevices(s3, silent.deps);
  assert.equal(s3.actionError, '发起局域网同步更新失败');
});

test('update all: the watch ends after 18 s and ignores failed polls; a second click while running does nothing', async () => {
  const w = world({ post: { peers: [peer('1', 'checking')] }, gets: [new Error('offline'), { peers: [peer('1', 'checking')] }] });
  const sync = newSync();
  await syncAllDevices(sync, w.deps);
  assert.equal(sync.rows.get('1').text, '正在检查更新…');
  assert.ok(w.clock() >= SYNC_WATCH_MS && w.clock() < SYNC_WATCH_MS + 700);
  const again = world({ post: { peers: [] } });
  const busy = { ...newSync(), running: true };
  await syncAllDevices(busy, again.deps);
  assert.equal(again.calls.length, 0);
  assert.equal(syncButtonText({ running: true }, 3), '正在同步更新…');
  assert.equal(syncButtonText({ running: false }, 3), '同步更新全部设备（含 3 台附近设备）');
  assert.equal(syncButtonText({ running: false }, 0), '同步更新全部设备');
});

test('without the binding the page asks the desktop route: the key sent, a refusal rejects with its text', async () => {
  const { routeUpdate } = await import('../../web/updates.js');
  const calls = [];
  const answers = [
    { ok: true, json: async () => ({ state: 'downloading', currentVersion: '0.6.0', receivedBytes: 5, totalBytes: 10 }) },
    { ok: false, json: async () => ({ error: '无窗口运行时无法打开安装包目录或下载页面' }) },
    { ok: false, json: async () => { throw new SyntaxError('no JSON'); } },
  ];
  const saved = globalThis.fetch;
  globalThis.fetch = async (url, init) => {
    calls.push({ url, method: init.method, key: init.headers['X-Corvantis-Desktop'], body: init.body });
    return answers.shift();
  };
  try {
    assert.equal((await routeUpdate('status', 'KEY')).state, 'downloading');
    await assert.rejects(routeUpdate('reveal', 'KEY'), { message: '无窗口运行时无法打开安装包目录或下载页面' });
    await assert.rejects(routeUpdate('check', 'KEY'), { message: '' });
  } finally {
    globalThis.fetch = saved;
  }
  assert.deepEqual(calls.map((c) => [c.url, c.method, c.key, c.body]), [
    ['/api/host/update', 'POST', 'KEY', '{"operation":"status"}'],
    ['/api/host/update', 'POST', 'KEY', '{"operation":"reveal"}'],
    ['/api/host/update', 'POST', 'KEY', '{"operation":"check"}'],
  ]);
});
