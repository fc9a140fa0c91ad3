// Remembered devices and Wake-on-LAN: every device discovery has shown with a MAC is remembered
// (at most 24, oldest dropped first); those not announcing now are listed as offline devices with
// a button that asks this program to send the magic packet.
import { deviceCardParts } from './nearby.js';

export const KNOWN_KEY = 'tavimor.knownDevices.v1';
export const MAX_KNOWN = 24;

// Trimmed, lower case, hyphens as colons; six pairs or twelve digits; no zero and no group address.
export function normalizeMac(text) {
  if (typeof text !== 'string') return '';
  let s = text.trim().toLowerCase().replaceAll('-', ':');
  if (/^[0-9a-f]{12}$/.test(s)) s = s.match(/../g).join(':');
  if (!/^([0-9a-f]{2}:){5}[0-9a-f]{2}$/.test(s)) return '';
  if (s === '00:00:00:00:00:00' || (parseInt(s.slice(0, 2), 16) & 1) === 1) return '';
  return s;
}

export function loadKnown(storage) {
  try {
    const list = JSON.parse(storage.getItem(KNOWN_KEY) || '[]');
    if (!Array.isArray(list)) return [];
    const out = [];
    for (const e of list) {
      const mac = normalizeMac(e && e.mac);
      if (!mac || typeof e.name !== 'string' || !e.name) continue;
      out.push({ mac, name: e.name, address: typeof e.address === 'string' ? e.address : '' });
    }
    return out;
  } catch {
    return [];
  }
}

// The remembered list after a status: online devices move to the end with their current name and
// address; the list is cut to 24 from the oldest end.
export function remember(known, devices) {
  const list = known.slice();
  const online = new Set();
  let changed = false;
  for (const d of devices || []) {
    const mac = normalizeMac(d && d.mac);
    if (!mac) continue;
    online.add(mac);
    const i = list.findIndex((e) => e.mac === mac);
    const entry = { mac, name: d.name, address: d.address || '' };
    if (i < 0 || list[i].name !== entry.name || list[i].address !== entry.address) changed = true;
    if (i >= 0) list.splice(i, 1);
    list.push(entry);
  }
  while (list.length > MAX_KNOWN) {
    list.shift();
    changed = true;
  }
  return { list, online, changed };
}

// Newest first.
export function offline(known, online) {
  return known.filter((e) => !online.has(e.mac)).reverse();
}

export function offlineAddressLine(entry) {
  return entry.address ? `${entry.address} · 离线` : '离线';
}

let send = null;
let known = [];
let online = new Set();
let offered = false;
let drawnKey = '';
let feedbackTimer = 0;
const $ = (id) => document.getElementById(id);

function store() {
  try {
    localStorage.setItem(KNOWN_KEY, JSON.stringify(known));
  } catch {
    /* storage errors are ignored */
  }
}

function feedback(text, isError) {
  const el = $('wake-feedback');
  el.textContent = text;
  el.dataset.error = isError ? 'true' : 'false';
  el.hidden = false;
  clearTimeout(feedbackTimer);
  feedbackTimer = setTimeout(() => { el.hidden = true; }, isError ? 6000 : 4000);
}

async function wake(entry, button) {
  if (button.disabled) return;
  button.disabled = true;
  button.textContent = '唤醒中…';
  try {
    const payload = entry.address ? { mac: entry.mac, address: entry.address } : { mac: entry.mac };
    const answer = await send(payload);
    if (!answer || answer.sent !== true) throw new Error('未能发送唤醒请求。');
    feedback(`已向「${entry.name}」发送开机指令，上线后会自动出现在上方。`, false);
  } catch (err) {
    feedback(err instanceof Error && err.name === 'Error' && err.message ? err.message : '未能发送唤醒请求，请重试。', true);
  } finally {
    button.disabled = false;
    button.textContent = '唤醒';
  }
}

function draw(force = false) {
  const list = offline(known, online);
  const section = $('offline-section');
  if (!section) return;
  section.hidden = !(offered && list.length > 0);
  const key = JSON.stringify(list);
  if (!force && key === drawnKey) return;
  drawnKey = key;
  $('offline-list').replaceChildren(...list.map((entry) => {
    const card = document.createElement('div');
    card.className = 'device-card offline-card';
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'wake-button';
    button.textContent = '唤醒';
    button.addEventListener('click', () => wake(entry, button));
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'remove-button';
    remove.textContent = '✕';
    remove.title = '移除此记录';
    remove.setAttribute('aria-label', `移除离线设备 ${entry.name}`);
    remove.addEventListener('click', () => {
      known = known.filter((e) => e.mac !== entry.mac);
      store();
      draw(true);
    });
    card.append(...deviceCardParts(entry.name, offlineAddressLine(entry)), button, remove);
    return card;
  }));
}

export function initializeWake(sender) {
  send = sender;
  try {
    known = loadKnown(localStorage);
  } catch {
    known = [];
  }
}

export function updateWake(status) {
  offered = !!(status && status.wake === true);
  const r = remember(known, status && Array.isArray(status.devices) ? status.devices : []);
  known = r.list;
  online = r.online;
  if (r.changed) store();
  draw();
}
