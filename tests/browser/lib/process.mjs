// Child processes owned by a browser test: own process group, output kept as lines, the whole
// group ended (SIGTERM, then SIGKILL) by stop() or, at the latest, when node exits.
import { execFileSync, spawn as nodeSpawn } from 'node:child_process';
import { readFileSync } from 'node:fs';

const live = new Set();
process.on('exit', () => {
  for (const child of live) child.killGroup('SIGKILL');
});

export class Child {
  // stdin: 'ignore' (default) or 'pipe' (then write() feeds the child).
  constructor(argv, { env, cwd, name, stdin = 'ignore' } = {}) {
    this.name = name ?? argv[0].split('/').pop();
    this.lines = [];
    this.exitCode = null; // exit status, or 128 + signal number
    this.#proc = nodeSpawn(argv[0], argv.slice(1), {
      env: env ? { ...process.env, ...env } : process.env,
      cwd,
      detached: true, // a new process group: stop() reaches every descendant
      stdio: [stdin, 'pipe', 'pipe'],
    });
    this.pid = this.#proc.pid;
    live.add(this);
    const take = (stream) => {
      let partial = '';
      stream.setEncoding('utf8');
      stream.on('data', (chunk) => {
        partial += chunk;
        const parts = partial.split('\n');
        partial = parts.pop();
        for (const p of parts) this.#push(p.replace(/\r$/, ''));
      });
      stream.on('end', () => { if (partial) this.#push(partial); partial = ''; });
    };
    take(this.#proc.stdout);
    take(this.#proc.stderr);
    this.#exited = new Promise((resolve) => {
      this.#proc.on('error', (err) => {
        this.#push(`spawn failed: ${err.message}`);
        this.exitCode = 127;
        live.delete(this);
        resolve(127);
      });
      this.#proc.on('exit', (code, signal) => {
        this.exitCode = code ?? 128 + (signalNumber(signal) ?? 0);
        live.delete(this);
        resolve(this.exitCode);
      });
    });
  }

  #proc;
  #exited;
  #waiters = [];

  #push(line) {
    this.lines.push(line);
    for (const w of [...this.#waiters]) w();
  }

  get running() { return this.exitCode === null; }

  // Resolves with the first line at index >= from that matches `re` (its match array, with
  // .index set to the line's index); rejects on timeout or when the process ends without one.
  waitForLine(re, { timeout = 20000, from = 0 } = {}) {
    return new Promise((resolve, reject) => {
      let next = from;
      const check = () => {
        for (; next < this.lines.length; next++) {
          const m = this.lines[next].match(re);
          if (m) { done(); m.line = next; return resolve(m); }
        }
        if (!this.running) { done(); reject(new Error(`${this.describe()}: ended without a line matching ${re}`)); }
      };
      const timer = setTimeout(() => {
        done();
        reject(new Error(`${this.describe()}: no line matching ${re} within ${timeout} ms`));
      }, timeout);
      const onExit = () => setImmediate(check);
      const done = () => {
        clearTimeout(timer);
        this.#waiters = this.#waiters.filter((w) => w !== check);
      };
      this.#waiters.push(check);
      this.#exited.then(onExit);
      check();
    });
  }

  wait() { return this.#exited; }

  // Writes to the child's stdin (spawned with stdin: 'pipe').
  write(text) {
    if (!this.#proc.stdin) throw new Error(`${this.name}: stdin is not a pipe`);
    this.#proc.stdin.write(text);
  }

  killGroup(signal) {
    try { process.kill(-this.pid, signal); } catch { /* already gone */ }
  }

  // Ends the group; resolves with the exit code.
  async stop(graceMs = 3000) {
    if (this.pid === undefined) return this.#exited;
    if (this.running) {
      this.killGroup('SIGTERM');
      const timer = new Promise((r) => setTimeout(r, graceMs, 'late'));
      if ((await Promise.race([this.#exited, timer])) === 'late') this.killGroup('SIGKILL');
    }
    this.killGroup('SIGKILL'); // descendants that outlived the leader
    return this.#exited;
  }

  describe(n = 20) {
    const tail = this.lines.slice(-n).map((l) => `  ${l}`).join('\n');
    const code = this.running ? '' : `, exit code ${this.exitCode}`;
    return `${this.name} (pid ${this.pid}${code})${tail ? `; last output:\n${tail}` : ''}`;
  }
}

function signalNumber(name) {
  const table = { SIGHUP: 1, SIGINT: 2, SIGQUIT: 3, SIGABRT: 6, SIGKILL: 9, SIGSEGV: 11, SIGPIPE: 13, SIGTERM: 15 };
  return table[name];
}

export function spawn(argv, options) { return new Child(argv, options); }

// Clock ticks per second of /proc's CPU times.
export const CLK_TCK = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;

// utime + stime of one process (all its threads), in clock ticks; null when it is gone.
export function cpuTicks(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(f[11]) + Number(f[12]); // fields 14 and 15 of proc(5)
  } catch {
    return null;
  }
}
