#!/usr/bin/env bash
# Runs the benchmarks against a release build directory (default build/release).
set -euo pipefail
build="${1:-build/release}"
cmake --build "$build" --target power_scan_bench
"$build/power_scan_bench" --servers 300 --delay-ms 200 --runs 5 --mode both
