#!/usr/bin/env bash
# virtual_media_bench against a fleet-sim process: one BMC per virtual media quirk (BMC 0
# polite, BMC i the i-th of the quirks below), 100 insert-boot-eject jobs over them.
#
#   bash bench/virtual_media_fleet.sh [BUILD_DIR] [JOBS]
set -euo pipefail
BUILD_DIR=${1:-build/release}
JOBS=${2:-100}
QUIRKS=(system kvm dvd-only no-action odd-target minimal-body inserted-needed protocol
        credentials slow-eject not-kept unreachable one-at-once stuck many-slots huge-error)

STATE=$(mktemp -d)
SIM_PID=""
cleanup() {
  [[ -n $SIM_PID ]] && kill "$SIM_PID" 2>/dev/null || true
  [[ -n $SIM_PID ]] && wait "$SIM_PID" 2>/dev/null || true
  rm -rf "$STATE"
}
trap cleanup EXIT

args=(--state-dir="$STATE" --modules=bmc,sim --bmcs=$((${#QUIRKS[@]} + 1)) --bmc-consoles=0)
for i in "${!QUIRKS[@]}"; do args+=("--bmc-media-${QUIRKS[$i]}=$((i + 1))"); done
"$BUILD_DIR/fleet-sim" "${args[@]}" >"$STATE/out" 2>"$STATE/err" &
SIM_PID=$!

control=""
for _ in $(seq 1 100); do
  control=$(awk '$1 == "ENDPOINT" && $2 == "bmc-control" {print $3}' "$STATE/out")
  [[ -n $control ]] && break
  kill -0 "$SIM_PID" 2>/dev/null || { cat "$STATE/err" >&2; exit 1; }
  sleep 0.1
done
[[ -n $control ]] || { echo "fleet-sim published no bmc-control endpoint" >&2; exit 1; }

"$BUILD_DIR/virtual_media_bench" --sim "$control" --jobs "$JOBS" 2>"$STATE/bench.err"
