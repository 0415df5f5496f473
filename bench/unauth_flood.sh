#!/usr/bin/env bash
# What outsiders without a credential can make the agent hold, on loopback.
#
#   bash bench/unauth_flood.sh [BUILD_DIR] [CONNECTIONS] [CAP]
#
# Starts the agent in server mode (plain HTTP, no peers: the control plane and install
# service addresses lead nowhere) with api_max_connections CAP (default 1024), then:
#   1. its RSS idle;
#   2. CONNECTIONS (default 1000) connections at once, each sending an unsigned POST head
#      that announces 1 MiB and then pushing the body for as long as the agent takes it
#      (10 s at most): peak RSS and open descriptors of the agent (/proc/<pid>/status VmRSS,
#      /proc/<pid>/fd), sampled every 50 ms;
#   3. CAP + 100 silent connections held (the cap is reached; the agent closes the extra
#      ones at once): the latency of 200 GET /health on a keep-alive connection opened
#      before (for at most 5 s, while the silent ones are still held), and whether a new
#      connection is refused.

set -euo pipefail

BUILD_DIR=${1:-build/release}
CONNECTIONS=${2:-1000}
CAP=${3:-1024}
AGENT=$(realpath "$BUILD_DIR/vardel-agent")
[[ -x $AGENT ]] || { echo "unauth_flood: $AGENT is missing" >&2; exit 1; }
ulimit -n 8192 2>/dev/null || true

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vardel-unauth-flood.XXXXXX")
AGENT_PID=
cleanup() {
  [[ -n $AGENT_PID ]] && kill "$AGENT_PID" 2>/dev/null && wait "$AGENT_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$WORK/config.yaml" <<YAML
access_key: ak
secret_key: sk
vardel_api_host: "127.0.0.1:1"
netinstall_api_host: "https://127.0.0.1:1"
api_max_connections: $CAP
YAML
"$AGENT" -S -c "$WORK/config.yaml" -l "127.0.0.1:$PORT" -e "$WORK/agent.sock" \
  >"$WORK/agent.out" 2>"$WORK/agent.log" &
AGENT_PID=$!
for _ in $(seq 100); do
  curl -fsS "http://127.0.0.1:$PORT/health" >/dev/null 2>&1 && break
  sleep 0.1
done

python3 - "$AGENT_PID" "$PORT" "$CONNECTIONS" "$CAP" <<'PY'
import os, selectors, socket, statistics, sys, time

pid, port, connections, cap = (int(a) for a in sys.argv[1:5])

def rss_kib():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return -1

def fds():
    return len(os.listdir(f"/proc/{pid}/fd"))

time.sleep(1)
idle_rss, idle_fds = rss_kib(), fds()
print(f"idle: RSS {idle_rss / 1024:.1f} MiB, {idle_fds} descriptors")

# 2. The flood.
body = 1024 * 1024
head = (f"POST /api/power/on HTTP/1.1\r\nHost: x\r\nContent-Length: {body}\r\n\r\n").encode()
chunk = b"b" * 65536
sel = selectors.DefaultSelector()
clients = []
for _ in range(connections):
    s = socket.socket()
    try:
        s.connect(("127.0.0.1", port))
    except OSError:
        s.close()
        continue
    s.setblocking(False)
    clients.append([s, 0])
    sel.register(s, selectors.EVENT_WRITE, clients[-1])
peak_rss, peak_fds = idle_rss, idle_fds
total = len(head) + body
sent_total = 0
deadline = time.monotonic() + 10
last_sample = 0
while time.monotonic() < deadline and sel.get_map():
    for key, _ in sel.select(timeout=0.05):
        c = key.data
        data = head[c[1]:] if c[1] < len(head) else chunk[: total - c[1]]
        try:
            n = c[0].send(data)
            c[1] += n
            sent_total += n
        except (BlockingIOError, InterruptedError):
            continue
        except OSError:
            n = -1
        if n < 0 or c[1] >= total:
            sel.unregister(c[0])
    if time.monotonic() - last_sample >= 0.05:
        peak_rss, peak_fds = max(peak_rss, rss_kib()), max(peak_fds, fds())
        last_sample = time.monotonic()
for _ in range(20):
    peak_rss, peak_fds = max(peak_rss, rss_kib()), max(peak_fds, fds())
    time.sleep(0.05)
print(f"flood: {len(clients)} connections, {sent_total / 2**20:.1f} MiB of body taken by the agent; "
      f"peak RSS {peak_rss / 1024:.1f} MiB (+{(peak_rss - idle_rss) / 1024:.1f} MiB), "
      f"peak descriptors {peak_fds} (+{peak_fds - idle_fds})")
for c in clients:
    c[0].close()
time.sleep(3)  # refused connections end their lingering close

# 3. At the cap.
keep = socket.create_connection(("127.0.0.1", port))
keep.settimeout(10)
def health():
    keep.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
    got = b""
    while b"\r\n\r\n" not in got or not got.endswith(b"}"):
        part = keep.recv(4096)
        if not part:
            raise RuntimeError("health connection closed")
        got += part
    return got
health()
silent = []
for _ in range(cap + 100):
    try:
        silent.append(socket.create_connection(("127.0.0.1", port)))
    except OSError:
        break
time.sleep(0.5)
held_fds = fds()  # before the first-request deadline (10 s) closes the silent ones
probe = socket.create_connection(("127.0.0.1", port))
probe.settimeout(2)
t = time.monotonic()
try:
    refused = probe.recv(1) == b""
except ConnectionResetError:
    refused = True
except socket.timeout:
    refused = False
refusal_ms = (time.monotonic() - t) * 1000
probe.close()
lat = []
until = time.monotonic() + 5  # still within the silent connections' first-request deadline
while len(lat) < 200 and time.monotonic() < until:
    t = time.monotonic()
    health()
    lat.append((time.monotonic() - t) * 1000)
lat.sort()
print(f"at the cap ({cap}, {len(silent)} silent connections, {held_fds} agent descriptors): "
      f"new connection refused: {refused} after {refusal_ms:.1f} ms; "
      f"{len(lat)} /health on a kept connection: p50 {statistics.median(lat):.2f} ms, "
      f"p99 {lat[int(len(lat) * 0.99) - 1]:.2f} ms, max {lat[-1]:.2f} ms")
for s in silent:
    s.close()
keep.close()
PY
