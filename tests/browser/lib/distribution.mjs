// A private distribution host for browser tests: an HTTPS server (certificate for localhost made
// with the openssl tool) that serves a folder at a limited rate, run inside a lab host; the
// publisher's Ed25519 key that signs manifests; and zip archives (stored entries with Unix modes).
// Run as a script it is the server: node distribution.mjs <cert dir> <folder> <bytes per second>.
import { execFileSync } from 'node:child_process';
import { generateKeyPairSync, sign } from 'node:crypto';
import { readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:https';
import { join, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const SELF = fileURLToPath(import.meta.url);

// cert.pem and key.pem for localhost and 127.0.0.1 in `dir`.
export function makeLocalhostCertificate(dir) {
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-days', '2', '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1',
    '-keyout', join(dir, 'key.pem'), '-out', join(dir, 'cert.pem')], { stdio: 'ignore' });
}

// The publisher: publicKey is the 32-byte key in standard base64; envelope(text) signs exactly
// the manifest text it is given.
export function makePublisher() {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  return {
    publicKey: publicKey.export({ format: 'der', type: 'spki' }).subarray(-32).toString('base64'),
    envelope(manifest) {
      const signature = sign(null, Buffer.from(manifest), privateKey).toString('base64');
      return `{"manifest":${manifest},"signature":"${signature}"}`;
    },
  };
}

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(data) {
  let c = 0xffffffff;
  for (const b of data) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A zip archive of `entries` [{ name, data (Buffer), mode (Unix mode with type bits) }], stored
// without compression, dated 1980-01-01.
export function zipArchive(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const e of entries) {
    const name = Buffer.from(e.name, 'utf8');
    const crc = crc32(e.data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(10, 4); // version needed
    local.writeUInt16LE(0x0800, 6); // UTF-8 name
    local.writeUInt16LE(0x21, 12); // 1980-01-01
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(e.data.length, 18);
    local.writeUInt32LE(e.data.length, 22);
    local.writeUInt16LE(name.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE((3 << 8) | 20, 4); // made on Unix
    central.writeUInt16LE(10, 6);
    central.writeUInt16LE(0x0800, 8);
    central.writeUInt16LE(0x21, 14);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(e.data.length, 20);
    central.writeUInt32LE(e.data.length, 24);
    central.writeUInt16LE(name.length, 28);
    central.writeUInt32LE(((e.mode ?? 0o100644) << 16) >>> 0, 38);
    central.writeUInt32LE(offset, 42);
    locals.push(local, name, e.data);
    centrals.push(central, name);
    offset += local.length + name.length + e.data.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

// Starts the server in lab host `host` over `folder` at `rate` bytes per second (0: no limit);
// resolves with its origin, https://localhost:<port>.
export async function startDistributionHost(defer, lab, host, certDir, folder, rate) {
  const child = lab.spawn(host, [process.execPath, SELF, certDir, folder, String(rate)], { name: `dist@h${host}` });
  defer(() => child.stop());
  const m = await child.waitForLine(/^port: (\d+)$/, { timeout: 20000 });
  return { origin: `https://localhost:${m[1]}`, child };
}

function serve(certDir, folder, rate) {
  const root = resolve(folder);
  const server = createServer({
    key: readFileSync(join(certDir, 'key.pem')),
    cert: readFileSync(join(certDir, 'cert.pem')),
  }, (req, res) => {
    const path = resolve(root, `.${new URL(req.url, 'https://localhost').pathname}`);
    let data = null;
    try {
      if (path.startsWith(root + sep) && statSync(path).isFile()) data = readFileSync(path);
    } catch { data = null; }
    console.log(`${req.method} ${req.url} ${data ? 200 : 404}`);
    if (!data) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not here');
      return;
    }
    res.writeHead(200, { 'Content-Length': data.length, 'Content-Type': 'application/octet-stream' });
    if (!rate) {
      res.end(data);
      return;
    }
    // A twentieth of the rate every 50 ms.
    const piece = Math.max(1024, Math.floor(rate / 20));
    let at = 0;
    const timer = setInterval(() => {
      if (at >= data.length) {
        clearInterval(timer);
        res.end();
        return;
      }
      res.write(data.subarray(at, at + piece));
      at += piece;
    }, 50);
    res.on('close', () => clearInterval(timer));
  });
  server.listen(0, '127.0.0.1', () => console.log(`port: ${server.address().port}`));
}

if (process.argv[1] === SELF) serve(process.argv[2], process.argv[3], Number(process.argv[4]));
