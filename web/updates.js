// The software-update panel of the settings dialog: the program's updater state (through the
// window's tavimorUpdate binding, else the desktop route POST /api/host/update), its texts, progress
// and actions, and the rows of peers during an update of all devices. The pure part (phase, texts, progress, peer rows) touches no DOM; initializeUpdates
// wires it to the page.
import { logClient } from './logs.js';

export const POLL_MS = 900;

const BUSY_PHASES = new Set(['checking', 'connecting', 'downloading', 'verifying', 'installing']);

// Whole percent of received / total (0 without a total).
export function percentOf(received, total) {
  if (!(total > 0)) return 0;
  return Math.floor((100 * Math.max(0, received)) / total);
}

function mb(bytes) {
  return `${(bytes / 1000000).toFixed(1)} MB`;
}

// The phase shown: a pending action shows what it is about to do.
export function displayPhase(status, pending) {
  const state = status && typeof status.state === 'string' ? status.state : '';
  if (pending === 'check') return 'checking';
  if (pending === 'install') return state === 'ready' ? 'installing' : 'connecting';
  return state;
}

// The panel's texts for a phase: status line, action button (null: hidden), pill (empty: hidden)
// and the sidebar hint.
export function panelTexts(phase, status, failed) {
  const v = status && status.version ? status.version : '';
  const pct = percentOf(status ? status.receivedBytes : 0, status ? status.totalBytes : 0);
  switch (phase) {
    case 'checking':
      return { line: '正在检查新版本…', button: '正在检查…', pill: '', hint: '检查中…' };
    case 'current':
      return { line: '当前已是最新版本。', button: '检查更新', pill: '', hint: '已是最新' };
    case 'available':
      return {
        line: `发现新版本 v${v}，下载后将静默升级并自动重启（支持远控中断后自动重连）。`,
        button: failed ? '重试下载' : '下载更新',
        pill: `新版 v${v}`,
        hint: '有新版本',
      };
    case 'connecting':
      return { line: '正在连接更新服务器…', button: '正在连接…', pill: '正在下载…', hint: '正在下载' };
    case 'downloading':
      return { line: `正在下载 v${v} 安装包…`, button: '正在下载…', pill: `下载中 ${pct}%`, hint: `下载 ${pct}%` };
    case 'verifying':
      return { line: '正在校验安装包签名与哈希…', button: '正在校验…', pill: '校验中…', hint: '正在校验' };
    case 'ready':
      return {
        line: `v${v} 已校验完成，安装时会短暂停顿并自动重启，重启后自动重连原远控设备。`,
        button: failed ? '重试安装' : '更新本机并重启',
        pill: `安装 v${v}`,
        hint: '可安装',
      };
    case 'installing':
      return { line: '正在静默安装并自动重启雾梭（完成后将自动恢复连接）…', button: '正在重启更新…', pill: '正在更新…', hint: '正在安装' };
    case 'error':
      return { line: '检查更新失败，可重试或前往官网手动下载。', button: '重新检查', pill: '', hint: '检查失败' };
    case 'unconfigured':
      return { line: '当前为开发或未签名构建，可前往官网获取新版。', button: null, pill: '', hint: '检查更新' };
    default:
      return { line: '', button: '检查更新', pill: '', hint: '检查更新' };
  }
}

// The progress part: shown only while connecting, downloading or verifying; `value` null means an
// indeterminate bar.
export function progressView(phase, status) {
  if (phase !== 'connecting' && phase !== 'downloading' && phase !== 'verifying') return { shown: false };
  const total = status && status.totalBytes > 0 ? status.totalBytes : 0;
  if (phase === 'connecting' || total <= 0) {
    return { shown: true, value: null, label: total > 0 ? mb(total) : '等待服务器响应' };
  }
  const received = Math.min(status.receivedBytes || 0, total);
  const pct = phase === 'verifying' ? 100 : percentOf(received, total);
  return { shown: true, value: pct, label: `${pct}% · ${(received / 1000000).toFixed(1)} / ${mb(total)}` };
}

// Whether the action button is disabled.
export function actionDisabled(phase, pending, syncing) {
  return !!pending || syncing || BUSY_PHASES.has(phase);
}

// The operation the action button sends for a status.
export function actionOperation(status) {
  const state = status && status.state;
  return state === 'ready' || state === 'available' ? 'install' : 'check';
}

// One peer's row during an update of all devices: done, restarting, tone and text.
export function describePeerStatus(result) {
  const r = result || {};
  if (typeof r.error === 'string' && r.error) {
    if (r.error.includes('正在重启') || r.error.includes('无法连接该设备')) {
      return { done: true, restarting: true, tone: 'ok', text: '正在安装并重启…' };
    }
    return { done: true, restarting: false, tone: 'error', text: r.error };
  }
  const s = r.status;
  if (!s || typeof s !== 'object') return { done: true, restarting: false, tone: 'error', text: '状态未知' };
  const v = s.version || '';
  const row = (done, tone, text, restarting = false) => ({ done, restarting, tone, text });
  switch (s.state) {
    case 'current': return row(true, 'ok', `已是最新 v${s.currentVersion || ''}`);
    case 'unconfigured': return row(true, 'warn', `跳过（v${s.currentVersion || ''} 非安装包版本）`);
    case 'installing': return row(true, 'ok', `正在安装 v${v} 并自动重启…`, true);
    case 'checking': return row(false, '', '正在检查更新…');
    case 'connecting': return row(false, '', `正在连接下载 v${v}…`);
    case 'downloading': return row(false, '', `下载 v${v} · ${percentOf(s.receivedBytes, s.totalBytes)}%`);
    case 'verifying': return row(false, '', `校验 v${v} 签名…`);
    case 'ready': return row(false, 'ok', `v${v} 已就绪，即将安装…`);
    case 'available': return row(false, 'warn', s.message || `发现 v${v}`);
    case 'error': return row(true, 'error', s.message || '检查更新失败');
    default: return row(false, '', s.state || '等待中…');
  }
}

export const SYNC_WATCH_MS = 18000;
export const SYNC_POLL_MS = 700;
const SYNC_START_TEXT = '正在通知局域网内所有被控/附近设备同步下载并安装更新…';
const SYNC_LOCAL_TEXT = '远端设备已进入同步更新，本机即将静默安装并自动重启，重启后自动恢复远控连接…';
const SYNC_CURRENT_TEXT = '已通知局域网设备同步更新并自动重启（本机已是最新版本），重启上线后将自动重连。';

function rowFrom(peer) {
  return { id: peer.id, name: peer.name || '', address: peer.address || '', ...describePeerStatus(peer) };
}

// Updates all devices: triggers every peer with install, watches them for a while, then installs
// here too unless this node is current. `sync` is the shown state ({running, summary, rows (by id),
// actionError}); `deps` are the outside: postSync(payload) and getSync() answer {peers} or throw,
// localStatus() and localAction(op) drive this node's updater, plus beforeRestart, sleep, now,
// render and log.
export async function syncAllDevices(sync, deps) {
  if (sync.running) return;
  sync.running = true;
  sync.actionError = '';
  sync.summary = SYNC_START_TEXT;
  sync.rows = new Map();
  deps.render();
  deps.log(`start syncAllDevices nearby=${deps.nearbyCount()}`);
  deps.beforeRestart();
  let answer;
  try {
    answer = await deps.postSync({ install: true, targets: [] });
  } catch (e) {
    sync.actionError = (e && e.message) || '发起局域网同步更新失败';
    sync.running = false;
    sync.summary = '';
    deps.render();
    return;
  }
  for (const peer of (answer && answer.peers) || []) sync.rows.set(peer.id, rowFrom(peer));
  deps.render();

  const local = await deps.localStatus();
  const localState = local && local.state;
  if (localState !== 'current' && localState !== 'unconfigured') {
    if (localState === 'idle' || localState === 'error') void deps.localAction('check');
    else if (localState === 'available') void deps.localAction('install');
  }

  const end = deps.now() + SYNC_WATCH_MS;
  const allDone = () => [...sync.rows.values()].every((r) => r.done);
  while (sync.rows.size > 0 && !allDone() && deps.now() < end) {
    await deps.sleep(SYNC_POLL_MS);
    let now;
    try {
      now = await deps.getSync();
    } catch {
      continue;
    }
    const listed = new Map(((now && now.peers) || []).map((p) => [p.id, p]));
    for (const [id, row] of sync.rows) {
      const peer = listed.get(id);
      if (peer) {
        sync.rows.set(id, rowFrom(peer));
      } else if (!row.done || row.restarting) {
        // It left discovery: a node that installs quits and comes back with a new identity.
        sync.rows.set(id, { ...row, done: true, restarting: true, tone: 'ok', text: '正在安装并重启…' });
      }
    }
    deps.render();
  }

  const after = await deps.localStatus();
  const afterState = after && after.state;
  if (afterState !== 'current' && afterState !== 'unconfigured') {
    sync.summary = SYNC_LOCAL_TEXT;
    deps.render();
    deps.beforeRestart();
    deps.log(`triggering local auto-install state=${afterState}`);
    void deps.localAction('auto-install');
    return;  // running until the program restarts
  }
  sync.summary = SYNC_CURRENT_TEXT;
  sync.running = false;
  deps.render();
}

// The sync button's label.
export function syncButtonText(sync, nearbyCount) {
  if (sync.running) return '正在同步更新…';
  return nearbyCount > 0 ? `同步更新全部设备（含 ${nearbyCount} 台附近设备）` : '同步更新全部设备';
}

// ---------------------------------------------------------------- the page

const $ = (id) => document.getElementById(id);

function setText(id, text) {
  const el = $(id);
  if (el) el.textContent = text;
}

function show(id, visible) {
  const el = $(id);
  if (el) el.hidden = !visible;
}

let nearbyCount = 0;
let rerender = () => {};

// The number of nearby devices the home screen shows (for the sync button).
export function setNearbyPeerCount(count) {
  if (count === nearbyCount) return;
  nearbyCount = count;
  rerender();
}

// Updating is allowed during remote sessions: nothing to change.
export function setUpdateBusy() {}

async function syncRequest(desktopKey, payload, timeoutMs) {
  const init = { headers: { 'X-Corvantis-Desktop': desktopKey }, cache: 'no-store', signal: AbortSignal.timeout(timeoutMs) };
  if (payload) {
    init.method = 'POST';
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(payload);
  }
  const res = await fetch('/api/host/sync-update', init);
  let body = null;
  try {
    body = await res.json();
  } catch {
    body = null;
  }
  if (!res.ok) throw new Error(body && typeof body.error === 'string' && body.error ? body.error : '');
  return body;
}

// The updater through the desktop route, for a page without the window's binding (the headless
// mode's page in an ordinary browser): the same operations and records; a refusal rejects with its
// text like the binding.
export async function routeUpdate(operation, desktopKey) {
  const res = await fetch('/api/host/update', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Corvantis-Desktop': desktopKey },
    body: JSON.stringify({ operation }),
    cache: 'no-store',
    signal: AbortSignal.timeout(10000),
  });
  let body = null;
  try {
    body = await res.json();
  } catch {
    body = null;
  }
  if (!res.ok || !body || typeof body !== 'object') {
    throw new Error(body && typeof body.error === 'string' ? body.error : '');
  }
  return body;
}

// Wires the panel; does nothing without the desktop key (a page that is not the program's own).
export function initializeUpdates(desktopKey, openSettings, beforeRestart) {
  if (!desktopKey) return;
  // Without the window there is no folder to show nor a browser to start: those buttons stay hidden.
  const windowed = typeof window.tavimorUpdate === 'function';
  const binding = windowed ? window.tavimorUpdate : routeUpdate;
  let status = null;
  let pending = '';
  let statusPending = false;
  let actionError = '';
  let sequence = 0;
  let timer = 0;
  const sync = { running: false, summary: '', rows: new Map(), actionError: '' };

  const renderPeers = () => {
    const list = $('update-peers');
    if (list) {
      list.replaceChildren(...[...sync.rows.values()].map((row) => {
        const item = document.createElement('div');
        item.className = 'update-peer-row';
        const name = document.createElement('span');
        name.className = 'update-peer-name';
        const ip = row.address ? row.address.split(':')[0] : '';
        name.textContent = ip ? `${row.name} (${ip})` : row.name;
        const state = document.createElement('span');
        state.className = 'update-peer-state';
        state.dataset.tone = row.tone || '';
        state.textContent = row.text;
        item.append(name, state);
        return item;
      }));
      list.hidden = sync.rows.size === 0;
    }
    const syncButton = $('update-sync-all');
    if (syncButton) {
      syncButton.hidden = !(nearbyCount > 0 || sync.running || sync.rows.size > 0);
      syncButton.disabled = sync.running || displayPhase(status, pending) === 'installing';
      syncButton.textContent = syncButtonText(sync, nearbyCount);
    }
  };

  const render = () => {
    const phase = displayPhase(status, pending);
    const failed = sync.actionError || actionError || (status && status.message) || '';
    const texts = panelTexts(phase, status, !!failed);
    const panel = $('software-update');
    if (panel) {
      panel.dataset.phase = phase;
      panel.dataset.failed = failed ? 'true' : 'false';
    }
    const version = status && status.currentVersion ? `v${status.currentVersion}` : '';
    setText('software-version', version);
    setText('sidebar-version', version);
    show('sidebar-version-btn', !!version);
    setText('update-status', sync.summary || texts.line);
    setText('sidebar-update-hint', texts.hint);
    const button = $('update-action');
    if (button) {
      button.hidden = texts.button === null;
      button.textContent = texts.button || '';
      button.disabled = actionDisabled(phase, pending, sync.running);
    }
    const notes = status && status.notes ? status.notes.trim() : '';
    setText('update-notes', notes);
    show('update-notes', !!notes);
    show('update-reveal', windowed && !!(status && status.canReveal) && (phase === 'ready' || phase === 'installing'));
    show('update-manual-download', windowed);
    setText('update-pill-text', texts.pill);
    show('update-pill', !!texts.pill);
    setText('update-error', failed);
    show('update-error', !!failed);
    const progress = progressView(phase, status);
    show('update-details', progress.shown);
    if (progress.shown) {
      const bar = $('update-progress');
      if (bar) {
        if (progress.value === null) bar.removeAttribute('value');
        else bar.value = progress.value;
      }
      setText('update-progress-label', progress.label);
    }
    renderPeers();
  };
  rerender = render;

  const request = async (operation) => {
    if (pending || (operation === 'status' && statusPending)) return status;
    const mine = ++sequence;
    if (operation === 'status') {
      statusPending = true;
    } else {
      pending = operation;
      actionError = '';
      render();
    }
    try {
      const answer = await binding(operation, desktopKey);
      if (mine === sequence && answer && typeof answer === 'object') status = answer;
    } catch (e) {
      const text = typeof e === 'string' ? e : e && e.message ? e.message : '';
      if (operation !== 'status') actionError = text || '更新操作未完成，请重试';
      else if (!status) status = { state: 'error', message: text || '暂时无法读取更新状态' };
    } finally {
      if (operation === 'status') statusPending = false;
      else pending = '';
      if (mine === sequence) render();
    }
    return status;
  };

  const poll = () => {
    window.clearInterval(timer);
    timer = 0;
    if (document.visibilityState === 'hidden') return;
    void request('status');
    timer = window.setInterval(() => void request('status'), POLL_MS);
  };

  const button = $('update-action');
  if (button) {
    button.addEventListener('click', () => {
      const op = actionOperation(status);
      if (op === 'install' && status && status.state === 'ready' && beforeRestart) beforeRestart();
      void request(op);
    });
  }
  $('update-sync-all')?.addEventListener('click', () => void syncAllDevices(sync, {
    postSync: (payload) => syncRequest(desktopKey, payload, 12000),
    getSync: () => syncRequest(desktopKey, null, 6000),
    localStatus: () => request('status'),
    localAction: (op) => request(op),
    beforeRestart: () => beforeRestart && beforeRestart(),
    sleep: (ms) => new Promise((resolve) => window.setTimeout(resolve, ms)),
    now: () => Date.now(),
    render,
    log: (text) => logClient('update', text),
    nearbyCount: () => nearbyCount,
  }));
  $('update-reveal')?.addEventListener('click', () => void request('reveal'));
  $('update-manual-download')?.addEventListener('click', () => void request('open-downloads'));
  $('update-pill')?.addEventListener('click', () => openSettings && openSettings());
  $('sidebar-version-btn')?.addEventListener('click', () => openSettings && openSettings());
  document.addEventListener('visibilitychange', poll);
  window.addEventListener('pagehide', () => {
    window.clearInterval(timer);
    timer = 0;
  });
  show('software-update', true);
  poll();
}
