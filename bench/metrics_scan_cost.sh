#!/usr/bin/env bash
# What metrics add to a power scan's CPU: tools/fleet-sim serves N simulated Redfish BMCs on
# loopback, and power_scan_bench scans them with the registry and drivers of server mode,
# in turn without the per-server series (`--metrics off`, the agent before it had metrics),
# with them (`on`: metrics_listen set, nobody scraping) and with them while a metrics
# listener is scraped every SCRAPE_MS (its rendering counts in the scanning process's CPU).
# ROUNDS rounds, each running the three one after the other, so that a drift of the machine
# touches all three alike.
#
#   bash bench/metrics_scan_cost.sh BUILD_DIR N [ROUNDS] [SCANS] [DELAY_MS] [SCRAPE_MS]
#
# SIM_CPUS and SCAN_CPUS (taskset lists, e.g. "0-9" and "14") keep the simulator and the
# scanning process on cores of their own. Prints each run's median scan CPU and wall time,
# then the median of the rounds per variant.
set -euo pipefail

BUILD_DIR=${1:?build directory}
N=${2:?number of BMCs}
ROUNDS=${3:-3}
SCANS=${4:-5}
DELAY_MS=${5:-200}
SCRAPE_MS=${6:-1000}
SIM=$(realpath "$BUILD_DIR/fleet-sim")
SCAN_BENCH=$(realpath "$BUILD_DIR/power_scan_bench")
# taskset execs the program, so $! below is the simulator itself.
sim_pin=()
scan_pin=()
[[ -n ${SIM_CPUS:-} ]] && sim_pin=(taskset -c "$SIM_CPUS")
[[ -n ${SCAN_CPUS:-} ]] && scan_pin=(taskset -c "$SCAN_CPUS")

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vardel-metrics-cost.XXXXXX")
SIM_PID=""
cleanup() {
  [[ -n $SIM_PID ]] && kill "$SIM_PID" 2>/dev/null && wait "$SIM_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/sim"
"${sim_pin[@]}" "$SIM" --state-dir="$WORK/sim" --modules=bmc,sim --bmcs="$N" \
  --bmc-latency="${DELAY_MS}ms" >"$WORK/sim.out" 2>"$WORK/sim.err" &
SIM_PID=$!
for _ in $(seq 6000); do
  grep -qx READY "$WORK/sim.out" 2>/dev/null && break
  kill -0 "$SIM_PID" 2>/dev/null || { tail "$WORK/sim.err" >&2; exit 1; }
  sleep 0.1
done
grep -qx READY "$WORK/sim.out" || { echo "fleet-sim not ready" >&2; exit 1; }
SIM_URL=$(awk '$1 == "ENDPOINT" && $2 == "sim" { print $3 }' "$WORK/sim.out")
field() { grep -o "\"$1\": *\"[^\"]*\"" | awk -F'"' '{ print $4 }'; }
BMCS=$(curl -sS --noproxy '*' "$SIM_URL/shared?key=bmcs")
paste -d' ' <(field address <<<"$BMCS") <(field manufacturer <<<"$BMCS") >"$WORK/bmcs.txt"

declare -A cpu wall
variants=(off on scraped)
for ((r = 1; r <= ROUNDS; r++)); do
  for v in "${variants[@]}"; do
    case $v in
      off) args=(--metrics off) ;;
      on) args=(--metrics on) ;;
      scraped) args=(--metrics on --scrape-every-ms "$SCRAPE_MS") ;;
    esac
    out=$("${scan_pin[@]}" "$SCAN_BENCH" --addresses "$WORK/bmcs.txt" --runs "$SCANS" \
      --peer-pid "$SIM_PID" "${args[@]}")
    line=$(grep '^RESULT' <<<"$out")
    c=$(sed -n 's/.* scan_cpu_median_ms=\([0-9.]*\).*/\1/p' <<<"$line")
    w=$(sed -n 's/.* scan_wall_median_ms=\([0-9.]*\).*/\1/p' <<<"$line")
    scrapes=$(sed -n 's/^scrapes: \(.*\)$/\1/p' <<<"$out")
    echo "round $r $v: scan cpu median ${c} ms, wall median ${w} ms${scrapes:+, scrapes $scrapes}"
    cpu[$v]+="$c "
    wall[$v]+="$w "
  done
done
median() {
  tr ' ' '\n' | grep . | sort -n |
    awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}
for v in "${variants[@]}"; do
  echo "RESULT variant=$v bmcs=$N rounds=$ROUNDS scans=$SCANS" \
    "cpu_median_ms=$(median <<<"${cpu[$v]}") wall_median_ms=$(median <<<"${wall[$v]}")"
done
