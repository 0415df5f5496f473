#!/usr/bin/env python3
"""A reference for the agent's power scan: Python asyncio and the standard ssl module read
the same URLs over kept-alive TLS connections, one per BMC, all at once.

    ref_asyncio_reader.py --urls FILE [--runs R] [--user U] [--password P] [--ca PEM]

FILE holds one https URL per line (the system resource of each BMC). The first scan opens
the connections (TLS handshakes); each of the next R scans sends one GET per connection and
reads the answer whole, taking its PowerState from the decoded JSON. Prints each scan's wall
and CPU time (this process's) and a RESULT line with the medians.
"""

import argparse
import asyncio
import base64
import json
import ssl
import statistics
import sys
import time
import urllib.parse

MAX_HEAD = 16 * 1024
MAX_BODY = 16 * 1024 * 1024


class Reader:
    def __init__(self, url, auth, context):
        self.url = urllib.parse.urlsplit(url)
        self.auth = auth
        self.context = context
        self.reader = None
        self.writer = None

    async def connect(self):
        self.reader, self.writer = await asyncio.open_connection(
            self.url.hostname, self.url.port, ssl=self.context, server_hostname=self.url.hostname)

    async def read_power(self):
        try:
            return await self.exchange()
        except BaseException:
            if self.writer is not None:
                self.writer.close()
            self.writer = None
            raise

    async def exchange(self):
        if self.writer is None:
            await self.connect()
        request = (f"GET {self.url.path} HTTP/1.1\r\nHost: {self.url.netloc}\r\n"
                   f"Authorization: Basic {self.auth}\r\nAccept: application/json\r\n\r\n")
        self.writer.write(request.encode())
        head = await self.reader.readuntil(b"\r\n\r\n")
        if len(head) > MAX_HEAD:
            raise ValueError("head too large")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ", 2)[1])
        length = None
        chunked = False
        for line in lines[1:]:
            name, _, value = line.partition(":")
            name = name.strip().lower()
            if name == "content-length":
                length = int(value)
            elif name == "transfer-encoding" and "chunked" in value.lower():
                chunked = True
        if chunked:
            body = b""
            while True:
                size = int((await self.reader.readuntil(b"\r\n")).split(b";")[0], 16)
                if size == 0:
                    await self.reader.readuntil(b"\r\n")
                    break
                body += await self.reader.readexactly(size + 2)
                body = body[:-2]
                if len(body) > MAX_BODY:
                    raise ValueError("body too large")
        else:
            if length is None or length > MAX_BODY:
                raise ValueError("no usable Content-Length")
            body = await self.reader.readexactly(length)
        if status != 200:
            raise ValueError(f"status {status}")
        return json.loads(body).get("PowerState", "Unknown")


async def scan(readers):
    results = await asyncio.gather(*(r.read_power() for r in readers), return_exceptions=True)
    failed = sum(1 for r in results if isinstance(r, BaseException))
    return len(results) - failed, failed


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--urls", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--user", default="admin")
    parser.add_argument("--password", default="fleet-sim-bmc")
    parser.add_argument("--ca", default=None)
    args = parser.parse_args()
    with open(args.urls) as f:
        urls = [line.strip() for line in f if line.strip()]
    context = ssl.create_default_context(cafile=args.ca)
    auth = base64.b64encode(f"{args.user}:{args.password}".encode()).decode()
    readers = [Reader(u, auth, context) for u in urls]
    walls, cpus = [], []
    for run in range(args.runs + 1):
        wall0, cpu0 = time.monotonic(), time.process_time()
        ok, failed = await scan(readers)
        wall, cpu = (time.monotonic() - wall0) * 1000, (time.process_time() - cpu0) * 1000
        name = "connect" if run == 0 else f"scan {run}"
        print(f"{name}: wall {wall:.1f} ms, cpu {cpu:.0f} ms, {ok} readings, {failed} failed")
        if run > 0:
            walls.append(wall)
            cpus.append(cpu)
    print(f"RESULT readings={len(readers)} scan_wall_median_ms={statistics.median(walls):.1f} "
          f"scan_cpu_median_ms={statistics.median(cpus):.0f}")
    for r in readers:
        if r.writer is not None:
            r.writer.close()


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
