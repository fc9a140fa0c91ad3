// Files between the page and hosts that the user did not pick here:
// - viewer side: the shown session's host may offer one file; the page polls for it and shows a
//   download button in the toolbar, whose click lets the web engine download the file through the
//   loopback server (a form posted into a hidden frame);
// - host side: while a viewer is connected to this computer, "发送文件给主控" offers it a file.
// session.js calls attachInbox and updateInbox, host.js calls updateTargetShare; nothing runs at
// import.
import { fileSizeLimit, makeToast, startRawUpload } from './files.js';
import { log } from './logic.js';

const POLL_MS = 1300;
const POLL_LIMIT_MS = 5000;
const REQUESTED_MS = 3000;
const SHARE_FEEDBACK_MS = 6500;

const $ = (id) => document.getElementById(id);

// ---- viewer side ----

let inbox = null;

function inboxReady(c) {
  return !!c && c.ready && c.supported && !!c.session && !!c.session.id;
}

function renderInbox() {
  const button = $('file-download');
  if (!button) return;
  const c = inbox;
  const file = c && inboxReady(c) ? c.file : null;
  button.hidden = !file;
  if (!file) return;
  const label = $('file-download-name');
  if (label) label.textContent = file.name;
  button.title = `下载 ${file.name}`;
  button.disabled = c.downloading === file.id;
}

function stopPolling(c) {
  clearTimeout(c.timer);
  c.timer = 0;
  if (c.poll) c.poll.abort();
  c.poll = null;
}

function schedulePoll(c, delay) {
  clearTimeout(c.timer);
  c.timer = setTimeout(() => poll(c), delay);
}

async function poll(c) {
  c.timer = 0;
  if (inbox !== c || !inboxReady(c)) return;
  const abort = new AbortController();
  c.poll = abort;
  const limit = setTimeout(() => abort.abort(), POLL_LIMIT_MS);
  try {
    const res = await fetch('/api/files/inbox', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ invite: c.session.invite, session: c.session.id }),
      signal: abort.signal,
      cache: 'no-store',
    });
    const body = await res.json().catch(() => null);
    if (res.ok && inbox === c && c.poll === abort) {
      const f = body && body.file;
      c.file = f && typeof f.id === 'string' && typeof f.name === 'string' ? { id: f.id, name: f.name, size: f.size } : null;
      renderInbox();
    }
  } catch {
    // the next poll tries again
  } finally {
    clearTimeout(limit);
    if (c.poll === abort) c.poll = null;
    if (inbox === c && inboxReady(c)) schedulePoll(c, POLL_MS);
  }
}

function downloadFrame() {
  let frame = document.querySelector('iframe[name="corvantis-download"]');
  if (frame) return frame;
  frame = document.createElement('iframe');
  frame.name = 'corvantis-download';
  frame.title = '远程文件下载';
  frame.hidden = true;
  document.body.appendChild(frame);
  return frame;
}

function download() {
  const c = inbox;
  if (!c || !inboxReady(c) || !c.file || c.downloading === c.file.id) return;
  const file = c.file;
  downloadFrame();
  const form = document.createElement('form');
  form.method = 'POST';
  form.action = '/api/files/download';
  form.target = 'corvantis-download';
  form.enctype = 'application/x-www-form-urlencoded';
  form.hidden = true;
  for (const [name, value] of [['invite', c.session.invite], ['session', c.session.id], ['id', file.id]]) {
    const field = document.createElement('input');
    field.type = 'hidden';
    field.name = name;
    field.value = value;
    form.appendChild(field);
  }
  document.body.appendChild(form);
  form.submit();
  form.remove();
  c.downloading = file.id;
  renderInbox();
  log('info', 'files', c.session.name, 'download', file.size);
  setTimeout(() => {
    if (c.downloading === file.id) c.downloading = '';
    if (inbox === c) renderInbox();
  }, REQUESTED_MS);
}

// The shown session (or none): polling of the old one stops; the new one waits to be ready.
export function attachInbox(session) {
  if (!attachInbox.wired) {
    attachInbox.wired = true;
    $('file-download')?.addEventListener('click', download);
  }
  if (inbox) stopPolling(inbox);
  inbox = session ? { session, ready: false, supported: false, file: null, poll: null, timer: 0, downloading: '' } : null;
  renderInbox();
}

export function updateInbox(session, flags) {
  const c = inbox;
  if (!c || c.session !== session) return;
  const was = inboxReady(c);
  if (typeof flags.ready === 'boolean') c.ready = flags.ready;
  if (typeof flags.supported === 'boolean') c.supported = flags.supported;
  const now = inboxReady(c);
  if (was && !now) {
    stopPolling(c);
    c.file = null;
  } else if (!was && now) {
    schedulePoll(c, 0);
  }
  renderInbox();
}

// ---- host side ----

let share = { allowed: false, key: '', transfer: null, wired: false };
const shareStatus = makeToast('target-file-feedback', 'target-file-status', 'target-file-cancel', SHARE_FEEDBACK_MS);

function renderShare() {
  const slot = $('target-file-slot');
  if (slot) slot.hidden = !share.allowed;
  const button = $('target-file-send');
  if (button) button.disabled = !share.allowed || !!share.transfer;
}

function offer(file) {
  if (!share.allowed || share.transfer) return;
  if (file.size > fileSizeLimit) {
    shareStatus('文件超过单次发送上限 512 MiB', { error: true });
    return;
  }
  const request = new XMLHttpRequest();
  const current = (r) => share.transfer === r;
  const started = startRawUpload(request, '/api/host/files/share', file, { 'X-Corvantis-Desktop': share.key }, (r) => {
    r.addEventListener('load', () => {
      if (!current(r)) return;
      share.transfer = null;
      renderShare();
      const body = r.response && typeof r.response === 'object' ? r.response : {};
      if (r.status >= 200 && r.status < 300 && body.file && typeof body.file.name === 'string') {
        shareStatus(`主控端可以下载 ${body.file.name}`);
      } else {
        shareStatus(typeof body.error === 'string' ? body.error : '无法发送给主控，请重试', { error: true });
      }
    });
    r.addEventListener('error', () => {
      if (!current(r)) return;
      share.transfer = null;
      renderShare();
      shareStatus('无法准备文件，请重试', { error: true });
    });
    r.addEventListener('abort', () => {
      if (share.transfer === r) share.transfer = null;
      renderShare();
      shareStatus('已取消发送文件');
    });
  });
  if (!started) {
    shareStatus('无法选择此文件，请重试', { error: true });
    return;
  }
  share.transfer = request;
  renderShare();
  shareStatus(`正在准备 ${file.name}…`, { busy: true });
}

function wireShare() {
  if (share.wired) return;
  share.wired = true;
  const input = $('target-file-input');
  $('target-file-send')?.addEventListener('click', () => input?.click());
  input?.addEventListener('change', () => {
    const file = input.files && input.files[0];
    input.value = '';
    if (file) offer(file);
  });
  $('target-file-cancel')?.addEventListener('click', () => share.transfer?.abort());
}

// With every status of this computer's host service: sharing a file needs a connected viewer.
export function updateTargetShare(status, key) {
  wireShare();
  share.key = key || '';
  share.allowed = !!share.key && !!status && status.state === 'connected';
  if (!share.allowed && share.transfer) share.transfer.abort();
  renderShare();
}
