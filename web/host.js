// Home screen: this computer's sharing state, start and pause, its invite, the pairing-link dialog
// and the settings that exist so far. Talks to the loopback server's /api/host routes.
import {
  LOCAL_LABELS,
  desktopKeyFromHash,
  errorText,
  hostButtons,
  hostPhase,
  isAccepting,
  isInviteAnswer,
  localTone,
  micBlock,
  sameDevices,
  timeoutSignal,
  validateStatus,
} from './logic.js';
import { updateTargetShare } from './file-inbox.js';
import { createNearby } from './nearby.js';
import { initializeLanLogs, logClient } from './logs.js';
import { initializeWake, updateWake } from './wake.js';

// Read from the address when the page starts (initializeDesktop), not at import.
let desktopKey = '';

const $ = (id) => document.getElementById(id);

let status = { state: 'starting', devices: [] };
let statusVersion = 0;
let devices = [];
let hostAction = '';
let hostActionError = '';
let pageAvailable = true;
let micInstalling = false;

let pollTimer = 0;
let polling = false;
let connectFn = null;
let onDevicesUpdated = () => {};
let quickFeedbackTimer = 0;
let shownInvite = null;
let nearby = null;

// `failure` is the text shown when the answer carries no error of its own.
async function hostRequest(path, payload, signal, failure = '本机远控服务请求失败。') {
  const init = { headers: { 'X-Corvantis-Desktop': desktopKey }, signal, cache: 'no-store' };
  if (payload !== undefined && payload !== null) {
    init.method = 'POST';
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(payload);
  } else {
    init.method = 'GET';
  }
  const res = await fetch(`/api/host/${path}`, init);
  let body = null;
  try {
    body = await res.json();
  } catch {
    body = null;
  }
  if (!res.ok) {
    throw new Error(body && typeof body.error === 'string' && body.error ? body.error : failure);
  }
  return body;
}

function show(el, visible) {
  if (el) el.hidden = !visible;
}

function acceptStatus(answer) {
  status = validateStatus(answer);
}

function render() {
  const phase = hostPhase(status.state, hostAction);
  const accepting = isAccepting(phase);
  $('local-name').textContent = typeof status.name === 'string' && status.name ? status.name : '本机';
  const pill = $('local-state');
  pill.dataset.state = phase;
  pill.dataset.tone = localTone(phase);
  $('local-state-text').textContent = LOCAL_LABELS[phase] || '';

  show($('host-settings'), status.available === true);
  const b = hostButtons(phase);
  const start = $('host-start');
  show(start, b.startShown);
  start.disabled = b.startDisabled;
  start.textContent = b.startText;
  const stop = $('host-stop');
  show(stop, b.stopShown);
  stop.disabled = b.stopDisabled;
  stop.textContent = b.stopText;

  const invite = accepting && typeof status.invite === 'string' ? status.invite : '';
  if (invite !== shownInvite) {
    shownInvite = invite;
    clearFeedback($('copy-feedback'));
    clearFeedback($('host-quick-feedback'));
  }
  $('host-invite').value = invite;
  show($('host-invite-row'), !!invite);
  show($('host-link-empty'), !invite);
  show($('host-copy-quick'), !!invite);

  // A failed start or pause shows on the home screen, where the button was clicked, and in the
  // pairing-link dialog.
  const hostError = hostActionError || (typeof status.error === 'string' ? status.error : '');
  for (const el of [$('local-error'), $('host-error')]) {
    el.textContent = hostError;
    show(el, !!hostError);
  }

  const mic = micBlock(status, micInstalling);
  $('mic-badge').textContent = mic.badge;
  $('mic-badge').dataset.tone = mic.tone;
  $('mic-status').textContent = mic.text;
  const install = $('install-vbcable');
  show(install, mic.install);
  install.disabled = micInstalling;
  install.textContent = mic.installText || install.textContent;

  const discoveryError = typeof status.discoveryError === 'string' ? status.discoveryError : '';
  if (discoveryError) setDiscoveryError(discoveryError);
  if (desktopKey) updateWake(status);
  if (desktopKey) updateTargetShare(status, desktopKey);
}

function setDiscoveryError(text) {
  const el = $('discovery-error');
  el.textContent = text;
  show(el, !!text);
}

function updateDevices(list) {
  const changed = !sameDevices(devices, list);
  if (changed) devices = list.slice();
  if (nearby) nearby.draw(devices, status, hostPhase(status.state, hostAction), changed || !nearby.drawnOnce);
  if (nearby) nearby.drawnOnce = true;
  onDevicesUpdated(devices);
}

function showBannerError(text) {
  const el = $('error');
  el.textContent = text;
  show(el, !!text);
}

function schedule() {
  clearTimeout(pollTimer);
  if (!pageAvailable) return;
  pollTimer = setTimeout(refresh, document.hidden ? 1500 : 950);
}

async function refresh() {
  clearTimeout(pollTimer);
  if (polling || !pageAvailable) return;
  polling = true;
  const version = statusVersion;
  try {
    const answer = await hostRequest('status', null, timeoutSignal(5000));
    if (version === statusVersion) {
      acceptStatus(answer);
      setDiscoveryError('');
      render();
      updateDevices(status.devices);
    }
  } catch (err) {
    if (version === statusVersion) setDiscoveryError(errorText(err, '无法读取附近设备，请尝试使用配对链接连接。'));
  } finally {
    polling = false;
    schedule();
  }
}

async function changeHost(action) {
  if (hostAction) return;
  hostAction = action;
  hostActionError = '';
  statusVersion += 1;
  render();
  try {
    acceptStatus(await hostRequest(action, {}, timeoutSignal(10000)));
  } catch (err) {
    hostActionError = errorText(err, '无法更改本机被控状态。');
  } finally {
    hostAction = '';
    statusVersion += 1;
    render();
    refresh();
  }
}

function micMessage(text, isError) {
  const el = $('mic-install-msg');
  el.textContent = text;
  if (isError) el.dataset.error = 'true'; else delete el.dataset.error;
  show(el, !!text);
}

// Creates this computer's virtual microphone (its sound server's modules, kept for later logins).
async function installVirtualMic() {
  if (micInstalling) return;
  micInstalling = true;
  micMessage('正在创建虚拟麦克风…', false);
  render();
  try {
    acceptStatus(await hostRequest('mic/install', {}, timeoutSignal(80000)));
    micMessage('虚拟麦克风驱动安装成功，已自动识别且原默认扬声器未受影响。', false);
  } catch (err) {
    micMessage(errorText(err, '自动安装未完成，请稍后重试。'), true);
  } finally {
    micInstalling = false;
    render();
    refresh();
  }
}

function clearFeedback(el) {
  if (!el) return;
  el.textContent = '';
  delete el.dataset.error;
  el.hidden = true;
}

async function copyInvite(feedback, quick) {
  const field = $('host-invite');
  const text = field.value;
  if (!text) return;
  let ok = false;
  try {
    await navigator.clipboard.writeText(text);
    ok = true;
  } catch {
    try {
      field.focus();
      field.select();
      ok = document.execCommand('copy');
    } catch {
      ok = false;
    }
  }
  feedback.textContent = ok ? '已复制本机链接' : '链接已选中，按 Ctrl+C 复制';
  if (ok) delete feedback.dataset.error; else feedback.dataset.error = 'true';
  feedback.hidden = false;
  if (quick && ok) {
    clearTimeout(quickFeedbackTimer);
    quickFeedbackTimer = setTimeout(() => clearFeedback(feedback), 2400);
  }
}

// Dialogs close on their close button, a click on the backdrop itself and Escape.
function wireDialog(backdrop, onClose) {
  backdrop.addEventListener('click', (e) => {
    if (e.target === backdrop || e.target.closest('[data-close]')) closeDialog(backdrop, onClose);
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !backdrop.hidden) closeDialog(backdrop, onClose);
  });
}

function closeDialog(backdrop, onClose) {
  if (backdrop.hidden) return;
  backdrop.hidden = true;
  if (onClose) onClose();
}

function openManual() {
  $('manual-backdrop').hidden = false;
  $('invite').focus();
}

function openSettings() {
  $('settings-backdrop').hidden = false;
  loadAutoStart();
}

async function loadAutoStart() {
  const row = $('autostart-row');
  const error = $('autostart-error');
  const available = !!desktopKey && typeof window.tavimorAutoStart === 'function';
  show(row, available);
  show(error, false);
  if (!available) return;
  const toggle = $('autostart-toggle');
  toggle.disabled = true;
  try {
    toggle.checked = (await window.tavimorAutoStart('status', desktopKey)) === true;
  } catch {
    error.textContent = '无法读取开机自启状态';
    show(error, true);
  } finally {
    toggle.disabled = false;
  }
}

async function changeAutoStart() {
  const toggle = $('autostart-toggle');
  const error = $('autostart-error');
  const wanted = toggle.checked;
  toggle.disabled = true;
  show(error, false);
  try {
    toggle.checked = (await window.tavimorAutoStart(wanted ? 'enable' : 'disable', desktopKey)) === true;
  } catch {
    toggle.checked = !wanted;
    error.textContent = '无法修改开机自启设置';
    show(error, true);
  } finally {
    toggle.disabled = false;
  }
}

function hasWindowBinding() {
  return typeof window.corvantisWindow === 'function';
}

function windowAction(action) {
  if (!hasWindowBinding()) return;
  window.corvantisWindow(action).catch(() => {});
}

function wireWindowControls() {
  const apply = () => {
    const present = hasWindowBinding();
    show($('window-controls'), present);
    show($('settings-window-actions'), present);
  };
  apply();
  window.addEventListener('load', apply, { once: true });
  for (const button of document.querySelectorAll('#window-controls [data-window-action]')) {
    button.addEventListener('click', () => windowAction(button.dataset.windowAction));
  }
  const drag = $('title-drag');
  drag.addEventListener('mousedown', (e) => {
    if (e.button === 0 && e.detail < 2) windowAction('drag');
  });
  drag.addEventListener('dblclick', () => windowAction('toggleMaximize'));
  $('app-quit').addEventListener('click', () => windowAction('quit'));
  $('open-logs').addEventListener('click', () => windowAction('open-logs'));
}

// Reduced mode (no desktop key): only the pairing-link form, inline.
function showReducedMode() {
  const holder = $('cli-manual-host');
  const title = document.createElement('h2');
  title.textContent = '配对链接连接';
  holder.append(title, $('connection-form'));
  holder.hidden = false;
}

export function initializeDesktop(connect, options = {}) {
  desktopKey = desktopKeyFromHash(window.location.hash);
  connectFn = connect;
  if (typeof options.onDevicesUpdated === 'function') onDevicesUpdated = options.onDevicesUpdated;
  wireWindowControls();
  if (!desktopKey) {
    showReducedMode();
    return;
  }
  for (const id of ['local-bar', 'nearby', 'workspace-footer', 'open-settings']) show($(id), true);
  nearby = createNearby({
    $,
    request: (payload, signal) => hostRequest('request', payload, signal),
    connect: (invite, meta) => connectFn(invite, meta),
    selectConnected: typeof options.selectConnected === 'function' ? options.selectConnected : () => {},
    showError: showBannerError,
    errorText,
    log: (level, tag, text) => logClient(tag, text, '', level),
  });
  $('open-manual-empty').addEventListener('click', openManual);
  initializeWake((payload) => hostRequest('wake', payload, timeoutSignal(5000)));
  initializeLanLogs(desktopKey, (query) => hostRequest(`logs?${query}`, null, timeoutSignal(10000), '拉取局域网日志失败'));

  $('host-start').addEventListener('click', () => changeHost('start'));
  $('host-stop').addEventListener('click', () => changeHost('stop'));
  $('host-copy').addEventListener('click', () => copyInvite($('copy-feedback'), false));
  $('host-copy-quick').addEventListener('click', () => copyInvite($('host-quick-feedback'), true));
  $('open-manual').addEventListener('click', openManual);
  $('open-settings').addEventListener('click', openSettings);
  $('autostart-toggle').addEventListener('change', changeAutoStart);
  $('install-vbcable').addEventListener('click', installVirtualMic);
  wireDialog($('manual-backdrop'));
  wireDialog($('settings-backdrop'));

  window.addEventListener('focus', refresh);
  document.addEventListener('visibilitychange', refresh);
  window.addEventListener('pagehide', () => {
    pageAvailable = false;
    clearTimeout(pollTimer);
    if (nearby) nearby.cancel();
  });
  window.addEventListener('pageshow', () => {
    pageAvailable = true;
    refresh();
  });
  render();
  refresh();
}

// An open session takes the page: the home screen's dialogs close.
export function setViewerActive(active, connectedIds = []) {
  if (nearby) nearby.setConnected(connectedIds);
  if (active) {
    closeDialog($('manual-backdrop'));
    closeDialog($('settings-backdrop'));
  }
}

// Used by auto-reconnect: ask a discovered device for access and connect without feedback.
export async function connectDiscoveredDevice(device, presetOverride) {
  try {
    const answer = await hostRequest('request', { id: device.id }, timeoutSignal(12000));
    if (!answer || !isInviteAnswer(answer.invite) || !connectFn) return false;
    await connectFn(answer.invite, {
      deviceId: device.id,
      name: device.name,
      mac: device.mac || '',
      address: device.address || '',
      preset: presetOverride,
    });
    return true;
  } catch (err) {
    console.warn('[reconnect]', errorText(err, String(err)));
    return false;
  }
}
