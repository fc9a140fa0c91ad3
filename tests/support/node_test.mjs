// Runs one node test file for CTest: `node node_test.mjs <file> [node flags...]`. Node's runner
// exits 0 when a test was skipped, so CTest would count it as passed; here a run with no failure
// but at least one skipped test exits with SKIP_EXIT (bound to the test's SKIP_RETURN_CODE).
// The output passes through unchanged.
import { spawn } from 'node:child_process';

const SKIP_EXIT = 77;

// The spec reporter's closing summary line.
const SKIPPED = /^ℹ skipped (\d+)$/m;

const [file, ...flags] = process.argv.slice(2);
if (!file) {
  console.error('usage: node node_test.mjs <test file> [node flags...]');
  process.exit(2);
}

const child = spawn(process.execPath, [...flags, '--test', '--test-reporter=spec', file], {
  stdio: ['ignore', 'pipe', 'inherit'],
});
let out = '';
child.stdout.setEncoding('utf8');
child.stdout.on('data', (chunk) => {
  out += chunk;
  process.stdout.write(chunk);
});
// Stopping CTest (time-out, Ctrl+C) stops the tests too.
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => child.kill(signal));
child.on('close', (code, signal) => {
  if (signal) {
    console.error(`node test runner ended by ${signal}`);
    process.exit(1);
  }
  const skipped = Number((out.match(SKIPPED) ?? [])[1] ?? 0);
  if (code === 0 && skipped > 0) {
    console.log(`${skipped} test(s) skipped: reported to CTest as skipped`);
    process.exit(SKIP_EXIT);
  }
  // A summary that never came means the runner did not finish normally.
  process.exit(code !== 0 ? code : SKIPPED.test(out) ? 0 : 1);
});
