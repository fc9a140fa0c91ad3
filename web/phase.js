// The phase of one session with a remote host, as a named state instead of a set of flags:
//   connecting   offer, answer and the first picture (also after a recovery without a picture yet)
//   live         picture shown and control channel open: input can be captured
//   interrupted  the connection dropped; it either recovers (connecting again, live once the
//                picture and control channel are there) or the session ends
//   ending       being torn down: every late event of the session is ignored
//   ended        gone for good
// No DOM, so node's test runner checks the table directly.

const TRANSITIONS = Object.freeze({
  connecting: Object.freeze(['live', 'interrupted', 'ending']),
  live: Object.freeze(['interrupted', 'ending']),
  interrupted: Object.freeze(['connecting', 'ending']),
  ending: Object.freeze(['ended']),
  ended: Object.freeze([]),
});

export const PHASES = Object.freeze(Object.keys(TRANSITIONS));

export function canEnter(from, to) {
  return Object.prototype.hasOwnProperty.call(TRANSITIONS, from) && TRANSITIONS[from].includes(to);
}

// Moves `session.phase` to `to` when the table allows it; returns whether it moved.
export function enterPhase(session, to) {
  if (!canEnter(session.phase, to)) return false;
  session.phase = to;
  return true;
}

// Whether the session still takes events: not ending, not ended.
export function isOpen(session) {
  return !!session && (session.phase === 'connecting' || session.phase === 'live' || session.phase === 'interrupted');
}
