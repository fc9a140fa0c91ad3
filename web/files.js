// Sending one file at a time to the shown session's host: the page streams the file to its own
// loopback server, which forwards it to the host's Downloads folder. The toast under the picture
// shows the progress and the result. session.js calls attachFiles and updateFiles; nothing runs
// at import.
import { log } from './logic.js';

export const fileSizeLimit = 512 * 1024 * 1024;
const FEEDBACK_MS = 7000;

let context = { session: null, ready: false, supported: false, transfer: null };
let wired = false;

const $ = (id) => document.getElementById(id);

// Starts a POST of `file` as the raw body with the transfer headers; returns the request (already
// sent) or null when it could not be started. The caller sets its event handlers in `setup`.
export function startRawUpload(request, path, file, extraHeaders, setup) {
  try {
    request.open('POST', path);
    request.responseType = 'json';
    for (const [name, value] of Object.entries(extraHeaders)) request.setRequestHeader(name, value);
    request.setRequestHeader('X-Corvantis-Filename', encodeURIComponent(file.name));
    request.setRequestHeader('Content-Type', 'application/octet-stream');
    if (setup) setup(request);
    request.send(file);
    return request;
  } catch (err) {
    log('warn', 'files', 'upload start', err && err.message ? err.message : String(err));
    return null;
  }
}

// A status toast: its text, and a cancel button shown while busy; a final text hides itself after
// `hideMs`, an empty one at once.
export function makeToast(boxId, textId, cancelId, hideMs) {
  let timer = 0;
  return (text, { busy = false, error = false } = {}) => {
    const box = $(boxId);
    if (!box) return;
    clearTimeout(timer);
    timer = 0;
    const label = $(textId);
    if (label) label.textContent = text; else box.textContent = text;
    if (error) box.dataset.error = 'true'; else delete box.dataset.error;
    const cancel = $(cancelId);
    if (cancel) cancel.hidden = !busy;
    box.hidden = !text;
    if (text && !busy) timer = setTimeout(() => { box.hidden = true; }, hideMs);
  };
}

const status = makeToast('file-feedback', 'file-status', 'file-cancel', FEEDBACK_MS);

function render() {
  const usable = context.ready && context.supported;
  const slot = $('file-slot');
  if (slot) slot.hidden = !usable;
  const send = $('file-send');
  if (send) send.disabled = !usable || !!context.transfer;
}

function abortTransfer() {
  const t = context.transfer;
  if (!t) return;
  context.transfer = null;
  try { t.abort(); } catch { /* already done */ }
}

function wire() {
  if (wired) return;
  wired = true;
  const input = $('file-input');
  $('file-send')?.addEventListener('click', () => input?.click());
  input?.addEventListener('change', () => {
    const file = input.files && input.files[0];
    input.value = '';
    if (file) sendFile(file);
  });
  $('file-cancel')?.addEventListener('click', () => {
    const t = context.transfer;
    if (t) t.abort();
  });
}

// The shown session (or none): a new context; a running transfer of the old one is aborted.
export function attachFiles(session) {
  wire();
  abortTransfer();
  const input = $('file-input');
  if (input) input.value = '';
  context = { session: session || null, ready: false, supported: false, transfer: null };
  status('');
  render();
}

// Flags of the shown session; losing readiness or support aborts the transfer.
export function updateFiles(session, flags) {
  if (!session || context.session !== session) return;
  if (typeof flags.ready === 'boolean') context.ready = flags.ready;
  if (typeof flags.supported === 'boolean') context.supported = flags.supported;
  if ((!context.ready || !context.supported) && context.transfer) abortTransfer();
  render();
}

// Sends one picked file to the shown session's host.
export function sendFile(file) {
  const c = context;
  const session = c.session;
  if (!session || !c.ready || !c.supported || c.transfer || !session.id) return false;
  if (file.size > fileSizeLimit) {
    status('文件超过单次发送上限 512 MiB', { error: true });
    return false;
  }
  const current = (request) => context === c && c.transfer === request;
  let shown = -1;
  const request = new XMLHttpRequest();
  const started = startRawUpload(request, '/api/files/upload', file, {
    'X-Corvantis-Invite': session.invite,
    'X-Corvantis-Session': session.id,
  }, (r) => {
    r.upload.addEventListener('progress', (e) => {
      if (!current(r) || !e.lengthComputable || e.total <= 0) return;
      const percent = Math.floor((e.loaded * 100) / e.total);
      if (percent >= 100) {
        if (shown < 100) status('等待对方保存文件…', { busy: true });
        shown = 100;
        return;
      }
      if (percent - shown < 5) return;
      shown = percent;
      status(`发送进度 ${percent}%`, { busy: true });
    });
    r.addEventListener('load', () => {
      if (!current(r)) return;
      c.transfer = null;
      render();
      const body = r.response && typeof r.response === 'object' ? r.response : {};
      if (r.status >= 200 && r.status < 300 && typeof body.name === 'string') {
        status(`已发送 ${body.name}，对方可在 Downloads/Tavimor 找到`);
      } else {
        status(typeof body.error === 'string' ? body.error : '文件发送失败，请重试', { error: true });
      }
    });
    r.addEventListener('error', () => {
      if (!current(r)) return;
      c.transfer = null;
      render();
      status('无法传输文件，请检查连接', { error: true });
    });
    r.addEventListener('abort', () => {
      if (context !== c) return;
      if (c.transfer === r) c.transfer = null;
      render();
      status('已取消发送文件');
    });
  });
  if (!started) {
    status('无法发起文件传输，请重试', { error: true });
    return false;
  }
  c.transfer = request;
  render();
  status(`正在发送 ${file.name}…`, { busy: true });
  log('info', 'files', session.name, 'send', file.size);
  return true;
}
