// The session clipboard on the viewing side. While input is captured, Ctrl+V pastes this
// computer's clipboard into the shown session's host (its files, else its text) and Ctrl+C copies
// the host's selection onto this computer's clipboard; the requests and replies travel on the
// session's control channel. File contents never pass through the page: the loopback server uploads
// and downloads them. This computer's text goes through the window's native binding, else the
// loopback routes (a page with the desktop key in an ordinary browser), else the web clipboard.
// session.js calls the exports at the moments their comments name; nothing runs at import.
import { desktopKeyFromHash, log } from './logic.js';

export const CLIPBOARD_MESSAGE_LIMIT = 60 * 1024;
const TEXT_MS = 6000;
const FILES_MS = 300000;
const MESSAGE_MS = 2400;
const ERROR_MS = 6000;

const contexts = new WeakMap();
let current = null;
let toastTimer = 0;

const encoder = new TextEncoder();
export const utf8Length = (text) => encoder.encode(text).length;

// The notice under the picture: a message hides after 2.4 s, an error after 6 s, a kept one stays
// until replaced; an empty text hides it at once.
function toast(text, { error = false, kept = false } = {}) {
  const box = document.getElementById('clipboard-feedback');
  if (!box) return;
  clearTimeout(toastTimer);
  toastTimer = 0;
  box.textContent = text || '';
  if (error) box.dataset.error = 'true'; else delete box.dataset.error;
  box.hidden = !text;
  if (text && !kept) toastTimer = setTimeout(() => { box.hidden = true; }, error ? ERROR_MS : MESSAGE_MS);
}

// Only the shown session's messages are shown, and only those of its running job.
function show(c, job, text, options) {
  if (c !== current || c.job !== job) return;
  toast(text, options);
}

function render() {
  const hint = document.getElementById('clipboard-hint');
  if (hint) hint.hidden = !(current && current.supported && current.ready);
}

function pageKey() {
  try {
    return desktopKeyFromHash(window.location.hash);
  } catch {
    return '';
  }
}

function newId() {
  if (globalThis.crypto && typeof globalThis.crypto.randomUUID === 'function') return globalThis.crypto.randomUUID();
  return `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

// Ends the job if it is still the context's job, with its message.
function finish(c, job, text, error = false) {
  if (c.job !== job) return;
  clearTimeout(job.timer);
  job.timer = 0;
  show(c, job, text, { error });
  c.job = null;
}

function setTimer(c, job, ms, text) {
  clearTimeout(job.timer);
  job.timer = setTimeout(() => finish(c, job, text, true), ms);
}

// A desktop route of the loopback server: { ok, body } with the parsed JSON body ({} if none).
async function postLocal(path, key, payload) {
  const res = await fetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Corvantis-Desktop': key },
    body: JSON.stringify(payload),
    cache: 'no-store',
  });
  let body = {};
  try {
    const parsed = await res.json();
    if (parsed && typeof parsed === 'object') body = parsed;
  } catch {
    // no JSON body
  }
  return { ok: res.ok, body };
}

// This computer's clipboard text. Rejects when it cannot be read.
async function readLocalText(key) {
  if (key && typeof window.corvantisClipboard === 'function') return window.corvantisClipboard('read', '', key);
  if (key) {
    const answer = await postLocal('/api/host/clipboard/read', key, {});
    if (!answer.ok || typeof answer.body.text !== 'string') throw new Error(answer.body.error || 'read failed');
    return answer.body.text;
  }
  return navigator.clipboard.readText();
}

async function writeLocalText(key, text) {
  if (key && typeof window.corvantisClipboard === 'function') {
    await window.corvantisClipboard('write', text, key);
    return;
  }
  if (key) {
    const answer = await postLocal('/api/host/clipboard/write', key, { text });
    if (!answer.ok) throw new Error(answer.body.error || 'write failed');
    return;
  }
  await navigator.clipboard.writeText(text);
}

// The shown session's control channel (or nothing): its context becomes current.
export function attachClipboard(channel, session) {
  toast('');
  if (!channel) {
    current = null;
    render();
    return;
  }
  let c = contexts.get(channel);
  if (!c) {
    c = { channel, session, supported: false, filesSupported: false, ready: false, job: null };
    contexts.set(channel, c);
  }
  if (session) c.session = session;
  current = c;
  render();
}

// The session ended: its context and job go.
export function detachClipboard(channel) {
  const c = contexts.get(channel);
  if (!c) return;
  if (c.job) clearTimeout(c.job.timer);
  c.job = null;
  contexts.delete(channel);
  if (c === current) {
    current = null;
    toast('');
  }
  render();
}

// The session shows video with its control channel open (true), or lost its connection (false).
export function readyClipboard(channel, ready = true) {
  const c = contexts.get(channel);
  if (!c) return;
  c.ready = ready;
  if (!ready && c.job) finish(c, c.job, '连接中断，剪贴板操作已取消', true);
  render();
}

// Every control message of a session: its capabilities and the clipboard replies.
export function clipboardMessage(channel, msg, raw) {
  const c = contexts.get(channel);
  if (!c || !msg || typeof msg !== 'object') return;
  if (msg.type === 'capabilities') {
    c.supported = msg.clipboard === true;
    c.filesSupported = msg.clipboardFiles === true;
    render();
  } else if (msg.type === 'clipboard-result' && typeof raw === 'string' && utf8Length(raw) <= CLIPBOARD_MESSAGE_LIMIT) {
    handleResult(c, msg);
  }
}

// "copy" for Ctrl+C, "paste" for Ctrl+V (the physical keys, without Alt, Meta or Shift) while the
// shown session takes clipboard requests; otherwise null (the key goes to the host).
export function clipboardShortcut(e) {
  const c = current;
  if (!c || !c.supported || !c.ready || !e) return null;
  if (!e.ctrlKey || e.altKey || e.metaKey || e.shiftKey) return null;
  if (e.code === 'KeyC') return 'copy';
  if (e.code === 'KeyV') return 'paste';
  return null;
}

// While a paste reads this computer's clipboard, no input goes to the host.
export function clipboardReading() {
  return !!(current && current.job && current.job.reading);
}

// Starts a copy or paste on the shown session.
export async function performClipboard(kind) {
  const c = current;
  if (kind !== 'copy' && kind !== 'paste') return;
  if (!c || !c.supported || !c.ready || c.job || !c.channel || c.channel.readyState !== 'open') return;
  const job = { id: newId(), kind, reading: kind === 'paste', posted: false, fileCount: 0, timer: 0 };
  c.job = job;
  setTimer(c, job, TEXT_MS, '剪贴板操作超时，请重试');
  show(c, job, kind === 'paste' ? '正在读取本机剪贴板…' : '正在复制到本机…', { kept: true });
  const request = { type: `clipboard-${kind}`, id: job.id };

  if (kind === 'paste') {
    const key = pageKey();
    const session = c.session || {};
    let files = null;
    if (key && c.filesSupported && session.id) {
      setTimer(c, job, FILES_MS, '跨设备传输文件超时，请重试');
      let answer;
      try {
        answer = await postLocal('/api/host/clipboard/paste-files', key, { invite: session.invite, session: session.id });
      } catch {
        finish(c, job, '跨设备粘贴文件失败，请重试', true);
        return;
      }
      if (c.job !== job) return;
      if (!answer.ok) {
        finish(c, job, typeof answer.body.error === 'string' && answer.body.error ? answer.body.error : '跨设备粘贴文件失败', true);
        return;
      }
      if (answer.body.empty !== true && Array.isArray(answer.body.files) && answer.body.files.length > 0) files = answer.body;
    }
    if (files) {
      job.kind = 'paste-files';
      job.fileCount = typeof files.count === 'number' ? files.count : files.files.length;
      request.type = 'clipboard-paste-files';
      request.files = files.files;
      setTimer(c, job, TEXT_MS, '等待对方粘贴文件超时，请重试');
    } else {
      setTimer(c, job, TEXT_MS, '剪贴板操作超时，请重试');
      let text;
      try {
        text = await readLocalText(key);
      } catch (err) {
        log('warn', 'clipboard', 'read', typeof err === 'string' ? err : err && err.message);
        finish(c, job, '无法读取本机剪贴板，请检查权限后重试', true);
        return;
      }
      if (c.job !== job) return;
      if (typeof text !== 'string' || text === '') {
        finish(c, job, '本机剪贴板没有可粘贴的文本或文件', true);
        return;
      }
      request.text = text;
    }
  }

  if (c.job !== job) return;
  const encoded = JSON.stringify(request);
  if (utf8Length(encoded) > CLIPBOARD_MESSAGE_LIMIT) {
    finish(c, job, '文本太长，单次剪贴板传输上限为 60 KiB', true);
    return;
  }
  try {
    c.channel.send(encoded);
  } catch {
    finish(c, job, '无法发送剪贴板请求，请重新连接', true);
    return;
  }
  job.reading = false;
  job.posted = true;
  if (job.kind === 'paste-files') show(c, job, `正在粘贴 ${job.fileCount} 个文件到对方电脑…`, { kept: true });
  else if (job.kind === 'paste') show(c, job, '正在粘贴到对方电脑…', { kept: true });
}

function handleResult(c, msg) {
  const job = c.job;
  if (!job || !job.posted || msg.id !== job.id) return;
  job.posted = false;
  if (typeof msg.error === 'string' && msg.error) {
    finish(c, job, msg.error, true);
    return;
  }
  if (job.kind === 'paste-files') {
    finish(c, job, `已粘贴 ${job.fileCount} 个文件到对方电脑`);
    return;
  }
  if (job.kind === 'paste') {
    finish(c, job, '已粘贴到对方电脑');
    return;
  }
  const key = pageKey();
  const session = c.session || {};
  if (Array.isArray(msg.files) && msg.files.length > 0 && key && session.id) {
    pullFiles(c, job, msg.files, key, session);
    return;
  }
  if (typeof msg.text === 'string' && msg.text !== '') {
    writeLocalText(key, msg.text).then(
      () => finish(c, job, '已复制到本机'),
      (err) => {
        log('warn', 'clipboard', 'write', typeof err === 'string' ? err : err && err.message);
        finish(c, job, '无法写入本机剪贴板，请检查剪贴板权限后重试', true);
      },
    );
    return;
  }
  finish(c, job, '对方剪贴板没有可复制的文本或文件', true);
}

async function pullFiles(c, job, files, key, session) {
  setTimer(c, job, FILES_MS, '拉取远端文件超时，请重试');
  show(c, job, `正在将 ${files.length} 个文件复制到本机剪贴板…`, { kept: true });
  try {
    const answer = await postLocal('/api/host/clipboard/pull-files', key, { invite: session.invite, session: session.id, files });
    if (!answer.ok) {
      finish(c, job, typeof answer.body.error === 'string' && answer.body.error ? answer.body.error : '拉取远端剪贴板文件失败', true);
      return;
    }
    const count = typeof answer.body.count === 'number' ? answer.body.count : files.length;
    finish(c, job, `已复制 ${count} 个文件到本机剪贴板，按 Ctrl+V 即可粘贴`);
  } catch (err) {
    finish(c, job, err && typeof err.message === 'string' && err.message ? err.message : '拉取远端剪贴板文件失败', true);
  }
}
