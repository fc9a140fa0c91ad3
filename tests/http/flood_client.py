#!/usr/bin/env python3
"""A connection flood against one TLS server, for lab tests only (run inside a lab namespace).

    flood_client.py HOST PORT COUNT SECONDS SOURCE [SOURCE ...]

Keeps COUNT connections open, spread evenly over the SOURCE addresses, for SECONDS, and feeds each
one byte about every second, never finishing what it started. Three kinds take turns: plain TCP
that trickles the start of a TLS ClientHello, TLS that trickles a request header, and TLS that makes
one whole request and then idles. A connection the server closes is opened again two seconds
later. Prints one JSON line of counts at the end.
"""
import asyncio
import json
import resource
import ssl
import sys
import time

CLIENT_HELLO_START = bytes([0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xFC, 0x03, 0x03]) + bytes(64)
HEADER = b"POST /connect HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nX-Pad: " + b"a" * 4096
WHOLE = b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"


class Counts:
    def __init__(self):
        self.opened = 0
        self.failed = 0
        self.closed_by_server = 0
        self.max_open = 0
        self.open = 0


async def trickle(writer, data, deadline):
    # A reset while feeding is the server closing us; the reading side counts it. Left unhandled it
    # would surface as an unretrieved task exception on stderr, after the summary line.
    try:
        for i in range(len(data)):
            if time.monotonic() >= deadline:
                return
            writer.write(data[i:i + 1])
            await writer.drain()
            await asyncio.sleep(1.0)
    except (OSError, ssl.SSLError):
        return


async def slot(kind, host, port, source, deadline, counts, tls):
    while time.monotonic() < deadline:
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection(host, port, ssl=tls if kind else None, local_addr=(source, 0),
                                        server_hostname=host if kind else None),
                timeout=5)
        except (OSError, asyncio.TimeoutError, ssl.SSLError):
            counts.failed += 1
            await asyncio.sleep(2.0)
            continue
        counts.opened += 1
        counts.open += 1
        counts.max_open = max(counts.max_open, counts.open)
        feed = None
        try:
            if kind == 0:
                feed = asyncio.ensure_future(trickle(writer, CLIENT_HELLO_START, deadline))
            elif kind == 1:
                feed = asyncio.ensure_future(trickle(writer, HEADER, deadline))
            else:
                writer.write(WHOLE)
                feed = None
            # Whatever the server answers is read and dropped; end of stream means it closed us.
            while time.monotonic() < deadline:
                try:
                    chunk = await asyncio.wait_for(reader.read(4096), timeout=max(0.1, deadline - time.monotonic()))
                except asyncio.TimeoutError:
                    break
                if not chunk:
                    counts.closed_by_server += 1
                    break
        except (OSError, ssl.SSLError, asyncio.IncompleteReadError):
            counts.closed_by_server += 1
        finally:
            if feed:
                feed.cancel()
            counts.open -= 1
            writer.transport.abort()
        await asyncio.sleep(2.0)


async def main():
    host, port, count, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    sources = sys.argv[5:]
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    tls.check_hostname = False
    tls.verify_mode = ssl.CERT_NONE
    deadline = time.monotonic() + seconds
    counts = Counts()
    tasks = [asyncio.ensure_future(slot(i % 3, host, port, sources[i % len(sources)], deadline, counts, tls))
             for i in range(count)]
    await asyncio.wait(tasks, timeout=seconds + 10)
    for t in tasks:
        t.cancel()
    print(json.dumps({"opened": counts.opened, "failed": counts.failed, "closedByServer": counts.closed_by_server,
                      "maxOpen": counts.max_open}), flush=True)


if __name__ == "__main__":
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = max(8192, soft)
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, max(hard, want)))
    asyncio.run(main())
