// Unit tests of the page's pure logic (web/logic.js), run with node's own test runner.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as L from '../../web/logic.js';

test('storage keys carry name and version', () => {
  assert.equal(L.storageKey('preset', 2), 'tavimor.preset.v2');
  assert.equal(L.PRESET_STORAGE_KEY, 'tavimor.preset.v2');
});

test('desktop key comes from the fragment only', () => {
  const cases = [
    ['#desktop=abc123', 'abc123'],
    ['desktop=abc', 'abc'],
    ['#x=1&desktop=k%2Bey', 'k+ey'],
    ['', ''],
    ['#', ''],
    ['#other=1', ''],
    [undefined, ''],
  ];
  for (const [hash, want] of cases) assert.equal(L.desktopKeyFromHash(hash), want, String(hash));
});

test('errorText shows only plain Error messages', () => {
  assert.equal(L.errorText(new Error('坏了'), 'fb'), '坏了');
  assert.equal(L.errorText(new TypeError('Failed to fetch'), 'fb'), 'fb');
  assert.equal(L.errorText(new DOMException('timed out', 'TimeoutError'), 'fb'), 'fb');
  assert.equal(L.errorText('native rejection', 'fb'), 'fb');
  assert.equal(L.errorText(new Error(''), 'fb'), 'fb');
  assert.equal(L.errorText(undefined, 'fb'), 'fb');
});

test('status answers are validated', () => {
  assert.throws(() => L.validateStatus({ available: false, state: 'idle' }), /无法读取本机远控状态。/);
  assert.throws(() => L.validateStatus({ available: true, state: 'sleeping' }), /无法读取本机远控状态。/);
  assert.throws(() => L.validateStatus(null), /无法读取本机远控状态。/);
  const s = L.validateStatus({ available: true, state: 'waiting' });
  assert.deepEqual(s.devices, []);
  assert.equal(L.validateStatus({ available: true, state: 'idle', devices: [{ id: 'a' }] }).devices.length, 1);
});

test('host phase and buttons follow the action in flight', () => {
  assert.equal(L.hostPhase('idle', 'start'), 'starting');
  assert.equal(L.hostPhase('waiting', 'stop'), 'stopping');
  assert.equal(L.hostPhase('connected', ''), 'connected');
  const table = {
    idle: [true, false, '开启被控', false, '暂停被控', 'grey'],
    starting: [true, true, '开启中…', false, '暂停被控', 'amber'],
    waiting: [false, false, '开启被控', true, '暂停被控', 'green'],
    connected: [false, false, '开启被控', true, '暂停被控', 'green'],
    stopping: [false, false, '开启被控', true, '暂停中…', 'amber'],
  };
  for (const [phase, [startShown, startDisabled, startText, stopShown, stopText, tone]] of Object.entries(table)) {
    const b = L.hostButtons(phase);
    assert.deepEqual(
      [b.startShown, b.startDisabled, b.startText, b.stopShown, b.stopText, L.localTone(phase)],
      [startShown, startDisabled, startText, stopShown, stopText, tone],
      phase,
    );
  }
  assert.equal(L.hostButtons('stopping').stopDisabled, true);
});

test('download progress is floored and shown in MiB with one decimal', () => {
  const M = 1048576;
  assert.deepEqual(L.formatProgress({ phase: 'downloading', received: 1.5 * M, total: 3 * M }),
    { percent: 50, indeterminate: false, label: '50% · 1.5 / 3.0 MiB' });
  assert.equal(L.formatProgress({ phase: 'downloading', received: 2.999 * M, total: 3 * M }).percent, 99);
  assert.equal(L.formatProgress({ phase: 'downloading', received: 4 * M, total: 3 * M }).percent, 100);
  assert.deepEqual(L.formatProgress({ phase: 'downloading', received: 10, total: 0 }),
    { percent: null, indeterminate: true, label: '正在连接下载服务器…' });
  assert.equal(L.formatProgress({ phase: 'extracting', received: 1, total: 2 }).label, '100% · 正在校验并解压 ffmpeg.exe…');
  assert.equal(L.formatProgress(undefined), null);
});

test('device lists compare on id, name, address and MAC', () => {
  const a = [{ id: '1', name: 'A', address: '10.0.0.1' }];
  assert.equal(L.sameDevices(a, [{ id: '1', name: 'A', address: '10.0.0.1', mac: '' }]), true);
  assert.equal(L.sameDevices(a, [{ id: '1', name: 'A', address: '10.0.0.2' }]), false);
  assert.equal(L.sameDevices(a, [{ id: '1', name: 'B', address: '10.0.0.1' }]), false);
  assert.equal(L.sameDevices(a, [{ id: '1', name: 'A', address: '10.0.0.1', mac: 'aa' }]), false);
  assert.equal(L.sameDevices(a, []), false);
  assert.equal(L.sameDevices([], []), true);
});

test('presets normalise, go on the wire and fall back', () => {
  assert.deepEqual(L.PRESETS.map((p) => p.id), ['auto', 'quality', 'wired', 'balanced', 'wifi']);
  for (const [given, want] of [['auto-wifi', 'auto'], ['quality', 'quality'], ['ultra', 'auto'], [undefined, 'auto'], ['wifi', 'wifi']]) {
    assert.equal(L.normalizePreset(given), want, String(given));
  }
  assert.equal(L.wirePreset('auto', 'wifi'), 'auto-wifi');
  assert.equal(L.wirePreset('auto', 'wired'), 'auto');
  assert.equal(L.wirePreset('wifi', 'wifi'), 'wifi');
  assert.equal(L.fallbackPreset('auto', 'wifi'), 'balanced');
  assert.equal(L.fallbackPreset('auto-wifi', 'wired'), 'wired');
  assert.equal(L.fallbackPreset('auto', ''), 'wired');
  assert.equal(L.fallbackPreset('quality', 'wifi'), null);
});

test('quality button label', () => {
  const s = { preset: 'auto', autoMode: true, bitrateLevel: 0, perfLevel: 0 };
  assert.equal(L.qualityButtonLabel(s), '自动');
  assert.equal(L.qualityButtonLabel({ ...s, perfLevel: 1 }), '自动·调节中');
  assert.equal(L.qualityButtonLabel({ ...s, preset: 'wifi', autoMode: false, bitrateLevel: 2 }), '省流');
});

test('invite input and answers', () => {
  assert.equal(L.parseInviteInput('  corvantis://10.0.0.5:7000/abc?x=1 \n'), 'corvantis://10.0.0.5:7000/abc?x=1');
  for (const bad of ['', '   ', 'http://x/', 'not a url', 'corvantis', null]) assert.equal(L.parseInviteInput(bad), null, String(bad));
  assert.equal(L.isInviteAnswer('corvantis://h/x'), true);
  assert.equal(L.isInviteAnswer('CORVANTIS://h/x'), false);
  assert.equal(L.isInviteAnswer(42), false);
  assert.equal(L.sessionName(' 书房 ', 'corvantis://10.0.0.5:7000/x'), '书房');
  assert.equal(L.sessionName('', 'corvantis://10.0.0.5:7000/x'), '10.0.0.5');
  assert.equal(L.sessionName('', 'garbage'), '远程电脑');
});

// Not through URL: Chromium 102 (the window's web engine) gives '' as the hostname of any
// corvantis:// URL, which node and newer Chromium parse.
test('the host of a pairing link is read without the URL parser', () => {
  const cases = [
    ['corvantis://10.0.0.5:7000?fp=ab&token=t', '10.0.0.5'],
    ['  corvantis://192.168.1.20:47000/?fp=00 \n', '192.168.1.20'],
    ['CORVANTIS://10.1.2.3:1', '10.1.2.3'],
    ['corvantis://host-name', 'host-name'],
    ['corvantis://user@10.0.0.5:1', ''],
    ['corvantis://:7000?fp=a', ''],
    ['http://10.0.0.5:7000', ''],
    ['garbage', ''],
    [null, ''],
  ];
  for (const [invite, want] of cases) assert.equal(L.inviteHost(invite), want, String(invite));
  const realURL = globalThis.URL;
  globalThis.URL = class extends realURL { get hostname() { return ''; } };
  try {
    assert.equal(L.sessionName('', 'corvantis://10.0.0.5:7000?fp=a'), '10.0.0.5');
  } finally {
    globalThis.URL = realURL;
  }
});

test('control messages are bounded and typed', () => {
  assert.deepEqual(L.parseControlMessage('{"type":"error","message":"m"}'), { type: 'error', message: 'm' });
  const big = JSON.stringify({ type: 'stream', pad: 'x'.repeat(L.MAX_CONTROL_MESSAGE) });
  assert.equal(L.parseControlMessage(big), null);
  for (const bad of ['{', '[]', '"x"', '{"type":3}', 'null', new ArrayBuffer(4)]) assert.equal(L.parseControlMessage(bad), null);
});

test('stream and capabilities notices update the session', () => {
  const s = { preset: 'auto', autoMode: true };
  assert.equal(L.applyStreamMessage(s, { type: 'stream', kbps: 5000, maxKbps: 10000, bitrateLevel: 1, preset: 'auto-wifi', reason: '手动切换' }), null);
  assert.deepEqual([s.capKbps, s.maxKbps, s.bitrateLevel, s.perfLevel, s.preset], [5000, 10000, 1, 0, 'auto']);
  const log = L.applyStreamMessage(s, { kbps: 'x', autoMode: false, preset: 'wifi', width: 1280, height: 720, fps: 30, reason: 'loss' });
  assert.deepEqual(log, { width: 1280, height: 720, fps: 30, kbps: 0, reason: 'loss' });
  assert.deepEqual([s.capKbps, s.autoMode, s.preset], [0, false, 'wifi']);
  L.applyCapabilities(s, { liveQuality: true, positionedWheel: 'yes', files: true, hostLink: 'wired' });
  assert.deepEqual([s.liveQualitySupported, s.positionedWheel, s.filesSupported, s.fileReceiveSupported, s.hostLink], [true, false, true, false, 'wired']);
});

test('picture fits the screen keeping the aspect ratio', () => {
  assert.deepEqual(L.fitPicture(1000, 1000, 1920, 1080), { width: 1000, height: 562.5, left: 0, top: 218.75 });
  assert.deepEqual(L.fitPicture(800, 300, 400, 300), { width: 400, height: 300, left: 200, top: 0 });
  assert.equal(L.fitPicture(800, 600, 0, 0), null);
});

test('update notice text', () => {
  assert.equal(L.updatingText('书房', '0.7.1'), '书房 正在安装 v0.7.1 并自动重启，完成后将自动重连…');
  assert.equal(L.updatingText('书房', ''), '书房 正在安装 新版本 并自动重启，完成后将自动重连…');
});

test('switch target wraps around and starts from the ends', () => {
  const cases = [
    // count, active, step, want
    [0, -1, 1, -1],
    [3, -1, 1, 0],
    [3, -1, -1, 2],
    [3, 2, 1, 0],
    [3, 0, -1, 2],
    [3, 1, 1, 2],
    [1, 0, 1, 0],
  ];
  for (const [count, activeIndex, step, want] of cases) {
    assert.equal(L.switchTarget(count, activeIndex, step), want, `${count} ${activeIndex} ${step}`);
  }
});

test('timeout signal aborts after its delay without AbortSignal.timeout', () => {
  let pending = null;
  const timers = { setTimeout: (fn, ms) => { pending = { fn, ms }; } };
  const signal = L.timeoutSignal(5000, timers);
  assert.equal(pending.ms, 5000);
  assert.equal(signal.aborted, false);
  pending.fn();
  assert.equal(signal.aborted, true);
  assert.equal(signal.reason.name, 'TimeoutError');
});

test('the virtual microphone block follows the status: ready, to adjust, or only needed as a host', () => {
  const ready = L.micBlock({ micDevice: 'Tavimor Virtual Cable' }, false);
  assert.equal(ready.badge, '已就绪');
  assert.equal(ready.install, false);
  assert.ok(ready.text.startsWith('已检测到虚拟麦克风驱动（Tavimor Virtual Cable）。'));
  const adjust = L.micBlock({ micDevice: 'X', micProblem: '本机的默认播放设备是「X」' }, false);
  assert.deepEqual([adjust.badge, adjust.tone, adjust.text, adjust.install], ['需调整设置', 'warn', '作为被控端时：本机的默认播放设备是「X」', false]);
  const none = L.micBlock({}, false);
  assert.deepEqual([none.badge, none.install, none.installText], ['仅被控时需要', true, '一键安装虚拟麦克风']);
  assert.equal(L.micBlock({ micDevice: 42 }, true).installText, '正在安装…');
});
