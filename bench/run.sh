#!/usr/bin/env bash
# Runs the benchmarks against a release build directory (default build/release).
set -euo pipefail
build="${1:-build/release}"
cmake --build "$build" --target power_scan_bench vnc_relay_bench metrics_bench virtual_media_bench \
  vardel-agent fleet-sim
"$build/power_scan_bench" --servers 300 --delay-ms 200 --runs 5 --mode both
# A scrape of the metrics at 5,000 servers; a scan's CPU without and with the series and scrapes.
"$build/metrics_bench" --servers 5000 --runs 20
bash "$(dirname "$0")/metrics_scan_cost.sh" "$build" 5000 3 5
# The console relay against websockify and direct TCP (websockify: scripts/install-deps.sh bench).
"$build/vnc_relay_bench" --agent "$build/vardel-agent" --websockify "$(command -v websockify)"

echo
echo "| BMCs | hang | start -> first inventory | its CPU: agent / simulator | inventory errors | steady RSS | per server | threads | fds | power scan min | median | answering BMCs read within | scan CPU: agent / simulator |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
for args in "1000 0" "5000 0" "5000 1"; do
  # shellcheck disable=SC2086
  bash "$(dirname "$0")/fleet_scale.sh" "$build" $args 200
done

bash "$(dirname "$0")/api_bench.sh" "$build"

# The rude fleet: 1,000 BMCs, 100 per quirk of real controllers, redfish_auth: auto.
bash "$(dirname "$0")/rude_fleet.sh" "$build" 100

# Virtual media: 100 insert-boot-eject jobs over every simulated controller quirk.
bash "$(dirname "$0")/virtual_media_fleet.sh" "$build" 100
