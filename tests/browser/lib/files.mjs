// Files for the transfer lab tests: random contents written in pieces, their SHA-256 read as a
// stream (100 MiB and more stay out of memory), and what a folder tree holds.
import { createHash, randomBytes } from 'node:crypto';
import { closeSync, createReadStream, existsSync, openSync, readdirSync, statSync, writeSync } from 'node:fs';
import { join } from 'node:path';

export const MiB = 1024 * 1024;

// A file of `size` random bytes at `path`; returns its SHA-256 (hex).
export function randomFile(path, size) {
  const hash = createHash('sha256');
  const fd = openSync(path, 'w');
  try {
    for (let left = size; left > 0;) {
      const chunk = randomBytes(Math.min(left, 4 * MiB));
      writeSync(fd, chunk);
      hash.update(chunk);
      left -= chunk.length;
    }
  } finally {
    closeSync(fd);
  }
  return hash.digest('hex');
}

export function sha256Of(path) {
  return new Promise((resolve, reject) => {
    const hash = createHash('sha256');
    createReadStream(path).on('data', (d) => hash.update(d)).on('end', () => resolve(hash.digest('hex'))).on('error', reject);
  });
}

// Every entry below `dir` that is not a folder, with its size: [{ path, size }] (none when `dir`
// is missing). Entries that vanish while the tree is read are left out.
export function filesUnder(dir) {
  if (!existsSync(dir)) return [];
  const out = [];
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) {
      out.push(...filesUnder(p));
      continue;
    }
    try { out.push({ path: p, size: statSync(p).size }); } catch { /* gone meanwhile */ }
  }
  return out;
}
