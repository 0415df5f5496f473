#!/usr/bin/env bash
# What one BMC that answers with a great many members makes the agent hold.
#
#   bash bench/bmc_bomb.sh BUILD_DIR [MEMBERS] [--linked]
#
# bench/bmc_bomb_stub.py serves a Redfish BMC on loopback whose memory collection holds
# MEMBERS (default 1,000,000) empty members, or links to modules with --linked.
#
# 1. `vardel-agent -C` against it under /usr/bin/time -v: its answer line and peak RSS.
# 2. Server mode against tools/fleet-sim's control plane, with a fleet of two simulated BMCs
#    and the bomb: after the first inventory scan a reload (-R) makes it report, then -D
#    shows the state. Printed: the servers in the inventory report, the error lines about the
#    bomb, the size and exit status of -D, and the agent's peak RSS (VmHWM).
set -euo pipefail

BUILD_DIR=${1:?build directory}
MEMBERS=${2:-1000000}
LINKED=${3:-}
AGENT=$(realpath "$BUILD_DIR/vardel-agent")
SIM=$(realpath "$BUILD_DIR/fleet-sim")
HERE=$(cd "$(dirname "$0")" && pwd)

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vardel-bomb-bench.XXXXXX")
STUB_PID=""
SIM_PID=""
AGENT_PID=""
cleanup() {
  for pid in "$AGENT_PID" "$SIM_PID" "$STUB_PID"; do [[ -n $pid ]] && kill "$pid" 2>/dev/null || true; done
  for pid in "$AGENT_PID" "$SIM_PID" "$STUB_PID"; do [[ -n $pid ]] && wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# Polls "$@" every 0.1 s for up to $1 seconds.
wait_for() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

python3 "$HERE/bmc_bomb_stub.py" --members "$MEMBERS" ${LINKED:+--linked} \
  --port-file "$WORK/stub.port" &
STUB_PID=$!
wait_for 120 test -s "$WORK/stub.port" || { echo "stub did not start" >&2; exit 1; }
BOMB="http://127.0.0.1:$(cat "$WORK/stub.port")"
bytes=$(curl -sS --noproxy '*' -o /dev/null -w '%{size_download}' "$BOMB/redfish/v1/Systems/1/Memory")
echo "bomb: $BOMB, memory collection of $MEMBERS members${LINKED:+ (linked)}, $bytes bytes"

# 1. The console diagnostic.
/usr/bin/time -v "$AGENT" -C -A "$BOMB" -U admin -P pw >"$WORK/c.out" 2>"$WORK/c.time" || true
c_rss=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$WORK/c.time")
c_wall=$(awk -F': ' '/Elapsed \(wall clock\)/ { print $2 }' "$WORK/c.time")
echo "-C: $(sed -n 2p "$WORK/c.out" | cut -c1-160)"
echo "-C: peak RSS $((c_rss / 1024)) MB ($c_rss kB), wall $c_wall"

# 2. Server mode.
mkdir -p "$WORK/sim"
"$SIM" --state-dir="$WORK/sim" --modules=bmc,control_plane,sim --bmcs=2 \
  >"$WORK/sim.out" 2>"$WORK/sim.err" &
SIM_PID=$!
wait_for 300 grep -qx READY "$WORK/sim.out" || { tail "$WORK/sim.err" >&2; exit 1; }
endpoint() { awk -v n="$1" '$1 == "ENDPOINT" && $2 == n { print $3 }' "$WORK/sim.out"; }
CP_URL=$(endpoint control-plane)
# The simulated control plane speaks TLS with the simulator's own CA.
export CURL_CA_BUNDLE="$WORK/sim/ca.pem"
SIM_URL=$(endpoint sim)
curl -sS --noproxy '*' "$SIM_URL/shared?key=control-plane" >"$WORK/cp.json"
curl -sS --noproxy '*' "$SIM_URL/shared?key=bmcs" >"$WORK/bmcs.json"
python3 - "$WORK/bmcs.json" "$BOMB" >"$WORK/list.json" <<'PY'
import json, sys
bmcs = json.load(open(sys.argv[1]))
servers = [{"physical_server_name": "sim-%02d" % i, "bmc_address": b["address"],
            "bmc_username": b["username"], "bmc_password": b["password"],
            "manufacturer": b.get("manufacturer", "")} for i, b in enumerate(bmcs)]
servers.append({"physical_server_name": "bomb", "bmc_address": sys.argv[2],
                "bmc_username": "admin", "bmc_password": "pw", "manufacturer": ""})
print(json.dumps(servers))
PY
curl -sS --noproxy '*' -X POST --data-binary @"$WORK/list.json" "$CP_URL/sim/servers" >/dev/null
cp_field() { python3 -c "import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])" "$WORK/cp.json" "$1"; }

cat >"$WORK/agent.yaml" <<CONF
access_key: "$(cp_field access_key)"
secret_key: "$(cp_field secret_key)"
vardel_api_host: "${CP_URL#https://}"
vardel_api_timeout: 30
netinstall_api_host: "http://127.0.0.1:1"
netinstall_api_token: "unused"
bmc_timeout: 30
CONF
export SSL_CERT_FILE="$WORK/sim/ca.pem"
"$AGENT" -S -c "$WORK/agent.yaml" -l "127.0.0.1:0" -e "$WORK/agent.sock" \
  >"$WORK/agent.out" 2>"$WORK/agent.log" &
AGENT_PID=$!
scanned_or_gone() {
  grep -q "Update Physical Server Info Cache Finished" "$WORK/agent.log" || ! kill -0 "$AGENT_PID"
}
wait_for 600 scanned_or_gone && kill -0 "$AGENT_PID" 2>/dev/null ||
  { tail "$WORK/agent.log" >&2; exit 1; }
# A reload with an unchanged list rescans the missing inventory and reports at once.
"$AGENT" -R -e "$WORK/agent.sock" >"$WORK/reload.out" 2>&1 || true
d_status=0
"$AGENT" -D -e "$WORK/agent.sock" >"$WORK/d.out" 2>&1 || d_status=$?
hwm_kb=$(awk '/^VmHWM/ { print $2 }' "/proc/$AGENT_PID/status")
rss_kb=$(awk '/^VmRSS/ { print $2 }' "/proc/$AGENT_PID/status")
curl -sS --noproxy '*' "$CP_URL/sim/received?kind=server_infos" >"$WORK/received.json"
python3 - "$WORK/received.json" <<'PY'
import json, sys
received = json.load(open(sys.argv[1]))["received"]
for entry in received:
    body = entry["body"]
    names = sorted(body) if isinstance(body, dict) else "(not an object)"
    print("inventory report #%d: %s, %d bytes" % (entry["seq"], names, len(json.dumps(body))))
if not received:
    print("inventory report: none received")
PY
echo "error lines about the bomb: $(grep -c '^E.*Collect physical server info bomb' "$WORK/agent.log" || true)"
grep -m1 '^E.*Collect physical server info bomb' "$WORK/agent.log" | cut -c1-200 || true
echo "-D: exit $d_status, $(wc -c <"$WORK/d.out") bytes, servers with an inventory: $(
  python3 -c 'import json,sys; t=open(sys.argv[1]).read(); print(sorted(json.loads(t[t.index("{"):])["server_status"]))' \
    "$WORK/d.out" 2>/dev/null || echo '(not JSON)')"
echo "server mode: peak RSS (VmHWM) $((hwm_kb / 1024)) MB ($hwm_kb kB), now $((rss_kb / 1024)) MB"
