// The page's entry: wires the home screen (host.js), the sessions (session.js), their view
// (view.js), input (input-wiring.js) and fullscreen together once the document has loaded.
import { PRESET_STORAGE_KEY, desktopKeyFromHash, errorText, log, parseInviteInput } from './logic.js';
import { initializeDesktop } from './host.js';
import { logClient } from './logs.js';
import { initializeShortcutSettings } from './shortcut-settings.js';
import { initializeUpdates, setNearbyPeerCount } from './updates.js';
import { makeFullscreen } from './fullscreen.js';
import { wireInput } from './input-wiring.js';
import {
  activeSession,
  applyLiveQuality,
  canCapture,
  connect,
  endAll,
  openSessions,
  prepareQualityMenu,
  processPendingReconnects,
  renderSessionTabs,
  resizeActive,
  saveSessionsForRestart,
  selectDeviceSession,
  send,
  showStatusOfActive,
  startSessions,
  switchSession,
  toggleVoice,
} from './session.js';
import {
  formatShortcutPair,
  isShortcutRecording,
  loadSwitchShortcuts,
  onSwitchShortcutsChange,
  syncNativeSwitchShortcuts,
} from './shortcuts.js';
import { buildQualityMenu, closeQualityMenu, qualityMenuOpen, showError, toggleTelemetry } from './view.js';

const $ = (id) => document.getElementById(id);

function restorePreset() {
  const select = $('preset');
  try {
    const stored = localStorage.getItem(PRESET_STORAGE_KEY);
    if (stored && [...select.options].some((o) => o.value === stored)) select.value = stored;
  } catch {
    // storage unavailable
  }
  select.addEventListener('change', () => {
    try { localStorage.setItem(PRESET_STORAGE_KEY, select.value); } catch { /* ignored */ }
  });
}

function wireConnectionForm() {
  $('connection-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const invite = parseInviteInput($('invite').value);
    if (!invite) {
      showError('请粘贴被控电脑显示的完整配对链接');
      return;
    }
    try {
      await connect(invite, $('preset').value, {});
      $('manual-backdrop').hidden = true;
    } catch (err) {
      showError(errorText(err, '无法开启远程桌面。'));
    }
  });
}

function start() {
  let switchShortcuts = loadSwitchShortcuts();
  let fullscreen = null;
  const input = wireInput({
    active: activeSession,
    sessions: openSessions,
    canCapture,
    send,
    switchSession,
    toggleVoice,
    shortcuts: () => switchShortcuts,
    menuOpen: qualityMenuOpen,
    closeMenu: closeQualityMenu,
    fullscreen: () => fullscreen,
  });
  fullscreen = makeFullscreen(canCapture, input.capture, input.release, showStatusOfActive);
  startSessions({
    capture: input.capture,
    release: input.release,
    captured: input.captured,
    leaveFullscreen: () => fullscreen.leave(),
    shortcutText: () => formatShortcutPair(switchShortcuts),
    preset: () => $('preset').value,
  });

  $('shortcut-fullscreen').addEventListener('click', () => fullscreen.toggle());
  $('mic-hint').addEventListener('click', toggleVoice);
  $('stats').addEventListener('click', () => toggleTelemetry(activeSession()));
  // Called by the native keyboard hook while input is captured.
  window.__tavimorSwitchSession = (direction) => {
    if (isShortcutRecording()) return;
    switchSession(direction === 'prev' ? -1 : 1);
  };
  onSwitchShortcutsChange((pair) => {
    switchShortcuts = pair;
    renderSessionTabs();
  });
  syncNativeSwitchShortcuts(switchShortcuts);
  restorePreset();
  buildQualityMenu(prepareQualityMenu, applyLiveQuality);
  wireConnectionForm();
  new ResizeObserver(resizeActive).observe($('screen'));
  window.addEventListener('pagehide', endAll);
  window.addEventListener('error', (e) => {
    log('error', 'js-error', e.message, e.filename, e.lineno);
    logClient('js-error', `${e.message} (${e.filename}:${e.lineno})`, '', 'error');
  });
  window.addEventListener('unhandledrejection', (e) => {
    const r = e.reason;
    const text = r && r.stack ? r.stack : String(r && r.message ? r.message : r);
    log('error', 'js-reject', text);
    logClient('js-reject', text, '', 'error');
  });
  initializeDesktop(
    (invite, meta) => connect(invite, meta && meta.preset ? meta.preset : $('preset').value, meta || {}),
    {
      onDevicesUpdated: (devices) => {
        processPendingReconnects(devices);
        setNearbyPeerCount(Array.isArray(devices) ? devices.length : 0);
      },
      selectConnected: selectDeviceSession,
    },
  );
  initializeShortcutSettings();
  initializeUpdates(desktopKeyFromHash(window.location.hash), () => document.getElementById('open-settings').click(),
    saveSessionsForRestart);
}

start();
