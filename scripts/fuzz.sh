#!/usr/bin/env bash
# Runs every fuzz target of tests/fuzz for a while: scripts/fuzz.sh BUILD_DIR SECONDS [TARGET...]
# Each target starts from its seed corpus (tests/fuzz/<name>/, never written to) plus what
# earlier runs found (BUILD_DIR/corpus/<name>/). A crash leaves its input in
# BUILD_DIR/artifacts/<name>/ and makes the script fail once every target has run.
# To keep what a long run found as seeds, merge on edge coverage only, which keeps them few:
#   BUILD_DIR/tests/fuzz/fuzz_<name> -merge=1 -use_counters=0 tests/fuzz/<name> BUILD_DIR/corpus/<name>
set -uo pipefail

build=${1:?build directory}
seconds=${2:-60}
shift 2 || true
root=$(cd "$(dirname "$0")/.." && pwd)

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in "$root"/tests/fuzz/*.cpp; do
    name=$(basename "$src" .cpp)
    [ "$name" = replay_main ] && continue
    targets+=("$name")
  done
fi

failed=()
for name in "${targets[@]}"; do
  bin="$build/tests/fuzz/fuzz_$name"
  if [ ! -x "$bin" ]; then
    echo "fuzz: $bin is missing (make fuzzers)" >&2
    failed+=("$name")
    continue
  fi
  corpus="$build/corpus/$name"
  artifacts="$build/artifacts/$name"
  mkdir -p "$corpus" "$artifacts"
  echo "fuzz: $name for ${seconds}s"
  # The handlers log every refused request; only libFuzzer's own lines are of interest.
  if ! "$bin" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$corpus" "$root/tests/fuzz/$name" \
      >"$build/fuzz-$name.log" 2>&1; then
    echo "fuzz: $name FAILED, see $build/fuzz-$name.log and $artifacts/" >&2
    failed+=("$name")
  fi
  grep -E '^(stat::number_of_executed_units|stat::new_units_added|Done )' "$build/fuzz-$name.log" || true
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: every target ran ${seconds}s without a finding"
