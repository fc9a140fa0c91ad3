// A lab host's own X screen and the X probe on it: the probe fills its window with one colour and
// prints the input events the X server delivers (one line each); "pointer" on its stdin asks where
// the pointer is.
import { buildFile } from './desktop.mjs';

export const X_PROBE = buildFile('tests/support/corvantis-x-probe', 'CORVANTIS_X_PROBE_BIN');

// The probe's clipboard commands carry their text in hex; a file list goes as text/uri-list.
export const hex = (text) => Buffer.from(text, 'utf8').toString('hex');
export const unhex = (h) => Buffer.from(h, 'hex').toString('utf8');
export const uriList = (paths) => paths.map((p) => `file://${encodeURI(p)}`).join('\r\n') + '\r\n';

// An Xvfb in lab host `host`; resolves with its display (":N"). -r: no server auto-repeat, so a key
// that stays down shows no release of its own.
export async function startXvfb(defer, lab, host, screen = '1280x720x24') {
  const xvfb = lab.spawn(host, ['Xvfb', '-displayfd', '1', '-screen', '0', screen, '-nolisten', 'tcp', '-r']);
  defer(() => xvfb.stop());
  return `:${(await xvfb.waitForLine(/^(\d+)$/, { timeout: 20000 }))[1]}`;
}

// The probe on `display` in lab host `host`, its window filled with `fill` (RRGGBB).
export function startXProbe(defer, lab, host, display, fill) {
  const child = lab.spawn(host, [X_PROBE, '--fill', fill], { env: { DISPLAY: display }, stdin: 'pipe' });
  defer(() => child.stop());
  const probe = {
    lines: child.lines,
    // The first line at index >= from that matches `re` and `accept` (given the match); the match
    // carries the line's index as .line.
    async waitFor(re, from = 0, accept = () => true, timeout = 15000) {
      const end = Date.now() + timeout;
      for (;;) {
        const m = await child.waitForLine(re, { from, timeout: Math.max(1, end - Date.now()) });
        if (accept(m)) return m;
        from = m.line + 1;
      }
    },
    async pointer() {
      const from = child.lines.length;
      child.write('pointer\n');
      const m = await probe.waitFor(/^pointer (-?\d+) (-?\d+)$/, from);
      return { x: Number(m[1]), y: Number(m[2]) };
    },
  };
  return probe;
}
