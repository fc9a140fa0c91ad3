// A stand-in LAN device for the lab: an HTTPS server with its own self-signed certificate that
// answers every request with 404 (a node that predates GET /logs), announced by discovery
// datagrams every second. The announced fingerprint is normally its certificate's; with
// --other-fingerprint it is that of another certificate (a device that has been reinstalled).
// Usage: node fake-peer.mjs <port> <cert.pem> <key.pem> <name> <broadcast> [--other-fingerprint <pem>]
import { createHash, X509Certificate } from 'node:crypto';
import { createSocket } from 'node:dgram';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:https';

const [port, certFile, keyFile, name, broadcast, flag, otherFile] = process.argv.slice(2);
const cert = readFileSync(certFile);
const announced = flag === '--other-fingerprint' ? readFileSync(otherFile) : cert;
const fingerprint = createHash('sha256').update(new X509Certificate(announced).raw).digest('hex');

const server = createServer({ cert, key: readFileSync(keyFile), minVersion: 'TLSv1.3' }, (req, res) => {
  res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
  res.end('404 page not found\n');
});
server.listen(Number(port), '0.0.0.0', () => console.log(`serving ${port} fingerprint ${fingerprint}`));

const udp = createSocket('udp4');
udp.bind(0, () => {
  udp.setBroadcast(true);
  const datagram = Buffer.from(JSON.stringify({ protocol: 'corvantis', version: 1, name, fingerprint, port: Number(port) }));
  const send = () => udp.send(datagram, 48732, broadcast);
  send();
  setInterval(send, 1000);
});
