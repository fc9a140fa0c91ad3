// Remembered devices for Wake-on-LAN: MAC normalisation, the 24-entry list, the offline list.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { KNOWN_KEY, loadKnown, normalizeMac, offline, offlineAddressLine, remember } from '../../web/wake.js';

test('MACs are normalised like the program does', () => {
  assert.equal(normalizeMac(' 02-AB-cd-00-11-22 '), '02:ab:cd:00:11:22');
  assert.equal(normalizeMac('021122334455'), '02:11:22:33:44:55');
  for (const bad of ['', '00:00:00:00:00:00', '01:11:22:33:44:55', 'ff:ff:ff:ff:ff:ff', '02:11:22:33:44', 'zz:11:22:33:44:55', 5, null]) {
    assert.equal(normalizeMac(bad), '', String(bad));
  }
});

test('stored list: only entries with a valid MAC and a name, address defaulting to empty', () => {
  const storage = {
    getItem: (k) => (k === KNOWN_KEY ? JSON.stringify([
      { mac: '02-11-22-33-44-55', name: 'a' }, { mac: 'bad', name: 'b' }, { mac: '02:00:00:00:00:02', name: '' },
      { mac: '02:00:00:00:00:03', name: 'c', address: '10.0.0.3:1' },
    ]) : null),
  };
  assert.deepEqual(loadKnown(storage), [
    { mac: '02:11:22:33:44:55', name: 'a', address: '' },
    { mac: '02:00:00:00:00:03', name: 'c', address: '10.0.0.3:1' },
  ]);
  assert.deepEqual(loadKnown({ getItem: () => '{' }), []);
  assert.deepEqual(loadKnown({ getItem: () => { throw new Error('denied'); } }), []);
});

test('seen devices move to the end; the 25th drops the least recently seen; offline is newest first', () => {
  const dev = (i) => ({ id: `id${i}`, name: `pc${i}`, address: `10.0.0.${i}:4000`, mac: `02:00:00:00:00:${String(i).padStart(2, '0')}` });
  let known = [];
  for (let i = 1; i <= 24; i++) known = remember(known, [dev(i)]).list;
  assert.equal(known.length, 24);
  // Seeing 1 again makes it the newest; then a 25th pushes out 2, now the oldest.
  known = remember(known, [dev(1)]).list;
  const r = remember(known, [dev(25), { id: 'x', name: 'no mac', address: '' }]);
  assert.equal(r.changed, true);
  assert.equal(r.list.length, 24);
  assert.equal(r.list.some((e) => e.name === 'pc2'), false);
  assert.deepEqual(r.list.slice(-2).map((e) => e.name), ['pc1', 'pc25']);
  const off = offline(r.list, r.online);
  assert.equal(off.length, 23);
  assert.equal(off[0].name, 'pc1');
  assert.equal(off.at(-1).name, 'pc3');
  // Nothing new: unchanged.
  assert.equal(remember(r.list, [dev(25)]).changed, false);
  assert.equal(remember(r.list, [{ ...dev(25), name: 'renamed' }]).changed, true);
  assert.equal(offlineAddressLine({ address: '10.0.0.1:4000' }), '10.0.0.1:4000 · 离线');
  assert.equal(offlineAddressLine({ address: '' }), '离线');
});
