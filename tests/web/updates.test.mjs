// The update panel's pure rules: phase under a pending action, texts by phase, progress, the
// action, and the rows of peers during an update of all devices.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  actionDisabled, actionOperation, describePeerStatus, displayPhase, panelTexts, percentOf, progressView,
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
