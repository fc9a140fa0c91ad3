// Auto-reconnect records: sessions remembered for a few minutes across a restart (this program's
// or the host's own update) and matched against the discovered devices. No DOM; the storage is
// handed in so node's test runner can use a plain object.
import { inviteHost, storageKey } from './logic.js';

export const RECONNECT_STORAGE_KEY = storageKey('autoReconnect', 1);
export const OWN_RESTART_TTL_MS = 3 * 60 * 1000;
export const HOST_UPDATE_TTL_MS = 2 * 60 * 1000;
// Time for a restarted host to open its listener after it shows up in discovery.
export const RECONNECT_DELAY_MS = 450;

// Members in the stored order; the format outlives a restart, so it must stay readable.
export function makeRecord({ name, ip, mac, oldDeviceId, preset, wasActive, waitForNewId, expiresAt }) {
  return {
    name: String(name || ''),
    ip: String(ip || ''),
    mac: String(mac || ''),
    oldDeviceId: String(oldDeviceId || ''),
    preset: String(preset || ''),
    wasActive: !!wasActive,
    waitForNewId: !!waitForNewId,
    expiresAt: Number(expiresAt) || 0,
  };
}

function validRecord(r) {
  return !!r && typeof r === 'object' && typeof r.name === 'string' && Number.isFinite(r.expiresAt);
}

const unexpired = (records, now) => records.filter((r) => r.expiresAt > now);

// Page start: the unexpired stored records, none trying. The key goes when none is left.
export function loadRecords(storage, now) {
  let list = [];
  try {
    const raw = storage.getItem(RECONNECT_STORAGE_KEY);
    if (raw === null || raw === undefined) return [];
    const parsed = JSON.parse(raw);
    if (Array.isArray(parsed)) list = parsed.filter(validRecord).map((r) => ({ ...makeRecord(r), trying: false }));
    list = unexpired(list, now);
    if (list.length === 0) storage.removeItem(RECONNECT_STORAGE_KEY);
  } catch {
    return [];
  }
  return list;
}

// Stores the unexpired records without their in-memory "trying" flag.
export function persistRecords(storage, records, now) {
  const keep = unexpired(records, now).map(makeRecord);
  try {
    if (keep.length === 0) storage.removeItem(RECONNECT_STORAGE_KEY);
    else storage.setItem(RECONNECT_STORAGE_KEY, JSON.stringify(keep));
  } catch {
    // storage failures leave no records
  }
}

// The IPv4 part of a device address ("10.0.0.5" or "10.0.0.5:9000"), else the invite's host.
export function hostIP(address, invite) {
  if (typeof address === 'string' && address) {
    const m = address.match(/^\[?([^\]]+?)\]?(?::\d+)?$/);
    if (m && m[1]) return m[1];
  }
  return inviteHost(invite);
}

const lower = (s) => (typeof s === 'string' ? s.toLowerCase() : '');
const sameMac = (a, b) => !!lower(a) && lower(a) === lower(b);

// A record for an open session. `session` carries name, address, invite, mac, deviceId, preset.
export function recordFor(session, { wasActive, waitForNewId, expiresAt, fallbackPreset }) {
  return makeRecord({
    name: session.name,
    ip: hostIP(session.address, session.invite),
    mac: session.mac,
    oldDeviceId: session.deviceId,
    preset: session.preset || fallbackPreset,
    wasActive,
    waitForNewId,
    expiresAt,
  });
}

// Before this program restarts: overwrite a record of the same MAC, or the same IP and name.
export function upsertByHost(records, record) {
  const i = records.findIndex((r) => sameMac(r.mac, record.mac) || (r.ip && r.ip === record.ip && r.name === record.name));
  const next = { ...record, trying: false };
  if (i >= 0) records[i] = next; else records.push(next);
  return records;
}

// A host that announced its update: overwrite the record with the same non-empty old id.
export function upsertByOldId(records, record) {
  const i = record.oldDeviceId ? records.findIndex((r) => r.oldDeviceId === record.oldDeviceId) : -1;
  const next = { ...record, trying: false };
  if (i >= 0) records[i] = next; else records.push(next);
  return records;
}

// Drops expired records in place; returns how many went.
export function dropExpired(records, now) {
  const before = records.length;
  const keep = unexpired(records, now);
  records.splice(0, records.length, ...keep);
  return before - keep.length;
}

// The device a record reconnects to, among the listed devices without an open session: by MAC,
// then by IP and name, then by name alone. A host that updated comes back with a new id, so a
// record waiting for one skips its old id. A record whose own session is still open has nothing to
// restore (it was saved for a restart that has not come, or not yet): it finds nothing, so that a
// device of the same name is never taken for it.
export function findDevice(record, devices, openIds) {
  const open = new Set(openIds);
  if (record.oldDeviceId && open.has(record.oldDeviceId)) return null;
  const candidates = (Array.isArray(devices) ? devices : []).filter((d) => d && d.id && !open.has(d.id)
    && !(record.waitForNewId && d.id === record.oldDeviceId));
  return candidates.find((d) => sameMac(d.mac, record.mac))
    || candidates.find((d) => record.ip && hostIP(d.address, '') === record.ip && d.name === record.name)
    || candidates.find((d) => d.name === record.name)
    || null;
}
