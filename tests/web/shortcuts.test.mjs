// Unit tests of the session-switch shortcuts (web/shortcuts.js) with an in-memory page storage.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import * as S from '../../web/shortcuts.js';

class MemoryStorage {
  constructor() { this.map = new Map(); this.failWrites = false; }
  getItem(k) { return this.map.has(k) ? this.map.get(k) : null; }
  setItem(k, v) { if (this.failWrites) throw new Error('QuotaExceededError'); this.map.set(k, String(v)); }
  removeItem(k) { this.map.delete(k); }
}

const key = (code, mods = {}) => ({ code, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods });
const spec = (code, mods = {}) => ({ code, ctrl: false, alt: false, shift: false, meta: false, ...mods });

beforeEach(() => {
  globalThis.localStorage = new MemoryStorage();
  delete globalThis.corvantisSwitchShortcuts;
});

test('storage key and defaults', () => {
  assert.equal(S.SWITCH_SHORTCUTS_KEY, 'tavimor.switchShortcuts.v1');
  assert.equal(S.formatShortcutPair(S.DEFAULT_SWITCH_SHORTCUTS), 'Ctrl+Alt+←/→');
  assert.deepEqual(S.loadSwitchShortcuts(), {
    prev: spec('ArrowLeft', { ctrl: true, alt: true }),
    next: spec('ArrowRight', { ctrl: true, alt: true }),
  });
});

test('virtual-key table', () => {
  const cases = [['Tab', 0x09], ['ArrowRight', 0x27], ['KeyA', 0x41], ['KeyZ', 0x5a], ['Digit0', 0x30], ['Digit9', 0x39],
    ['F1', 0x70], ['F12', 0x7b], ['F13', 0], ['Numpad7', 0x67], ['Quote', 0xde], ['BracketLeft', 0xdb],
    ['IntlBackslash', 0], ['', 0], [undefined, 0], ['Keya', 0]];
  for (const [code, vk] of cases) assert.equal(S.codeToVK(code), vk, String(code));
});

test('key labels and formatting', () => {
  for (const [code, label] of [['KeyQ', 'Q'], ['Digit3', '3'], ['Numpad4', 'Num4'], ['PageDown', 'PgDn'], ['Backslash', '\\'], ['F5', 'F5']]) {
    assert.equal(S.keyLabel(code), label, code);
  }
  assert.equal(S.formatShortcut(spec('KeyK', { ctrl: true, shift: true, meta: true })), 'Ctrl+Shift+Win+K');
  assert.equal(S.formatShortcut(spec('F5')), 'F5');
  assert.equal(S.formatShortcutPair({ prev: spec('BracketLeft', { alt: true }), next: spec('BracketRight', { alt: true }) }), 'Alt+[/]');
  assert.equal(S.formatShortcutPair({ prev: spec('F5'), next: spec('F6') }), 'F5/F6');
  assert.equal(S.formatShortcutPair({ prev: spec('KeyA', { ctrl: true }), next: spec('KeyB', { alt: true }) }), 'Ctrl+A / Alt+B');
});

test('recording a key press', () => {
  const cases = [
    [key('ShiftLeft', { shiftKey: true }), { ignore: true }],
    [key('ControlRight', { ctrlKey: true }), { ignore: true }],
    [key('F11'), { error: 'F8、F11 和 Esc 为保留按键，请换用其他组合键' }],
    [key('Escape', { ctrlKey: true }), { error: 'F8、F11 和 Esc 为保留按键，请换用其他组合键' }],
    [key('KeyA', { shiftKey: true }), { error: '请配合 Ctrl、Alt 或 Win 键使用（或使用 F1–F12 功能键）' }],
    [key('KeyA'), { error: '请配合 Ctrl、Alt 或 Win 键使用（或使用 F1–F12 功能键）' }],
    [key('IntlRo', { ctrlKey: true }), { error: '暂不支持此按键作为切换快捷键，请换用方向键、字母、数字或方括号等' }],
    [key('F5'), { spec: spec('F5') }],
    [key('KeyJ', { metaKey: true, shiftKey: true }), { spec: spec('KeyJ', { meta: true, shift: true }) }],
  ];
  for (const [event, want] of cases) assert.deepEqual(S.shortcutFromEvent(event), want, JSON.stringify(event));
});

test('matching needs every modifier equal', () => {
  const prev = S.DEFAULT_SWITCH_SHORTCUTS.prev;
  assert.equal(S.matchesShortcut(key('ArrowLeft', { ctrlKey: true, altKey: true }), prev), true);
  assert.equal(S.matchesShortcut(key('ArrowLeft', { ctrlKey: true, altKey: true, shiftKey: true }), prev), false);
  assert.equal(S.matchesShortcut(key('ArrowLeft', { ctrlKey: true }), prev), false);
  assert.equal(S.matchesShortcut(key('ArrowRight', { ctrlKey: true, altKey: true }), prev), false);
  assert.equal(S.sameShortcut(prev, spec('ArrowLeft', { ctrl: true, alt: true })), true);
  assert.equal(S.sameShortcut(prev, spec('ArrowLeft', { ctrl: true, alt: true, meta: true })), false);
});

test('a stored pair with one invalid slot keeps the valid one', () => {
  localStorage.setItem(S.SWITCH_SHORTCUTS_KEY, JSON.stringify({ prev: spec('KeyA', { shift: true }), next: spec('F6') }));
  const pair = S.loadSwitchShortcuts();
  assert.deepEqual(pair.prev, S.DEFAULT_SWITCH_SHORTCUTS.prev);
  assert.deepEqual(pair.next, spec('F6'));
  localStorage.setItem(S.SWITCH_SHORTCUTS_KEY, '{not json');
  assert.deepEqual(S.loadSwitchShortcuts(), {
    prev: { ...S.DEFAULT_SWITCH_SHORTCUTS.prev }, next: { ...S.DEFAULT_SWITCH_SHORTCUTS.next } });
});

test('saving normalises, stores, syncs the hook and tells listeners', async () => {
  const calls = [];
  globalThis.corvantisSwitchShortcuts = (...args) => { calls.push(args); return Promise.resolve(true); };
  const seen = [];
  const remove = S.onSwitchShortcutsChange((pair) => seen.push(pair));
  const pair = S.saveSwitchShortcuts({ prev: spec('F5'), next: spec('F11') });
  remove();
  assert.deepEqual(pair, { prev: spec('F5'), next: { ...S.DEFAULT_SWITCH_SHORTCUTS.next } });
  assert.deepEqual(JSON.parse(localStorage.getItem(S.SWITCH_SHORTCUTS_KEY)), pair);
  assert.deepEqual(calls, [[{ vk: 0x74, ctrl: false, alt: false, shift: false, meta: false },
    { vk: 0x27, ctrl: true, alt: true, shift: false, meta: false }]]);
  assert.equal(seen.length, 1);
  S.resetSwitchShortcuts();
  assert.equal(seen.length, 1, 'a removed listener is not called');
  assert.deepEqual(S.loadSwitchShortcuts(), { prev: { ...S.DEFAULT_SWITCH_SHORTCUTS.prev }, next: { ...S.DEFAULT_SWITCH_SHORTCUTS.next } });
});

test('storage and binding failures are ignored', () => {
  localStorage.failWrites = true;
  globalThis.corvantisSwitchShortcuts = () => Promise.reject('no hook');
  const pair = S.saveSwitchShortcuts({ prev: spec('F1'), next: spec('F2') });
  assert.deepEqual(pair, { prev: spec('F1'), next: spec('F2') });
  globalThis.corvantisSwitchShortcuts = () => { throw new Error('boom'); };
  assert.doesNotThrow(() => S.syncNativeSwitchShortcuts(pair));
  delete globalThis.localStorage;
  assert.deepEqual(S.loadSwitchShortcuts().prev, S.DEFAULT_SWITCH_SHORTCUTS.prev);
});

test('recording flag', () => {
  S.setShortcutRecording(true);
  assert.equal(S.isShortcutRecording(), true);
  S.setShortcutRecording(false);
  assert.equal(S.isShortcutRecording(), false);
});
