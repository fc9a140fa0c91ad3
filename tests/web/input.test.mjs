// Unit tests of the input capture logic (web/input.js) with fake channels and a fake clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as I from '../../web/input.js';

// A data channel stand-in that records what was sent.
function channel(label, { open = true, buffered = 0, fails = false } = {}) {
  return { label, readyState: open ? 'open' : 'connecting', bufferedAmount: buffered, fails, sent: [] };
}

function send(ch, message) {
  if (!ch || ch.readyState !== 'open' || ch.fails) return false;
  ch.sent.push(JSON.parse(JSON.stringify(message)));
  return true;
}

// A session, a clock with timers, and an input controller wired to them.
function rig({ pointer = {}, control = {}, positionedWheel = true, clipboard = null } = {}) {
  const session = {
    control: channel('control', control),
    pointer: channel('pointer', pointer),
    sequence: 0,
    lastControlSequence: 0,
    positionedWheel,
  };
  const clock = { t: 1000, timers: new Map(), next: 1 };
  const advance = (ms) => {
    const end = clock.t + ms;
    for (;;) {
      const due = [...clock.timers.entries()].filter(([, v]) => v.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      clock.timers.delete(due[0]);
      clock.t = due[1].at;
      due[1].fn();
    }
    clock.t = end;
  };
  let releases = 0;
  const input = I.makeInput({
    session: () => session,
    send,
    now: () => clock.t,
    setTimer: (fn, ms) => { const id = clock.next++; clock.timers.set(id, { fn, at: clock.t + ms }); return id; },
    clearTimer: (id) => clock.timers.delete(id),
    releaseInput: () => { releases += 1; input.release(); },
    clipboardBusy: () => !!(clipboard && clipboard.busy),
    clipboardShortcut: (e) => !!clipboard && !!e.ctrlKey && (e.code === 'KeyC' || e.code === 'KeyV'),
    startClipboard: (e) => clipboard.started.push(e.code),
  });
  input.capture();
  const all = () => [...session.control.sent.map((m) => ['control', m]), ...session.pointer.sent.map((m) => ['pointer', m])]
    .sort((a, b) => (a[1].seq ?? 0) - (b[1].seq ?? 0));
  return { session, clock, advance, input, all, releases: () => releases };
}

const key = (code, mods = {}) => ({ code, key: '', repeat: false, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods });
const keysSent = (r) => r.session.control.sent.filter((m) => m.type === 'key').map((m) => `${m.code}:${m.down ? 'down' : 'up'}`);

test('positions are fractions of the picture box, clamped only during a drag', () => {
  const box = { left: 100, top: 50, width: 800, height: 400 };
  const cases = [
    // clientX, clientY, clamp, expected
    [500, 250, false, { x: 0.5, y: 0.5 }],
    [100, 50, false, { x: 0, y: 0 }],
    [900, 450, false, { x: 1, y: 1 }],
    [99, 250, false, null],
    [500, 451, false, null],
    [50, 600, true, { x: 0, y: 1 }],
    [1200, -30, true, { x: 1, y: 0 }],
    [300, 150, true, { x: 0.25, y: 0.25 }],
  ];
  for (const [cx, cy, clamp, want] of cases) assert.deepEqual(I.positionIn(box, cx, cy, clamp), want, `${cx},${cy},${clamp}`);
  for (const bad of [null, { left: 0, top: 0, width: 0, height: 10 }, { left: 0, top: 0, width: 10, height: NaN }]) {
    assert.equal(I.positionIn(bad, 1, 1, true), null);
  }
});

test('wheel deltas scale by mode: pixels, lines, pages', () => {
  assert.deepEqual(I.scaleWheel(3, -5, 0, 700), { deltaX: 3, deltaY: -5 });
  assert.deepEqual(I.scaleWheel(1, -3, 1, 700), { deltaX: 16, deltaY: -48 });
  assert.deepEqual(I.scaleWheel(0, 1, 2, 700), { deltaX: 0, deltaY: 700 });
});

test('ten moves within 5 ms send one move with the last position after the 6 ms spacing', () => {
  const r = rig();
  r.input.queueMove({ x: 0.1, y: 0.1 });
  assert.equal(r.session.pointer.sent.length, 1, 'the first move after a quiet spell goes at once');
  for (let i = 1; i <= 10; i++) {
    r.advance(0.5);
    r.input.queueMove({ x: 0.1 + i / 100, y: 0.2 });
  }
  assert.equal(r.session.pointer.sent.length, 1, 'nothing more before the spacing');
  r.advance(0.9); // t = 5.9 ms
  assert.equal(r.session.pointer.sent.length, 1);
  r.advance(1.1); // the timer was set on whole milliseconds from the second move: 0.5 + 6
  assert.equal(r.session.pointer.sent.length, 2);
  assert.deepEqual(r.session.pointer.sent[1], { type: 'move', x: 0.2, y: 0.2, seq: 2, afterControl: 0 });
  r.advance(50);
  assert.equal(r.session.pointer.sent.length, 2, 'coalesced moves are sent once');
});

test('moves take the pointer channel, fall back to control, and are dropped over 8192 buffered bytes', () => {
  const cases = [
    // pointer options, control options, reliable, expected channel (null: dropped)
    [{}, {}, false, 'pointer'],
    [{ open: false }, {}, false, 'control'],
    [{}, {}, true, 'control'],
    [{ buffered: 8192 }, {}, false, 'pointer'],
    [{ buffered: 8193 }, {}, false, null],
    [{ open: false }, { buffered: 9000 }, false, null],
    [{}, { buffered: 9000 }, true, null],
  ];
  for (const [pointer, control, reliable, want] of cases) {
    const r = rig({ pointer, control });
    const ok = r.input.sendPosition('move', { x: 0.5, y: 0.5 }, {}, reliable);
    const where = r.session.pointer.sent.length ? 'pointer' : r.session.control.sent.length ? 'control' : null;
    assert.equal(where, want, JSON.stringify({ pointer, control, reliable }));
    assert.equal(ok, want !== null);
  }
  // A full control channel does not hold back buttons: only moves are shed.
  const r = rig({ control: { buffered: 20000 } });
  assert.ok(r.input.sendPosition('button', { x: 0, y: 0 }, { button: 0, down: true }, true));
});

test('sequence numbers span both channels; pointer moves carry the last control number', () => {
  const r = rig();
  const p = { x: 0.5, y: 0.5 };
  r.input.sendPosition('move', p);
  r.input.sendPosition('button', p, { button: 0, down: true }, true);
  r.input.sendPosition('move', p);
  r.input.sendPosition('move', p, {}, true);
  r.input.sendPosition('move', p);
  assert.deepEqual(r.all().map(([ch, m]) => [ch, m.type, m.seq, m.afterControl]), [
    ['pointer', 'move', 1, 0],
    ['control', 'button', 2, undefined],
    ['pointer', 'move', 3, 2],
    ['control', 'move', 4, undefined],
    ['pointer', 'move', 5, 4],
  ]);
  assert.deepEqual(Object.keys(r.session.control.sent[0]), ['type', 'x', 'y', 'button', 'down', 'seq']);
  assert.deepEqual(Object.keys(r.session.pointer.sent[0]), ['type', 'x', 'y', 'seq', 'afterControl']);
});

test('button synchronisation walks left, middle, right and flushes a pending move first', () => {
  const r = rig();
  r.input.queueMove({ x: 0.1, y: 0.1 });
  r.input.queueMove({ x: 0.3, y: 0.3 }); // pending behind the spacing
  assert.ok(r.input.syncButtons(1 | 2 | 4, { x: 0.3, y: 0.3 }));
  assert.deepEqual(r.all().map(([ch, m]) => [ch, m.type, m.button, m.down]), [
    ['pointer', 'move', undefined, undefined],
    ['pointer', 'move', undefined, undefined],
    ['control', 'button', 0, true],
    ['control', 'button', 1, true],
    ['control', 'button', 2, true],
  ]);
  assert.equal(r.clock.timers.size, 0, 'the flushed move leaves no timer');
  // Only changed buttons are sent.
  assert.ok(r.input.syncButtons(4, { x: 0.3, y: 0.3 }));
  const last = r.session.control.sent.slice(-2).map((m) => [m.button, m.down]);
  assert.deepEqual(last, [[0, false], [2, false]]);
  assert.deepEqual([...r.input.state.pressedButtons], [1]);
});

test('a failed button send releases input so that no button stays held', () => {
  const r = rig();
  r.session.control.fails = true;
  assert.equal(r.input.syncButtons(1, { x: 0.5, y: 0.5 }), false);
  assert.equal(r.releases(), 1);
  assert.equal(r.input.captured, false);
  assert.equal(r.input.state.pressedButtons.size, 0);
});

test('a drag that leaves the picture sends clamped 0/1 positions over control', () => {
  const r = rig();
  const box = { left: 0, top: 0, width: 1000, height: 500 };
  r.input.syncButtons(1, I.positionIn(box, 500, 250, true));
  for (const [cx, cy] of [[1200, 250], [1300, -40], [-5, 900]]) {
    r.advance(10);
    r.input.queueMove(I.positionIn(box, cx, cy, true));
  }
  assert.equal(r.session.pointer.sent.length, 0, 'no move went over the unreliable channel');
  const moves = r.session.control.sent.filter((m) => m.type === 'move').map((m) => [m.x, m.y]);
  assert.deepEqual(moves, [[1, 0.5], [1, 0], [0, 1]]);
});

test('wheel: positioned when the host has it, else a move then a plain wheel', () => {
  const r = rig({ positionedWheel: true });
  assert.ok(r.input.wheel({ x: 0.25, y: 0.75 }, 0, 48));
  assert.deepEqual(r.session.control.sent, [{ type: 'wheel', x: 0.25, y: 0.75, deltaX: 0, deltaY: 48, seq: 1 }]);

  const plain = rig({ positionedWheel: false });
  assert.ok(plain.input.wheel({ x: 0.25, y: 0.75 }, 0, -16));
  assert.deepEqual(plain.session.control.sent, [
    { type: 'move', x: 0.25, y: 0.75, seq: 1 },
    { type: 'wheel', deltaX: 0, deltaY: -16 },
  ]);
  assert.equal(plain.session.pointer.sent.length, 0);

  // Without the move there is no plain wheel: it would land wherever the pointer was.
  const full = rig({ positionedWheel: false, control: { buffered: 9000 } });
  assert.equal(full.input.wheel({ x: 0.5, y: 0.5 }, 0, 10), false);
  assert.equal(full.session.control.sent.length, 0);
});

test('holding A repeats on the host; holding Ctrl+A sends one press each', () => {
  const a = rig();
  a.input.keyDown(key('KeyA'));
  a.input.keyDown(key('KeyA', { repeat: true }));
  a.input.keyDown(key('KeyA', { repeat: true }));
  assert.ok(a.input.keyUp('KeyA'));
  assert.deepEqual(keysSent(a), ['KeyA:down', 'KeyA:down', 'KeyA:down', 'KeyA:up']);

  const chord = rig();
  chord.input.keyDown(key('ControlLeft', { ctrlKey: true }));
  chord.input.keyDown(key('ControlLeft', { ctrlKey: true, repeat: true }));
  chord.input.keyDown(key('KeyA', { ctrlKey: true }));
  for (let i = 0; i < 3; i++) chord.input.keyDown(key('KeyA', { ctrlKey: true, repeat: true }));
  chord.input.keyUp('KeyA');
  chord.input.keyUp('ControlLeft');
  assert.deepEqual(keysSent(chord), ['ControlLeft:down', 'KeyA:down', 'KeyA:up', 'ControlLeft:up']);
  assert.equal(chord.input.keyUp('KeyB'), false, 'a key the host never got is not released');
});

test('Ctrl+C releases the held Control before the copy; the next Ctrl key presses it again', () => {
  const clipboard = { busy: false, started: [] };
  const r = rig({ clipboard });
  r.input.keyDown(key('ControlLeft', { ctrlKey: true }));
  r.input.keyDown(key('KeyC', { ctrlKey: true }));
  r.input.keyDown(key('KeyC', { ctrlKey: true, repeat: true }));
  assert.deepEqual(clipboard.started, ['KeyC'], 'an auto-repeat starts no second operation');
  assert.deepEqual(keysSent(r), ['ControlLeft:down', 'ControlLeft:up']);
  clipboard.busy = true;
  r.input.keyDown(key('KeyZ', { ctrlKey: true }));
  assert.deepEqual(keysSent(r), ['ControlLeft:down', 'ControlLeft:up'], 'nothing while a clipboard read runs');
  clipboard.busy = false;
  r.input.keyDown(key('KeyZ', { ctrlKey: true }));
  assert.deepEqual(keysSent(r).slice(2), ['ControlLeft:down', 'KeyZ:down']);
});

test('keyRoute keeps F8, F11 and the page shortcuts local', () => {
  const base = { menuOpen: false, canCapture: true, fullscreen: false, captured: true, recording: false, sessionCount: 1, editable: false, switchStep: 0, voice: false };
  const cases = [
    // event, context changes, expected route
    [{ key: 'Escape', code: 'Escape' }, { menuOpen: true }, 'close-menu'],
    [{ key: 'Escape', code: 'Escape' }, {}, 'host'],
    [{ code: 'F11' }, {}, 'fullscreen'],
    [{ code: 'F11', repeat: true }, {}, 'swallow'],
    [{ code: 'F11' }, { canCapture: false, captured: false }, 'page'],
    [{ code: 'F11' }, { canCapture: false, fullscreen: true }, 'fullscreen'],
    [{ code: 'F8' }, {}, 'leave'],
    [{ code: 'F8' }, { captured: false, fullscreen: true }, 'leave'],
    [{ code: 'F8' }, { captured: false }, 'page'],
    [{ code: 'F8', repeat: true }, {}, 'swallow'],
    [{ code: 'ArrowRight' }, { switchStep: 1 }, 'switch'],
    [{ code: 'ArrowRight', repeat: true }, { switchStep: 1 }, 'swallow'],
    [{ code: 'ArrowRight' }, { switchStep: 1, recording: true }, 'host'],
    [{ code: 'ArrowRight' }, { switchStep: 1, editable: true, captured: false }, 'page'],
    [{ code: 'KeyM' }, { voice: true }, 'voice'],
    [{ code: 'KeyM' }, { voice: true, sessionCount: 0, captured: false }, 'page'],
    [{ code: 'KeyA' }, {}, 'host'],
    [{ code: '' }, {}, 'page'],
    [{ code: 'KeyA' }, { captured: false }, 'page'],
    [{ code: 'KeyA' }, { editable: true }, 'page'],
  ];
  for (const [e, ctx, want] of cases) {
    assert.equal(I.keyRoute({ key: '', repeat: false, ...e }, { ...base, ...ctx }), want, JSON.stringify([e, ctx]));
  }
  assert.ok(I.isVoiceShortcut(key('KeyM', { ctrlKey: true, altKey: true })));
  assert.ok(!I.isVoiceShortcut(key('KeyM', { ctrlKey: true, altKey: true, shiftKey: true })));
  assert.ok(!I.isVoiceShortcut(key('KeyM', { ctrlKey: true, altKey: true, metaKey: true })));
});

test('native hook keys: only while captured, press once, release only what is pressed, never F8/F11', () => {
  const r = rig();
  r.input.nativeKey('MetaLeft', true);
  r.input.nativeKey('MetaLeft', true);
  r.input.nativeKey('Tab', false);
  r.input.nativeKey('F11', true);
  r.input.nativeKey('F8', true);
  r.input.nativeKey('', true);
  r.input.nativeKey('MetaLeft', false);
  assert.deepEqual(keysSent(r), ['MetaLeft:down', 'MetaLeft:up']);
  r.input.release();
  r.input.nativeKey('AltLeft', true);
  assert.deepEqual(keysSent(r), ['MetaLeft:down', 'MetaLeft:up']);
});

test('release (window blur) sends "release" once and clears all pressed state and the pending move', () => {
  const r = rig();
  r.input.keyDown(key('ShiftLeft', { shiftKey: true }));
  r.input.keyDown(key('ControlRight', { ctrlKey: true }));
  r.input.syncButtons(2, { x: 0.5, y: 0.5 });
  r.input.queueMove({ x: 0.6, y: 0.6 });
  r.input.queueMove({ x: 0.7, y: 0.7 });
  const before = r.session.control.sent.length;
  assert.equal(r.input.release(), true);
  assert.deepEqual(r.session.control.sent.slice(before), [{ type: 'release' }]);
  for (const set of ['pressedKeys', 'pressedButtons', 'physicalControls']) assert.equal(r.input.state[set].size, 0, set);
  assert.equal(r.input.state.pendingMove, null);
  r.advance(100);
  assert.equal(r.session.control.sent.length, before + 1, 'the dropped move never goes out');
  assert.equal(r.input.release(), false, 'a second release sends nothing');
  assert.equal(r.session.control.sent.length, before + 1);
  // After the release the key's up is no longer sent: the host already let go.
  assert.equal(r.input.keyUp('ShiftLeft'), false);
});
