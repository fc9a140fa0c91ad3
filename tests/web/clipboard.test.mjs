// The page's session clipboard (web/clipboard.js) with stand-ins for the notice, the control
// channel, the native binding, the loopback routes and the clock: which keys make the gestures,
// what goes on the channel, how replies, time-outs, limits and lost connections end a job, and
// that only the shown session's messages are shown.
import assert from 'node:assert/strict';
import { beforeEach, test } from 'node:test';

const feedback = { textContent: '', hidden: true, dataset: {} };
const hint = { hidden: true };
globalThis.document = {
  getElementById: (id) => (id === 'clipboard-feedback' ? feedback : id === 'clipboard-hint' ? hint : null),
};
globalThis.window = { location: { hash: '#desktop=KEY' } };

// A clock whose timers run only when the test moves it.
const clock = { now: 0, timers: new Map(), next: 1 };
globalThis.setTimeout = (fn, ms) => {
  const id = clock.next++;
  clock.timers.set(id, { fn, at: clock.now + ms });
  return id;
};
globalThis.clearTimeout = (id) => clock.timers.delete(id);
function tick(ms) {
  const end = clock.now + ms;
  for (;;) {
    const due = [...clock.timers.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
    if (!due) break;
    clock.timers.delete(due[0]);
    clock.now = due[1].at;
    due[1].fn();
  }
  clock.now = end;
}

// The loopback server: answers by path; an Error is a failed fetch.
const calls = [];
let routes = {};
globalThis.fetch = async (path, init) => {
  calls.push({ path, key: init.headers['X-Corvantis-Desktop'], body: JSON.parse(init.body) });
  const a = routes[path];
  if (!a || a instanceof Error) throw a || new Error('no route');
  return { ok: a.ok !== false, json: async () => a.body };
};

const cb = await import('../../web/clipboard.js');

const settle = async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setImmediate(r));
};

function channel() {
  return { readyState: 'open', sent: [], send(text) { this.sent.push(JSON.parse(text)); } };
}

// A session shown and live with the given capabilities.
function live(caps = { clipboard: true, clipboardFiles: false }) {
  const ch = channel();
  const session = { id: 'SESSIONID', invite: 'corvantis://10.77.0.11:41000?fp=x&token=y' };
  cb.attachClipboard(ch, session);
  const msg = { type: 'capabilities', ...caps };
  cb.clipboardMessage(ch, msg, JSON.stringify(msg));
  cb.readyClipboard(ch, true);
  return { ch, session };
}

function reply(ch, msg) {
  const full = { type: 'clipboard-result', ...msg };
  cb.clipboardMessage(ch, full, JSON.stringify(full));
}

// The local clipboard behind the native binding.
let local = { text: '', written: [], fail: false };
function binding() {
  window.corvantisClipboard = async (op, text, key) => {
    assert.equal(key, 'KEY');
    if (local.fail) throw '剪贴板不可用';
    if (op === 'read') return local.text;
    local.written.push(text);
    return '';
  };
}

beforeEach(() => {
  cb.attachClipboard(null);
  clock.timers.clear();
  calls.length = 0;
  routes = {};
  local = { text: '', written: [], fail: false };
  delete window.corvantisClipboard;
  window.location.hash = '#desktop=KEY';
});

test('only Ctrl+C and Ctrl+V alone make the gestures, and only on a live session that takes them', () => {
  const key = (code, mods = {}) => ({ code, ctrlKey: false, altKey: false, metaKey: false, shiftKey: false, ...mods });
  assert.equal(cb.clipboardShortcut(key('KeyV', { ctrlKey: true })), null, 'no session shown');
  const { ch } = live();
  assert.equal(hint.hidden, false);
  const cases = [
    [key('KeyV', { ctrlKey: true }), 'paste'],
    [key('KeyC', { ctrlKey: true }), 'copy'],
    [key('KeyV', { ctrlKey: true, shiftKey: true }), null],
    [key('KeyC', { ctrlKey: true, altKey: true }), null],
    [key('KeyV', { ctrlKey: true, metaKey: true }), null],
    [key('KeyV'), null],
    [key('KeyX', { ctrlKey: true }), null],
  ];
  for (const [e, want] of cases) assert.equal(cb.clipboardShortcut(e), want, JSON.stringify(e));
  cb.readyClipboard(ch, false);
  assert.equal(cb.clipboardShortcut(key('KeyV', { ctrlKey: true })), null, 'connection down');
  assert.equal(hint.hidden, true);
  const other = live({ clipboard: false });
  assert.equal(cb.clipboardShortcut(key('KeyV', { ctrlKey: true })), null, 'host without clipboard');
  cb.detachClipboard(other.ch);
});

test('a paste reads the local text through the binding, sends it, and the reply ends it', async () => {
  binding();
  local.text = '中文剪贴板 😀\nline';
  const { ch } = live();
  const started = cb.performClipboard('paste');
  assert.equal(cb.clipboardReading(), true, 'input waits while the clipboard is read');
  assert.equal(feedback.textContent, '正在读取本机剪贴板…');
  await started;
  assert.equal(cb.clipboardReading(), false);
  assert.equal(ch.sent.length, 1);
  const [req] = ch.sent;
  assert.deepEqual(Object.keys(req), ['type', 'id', 'text']);
  assert.equal(req.type, 'clipboard-paste');
  assert.equal(req.text, '中文剪贴板 😀\nline');
  assert.equal(feedback.textContent, '正在粘贴到对方电脑…');
  // A second gesture while one runs starts nothing.
  await cb.performClipboard('copy');
  assert.equal(ch.sent.length, 1);
  reply(ch, { id: 'another' });
  assert.equal(feedback.textContent, '正在粘贴到对方电脑…', 'a reply to another request is ignored');
  reply(ch, { id: req.id });
  assert.equal(feedback.textContent, '已粘贴到对方电脑');
  assert.equal(feedback.dataset.error, undefined);
  assert.equal(feedback.hidden, false);
  tick(2400);
  assert.equal(feedback.hidden, true);
});

test('a copy writes the host text to the local clipboard; errors and empty replies say so', async () => {
  binding();
  const { ch } = live();
  const cases = [
    { reply: { text: '复制 🎉' }, feedback: '已复制到本机', error: false, written: ['复制 🎉'] },
    { reply: { error: 'release Shift, Alt or the Windows key before using the remote clipboard' },
      feedback: 'release Shift, Alt or the Windows key before using the remote clipboard', error: true, written: [] },
    { reply: { text: '' }, feedback: '对方剪贴板没有可复制的文本或文件', error: true, written: [] },
    { reply: { text: 'x' }, fail: true, feedback: '无法写入本机剪贴板，请检查剪贴板权限后重试', error: true, written: [] },
  ];
  for (const c of cases) {
    local.written = [];
    local.fail = !!c.fail;
    ch.sent.length = 0;
    await cb.performClipboard('copy');
    assert.equal(feedback.textContent, '正在复制到本机…');
    assert.deepEqual(ch.sent.map((m) => Object.keys(m)), [['type', 'id']]);
    assert.equal(ch.sent[0].type, 'clipboard-copy');
    reply(ch, { id: ch.sent[0].id, ...c.reply });
    await settle();
    assert.equal(feedback.textContent, c.feedback, JSON.stringify(c.reply));
    assert.equal(feedback.dataset.error === 'true', c.error);
    assert.deepEqual(local.written, c.written);
    if (c.error) {
      tick(2400);
      assert.equal(feedback.hidden, false, 'an error stays for 6 s');
      tick(3600);
    } else {
      tick(2400);
    }
    assert.equal(feedback.hidden, true);
  }
});

test('without the binding a page with the desktop key uses the loopback routes', async () => {
  const { ch } = live();
  routes['/api/host/clipboard/read'] = { body: { text: 'über 中' } };
  await cb.performClipboard('paste');
  assert.deepEqual(calls, [{ path: '/api/host/clipboard/read', key: 'KEY', body: {} }]);
  assert.equal(ch.sent[0].text, 'über 中');
  reply(ch, { id: ch.sent[0].id });

  routes['/api/host/clipboard/write'] = { body: {} };
  await cb.performClipboard('copy');
  reply(ch, { id: ch.sent[1].id, text: '回来 😀' });
  await settle();
  assert.deepEqual(calls[1], { path: '/api/host/clipboard/write', key: 'KEY', body: { text: '回来 😀' } });
  assert.equal(feedback.textContent, '已复制到本机');

  // Nothing to paste, and a clipboard that cannot be read: nothing is sent.
  const cases = [
    [{ body: { text: '' } }, '本机剪贴板没有可粘贴的文本或文件'],
    [{ ok: false, body: { error: 'open X display for the clipboard: :0' } }, '无法读取本机剪贴板，请检查权限后重试'],
    [new Error('network'), '无法读取本机剪贴板，请检查权限后重试'],
  ];
  for (const [answer, text] of cases) {
    routes['/api/host/clipboard/read'] = answer;
    await cb.performClipboard('paste');
    assert.equal(feedback.textContent, text);
    assert.equal(feedback.dataset.error, 'true');
  }
  assert.equal(ch.sent.length, 2);
});

test('the 60 KiB limit holds for what is sent and what is taken', async () => {
  binding();
  const { ch } = live();
  local.text = '字'.repeat(70000 / 3);
  await cb.performClipboard('paste');
  assert.equal(feedback.textContent, '文本太长，单次剪贴板传输上限为 60 KiB');
  assert.equal(ch.sent.length, 0);
  // The largest text that fits: the whole message is 61,440 bytes.
  const overhead = cb.utf8Length(JSON.stringify({ type: 'clipboard-paste', id: '00000000-0000-0000-0000-000000000000', text: '' }));
  local.text = 'a'.repeat(61440 - overhead);
  await cb.performClipboard('paste');
  assert.equal(ch.sent.length, 1, feedback.textContent);
  reply(ch, { id: ch.sent[0].id });

  await cb.performClipboard('copy');
  const id = ch.sent[1].id;
  const big = { type: 'clipboard-result', id, text: 'b'.repeat(61440) };
  cb.clipboardMessage(ch, big, JSON.stringify(big));
  assert.equal(feedback.textContent, '正在复制到本机…', 'a reply over the limit is ignored');
  assert.deepEqual(local.written, []);
});

test('time-outs, a lost connection and a closed channel end the job; late replies change nothing', async () => {
  binding();
  local.text = 'abc';
  const { ch } = live();
  await cb.performClipboard('copy');
  tick(5999);
  assert.equal(feedback.textContent, '正在复制到本机…');
  tick(1);
  assert.equal(feedback.textContent, '剪贴板操作超时，请重试');
  reply(ch, { id: ch.sent[0].id, text: 'late' });
  await settle();
  assert.deepEqual(local.written, [], 'the late reply is dropped');
  assert.equal(feedback.textContent, '剪贴板操作超时，请重试');

  await cb.performClipboard('paste');
  cb.readyClipboard(ch, false);
  assert.equal(feedback.textContent, '连接中断，剪贴板操作已取消');
  assert.equal(feedback.dataset.error, 'true');
  cb.readyClipboard(ch, true);

  ch.send = () => { throw new Error('closed'); };
  await cb.performClipboard('paste');
  assert.equal(feedback.textContent, '无法发送剪贴板请求，请重新连接');
});

test('jobs of a session that is not shown run on without showing their messages', async () => {
  binding();
  local.text = 'x';
  const a = live();
  await cb.performClipboard('copy');
  const b = live();
  assert.equal(feedback.hidden, true, 'switching clears the notice');
  reply(a.ch, { id: a.ch.sent[0].id, text: 'from a' });
  await settle();
  assert.deepEqual(local.written, ['from a'], 'the background job finished');
  assert.equal(feedback.hidden, true, 'and showed nothing');
  await cb.performClipboard('paste');
  assert.equal(b.ch.sent.length, 1);
  cb.detachClipboard(b.ch);
  assert.equal(feedback.hidden, true);
  reply(b.ch, { id: b.ch.sent[0].id });
  assert.equal(feedback.hidden, true, 'a detached session shows nothing');
  cb.detachClipboard(a.ch);
});

test('with files on either side the loopback server moves them and the page counts them', async () => {
  binding();
  local.text = 'fallback text';
  const { ch, session } = live({ clipboard: true, clipboardFiles: true });
  routes['/api/host/clipboard/paste-files'] = { body: { files: ['AAAA', 'BBBB'], count: 2 } };
  await cb.performClipboard('paste');
  assert.deepEqual(calls[0], { path: '/api/host/clipboard/paste-files', key: 'KEY', body: { invite: session.invite, session: 'SESSIONID' } });
  assert.equal(ch.sent[0].type, 'clipboard-paste-files');
  assert.deepEqual(ch.sent[0].files, ['AAAA', 'BBBB']);
  assert.equal(ch.sent[0].text, undefined);
  assert.equal(feedback.textContent, '正在粘贴 2 个文件到对方电脑…');
  reply(ch, { id: ch.sent[0].id });
  assert.equal(feedback.textContent, '已粘贴 2 个文件到对方电脑');

  // No files: the text goes instead. A refusal ends the job with its text.
  routes['/api/host/clipboard/paste-files'] = { body: { empty: true } };
  await cb.performClipboard('paste');
  assert.equal(ch.sent[1].type, 'clipboard-paste');
  assert.equal(ch.sent[1].text, 'fallback text');
  reply(ch, { id: ch.sent[1].id });
  routes['/api/host/clipboard/paste-files'] = { ok: false, body: { error: '暂不支持直接复制粘贴文件夹，请选择文件' } };
  await cb.performClipboard('paste');
  assert.equal(feedback.textContent, '暂不支持直接复制粘贴文件夹，请选择文件');
  assert.equal(ch.sent.length, 2);

  // The host's files are pulled.
  const files = [{ id: 'F1', name: 'a.txt', size: 3 }, { id: 'F2', name: 'b.bin', size: 5 }];
  routes['/api/host/clipboard/pull-files'] = { body: { count: 2 } };
  await cb.performClipboard('copy');
  reply(ch, { id: ch.sent[2].id, files });
  await settle();
  assert.deepEqual(calls.at(-1), { path: '/api/host/clipboard/pull-files', key: 'KEY',
    body: { invite: session.invite, session: 'SESSIONID', files } });
  assert.equal(feedback.textContent, '已复制 2 个文件到本机剪贴板，按 Ctrl+V 即可粘贴');
  routes['/api/host/clipboard/pull-files'] = { ok: false, body: { error: '无法在本机保存剪贴板文件' } };
  await cb.performClipboard('copy');
  reply(ch, { id: ch.sent[3].id, files });
  await settle();
  assert.equal(feedback.textContent, '无法在本机保存剪贴板文件');
  assert.equal(feedback.dataset.error, 'true');
});
