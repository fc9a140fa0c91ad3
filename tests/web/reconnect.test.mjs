// Unit tests of the auto-reconnect records (web/reconnect.js) with an in-memory page storage.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as R from '../../web/reconnect.js';

class MemoryStorage {
  constructor() { this.map = new Map(); this.fail = false; }
  getItem(k) { if (this.fail) throw new Error('SecurityError'); return this.map.has(k) ? this.map.get(k) : null; }
  setItem(k, v) { if (this.fail) throw new Error('QuotaExceededError'); this.map.set(k, String(v)); }
  removeItem(k) { if (this.fail) throw new Error('SecurityError'); this.map.delete(k); }
}

const NOW = 1_700_000_000_000;
const rec = (over = {}) => R.makeRecord({
  name: 'Studio', ip: '10.0.0.5', mac: 'AA:BB:CC:00:11:22', oldDeviceId: 'old', preset: 'wired',
  wasActive: true, waitForNewId: false, expiresAt: NOW + 60000, ...over,
});

test('record members keep their stored order and key', () => {
  assert.equal(R.RECONNECT_STORAGE_KEY, 'tavimor.autoReconnect.v1');
  assert.deepEqual(Object.keys(rec()), ['name', 'ip', 'mac', 'oldDeviceId', 'preset', 'wasActive', 'waitForNewId', 'expiresAt']);
});

test('page start keeps unexpired records, not trying; the key goes when none is left', () => {
  const s = new MemoryStorage();
  s.setItem(R.RECONNECT_STORAGE_KEY, JSON.stringify([rec({ name: 'a' }), rec({ name: 'b', expiresAt: NOW - 1 }), { junk: 1 }]));
  const loaded = R.loadRecords(s, NOW);
  assert.deepEqual(loaded.map((r) => [r.name, r.trying]), [['a', false]]);

  s.setItem(R.RECONNECT_STORAGE_KEY, JSON.stringify([rec({ expiresAt: NOW })]));
  assert.deepEqual(R.loadRecords(s, NOW), []);
  assert.equal(s.getItem(R.RECONNECT_STORAGE_KEY), null);

  for (const raw of ['{not json', '"text"', '{"a":1}']) {
    s.setItem(R.RECONNECT_STORAGE_KEY, raw);
    assert.deepEqual(R.loadRecords(s, NOW), [], raw);
  }
  s.fail = true;
  assert.deepEqual(R.loadRecords(s, NOW), []);
});

test('persist stores unexpired records without "trying", and removes the key when empty', () => {
  const s = new MemoryStorage();
  R.persistRecords(s, [{ ...rec({ name: 'x' }), trying: true }, rec({ name: 'old', expiresAt: NOW - 5 })], NOW);
  const stored = JSON.parse(s.getItem(R.RECONNECT_STORAGE_KEY));
  assert.deepEqual(stored, [rec({ name: 'x' })]);
  assert.ok(!('trying' in stored[0]));
  R.persistRecords(s, [], NOW);
  assert.equal(s.getItem(R.RECONNECT_STORAGE_KEY), null);
  s.fail = true;
  assert.doesNotThrow(() => R.persistRecords(s, [rec()], NOW));
});

test('host IP comes from the device address, else the invite link', () => {
  const cases = [
    ['10.0.0.5', '', '10.0.0.5'],
    ['10.0.0.5:47000', 'corvantis://10.9.9.9:1?fp=a&token=b', '10.0.0.5'],
    ['', 'corvantis://192.168.1.20:47000?fp=00&token=t', '192.168.1.20'],
    ['', ' not a link ', ''],
    [undefined, undefined, ''],
  ];
  for (const [address, invite, want] of cases) assert.equal(R.hostIP(address, invite), want, `${address} ${invite}`);
});

test('a record for a session takes its IP, MAC, id and preset (or the fallback)', () => {
  const session = { name: 'Desk', address: '', invite: 'corvantis://10.0.0.7:4000?fp=00&token=t', mac: '', deviceId: '', preset: '' };
  assert.deepEqual(R.recordFor(session, { wasActive: false, waitForNewId: true, expiresAt: NOW + R.HOST_UPDATE_TTL_MS, fallbackPreset: 'auto' }),
    R.makeRecord({ name: 'Desk', ip: '10.0.0.7', mac: '', oldDeviceId: '', preset: 'auto', wasActive: false, waitForNewId: true, expiresAt: NOW + 120000 }));
});

test('own restart overwrites by MAC (any case) or by IP and name; host update by old id', () => {
  const list = [{ ...rec({ name: 'A', mac: 'aa:bb:cc:00:11:22', ip: '10.0.0.5' }), trying: false },
    { ...rec({ name: 'B', mac: '', ip: '10.0.0.6', oldDeviceId: 'b' }), trying: false }];
  R.upsertByHost(list, rec({ name: 'A renamed', mac: 'AA:BB:CC:00:11:22', ip: '10.0.0.99', preset: 'wifi' }));
  R.upsertByHost(list, rec({ name: 'B', mac: '', ip: '10.0.0.6', oldDeviceId: 'b', preset: 'quality' }));
  R.upsertByHost(list, rec({ name: 'C', mac: '', ip: '10.0.0.6' }));
  assert.deepEqual(list.map((r) => [r.name, r.preset]), [['A renamed', 'wifi'], ['B', 'quality'], ['C', 'wired']]);

  R.upsertByOldId(list, rec({ name: 'B2', oldDeviceId: 'b', waitForNewId: true }));
  R.upsertByOldId(list, rec({ name: 'D', oldDeviceId: '' }));
  R.upsertByOldId(list, rec({ name: 'E', oldDeviceId: '' }));
  assert.deepEqual(list.map((r) => r.name), ['A renamed', 'B2', 'C', 'D', 'E']);
});

test('expired records are dropped after 2 or 3 minutes', () => {
  const list = [rec({ name: 'update', expiresAt: NOW + R.HOST_UPDATE_TTL_MS }), rec({ name: 'own', expiresAt: NOW + R.OWN_RESTART_TTL_MS })];
  assert.equal(R.dropExpired(list, NOW + 119999), 0);
  assert.equal(R.dropExpired(list, NOW + 120000), 1);
  assert.deepEqual(list.map((r) => r.name), ['own']);
  assert.equal(R.dropExpired(list, NOW + 180000), 1);
  assert.equal(list.length, 0);
});

test('finding the device: MAC first, then IP and name, then name; updated hosts need a new id; open sessions need none', () => {
  const devices = [
    { id: 'old', name: 'Studio', address: '10.0.0.5', mac: 'AA:BB:CC:00:11:22' },
    { id: 'n1', name: 'Studio', address: '10.0.0.8', mac: '' },
    { id: 'n2', name: 'Studio', address: '10.0.0.5:47000', mac: '' },
    { id: 'n3', name: 'Other', address: '10.0.0.9', mac: 'aa:bb:cc:00:11:22' },
  ];
  const cases = [
    // record changes, open ids, expected id
    [{}, [], 'old'],
    [{ waitForNewId: true }, [], 'n3'],
    [{ waitForNewId: true, mac: '' }, [], 'n2'],
    [{ waitForNewId: true, mac: '' }, ['n2'], 'n1'],
    [{ waitForNewId: true, mac: '', name: 'Nobody' }, [], null],
    [{ mac: 'ff:ff:ff:ff:ff:ff', ip: '10.0.0.1', oldDeviceId: 'gone' }, ['old'], 'n1'],
    // Its own session is still open: no other device of the same name is taken for it.
    [{ mac: 'ff:ff:ff:ff:ff:ff', ip: '10.0.0.1' }, ['old'], null],
    [{ waitForNewId: true }, ['old'], null],
  ];
  for (const [over, open, want] of cases) {
    const found = R.findDevice(rec(over), devices, open);
    assert.equal(found ? found.id : null, want, JSON.stringify([over, open]));
  }
  assert.equal(R.findDevice(rec(), undefined, []), null);
});
