// The session phase table of the page (web/phase.js).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PHASES, canEnter, enterPhase, isOpen } from '../../web/phase.js';

test('phases move only along the table; ended is final', () => {
  const allowed = {
    connecting: ['live', 'interrupted', 'ending'],
    live: ['interrupted', 'ending'],
    interrupted: ['connecting', 'ending'],
    ending: ['ended'],
    ended: [],
  };
  assert.deepEqual([...PHASES].sort(), Object.keys(allowed).sort());
  for (const from of PHASES) {
    for (const to of PHASES) assert.equal(canEnter(from, to), allowed[from].includes(to), `${from} → ${to}`);
  }
  assert.equal(canEnter('unknown', 'live'), false);
  assert.equal(canEnter('connecting', 'unknown'), false);
  assert.equal(canEnter('toString', 'live'), false);
});

test('enterPhase moves a session or leaves it as it was', () => {
  const s = { phase: 'connecting' };
  assert.equal(enterPhase(s, 'live'), true);
  assert.equal(s.phase, 'live');
  assert.equal(enterPhase(s, 'connecting'), false, 'a live session drops to interrupted first');
  assert.equal(s.phase, 'live');
  assert.equal(enterPhase(s, 'interrupted'), true);
  assert.equal(enterPhase(s, 'live'), false, 'a recovery goes through connecting');
  assert.equal(enterPhase(s, 'connecting'), true);
  assert.equal(enterPhase(s, 'ending'), true);
  // A second end (a late close event during teardown) finds the session ending and does nothing.
  assert.equal(enterPhase(s, 'ending'), false);
  assert.equal(enterPhase(s, 'ended'), true);
  assert.equal(enterPhase(s, 'ending'), false);
  assert.equal(s.phase, 'ended');
});

test('a session takes events until it starts ending', () => {
  for (const [phase, open] of [['connecting', true], ['live', true], ['interrupted', true], ['ending', false], ['ended', false]]) {
    assert.equal(isOpen({ phase }), open, phase);
  }
  assert.equal(isOpen(null), false);
  assert.equal(isOpen({}), false);
});
