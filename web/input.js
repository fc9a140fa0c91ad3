// Input capture logic: positions, move throttling, channel choice, sequence numbers, buttons,
// wheel and keys. No DOM here: app.js feeds events in and does focus, pointer capture and hints;
// node's test runner drives this module directly with fake channels and a fake clock.

const MOVE_SPACING_MS = 6;
// Moves are dropped rather than queued once this much waits unsent on the chosen channel.
const MAX_BUFFERED_BYTES = 8192;
const WHEEL_LINE_PX = 16;

// DOM button ↔ buttons-mask bit, always walked left, middle, right.
const BUTTONS = Object.freeze([
  Object.freeze({ button: 0, mask: 1 }),
  Object.freeze({ button: 1, mask: 4 }),
  Object.freeze({ button: 2, mask: 2 }),
]);

const CONTROL_KEYS = Object.freeze(['ControlLeft', 'ControlRight']);
const isControlKey = (code) => CONTROL_KEYS.includes(code);

// Keys that stay with the page whatever else happens: F8 releases, F11 toggles fullscreen.
const LOCAL_KEYS = Object.freeze(['F8', 'F11']);

// Fraction of the picture box at a client point. Without clamping a point outside the box gives
// null; with clamping (a drag) it is pinned to the edges. No usable box gives null.
export function positionIn(box, clientX, clientY, clamp) {
  if (!box || !(box.width > 0) || !(box.height > 0)) return null;
  let x = (clientX - box.left) / box.width;
  let y = (clientY - box.top) / box.height;
  if (!Number.isFinite(x) || !Number.isFinite(y)) return null;
  if (clamp) {
    x = Math.min(1, Math.max(0, x));
    y = Math.min(1, Math.max(0, y));
  } else if (x < 0 || x > 1 || y < 0 || y > 1) {
    return null;
  }
  return { x, y };
}

// Wheel deltas in CSS pixels by the event's delta mode (0 pixels, 1 lines, 2 pages).
export function scaleWheel(deltaX, deltaY, deltaMode, pageHeight) {
  const factor = deltaMode === 1 ? WHEEL_LINE_PX : deltaMode === 2 ? pageHeight : 1;
  return { deltaX: deltaX * factor, deltaY: deltaY * factor };
}

// Where a positioned message goes: only an unreliable move may use the pointer channel.
function chooseChannel(session, type, reliable) {
  if (type === 'move' && !reliable && session.pointer && session.pointer.readyState === 'open') return 'pointer';
  return 'control';
}

// Builds and sends one positioned message on the session's channels. `send(channel, message)`
// reports whether the message was handed over. Returns whether it was sent.
function sendPositioned(session, send, type, position, extra, reliable) {
  if (!session || !position) return false;
  const which = chooseChannel(session, type, reliable);
  const channel = session[which];
  if (type === 'move' && channel && channel.bufferedAmount > MAX_BUFFERED_BYTES) return false;
  session.sequence += 1;
  const seq = session.sequence;
  const message = { type, x: position.x, y: position.y, ...extra, seq };
  if (which === 'pointer') message.afterControl = session.lastControlSequence;
  if (!send(channel, message)) return false;
  if (which === 'control') session.lastControlSequence = seq;
  return true;
}

// What a key press means before it may go to the host (the page-level rules, in order).
// ctx: menuOpen, canCapture, fullscreen, captured, recording, sessionCount, editable,
// switchStep (−1, +1 or 0: whether the event matches a switch shortcut), voice (the event is
// the voice shortcut). Returns one of:
//   'close-menu', 'fullscreen', 'leave', 'voice', 'switch', 'swallow' (kept local, no action),
//   'page' (the page handles the key normally) or 'host'.
export function keyRoute(e, ctx) {
  if (e.key === 'Escape' && ctx.menuOpen) return 'close-menu';
  if (e.code === 'F11' && (ctx.canCapture || ctx.fullscreen)) return e.repeat ? 'swallow' : 'fullscreen';
  if (e.code === 'F8' && (ctx.captured || ctx.fullscreen)) return e.repeat ? 'swallow' : 'leave';
  if (!ctx.recording && ctx.sessionCount > 0 && !ctx.editable) {
    if (ctx.voice) return e.repeat ? 'swallow' : 'voice';
    if (ctx.switchStep) return e.repeat ? 'swallow' : 'switch';
  }
  if (!ctx.captured || !e.code || ctx.editable) return 'page';
  // Reserved keys never reach the host, even while captured.
  if (LOCAL_KEYS.includes(e.code)) return 'swallow';
  return 'host';
}

// Ctrl+Alt+M without Shift and Win.
export function isVoiceShortcut(e) {
  return e.code === 'KeyM' && !!e.ctrlKey && !!e.altKey && !e.shiftKey && !e.metaKey;
}

// The capture state of the page and everything that sends input. hooks:
//   session()            the active session record (control, pointer, sequence,
//                        lastControlSequence, positionedWheel) or null
//   send(channel, msg)   → bool
//   now()                milliseconds
//   setTimer(fn, ms), clearTimer(id)
//   releaseInput()       the page's full release (called when a button send fails)
//   clipboardBusy()      a clipboard read runs
//   clipboardShortcut(e) the key makes a clipboard shortcut
//   startClipboard(e)    starts that clipboard operation
export function makeInput(hooks) {
  const state = {
    captured: false,
    pressedKeys: new Set(),
    pressedButtons: new Set(),
    physicalControls: new Set(),
    pendingMove: null,
    lastMoveSent: -Infinity,
    moveTimer: 0,
    dragPointer: null,
  };

  const busy = () => (hooks.clipboardBusy ? hooks.clipboardBusy() : false);
  const control = () => {
    const s = hooks.session();
    return s ? s.control : null;
  };

  function sendPosition(type, position, extra = {}, reliable = false) {
    return sendPositioned(hooks.session(), hooks.send, type, position, extra, reliable);
  }

  function clearMoveTimer() {
    if (state.moveTimer) hooks.clearTimer(state.moveTimer);
    state.moveTimer = 0;
  }

  function sendPendingMove() {
    clearMoveTimer();
    const pos = state.pendingMove;
    state.pendingMove = null;
    if (!pos || !state.captured) return;
    sendPosition('move', pos, {}, state.pressedButtons.size > 0);
    state.lastMoveSent = hooks.now();
  }

  // A pending move goes out before any button or wheel so that the host sees it first.
  function flushMove() {
    if (state.pendingMove) sendPendingMove();
    else clearMoveTimer();
  }

  function queueMove(position) {
    if (!position) return;
    state.pendingMove = position;
    const elapsed = hooks.now() - state.lastMoveSent;
    if (elapsed >= MOVE_SPACING_MS) {
      sendPendingMove();
      return;
    }
    if (!state.moveTimer) {
      const wait = Math.max(1, Math.ceil(MOVE_SPACING_MS - elapsed));
      state.moveTimer = hooks.setTimer(() => {
        state.moveTimer = 0;
        sendPendingMove();
      }, wait);
    }
  }

  // Brings the host's buttons in line with a buttons mask. Returns false when a send failed
  // (input is then released so that no button stays held).
  function syncButtons(mask, position) {
    let flushed = false;
    for (const { button, mask: bit } of BUTTONS) {
      const down = (mask & bit) !== 0;
      if (down === state.pressedButtons.has(button)) continue;
      if (down && busy()) continue;
      if (!flushed) {
        flushMove();
        flushed = true;
      }
      if (!sendPosition('button', position, { button, down }, true)) {
        hooks.releaseInput();
        return false;
      }
      if (down) state.pressedButtons.add(button); else state.pressedButtons.delete(button);
    }
    return true;
  }

  function wheel(position, deltaX, deltaY) {
    if (!state.captured || !position) return false;
    flushMove();
    const s = hooks.session();
    if (!s) return false;
    if (s.positionedWheel) return sendPosition('wheel', position, { deltaX, deltaY }, true);
    if (!sendPosition('move', position, {}, true)) return false;
    return hooks.send(s.control, { type: 'wheel', deltaX, deltaY });
  }

  function changeKey(code, down) {
    if (!hooks.send(control(), { type: 'key', code, down })) return false;
    if (down) state.pressedKeys.add(code); else state.pressedKeys.delete(code);
    return true;
  }

  // A key press that keyRoute gave to the host (its default action is already prevented).
  function keyDown(e) {
    const { code } = e;
    if (isControlKey(code)) state.physicalControls.add(code);
    if (hooks.clipboardShortcut && hooks.clipboardShortcut(e)) {
      if (!e.repeat) {
        // The host must not see Control held while the clipboard operation runs.
        for (const c of state.physicalControls) if (state.pressedKeys.has(c)) changeKey(c, false);
        hooks.startClipboard(e);
      }
      return;
    }
    if (busy()) return;
    if (e.ctrlKey && !isControlKey(code)) {
      // Restores Control on the host after a clipboard shortcut released it.
      for (const c of state.physicalControls) if (!state.pressedKeys.has(c)) changeKey(c, true);
    }
    const plainRepeat = e.repeat && !e.ctrlKey && !e.altKey && !e.metaKey;
    if (!state.pressedKeys.has(code) || plainRepeat) changeKey(code, true);
  }

  // Returns true when a release was sent (the caller prevents the default action then).
  function keyUp(code) {
    state.physicalControls.delete(code);
    if (!state.pressedKeys.has(code)) return false;
    changeKey(code, false);
    return true;
  }

  // Keys from the native keyboard hook.
  function nativeKey(code, down) {
    if (!state.captured || typeof code !== 'string' || !code || busy()) return;
    if (LOCAL_KEYS.includes(code)) return;
    const pressed = state.pressedKeys.has(code);
    if (down && !pressed) changeKey(code, true);
    else if (!down && pressed) changeKey(code, false);
  }

  // Clears every capture state; sends "release" when input was captured. No single key or
  // button releases: the host lets go of everything on "release".
  function release() {
    clearMoveTimer();
    state.pendingMove = null;
    const was = state.captured;
    if (was) hooks.send(control(), { type: 'release' });
    state.captured = false;
    state.pressedKeys.clear();
    state.pressedButtons.clear();
    state.physicalControls.clear();
    state.dragPointer = null;
    return was;
  }

  return {
    state,
    get captured() { return state.captured; },
    capture() { state.captured = true; },
    release,
    sendPosition,
    syncButtons,
    queueMove,
    flushMove,
    wheel,
    changeKey,
    keyDown,
    keyUp,
    nativeKey,
  };
}
