#!/usr/bin/env python3
"""A Redfish BMC on 127.0.0.1 (plain HTTP) whose memory collection answers with a great many
members, for bench/bmc_bomb.sh.

    bmc_bomb_stub.py --members N [--linked] --port-file FILE

The system is /redfish/v1/Systems/1 (powered on), its processor collection is empty, and its
memory collection holds N members: empty objects ("[{},{},...]", 3 bytes each), or with
--linked, links to modules that all answer with the same small module. Any other path is 404.
The chosen port is written to FILE once the stub listens.
"""

import argparse
import http.server
import json
import socketserver

SYSTEMS = json.dumps({"Members": [{"@odata.id": "/redfish/v1/Systems/1"}]}).encode()
SYSTEM = json.dumps({
    "Manufacturer": "Bomb", "Model": "Many Members", "SerialNumber": "BOMB-0001",
    "UUID": "00000000-0000-0000-0000-000000000001", "PowerState": "On",
    "BiosVersion": "1.0"}).encode()
PROCESSORS = json.dumps({"Members": []}).encode()
MODULE = json.dumps({
    "Id": "DIMM", "SerialNumber": "S1", "Manufacturer": "Samsung",
    "MemoryDeviceType": "DDR4", "CapacityMiB": 16384, "OperatingSpeedMhz": 2933}).encode()


def memory_collection(n, linked):
    if linked:
        members = b",".join(b'{"@odata.id":"/redfish/v1/Systems/1/Memory/%d"}' % i
                            for i in range(n))
    else:
        members = b",".join([b"{}"] * n)
    return b'{"Members":[' + members + b"]}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--members", type=int, required=True)
    parser.add_argument("--linked", action="store_true")
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()
    routes = {
        "/redfish/v1/Systems": SYSTEMS,
        "/redfish/v1/Systems/1": SYSTEM,
        "/redfish/v1/Systems/1/Processors": PROCESSORS,
        "/redfish/v1/Systems/1/Memory": memory_collection(args.members, args.linked),
    }

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def answer(self, status, body):
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def do_GET(self):
            path = self.path.split("?", 1)[0].rstrip("/") or "/"
            body = routes.get(path)
            if body is None and path.startswith("/redfish/v1/Systems/1/Memory/"):
                body = MODULE
            if body is None:
                self.answer(404, b'{"error":"not found"}')
            else:
                self.answer(200, body)

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            self.rfile.read(length)
            self.answer(404, b'{"error":"not found"}')

        do_PATCH = do_POST
        do_DELETE = do_POST

        def log_message(self, *args):
            pass

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        allow_reuse_address = True

    server = Server(("127.0.0.1", 0), Handler)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    import os
    os.replace(args.port_file + ".tmp", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
