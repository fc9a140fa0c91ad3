// Fullscreen of the remote screen: the engine's element fullscreen on `screen` plus the window's
// native fullscreen (which also covers the taskbar). Either one alone is enough; a failed enter
// always ends in a full leave so no half state stays.
const $ = (id) => document.getElementById(id);

const HIDE_DELAY_MS = 350;
const EDGE_PX = 4;

export function makeFullscreen(canCapture, capture, release, report) {
  let requested = false;
  let transitioning = false;
  let documentFullscreen = false;
  let nativeFullscreen = false;
  let autoHide = false;
  let hideTimer = 0;

  const screen = $('screen');
  const hud = $('remote-hud');
  const hotzone = $('hud-hotzone');

  const nativeBinding = () => (typeof window.corvantisFullscreen === 'function' ? window.corvantisFullscreen : null);
  const engineFullscreen = () => typeof screen.requestFullscreen === 'function' && document.fullscreenEnabled !== false;
  const screenIsFullscreen = () => document.fullscreenElement === screen;

  function setAutoHide(on) {
    autoHide = on;
    clearTimeout(hideTimer);
    if (on) {
      hud.dataset.autohide = 'true';
      delete hud.dataset.peek;
    } else {
      delete hud.dataset.autohide;
      delete hud.dataset.peek;
    }
    if (hotzone) hotzone.hidden = !on;
  }

  function peek() {
    if (!autoHide) return;
    clearTimeout(hideTimer);
    hud.dataset.peek = 'true';
  }

  function hideSoon() {
    if (!autoHide) return;
    clearTimeout(hideTimer);
    hideTimer = setTimeout(() => {
      if (hud.dataset.menuOpen === 'true') return;
      delete hud.dataset.peek;
    }, HIDE_DELAY_MS);
  }

  function showMode(mode) {
    const label = $('shortcut-fullscreen-label');
    const fileNotice = $('target-file-feedback');
    if (mode) {
      document.body.dataset.fullscreen = mode;
      if (label) label.textContent = '退出全屏';
      setAutoHide(true);
      if (fileNotice) screen.append(fileNotice);
    } else {
      delete document.body.dataset.fullscreen;
      if (label) label.textContent = '全屏';
      setAutoHide(false);
      if (fileNotice) document.body.append(fileNotice);
    }
  }

  // Returns true when both mechanisms are off again.
  async function restoreWindow() {
    if (screenIsFullscreen()) {
      try {
        await document.exitFullscreen();
        documentFullscreen = false;
      } catch {
        report('无法退出浏览器全屏，请按 Esc 重试');
        return false;
      }
    }
    documentFullscreen = false;
    if (nativeFullscreen) {
      const bind = nativeBinding();
      let ok = false;
      try {
        ok = bind ? (await bind(false)) === true : false;
      } catch {
        ok = false;
      }
      if (!ok) {
        report('无法还原窗口，请再次尝试退出全屏');
        return false;
      }
      nativeFullscreen = false;
    }
    return true;
  }

  async function finishLeave() {
    if (await restoreWindow()) {
      showMode('');
      return;
    }
    requested = true;
    showMode(screenIsFullscreen() ? 'document' : 'native');
  }

  async function enter() {
    if (requested || transitioning || !canCapture()) return;
    requested = true;
    transitioning = true;
    release();
    try {
      if (engineFullscreen()) {
        try {
          await screen.requestFullscreen({ navigationUI: 'hide' });
        } catch {
          // the native window can still fill the monitor
        }
        documentFullscreen = screenIsFullscreen();
      }
      const bind = nativeBinding();
      if (requested && bind) {
        let answer;
        try {
          answer = await bind(true);
        } catch {
          answer = false;
        }
        if (answer !== true) throw new Error('系统未能进入全屏');
        nativeFullscreen = true;
      }
      if (requested) {
        const mode = screenIsFullscreen() ? 'document' : nativeFullscreen ? 'native' : '';
        if (!mode) throw new Error('当前环境无法进入全屏');
        showMode(mode);
        capture();
      }
    } catch (err) {
      requested = false;
      report(err instanceof Error && err.message ? err.message : '无法进入全屏');
    } finally {
      if (!requested) await finishLeave();
      transitioning = false;
    }
  }

  async function leave() {
    if (!requested && !screenIsFullscreen() && !nativeFullscreen) return;
    requested = false;
    release();
    if (transitioning) return;
    transitioning = true;
    try {
      await finishLeave();
    } finally {
      transitioning = false;
    }
  }

  document.addEventListener('fullscreenchange', () => {
    const on = screenIsFullscreen();
    if (documentFullscreen && !on && !transitioning) {
      documentFullscreen = false;
      leave();
      return;
    }
    documentFullscreen = on;
  });

  if (hotzone) hotzone.addEventListener('pointerenter', peek);
  hud.addEventListener('pointerenter', peek);
  hud.addEventListener('pointerleave', hideSoon);
  screen.addEventListener('pointermove', (e) => {
    if (!autoHide) return;
    const top = screen.getBoundingClientRect().top;
    if (e.clientY - top <= EDGE_PX) peek();
    else if (hud.dataset.peek === 'true' && !hud.contains(e.target)) hideSoon();
  });

  return {
    get active() { return requested; },
    enter,
    leave,
    get available() { return engineFullscreen() || !!nativeBinding(); },
    toggle() { return requested ? leave() : enter(); },
  };
}
