// The remote view: banners and notices, the status line and statistics, the picture's size, the
// session tabs and switcher, the quality menu and the input hint. It only draws what it is handed
// (sessions, the active one, callbacks); the DOM is touched inside functions only.
import { PRESETS, fitPicture, normalizePreset, qualityButtonLabel } from './logic.js';

const $ = (id) => document.getElementById(id);

let switchToastTimer = 0;
let telemetryOpen = false;

// ---- banners and notices ----

export function showError(message) {
  const el = $('error');
  el.textContent = message || '';
  el.hidden = !message;
}

export function showSwitchToast(message, isError = false) {
  const el = $('switch-feedback');
  el.textContent = message;
  if (isError) el.dataset.error = 'true'; else delete el.dataset.error;
  el.hidden = false;
  clearTimeout(switchToastTimer);
  switchToastTimer = setTimeout(() => { el.hidden = true; }, isError ? 7000 : 1800);
}

export function showStatus(label, live) {
  const el = $('status');
  el.textContent = label;
  el.dataset.live = live ? 'true' : 'false';
}

// ---- statistics ----

export function showStats(session) {
  const stats = $('stats');
  stats.textContent = session ? session.statsText : '';
  stats.hidden = !stats.textContent;
  syncTelemetry(session);
}

function syncTelemetry(session) {
  const panel = $('stream-telemetry');
  const text = session ? session.telemetryText : '';
  panel.textContent = text;
  panel.hidden = !telemetryOpen || !text;
  if (session && session.telemetryWarn) panel.dataset.warn = 'true'; else delete panel.dataset.warn;
}

// A click on the short statistics opens or closes the detailed line.
export function toggleTelemetry(session) {
  telemetryOpen = !telemetryOpen;
  syncTelemetry(session);
}

// ---- picture ----

// A hidden, waiting picture with its video element, placed on the screen's stage.
export function newPicture() {
  const picture = document.createElement('div');
  picture.className = 'picture';
  picture.dataset.waiting = 'true';
  picture.hidden = true;
  const video = document.createElement('video');
  video.autoplay = true;
  video.muted = true;
  video.playsInline = true;
  video.disablePictureInPicture = true;
  picture.append(video);
  $('screen-stage').append(picture);
  return { picture, video };
}

export function sizePicture(session) {
  const picture = session.picture;
  const screen = $('screen');
  const fit = session.hasFrame
    ? fitPicture(screen.clientWidth, screen.clientHeight, session.video.videoWidth, session.video.videoHeight)
    : null;
  if (!fit) {
    picture.dataset.waiting = 'true';
    picture.style.removeProperty('width');
    picture.style.removeProperty('height');
    picture.style.removeProperty('left');
    picture.style.removeProperty('top');
    return;
  }
  delete picture.dataset.waiting;
  picture.style.width = `${fit.width}px`;
  picture.style.height = `${fit.height}px`;
  picture.style.left = `${fit.left}px`;
  picture.style.top = `${fit.top}px`;
}

// The box of the shown picture, or null while none is shown.
export function pictureBox(session) {
  if (!session || session.picture.hidden || session.picture.dataset.waiting === 'true') return null;
  return session.video.getBoundingClientRect();
}

// ---- home and remote ----

export function showRemote(session, sessions) {
  for (const s of sessions) s.picture.hidden = s !== session;
  $('workspace').hidden = true;
  $('remote').hidden = false;
  document.body.dataset.remote = 'true';
  $('loading').hidden = session.hasFrame;
  showStatus(session.statusLabel, session.statusLive);
  showStats(session);
  sizePicture(session);
}

export function remoteShown() {
  return !$('remote').hidden;
}

export function showHomeScreen(previous, message) {
  if (previous) previous.picture.hidden = true;
  $('remote').hidden = true;
  $('workspace').hidden = false;
  delete document.body.dataset.remote;
  showError(message || '');
}

export function hideLoading() {
  $('loading').hidden = true;
}

// The pairing link field, when the home screen shows it.
export function focusInvite() {
  const invite = $('invite');
  if (invite && !invite.closest('[hidden]')) invite.focus();
}

// ---- tabs and switching ----

// `actions`: home(), activate(session), close(session).
export function renderTabs(sessions, active, shortcutText, actions) {
  const strip = $('session-tabs');
  strip.replaceChildren();
  strip.hidden = sessions.length === 0;
  if (sessions.length > 0) {
    const home = document.createElement('button');
    home.type = 'button';
    home.className = 'session-tab';
    home.textContent = '设备';
    home.title = '返回设备列表（可同时连接更多电脑）';
    home.setAttribute('aria-selected', active ? 'false' : 'true');
    home.addEventListener('click', () => actions.home());
    strip.append(home);
  }
  for (const session of sessions) {
    const tab = document.createElement('button');
    tab.type = 'button';
    tab.className = 'session-tab';
    tab.setAttribute('aria-selected', session === active ? 'true' : 'false');
    const dot = document.createElement('span');
    dot.className = 'tab-dot';
    dot.dataset.live = session.hasFrame ? 'true' : 'false';
    const name = document.createElement('span');
    name.className = 'tab-name';
    name.textContent = session.name;
    const close = document.createElement('span');
    close.className = 'tab-close';
    close.textContent = '✕';
    close.title = `断开 ${session.name}`;
    close.addEventListener('click', (e) => {
      e.stopPropagation();
      actions.close(session);
    });
    tab.append(dot, name, close);
    tab.addEventListener('click', () => actions.activate(session));
    strip.append(tab);
  }

  const several = sessions.length >= 2;
  const switcher = $('hud-switcher');
  switcher.replaceChildren();
  if (several) {
    for (const session of sessions) {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = session.name;
      b.title = `切换到 ${session.name}`;
      if (session === active) b.setAttribute('aria-current', 'true');
      b.addEventListener('click', () => actions.activate(session));
      switcher.append(b);
    }
  }
  switcher.hidden = !several;
  $('switch-hint-keys').textContent = shortcutText;
  $('switch-hint').hidden = !several;
  for (const sep of document.querySelectorAll('#remote-hud .switch-sep')) sep.hidden = !several;
}

// ---- input hint ----

export function renderCaptureHint(captured, active, sessions) {
  for (const el of [$('screen'), active && active.picture]) {
    if (!el) continue;
    if (captured) el.dataset.captured = 'true'; else delete el.dataset.captured;
  }
  for (const s of sessions) if (s !== active) delete s.picture.dataset.captured;
  $('input-hint-key').hidden = !captured;
  $('input-hint-label').textContent = captured ? '释放键鼠' : '点击画面操作键鼠';
}

// ---- microphone hint ----

export function renderMicHint(enabled, live) {
  const label = !enabled ? '麦克风 关' : live ? '麦克风 开' : '麦克风 开·未就绪';
  $('mic-hint-label').textContent = label;
  const hint = $('mic-hint');
  if (enabled && live) hint.dataset.live = 'true'; else delete hint.dataset.live;
  hint.setAttribute('aria-pressed', enabled ? 'true' : 'false');
}

// ---- quality menu ----

export function renderQuality(session) {
  $('hud-quality-label').textContent = qualityButtonLabel(session);
  for (const item of $('hud-quality-popover').querySelectorAll('button[data-preset]')) {
    item.setAttribute('aria-checked', item.dataset.preset === normalizePreset(session.preset) ? 'true' : 'false');
  }
}

// One item a preset; `onOpen()` runs before the menu opens, `onChoose(preset)` on a choice.
export function buildQualityMenu(onOpen, onChoose) {
  const menu = $('hud-quality-popover');
  for (const p of PRESETS) {
    const item = document.createElement('button');
    item.type = 'button';
    item.setAttribute('role', 'menuitemradio');
    item.dataset.preset = p.id;
    const name = document.createElement('span');
    name.textContent = p.name;
    const sub = document.createElement('span');
    sub.className = 'sub';
    sub.textContent = p.sub;
    item.append(name, sub);
    item.addEventListener('click', () => onChoose(p.id));
    menu.append(item);
  }
  $('hud-quality-btn').addEventListener('click', (e) => {
    e.stopPropagation();
    if (menu.hidden) {
      onOpen();
      openQualityMenu();
    } else {
      closeQualityMenu();
    }
  });
  document.addEventListener('pointerdown', (e) => {
    if (!menu.hidden && !e.target.closest('.hud-quality')) closeQualityMenu();
  });
}

function openQualityMenu() {
  $('hud-quality-popover').hidden = false;
  $('hud-quality-btn').setAttribute('aria-expanded', 'true');
  $('remote-hud').dataset.menuOpen = 'true';
}

export function closeQualityMenu() {
  $('hud-quality-popover').hidden = true;
  $('hud-quality-btn').setAttribute('aria-expanded', 'false');
  delete $('remote-hud').dataset.menuOpen;
}

export function qualityMenuOpen() {
  return !$('hud-quality-popover').hidden;
}
