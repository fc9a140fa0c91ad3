// Input wiring: the DOM events of the remote screen and the keyboard, fed into the capture logic
// of input.js, plus focus, pointer capture and the native keyboard hook. wireInput() attaches
// everything; nothing happens at import.
import { retryActiveAudio } from './audio.js';
import { clipboardReading, clipboardShortcut, performClipboard } from './clipboard.js';
import { isVoiceShortcut, keyRoute, makeInput, positionIn, scaleWheel } from './input.js';
import { isShortcutRecording, matchesShortcut } from './shortcuts.js';
import { pictureBox, renderCaptureHint } from './view.js';

const $ = (id) => document.getElementById(id);

// The engine's unbatched pointer move where it has one (a secure context in Chromium), else the
// ordinary one. Both carry the same fields; only one is listened to.
const MOVE_EVENT = typeof window !== 'undefined' && 'onpointerrawupdate' in window ? 'pointerrawupdate' : 'pointermove';

function inViewerUI(target) {
  return !!(target && target instanceof Element && target.closest('[data-viewer-ui]'));
}

function isEditable(target) {
  if (!target || !(target instanceof Element)) return false;
  return target.isContentEditable || !!target.closest('input, textarea, select, [contenteditable="true"]');
}

function setKeyboardHook(on) {
  if (typeof window.corvantisKeyboardHook !== 'function') return;
  try {
    Promise.resolve(window.corvantisKeyboardHook(on)).catch(() => {});
  } catch {
    // the page keeps working without the hook
  }
}

// `deps`: active(), sessions(), canCapture(), send(channel, message), switchSession(step), toggleVoice(),
// shortcuts() (the switch pair), menuOpen(), closeMenu(), fullscreen() (or null before it exists).
// Returns { capture(), release(), captured() }.
export function wireInput(deps) {
  const input = makeInput({
    session: deps.active,
    send: deps.send,
    now: () => performance.now(),
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (id) => clearTimeout(id),
    releaseInput: () => release(),
    clipboardBusy: () => clipboardReading(),
    clipboardShortcut: (e) => clipboardShortcut(e) !== null,
    startClipboard: (e) => {
      const kind = clipboardShortcut(e);
      if (kind) performClipboard(kind);
    },
  });
  const screen = $('screen');

  const renderHint = () => renderCaptureHint(input.captured, deps.active(), deps.sessions());

  function capture() {
    if (!deps.canCapture()) return;
    screen.focus({ preventScroll: true });
    input.capture();
    setKeyboardHook(true);
    // A click into the picture is the gesture a browser wants before it plays sound.
    retryActiveAudio();
    renderHint();
  }

  function releasePointerCapture() {
    const id = input.state.dragPointer;
    input.state.dragPointer = null;
    if (id === null) return;
    try {
      if (screen.hasPointerCapture(id)) screen.releasePointerCapture(id);
    } catch {
      // the capture is already gone
    }
  }

  function release() {
    releasePointerCapture();
    input.release();
    setKeyboardHook(false);
    renderHint();
  }

  const getPosition = (e, clamp) => positionIn(pictureBox(deps.active()), e.clientX, e.clientY, clamp);

  function onScreenPointerDown(e) {
    if (!deps.canCapture() || e.pointerType !== 'mouse' || !e.isPrimary || inViewerUI(e.target)) return;
    if (e.button !== 0 && e.button !== 1 && e.button !== 2) return;
    const pos = getPosition(e, false);
    if (!pos) return;
    e.preventDefault();
    if (clipboardReading()) return;
    capture();
    if (!input.captured) return;
    try {
      screen.setPointerCapture(e.pointerId);
    } catch {
      // the press still counts without the capture
    }
    input.state.dragPointer = e.pointerId;
    input.syncButtons(e.buttons, pos);
  }

  function onWindowPointerMove(e) {
    if (!input.captured || e.pointerType !== 'mouse' || !e.isPrimary) return;
    const drag = input.state.dragPointer === e.pointerId;
    if (!drag && (inViewerUI(e.target) || clipboardReading())) return;
    const pos = getPosition(e, drag);
    if (drag) {
      if (!input.syncButtons(e.buttons, pos)) return;
      if (input.state.pressedButtons.size === 0) releasePointerCapture();
      if (!input.captured) return;
    }
    input.queueMove(pos);
  }

  function onWindowPointerUp(e) {
    if (input.state.dragPointer !== e.pointerId) return;
    input.syncButtons(e.buttons, getPosition(e, true));
    if (input.state.pressedButtons.size === 0) releasePointerCapture();
    e.preventDefault();
  }

  function onDragLost(e) {
    if (input.state.dragPointer === e.pointerId) release();
  }

  function onScreenWheel(e) {
    if (!input.captured || inViewerUI(e.target)) return;
    const pos = getPosition(e, false);
    if (!pos) return;
    e.preventDefault();
    if (clipboardReading()) return;
    const d = scaleWheel(e.deltaX, e.deltaY, e.deltaMode, screen.clientHeight);
    input.wheel(pos, d.deltaX, d.deltaY);
  }

  function onKeyDown(e) {
    const shortcuts = deps.shortcuts();
    const fullscreen = deps.fullscreen();
    let switchStep = 0;
    if (matchesShortcut(e, shortcuts.prev)) switchStep = -1;
    else if (matchesShortcut(e, shortcuts.next)) switchStep = 1;
    const route = keyRoute(e, {
      menuOpen: deps.menuOpen(),
      canCapture: deps.canCapture(),
      fullscreen: !!fullscreen && fullscreen.active,
      captured: input.captured,
      recording: isShortcutRecording(),
      sessionCount: deps.sessions().length,
      editable: isEditable(e.target),
      switchStep,
      voice: isVoiceShortcut(e),
    });
    if (route === 'page') return;
    e.preventDefault();
    e.stopPropagation();
    switch (route) {
      case 'close-menu':
        deps.closeMenu();
        break;
      case 'fullscreen':
        fullscreen.toggle();
        break;
      case 'leave':
        if (fullscreen.active) fullscreen.leave(); else release();
        break;
      case 'voice':
        deps.toggleVoice();
        break;
      case 'switch':
        deps.switchSession(switchStep);
        break;
      case 'host':
        input.keyDown(e);
        break;
      default:
        break;
    }
  }

  function onKeyUp(e) {
    if (input.keyUp(e.code)) e.preventDefault();
  }

  screen.addEventListener('pointerdown', onScreenPointerDown);
  // Raw updates reach the page as the mouse moves; pointermove waits for the page's next rendered
  // frame, 5–15 ms later in Chromium.
  window.addEventListener(MOVE_EVENT, onWindowPointerMove);
  window.addEventListener('pointerup', onWindowPointerUp);
  window.addEventListener('pointercancel', onDragLost);
  screen.addEventListener('lostpointercapture', onDragLost);
  screen.addEventListener('wheel', onScreenWheel, { passive: false });
  for (const type of ['contextmenu', 'auxclick']) {
    screen.addEventListener(type, (e) => {
      if (!inViewerUI(e.target) && getPosition(e, false)) e.preventDefault();
    });
  }
  document.addEventListener('keydown', onKeyDown, true);
  document.addEventListener('keyup', onKeyUp, true);
  screen.addEventListener('blur', () => release());
  window.addEventListener('blur', () => release());
  document.addEventListener('visibilitychange', () => { if (document.hidden) release(); });
  // Called by the native keyboard hook for the keys the engine never sees.
  window.__tavimorNativeKey = (code, down) => input.nativeKey(code, !!down);
  renderHint();

  return { capture, release, captured: () => input.captured };
}
