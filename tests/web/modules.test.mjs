// Every page module can be imported by node's test runner: nothing runs at import that needs a
// DOM (node has no window or document, so such an access throws) or starts a timer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const web = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'web');

test('page modules import without touching the DOM or starting timers', async () => {
  const files = readdirSync(web).filter((f) => f.endsWith('.js')).sort();
  assert.ok(files.includes('app.js') && files.includes('session.js'), files.join(' '));
  assert.equal(typeof globalThis.document, 'undefined');
  assert.equal(typeof globalThis.window, 'undefined');
  const started = [];
  const saved = {};
  for (const name of ['setTimeout', 'setInterval', 'setImmediate', 'queueMicrotask']) {
    saved[name] = globalThis[name];
    globalThis[name] = (...args) => { started.push(name); return saved[name](...args); };
  }
  try {
    // app.js is the entry: it starts the page when loaded, so only the modules it wires are checked.
    for (const file of files.filter((f) => f !== 'app.js')) {
      await assert.doesNotReject(import(pathToFileURL(join(web, file)).href), file);
    }
  } finally {
    Object.assign(globalThis, saved);
  }
  assert.deepEqual(started, []);
});
