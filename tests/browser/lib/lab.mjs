// The namespace LAN of tests/lab/lab.sh for browser tests: labUp(n) builds hosts 1..n at
// 10.77.0.(10+i); lab.down() (also run when node exits) removes it and whatever runs inside.
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { spawn } from './process.mjs';

export const LAB_SH = process.env.CORVANTIS_LAB_SH ??
  join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'lab', 'lab.sh');

const labs = new Set();
process.on('exit', () => { for (const lab of labs) lab.down(); });

function sh(args, timeout = 120000) {
  const r = spawnSync('bash', [LAB_SH, ...args], { encoding: 'utf8', timeout });
  return { code: r.status ?? 128, out: `${r.stdout ?? ''}${r.stderr ?? ''}`.trim() };
}

// { ok: true } or { ok: false, reason } — labs need root and iproute2.
export function labAvailable() {
  if (process.getuid?.() !== 0) return { ok: false, reason: 'network namespaces need root' };
  const ip = spawnSync('ip', ['-V'], { encoding: 'utf8' });
  if (ip.status !== 0) return { ok: false, reason: 'ip (iproute2) is not installed' };
  if (!existsSync(LAB_SH)) return { ok: false, reason: `missing ${LAB_SH}` };
  return { ok: true };
}

export const address = (i) => `10.77.0.${10 + i}`;

let counter = 0;

export class Lab {
  constructor(hosts) {
    this.hosts = hosts;
    // The owner's pid in the name lets `lab.sh gc` collect labs of runs that crashed.
    this.prefix = `cl${process.pid}-${++counter}`;
  }

  ns(i) { return `${this.prefix}-h${i}`; }
  address(i) { return address(i); }

  // Runs argv inside host i to completion: { code, stdout, stderr }.
  exec(i, argv, { timeout = 60000, env } = {}) {
    const r = spawnSync('ip', ['netns', 'exec', this.ns(i), ...argv], {
      encoding: 'utf8', timeout, env: env ? { ...process.env, ...env } : process.env,
    });
    return { code: r.status ?? 128, stdout: r.stdout ?? '', stderr: r.stderr ?? '' };
  }

  // Starts argv inside host i as a Child (see process.mjs).
  spawn(i, argv, options = {}) {
    return spawn(['ip', 'netns', 'exec', this.ns(i), ...argv],
      { name: `${argv[0].split('/').pop()}@h${i}`, ...options });
  }

  loss(i, percent, direction = 'both') { check(sh(['loss', this.prefix, `${i}`, `${percent}`, direction])); }
  rate(i, rate, direction = 'both') { check(sh(['rate', this.prefix, `${i}`, rate, direction])); }
  // An on-link default route for host i, guarded: nothing outside the lab becomes reachable.
  // Chromium gathers no ICE candidates on a host without one.
  defaultRoute(i, on = true) { check(sh(['defroute', this.prefix, `${i}`, on ? 'on' : 'off'])); }

  down() {
    labs.delete(this);
    check(sh(['down', this.prefix]));
  }
}

function check(r) {
  if (r.code !== 0) throw new Error(r.out || `lab.sh failed with ${r.code}`);
}

export function labUp(hosts) {
  const lab = new Lab(hosts);
  sh(['gc']);
  const r = sh(['up', lab.prefix, `${hosts}`]);
  if (r.code !== 0) throw new Error(`lab up: ${r.out}`);
  labs.add(lab);
  return lab;
}
