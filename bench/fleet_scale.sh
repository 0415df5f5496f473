#!/usr/bin/env bash
# The agent at fleet scale: tools/fleet-sim serves N simulated Redfish BMCs on loopback that
# answer after a delay (some of them never), and the agent runs in server mode against it.
#
#   bash bench/fleet_scale.sh BUILD_DIR N [HANG_PERCENT] [DELAY_MS] [REDFISH_AUTH]
#
# REDFISH_AUTH (basic, the default, session or auto) is the agent's `redfish_auth`; with
# session or auto every simulated BMC offers a SessionService (fleet-sim's `sessions` quirk).
# AGENT_CPUS and SIM_CPUS (taskset lists) pin the agent (and power_scan_bench) and the
# simulator to cores of their own.
#
# Prints one table row: start -> first inventory scan (agent start to the log line
# "Update Physical Server Info Cache Finished") and the CPU time the agent and the simulator
# spent in it, the agent's resident size, threads and descriptors a few seconds after that
# scan (between scans), then the power scan's wall time, the time by which every answering
# BMC was read and the median scan's CPU time (the scanning process's and the simulator's),
# measured by power_scan_bench with the registry and drivers of server mode against the same
# BMCs.
#
# Right after the agent, two reference clients read the same system resources over kept-alive
# TLS connections on the agent's cores (bench/ref_asyncio_reader.py: Python asyncio and the
# standard ssl module; ref_openssl_reader: blocking OpenSSL with one SSL_CTX). A second row
# gives the CPU of one kept-alive reading (median scan's CPU / BMCs) for the agent and for
# each reference, and the agent's ratio to each. VARDEL_BMC_LOOP_THREADS, when set, is the
# agent's number of BMC event-loop threads (and power_scan_bench's).
set -euo pipefail

BUILD_DIR=${1:?build directory}
N=${2:?number of BMCs}
HANG_PERCENT=${3:-0}
DELAY_MS=${4:-200}
AUTH=${5:-basic}
AGENT=$(realpath "$BUILD_DIR/vardel-agent")
SIM=$(realpath "$BUILD_DIR/fleet-sim")
SCAN_BENCH=$(realpath "$BUILD_DIR/power_scan_bench")
REF_OPENSSL=$(realpath "${REF_OPENSSL:-$BUILD_DIR/ref_openssl_reader}")
REF_PYTHON=$(dirname "$(realpath "$0")")/ref_asyncio_reader.py

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vardel-fleet-bench.XXXXXX")
SIM_PID=""
AGENT_PID=""
cleanup() {
  for pid in "$AGENT_PID" "$SIM_PID"; do [[ -n $pid ]] && kill "$pid" 2>/dev/null || true; done
  for pid in "$AGENT_PID" "$SIM_PID"; do [[ -n $pid ]] && wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
# Started in the background only: `exec` keeps $! the program's own process id.
pinned() {
  local cpus=$1
  shift
  if [[ -n $cpus ]]; then exec taskset -c "$cpus" "$@"; else exec "$@"; fi
}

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

hang=""
if ((HANG_PERCENT > 0)); then
  step=$((100 / HANG_PERCENT))
  hang=$(seq -s, 0 "$step" $((N - 1)))
fi

sessions=""
[[ $AUTH == basic ]] || sessions="0-$((N - 1))"

mkdir -p "$WORK/sim"
pinned "${SIM_CPUS:-}" "$SIM" --state-dir="$WORK/sim" --modules=bmc,control_plane,sim --bmcs="$N" \
  --bmc-latency="${DELAY_MS}ms" ${hang:+--bmc-hang="$hang"} ${sessions:+--bmc-sessions="$sessions"} \
  >"$WORK/sim.out" 2>"$WORK/sim.err" &
SIM_PID=$!
# Ready, or gone (a failed start).
ready_or_gone() { grep -qx READY "$WORK/sim.out" || ! kill -0 "$SIM_PID"; }
wait_for 600 ready_or_gone && kill -0 "$SIM_PID" 2>/dev/null || { tail "$WORK/sim.err" >&2; exit 1; }
endpoint() { awk -v n="$1" '$1 == "ENDPOINT" && $2 == n { print $3 }' "$WORK/sim.out"; }
CP_URL=$(endpoint control-plane)
SIM_URL=$(endpoint sim)
field() { grep -o "\"$1\": *\"[^\"]*\"" | awk -F'"' '{ print $4 }'; }
CP_INFO=$(curl -sS --noproxy '*' "$SIM_URL/shared?key=control-plane")
BMCS=$(curl -sS --noproxy '*' "$SIM_URL/shared?key=bmcs")
paste -d' ' <(field address <<<"$BMCS") <(field manufacturer <<<"$BMCS") >"$WORK/bmcs.txt"
paste -d'|' <(field address <<<"$BMCS") <(field system_id <<<"$BMCS") |
  awk -F'|' '{ print $1 "/redfish/v1/Systems/" $2 }' >"$WORK/urls.txt"

cat >"$WORK/agent.yaml" <<CONF
access_key: "$(field access_key <<<"$CP_INFO" | head -1)"
secret_key: "$(field secret_key <<<"$CP_INFO" | head -1)"
vardel_api_host: "${CP_URL#https://}"
vardel_api_timeout: 30
netinstall_api_host: "http://127.0.0.1:1"
netinstall_api_token: "unused"
bmc_timeout: 10
redfish_auth: $AUTH
CONF
export SSL_CERT_FILE="$WORK/sim/ca.pem"
# CPU time (user + system) of a process in ms: the agent's and the simulator's, which share
# the cores here; only the first is the agent's cost.
cpu_ms() { awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print ($12 + $13) * 1000 / hz }' "/proc/$1/stat"; }
sim_cpu_start=$(cpu_ms "$SIM_PID")
start=$(date +%s.%N)
# Port 0: a fixed pick can land on one of the simulator's thousands of ports.
pinned "${AGENT_CPUS:-}" "$AGENT" -S -c "$WORK/agent.yaml" -l "127.0.0.1:0" -e "$WORK/agent.sock" \
  >"$WORK/agent.out" 2>"$WORK/agent.log" &
AGENT_PID=$!
# Waits for the first scan to end, or for the agent to end (a failed start).
scanned_or_gone() {
  grep -q "Update Physical Server Info Cache Finished" "$WORK/agent.log" || ! kill -0 "$AGENT_PID"
}
wait_for 900 scanned_or_gone && kill -0 "$AGENT_PID" 2>/dev/null ||
  { tail "$WORK/agent.log" >&2; exit 1; }
first_inventory=$(echo "$(date +%s.%N) - $start" | bc)
agent_cpu=$(cpu_ms "$AGENT_PID")
sim_cpu=$(echo "$(cpu_ms "$SIM_PID") - $sim_cpu_start" | bc)
# The failed readings only: a reading that succeeds logs a line of its own too.
collected=$(grep -c "Collect physical server info .* got error" "$WORK/agent.log" || true)
# Requests the simulated BMCs answered by the end of the first scan, per BMC (on stderr, so
# the table row stays one line).
curl -sS --noproxy '*' "$(endpoint bmc-control)/sim/bmcs" | python3 -c '
import json, sys
d = json.load(sys.stdin)
n = sum(b["counters"]["requests"] for b in d)
print("first inventory: %.1f requests per BMC (%d in all)" % (n / max(len(d), 1), n))' >&2 || true
sleep 5
rss_kb=$(awk '/^VmRSS/ { print $2 }' "/proc/$AGENT_PID/status")
threads=$(ls "/proc/$AGENT_PID/task" | wc -l)
fds=$(ls "/proc/$AGENT_PID/fd" | wc -l)
kill "$AGENT_PID"
wait "$AGENT_PID" 2>/dev/null || true
AGENT_PID=""

scan_bench=("$SCAN_BENCH")
[[ -z ${AGENT_CPUS:-} ]] || scan_bench=(taskset -c "$AGENT_CPUS" "$SCAN_BENCH")
# Basic is power_scan_bench's default (and all that builds before `redfish_auth` know).
[[ $AUTH == basic ]] || scan_bench+=(--auth "$AUTH")
scan=$("${scan_bench[@]}" --addresses "$WORK/bmcs.txt" --runs 3 --peer-pid "$SIM_PID" | tee "$WORK/scan.txt" | grep '^RESULT')
val() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p" <<<" $scan"; }

printf '| %6d | %3d%% | %6.1f s | %5.1f / %5.1f s | %5d failed | %7.1f MB | %6.1f KiB | %4d | %6d | %7.0f ms | %7.0f ms | %7.0f ms | %5.0f / %5.0f ms |\n' \
  "$N" "$HANG_PERCENT" "$first_inventory" "$(echo "$agent_cpu / 1000" | bc -l)" \
  "$(echo "$sim_cpu / 1000" | bc -l)" "$collected" "$(echo "$rss_kb / 1024" | bc -l)" \
  "$(echo "$rss_kb / $N" | bc -l)" "$threads" "$fds" "$(val scan_wall_min_ms)" \
  "$(val scan_wall_median_ms)" "$(val answered_within_ms)" "$(val scan_cpu_median_ms)" \
  "$(val peer_cpu_median_ms)"

# The references, on the agent's cores, against the same simulator.
ref=()
[[ -z ${AGENT_CPUS:-} ]] || ref=(taskset -c "$AGENT_CPUS")
ref_val() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p" <<<" $2"; }
py=$("${ref[@]}" python3 "$REF_PYTHON" --urls "$WORK/urls.txt" --runs 3 --ca "$WORK/sim/ca.pem" |
  tee "$WORK/ref_python.txt" | grep '^RESULT')
bare=$("${ref[@]}" "$REF_OPENSSL" --urls "$WORK/urls.txt" --runs 3 --ca "$WORK/sim/ca.pem" |
  tee "$WORK/ref_openssl.txt" | grep '^RESULT')
agent_us=$(echo "$(val scan_cpu_median_ms) * 1000 / $N" | bc -l)
py_us=$(echo "$(ref_val scan_cpu_median_ms "$py") * 1000 / $N" | bc -l)
bare_us=$(echo "$(ref_val scan_cpu_median_ms "$bare") * 1000 / $N" | bc -l)
printf '| CPU per kept-alive reading | agent %5.1f µs | Python asyncio %5.1f µs | OpenSSL %5.1f µs | agent/Python %4.2f | agent/OpenSSL %4.2f |\n' \
  "$agent_us" "$py_us" "$bare_us" "$(echo "$agent_us / $py_us" | bc -l)" \
  "$(echo "$agent_us / $bare_us" | bc -l)"
