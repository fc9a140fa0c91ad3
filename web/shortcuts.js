// Session-switch shortcuts: the stored pair, validation, display and the hand-over to the native
// keyboard hook (which catches them while input is captured). No DOM access, so node can test it.
import { storageKey } from './logic.js';

export const SWITCH_SHORTCUTS_KEY = storageKey('switchShortcuts', 1);

export const DEFAULT_SWITCH_SHORTCUTS = Object.freeze({
  prev: Object.freeze({ code: 'ArrowLeft', ctrl: true, alt: true, shift: false, meta: false }),
  next: Object.freeze({ code: 'ArrowRight', ctrl: true, alt: true, shift: false, meta: false }),
});

const MODIFIER_CODES = new Set(['ControlLeft', 'ControlRight', 'AltLeft', 'AltRight', 'ShiftLeft', 'ShiftRight', 'MetaLeft', 'MetaRight']);
const RESERVED_CODES = new Set(['F8', 'F11', 'Escape']);

const VK_TABLE = {
  Tab: 0x09, Space: 0x20, PageUp: 0x21, PageDown: 0x22, End: 0x23, Home: 0x24,
  ArrowLeft: 0x25, ArrowUp: 0x26, ArrowRight: 0x27, ArrowDown: 0x28,
  Semicolon: 0xba, Equal: 0xbb, Comma: 0xbc, Minus: 0xbd, Period: 0xbe, Slash: 0xbf, Backquote: 0xc0,
  BracketLeft: 0xdb, Backslash: 0xdc, BracketRight: 0xdd, Quote: 0xde,
};

const KEY_LABELS = {
  ArrowLeft: '←', ArrowRight: '→', ArrowUp: '↑', ArrowDown: '↓', BracketLeft: '[', BracketRight: ']',
  Backquote: '`', Minus: '-', Equal: '=', Comma: ',', Period: '.', Slash: '/', Backslash: '\\',
  Semicolon: ';', Quote: "'", PageUp: 'PgUp', PageDown: 'PgDn', Space: 'Space', Tab: 'Tab', Home: 'Home', End: 'End',
};

function functionKeyNumber(code) {
  const m = /^F([1-9]|1[0-2])$/.exec(code);
  return m ? Number(m[1]) : 0;
}

// Windows virtual-key code of a DOM key code, 0 when the hook cannot take it.
export function codeToVK(code) {
  if (typeof code !== 'string') return 0;
  if (Object.prototype.hasOwnProperty.call(VK_TABLE, code)) return VK_TABLE[code];
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1].charCodeAt(0);
  m = /^Digit([0-9])$/.exec(code);
  if (m) return 0x30 + Number(m[1]);
  m = /^Numpad([0-9])$/.exec(code);
  if (m) return 0x60 + Number(m[1]);
  const f = functionKeyNumber(code);
  return f ? 0x70 + f - 1 : 0;
}

export function keyLabel(code) {
  if (Object.prototype.hasOwnProperty.call(KEY_LABELS, code)) return KEY_LABELS[code];
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1];
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1];
  m = /^Numpad([0-9])$/.exec(code);
  if (m) return `Num${m[1]}`;
  return String(code);
}

function toSpec(value) {
  if (!value || typeof value !== 'object') return null;
  return {
    code: typeof value.code === 'string' ? value.code : '',
    ctrl: value.ctrl === true,
    alt: value.alt === true,
    shift: value.shift === true,
    meta: value.meta === true,
  };
}

function isValidShortcut(spec) {
  if (!spec || typeof spec.code !== 'string' || !spec.code) return false;
  if (MODIFIER_CODES.has(spec.code) || RESERVED_CODES.has(spec.code)) return false;
  return functionKeyNumber(spec.code) > 0 || spec.ctrl === true || spec.alt === true || spec.meta === true;
}

function normalizePair(pair) {
  const out = {};
  for (const slot of ['prev', 'next']) {
    const spec = toSpec(pair && pair[slot]);
    out[slot] = spec && isValidShortcut(spec) ? spec : { ...DEFAULT_SWITCH_SHORTCUTS[slot] };
  }
  return out;
}

export function sameShortcut(a, b) {
  return !!a && !!b && a.code === b.code && !!a.ctrl === !!b.ctrl && !!a.alt === !!b.alt &&
    !!a.shift === !!b.shift && !!a.meta === !!b.meta;
}

export function matchesShortcut(event, spec) {
  return !!event && !!spec && event.code === spec.code && !!event.ctrlKey === !!spec.ctrl &&
    !!event.altKey === !!spec.alt && !!event.shiftKey === !!spec.shift && !!event.metaKey === !!spec.meta;
}

// A recorded key press: {spec} when usable, {ignore: true} for a lone modifier, else {error}.
export function shortcutFromEvent(event) {
  const code = event && typeof event.code === 'string' ? event.code : '';
  if (!code || MODIFIER_CODES.has(code)) return { ignore: true };
  if (RESERVED_CODES.has(code)) return { error: 'F8、F11 和 Esc 为保留按键，请换用其他组合键' };
  const spec = { code, ctrl: !!event.ctrlKey, alt: !!event.altKey, shift: !!event.shiftKey, meta: !!event.metaKey };
  if (!isValidShortcut(spec)) return { error: '请配合 Ctrl、Alt 或 Win 键使用（或使用 F1–F12 功能键）' };
  if (!codeToVK(code)) return { error: '暂不支持此按键作为切换快捷键，请换用方向键、字母、数字或方括号等' };
  return { spec };
}

function modifierNames(spec) {
  const names = [];
  if (spec.ctrl) names.push('Ctrl');
  if (spec.alt) names.push('Alt');
  if (spec.shift) names.push('Shift');
  if (spec.meta) names.push('Win');
  return names;
}

export function formatShortcut(spec) {
  return [...modifierNames(spec), keyLabel(spec.code)].join('+');
}

export function formatShortcutPair(pair) {
  const p = modifierNames(pair.prev);
  const n = modifierNames(pair.next);
  if (p.join('+') === n.join('+')) {
    const prefix = p.length ? `${p.join('+')}+` : '';
    return `${prefix}${keyLabel(pair.prev.code)}/${keyLabel(pair.next.code)}`;
  }
  return `${formatShortcut(pair.prev)} / ${formatShortcut(pair.next)}`;
}

function storage() {
  try {
    return globalThis.localStorage || null;
  } catch {
    return null;
  }
}

export function loadSwitchShortcuts() {
  try {
    const raw = storage()?.getItem(SWITCH_SHORTCUTS_KEY);
    return normalizePair(raw ? JSON.parse(raw) : null);
  } catch {
    return normalizePair(null);
  }
}

const listeners = new Set();
let recording = false;

export function onSwitchShortcutsChange(listener) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function syncNativeSwitchShortcuts(pair = loadSwitchShortcuts()) {
  const bind = globalThis.corvantisSwitchShortcuts;
  if (typeof bind !== 'function') return;
  const native = (s) => ({ vk: codeToVK(s.code), ctrl: s.ctrl, alt: s.alt, shift: s.shift, meta: s.meta });
  try {
    Promise.resolve(bind(native(pair.prev), native(pair.next))).catch(() => {});
  } catch {
    // the hook keeps its previous pair
  }
}

export function saveSwitchShortcuts(shortcuts) {
  const pair = normalizePair(shortcuts);
  try {
    storage()?.setItem(SWITCH_SHORTCUTS_KEY, JSON.stringify(pair));
  } catch {
    // storage full or disabled: the pair still applies to this page
  }
  syncNativeSwitchShortcuts(pair);
  for (const listener of listeners) {
    try { listener(pair); } catch { /* a listener's fault stays its own */ }
  }
  return pair;
}

export function resetSwitchShortcuts() {
  return saveSwitchShortcuts(DEFAULT_SWITCH_SHORTCUTS);
}

export function setShortcutRecording(on) {
  recording = !!on;
}

export function isShortcutRecording() {
  return recording;
}
