// The switch-shortcut block of the settings dialog: shows the two stored shortcuts and records a
// new one for a slot from the next key combination pressed.
import {
  formatShortcut,
  loadSwitchShortcuts,
  resetSwitchShortcuts,
  saveSwitchShortcuts,
  sameShortcut,
  setShortcutRecording,
  shortcutFromEvent,
} from './shortcuts.js';

export function initializeShortcutSettings() {
  const $ = (id) => document.getElementById(id);
  const buttons = { prev: $('shortcut-prev'), next: $('shortcut-next') };
  const error = $('shortcut-error');
  const backdrop = $('settings-backdrop');
  if (!buttons.prev || !buttons.next || !error || !backdrop) return;

  let pair = loadSwitchShortcuts();
  let recording = '';

  function showError(text) {
    error.textContent = text || '';
    error.hidden = !text;
  }

  function render() {
    for (const slot of ['prev', 'next']) {
      buttons[slot].textContent = recording === slot ? '请按下快捷键…' : formatShortcut(pair[slot]);
      buttons[slot].classList.toggle('recording', recording === slot);
    }
  }

  function stop() {
    recording = '';
    setShortcutRecording(false);
    render();
  }

  function start(slot) {
    if (recording === slot) {
      stop();
      return;
    }
    recording = slot;
    setShortcutRecording(true);
    showError('');
    render();
  }

  function onKey(e) {
    if (!recording) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    if (e.code === 'Escape' || e.key === 'Escape') {
      stop();
      return;
    }
    const got = shortcutFromEvent(e);
    if (got.ignore) return;
    if (got.error) {
      showError(got.error);
      return;
    }
    const other = recording === 'prev' ? 'next' : 'prev';
    if (sameShortcut(got.spec, pair[other])) {
      showError('上一个与下一个设备的快捷键不能相同');
      return;
    }
    pair = saveSwitchShortcuts({ ...pair, [recording]: got.spec });
    showError('');
    stop();
  }

  buttons.prev.addEventListener('click', () => start('prev'));
  buttons.next.addEventListener('click', () => start('next'));
  $('shortcut-reset').addEventListener('click', () => {
    pair = resetSwitchShortcuts();
    showError('');
    stop();
  });
  // Captured before every other key handler of the page.
  window.addEventListener('keydown', onKey, true);
  // Opening the settings reloads the stored pair; closing them ends a recording.
  new MutationObserver(() => {
    if (backdrop.hidden) {
      if (recording) stop();
    } else {
      pair = loadSwitchShortcuts();
      showError('');
      render();
    }
  }).observe(backdrop, { attributes: true, attributeFilter: ['hidden'] });
  render();
}
