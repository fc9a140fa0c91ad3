// The headless program in the lab: where the build put it, starting it in a lab host with private
// runtime and data folders, and reading its desktop status from inside that host.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { artifactsDir } from './browser.mjs';

// The build tree sits above the artefacts folder; `envName` names a file outright.
export function buildFile(relative, envName) {
  return (envName && process.env[envName]) || join(dirname(artifactsDir()), relative);
}

export const DESKTOP = buildFile('corvantis-desktop', 'CORVANTIS_DESKTOP_BIN');

export function tempDir(defer, tag) {
  const dir = mkdtempSync(join(tmpdir(), `corvantis-${tag}-`));
  defer(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Starts `corvantis-desktop --headless` (or `bin`) in lab host `host` and reads its page address
// and key. `path`, when given, is the program's own search path (the lab's tools still come from
// ours). Returns { child, host, page, port, key, dir } with `dir` its private folder (data in
// dir/data).
export async function startProgram(defer, lab, host, display, { env = {}, bin = DESKTOP, path } = {}) {
  const dir = tempDir(defer, `h${host}`);
  const argv = path === undefined ? [bin, '--headless'] : ['/usr/bin/env', `PATH=${path}`, bin, '--headless'];
  const child = lab.spawn(host, argv, {
    env: { DISPLAY: display ?? '', XDG_RUNTIME_DIR: dir, XDG_DATA_HOME: join(dir, 'data'), ...env },
  });
  defer(() => child.stop(10000));
  const m = await child.waitForLine(/^page: (http:\/\/127\.0\.0\.1:(\d+)\/#desktop=([A-Z2-7]{26}))$/, { timeout: 60000 });
  return { child, host, page: m[1], port: Number(m[2]), key: m[3], dir };
}

// The program's invite line (the first one from line `from` on).
export async function inviteOf(program, { from = 0, timeout = 60000 } = {}) {
  return (await program.child.waitForLine(/^invite: (corvantis:\/\/\S+)$/, { timeout, from }))[1];
}

// The desktop status, read inside the program's host from its own page server with its key.
export function hostStatus(lab, program) {
  const script = `fetch('http://127.0.0.1:${program.port}/api/host/status', {headers: {'X-Corvantis-Desktop': '${program.key}'}})` +
    '.then((r) => r.text()).then((t) => process.stdout.write(t))';
  const r = lab.exec(program.host ?? 1, [process.execPath, '-e', script]);
  assert.equal(r.code, 0, r.stderr);
  return JSON.parse(r.stdout);
}

export async function waitState(lab, program, state, timeout = 30000) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    last = hostStatus(lab, program);
    if (last.state === state) return last;
    await new Promise((r) => setTimeout(r, 200));
  }
  assert.fail(`state ${state} not reached; last status ${JSON.stringify(last)}`);
}

// The usual pair: program A sharing its own Xvfb (`screen`, e.g. "1280x720x24") from lab host 1 and
// waiting for a viewer, and program B in host 2 whose page relays to A. A runs `hostBin`:
// CORVANTIS_HOST_A_BIN lets the package test put the installed program of a fresh root there.
// Returns { xvfb, display, a, invite, b }.
export async function startSharedHostAndRelay(defer, lab, screen,
  { bin = DESKTOP, hostBin = process.env.CORVANTIS_HOST_A_BIN || bin } = {}) {
  const xvfb = lab.spawn(1, ['Xvfb', '-displayfd', '1', '-screen', '0', screen, '-nolisten', 'tcp']);
  defer(() => xvfb.stop());
  const display = `:${(await xvfb.waitForLine(/^(\d+)$/, { timeout: 20000 }))[1]}`;
  const a = await startProgram(defer, lab, 1, display, { bin: hostBin });
  const invite = await inviteOf(a);
  await waitState(lab, a, 'waiting');
  const b = await startProgram(defer, lab, 2, undefined, { bin });
  return { xvfb, display, a, invite, b };
}
