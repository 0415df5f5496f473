#!/usr/bin/env bash
# Where the agent's memory per server goes after its first inventory: the agent runs in
# server mode under heaptrack against N simulated BMCs (tools/fleet-sim) and is killed with
# SIGKILL a few seconds after the first inventory scan, so what heaptrack reports as leaked
# is the heap that was live at that moment.
#
#   bash bench/fleet_heap.sh BUILD_DIR N [OUT_DIR]
#
# Prints the agent's resident size per server at that moment and writes OUT_DIR/heap.txt
# (heaptrack_print's allocation sites by memory leaked, i.e. live). AGENT_CPUS and SIM_CPUS
# pin the agent and the simulator as in fleet_scale.sh.
set -euo pipefail

BUILD_DIR=${1:?build directory}
N=${2:?number of BMCs}
OUT=${3:-$(mktemp -d "${TMPDIR:-/tmp}/vardel-heap.XXXXXX")}
AGENT=$(realpath "$BUILD_DIR/vardel-agent")
SIM=$(realpath "$BUILD_DIR/fleet-sim")
mkdir -p "$OUT/sim"
SIM_PID=""
HT_PID=""
cleanup() {
  for pid in "$HT_PID" "$SIM_PID"; do [[ -n $pid ]] && kill "$pid" 2>/dev/null || true; done
  for pid in "$HT_PID" "$SIM_PID"; do [[ -n $pid ]] && wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
pinned() {
  local cpus=$1
  shift
  if [[ -n $cpus ]]; then exec taskset -c "$cpus" "$@"; else exec "$@"; fi
}
wait_for() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

pinned "${SIM_CPUS:-}" "$SIM" --state-dir="$OUT/sim" --modules=bmc,control_plane,sim --bmcs="$N" \
  --bmc-latency=200ms >"$OUT/sim.out" 2>"$OUT/sim.err" &
SIM_PID=$!
ready_or_gone() { grep -qx READY "$OUT/sim.out" || ! kill -0 "$SIM_PID"; }
wait_for 600 ready_or_gone && kill -0 "$SIM_PID" 2>/dev/null || { tail "$OUT/sim.err" >&2; exit 1; }
endpoint() { awk -v n="$1" '$1 == "ENDPOINT" && $2 == n { print $3 }' "$OUT/sim.out"; }
field() { grep -o "\"$1\": *\"[^\"]*\"" | awk -F'"' '{ print $4 }'; }
CP_INFO=$(curl -sS --noproxy '*' "$(endpoint sim)/shared?key=control-plane")
cat >"$OUT/agent.yaml" <<CONF
access_key: "$(field access_key <<<"$CP_INFO" | head -1)"
secret_key: "$(field secret_key <<<"$CP_INFO" | head -1)"
vardel_api_host: "$(endpoint control-plane | sed 's|^https://||')"
vardel_api_timeout: 30
netinstall_api_host: "http://127.0.0.1:1"
netinstall_api_token: "unused"
bmc_timeout: 10
CONF
export SSL_CERT_FILE="$OUT/sim/ca.pem"
pinned "${AGENT_CPUS:-}" heaptrack -o "$OUT/heaptrack.agent" "$AGENT" -S -c "$OUT/agent.yaml" \
  -l "127.0.0.1:0" -e "$OUT/agent.sock" >"$OUT/agent.out" 2>"$OUT/agent.log" &
HT_PID=$!
scanned_or_gone() {
  grep -q "Update Physical Server Info Cache Finished" "$OUT/agent.log" || ! kill -0 "$HT_PID"
}
wait_for 900 scanned_or_gone && kill -0 "$HT_PID" 2>/dev/null || { tail "$OUT/agent.log" >&2; exit 1; }
sleep 5
AGENT_PID=$(pgrep -P "$HT_PID" -x vardel-agent)
rss_kb=$(awk '/^VmRSS/ { print $2 }' "/proc/$AGENT_PID/status")
kill -9 "$AGENT_PID"
wait "$HT_PID" 2>/dev/null || true
HT_PID=""
printf 'RSS %.1f MB, %.1f KiB per server (under heaptrack)\n' "$(echo "$rss_kb / 1024" | bc -l)" \
  "$(echo "$rss_kb / $N" | bc -l)"
heaptrack_print --print-leaks 1 --print-peaks 0 --print-allocators 0 --print-temporary 0 \
  -f "$OUT"/heaptrack.agent.* >"$OUT/heap.txt" 2>&1
grep -E "^(total memory leaked|peak heap|calls to allocation)" "$OUT/heap.txt" || true
echo "allocation sites: $OUT/heap.txt"
