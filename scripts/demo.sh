#!/usr/bin/env bash
# A simulated fleet with the agent in server mode, on loopback only.
#
#   bash scripts/demo.sh [BUILD_DIR]     (make demo builds the release first)
#
# Starts tools/fleet-sim (control plane, install service, Redfish BMCs) in a temporary
# directory, writes an agent configuration pointing at it, runs `vardel-agent -S`, and shows
# what the agent did: the pulled server list, power states and inventories (its -D output
# and what the simulated control plane received), then pushes an install status through
# -ni and asks for it once through the signed remote API. Then it gives the agent orders
# through `fleet-sim call` as the control plane would: a power action, an inventory read
# and a network install followed until the job is Finished. Last, a simulated BMC's console
# through the agent's /vnc relay: the demo's own client reads one screen, and the URL of a
# noVNC page for a person is printed (DEMO_HOLD=1 keeps everything running at the end until
# Enter is pressed, so the page can be opened). Metrics are on: after the first power scan
# the demo shows a few lines of the agent's /metrics. Everything it started is stopped on exit.

set -euo pipefail

BUILD_DIR=${1:-build/release}
AGENT=$(realpath "$BUILD_DIR/vardel-agent")
SIM=$(realpath "$BUILD_DIR/fleet-sim")
for bin in "$AGENT" "$SIM"; do
  [[ -x $bin ]] || { echo "demo: $bin is missing; run 'make release' first" >&2; exit 1; }
done
command -v curl >/dev/null || { echo "demo: curl is needed" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vardel-demo.XXXXXX")
SIM_PID=""
AGENT_PID=""
WEB_PID=""

cleanup() {
  local status=$?
  for pid in "$WEB_PID" "$AGENT_PID" "$SIM_PID"; do
    [[ -n $pid ]] && kill "$pid" 2>/dev/null || true
  done
  for pid in "$WEB_PID" "$AGENT_PID" "$SIM_PID"; do
    [[ -n $pid ]] && wait "$pid" 2>/dev/null || true
  done
  if [[ $status -ne 0 ]]; then
    echo "demo: failed (status $status); last agent log lines:" >&2
    tail -n 20 "$WORK/agent.log" >&2 2>/dev/null || true
  fi
  rm -rf "$WORK"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

# Polls "$@" every 0.2 s until it succeeds; gives up after $WAIT_LIMIT seconds.
WAIT_LIMIT=60
wait_for() {
  local what=$1
  shift
  local deadline=$((SECONDS + WAIT_LIMIT))
  until "$@" >/dev/null 2>&1; do
    if ((SECONDS >= deadline)); then
      echo "demo: timed out waiting for $what" >&2
      return 1
    fi
    sleep 0.2
  done
}

# ---- the simulated fleet ----
step "Starting the simulated fleet (control plane, install service, Redfish BMCs)"
mkdir -p "$WORK/sim"
"$SIM" --state-dir="$WORK/sim" --keep-state >"$WORK/sim.out" 2>"$WORK/sim.err" &
SIM_PID=$!
wait_for "the simulator" grep -qx READY "$WORK/sim.out" || { cat "$WORK/sim.err" >&2; exit 1; }
grep '^ENDPOINT ' "$WORK/sim.out"

endpoint() { awk -v n="$1" '$1 == "ENDPOINT" && $2 == n { print $3 }' "$WORK/sim.out"; }
CP_URL=$(endpoint control-plane)
INSTALL_URL=$(endpoint install-service)
SIM_URL=$(endpoint sim)
CA="$WORK/sim/ca.pem"
cp_get() { curl -sS --noproxy '*' --cacert "$CA" "$CP_URL$1" && echo; }
shared() { curl -sS --noproxy '*' "$SIM_URL/shared?key=$1"; }
# The first text value of a JSON member (reads all its input, so no pipe is cut short).
json_field() { grep -o "\"$1\": *\"[^\"]*\"" | awk -F'"' 'NR == 1 { print $4 }'; }

CP_INFO=$(shared control-plane)
INSTALL_INFO=$(shared install-service)
ACCESS_KEY=$(json_field access_key <<<"$CP_INFO")
SECRET_KEY=$(json_field secret_key <<<"$CP_INFO")
TOKEN=$(json_field token <<<"$INSTALL_INFO")

# ---- the agent ----
CONFIG="$WORK/agent.yaml"
cat >"$CONFIG" <<EOF
access_key: "$ACCESS_KEY"
secret_key: "$SECRET_KEY"
vardel_api_host: "${CP_URL#https://}"
vardel_api_timeout: 10
netinstall_api_host: "$INSTALL_URL"
netinstall_api_token: "$TOKEN"
bmc_timeout: 10
# The simulated consoles listen on loopback, which the console relay refuses by default.
vnc_allowed_networks: ["127.0.0.0/8"]
EOF
SOCKET="$WORK/agent.sock"

step "Starting vardel-agent -S (configuration $CONFIG)"
cat "$CONFIG" | sed 's/\(secret_key\|netinstall_api_token\): .*/\1: <hidden>/'
# The agent trusts the simulator's CA for the control plane and the install service.
export SSL_CERT_FILE="$CA"
for attempt in 1 2 3 4 5; do
  PORT=$((20000 + RANDOM % 40000))
  LISTEN="127.0.0.1:$PORT"
  METRICS="127.0.0.1:$((20000 + RANDOM % 40000))"
  sed -i '/^metrics_listen:/d' "$CONFIG"
  echo "metrics_listen: \"$METRICS\"" >>"$CONFIG"
  "$AGENT" -S -c "$CONFIG" -l "$LISTEN" -e "$SOCKET" >"$WORK/agent.out" 2>"$WORK/agent.log" &
  AGENT_PID=$!
  if wait_for "the agent's API" curl -sf --noproxy '*' "http://$LISTEN/health" &&
    wait_for "the metrics listener" curl -sf --noproxy '*' -o /dev/null "http://$METRICS/metrics"; then
    break
  fi
  kill "$AGENT_PID" 2>/dev/null || true
  wait "$AGENT_PID" 2>/dev/null || true
  AGENT_PID=""
  grep -q 'address already in use' "$WORK/agent.log" || exit 1
done
[[ -n $AGENT_PID ]] || { echo "demo: no free port found" >&2; exit 1; }
echo "remote API on http://$LISTEN, state server on $SOCKET, metrics on http://$METRICS/metrics"
grep -E 'version|Start (HTTP|HTTPS) API|Start state server|Start metrics server' "$WORK/agent.log" || true

# ---- what the agent did on its own ----
BMC_COUNT=$(cp_get /sim/servers | grep -c '"bmc_address"' || true)
step "The agent pulled the server list ($BMC_COUNT simulated BMCs) and reads their inventories"
inventories_collected() {
  local n
  n=$("$AGENT" -D -e "$SOCKET" | grep -c '"biosVersion"' || true)
  ((n >= BMC_COUNT && BMC_COUNT > 0))
}
wait_for "the inventory scan" inventories_collected
grep -E 'Physical Server Info Cache' "$WORK/agent.log" || true

step "vardel-agent -R (pull again; with the report time cleared every inventory is reported)"
"$AGENT" -R -e "$SOCKET"
step "Inventories the simulated control plane received (first lines)"
cp_get '/sim/received?kind=server_infos' | awk 'NR <= 30'
echo "    ..."

step "Power states: the power check reads every BMC once a minute and reports the changes"
powers_reported() { cp_get '/sim/received?kind=power' | grep '"power_state"' >/dev/null; }
WAIT_LIMIT=150 wait_for "the power report" powers_reported
cp_get '/sim/received?kind=power'

step "Metrics for Prometheus after the first power scan (curl http://$METRICS/metrics, a few lines)"
scanned() { curl -sf --noproxy '*' "http://$METRICS/metrics" | grep '^vardel_power_scan_last_completion_timestamp_seconds [1-9]' >/dev/null; }
wait_for "the first power scan in the metrics" scanned
curl -sS --noproxy '*' "http://$METRICS/metrics" >"$WORK/metrics.txt"
grep -E '^vardel_(build_info|managed_servers|server_power_on|bmc_consecutive_failures|power_scan_servers_read|control_plane_reports_sent_total)' \
  "$WORK/metrics.txt" | head -n 14
echo "    ... ($(grep -vc '^#' "$WORK/metrics.txt") samples in all)"

step "vardel-agent -D (the agent's state through its Unix socket)"
"$AGENT" -D -e "$SOCKET"

# ---- a provisioning status pushed by hand ----
SN=$("$AGENT" -D -e "$SOCKET" | json_field serialNumber)
[[ -n $SN ]] || { echo "demo: no serial number in the agent's inventory" >&2; exit 1; }
step "vardel-agent -ni -sn $SN -si Installing (forwarded to the control plane)"
"$AGENT" -ni -sn "$SN" -si Installing -e "$SOCKET"
cp_get '/sim/received?kind=netinstall'

step "fleet-sim call: a signed request to the remote API by hand"
# The simulated install service has a job for this server.
curl -sS --noproxy '*' --cacert "$CA" -o /dev/null \
  -d "{\"kind\":\"install\",\"sn\":\"$SN\",\"status\":\"Installing\"}" "$INSTALL_URL/sim/install/jobs"
echo "\$ fleet-sim call POST /api/netinstall/status '{\"sn\":\"$SN\"}' --config $CONFIG --addr $LISTEN"
"$SIM" call POST /api/netinstall/status "{\"sn\":\"$SN\"}" --config "$CONFIG" --addr "$LISTEN" ||
  true

# ---- orders through the remote API ----
BMC_CTL=$(endpoint bmc-control)
SERVERS=$(cp_get /sim/servers)
BMC_ADDR=$(json_field bmc_address <<<"$SERVERS")
BMC_USER=$(json_field bmc_username <<<"$SERVERS")
BMC_PASS=$(json_field bmc_password <<<"$SERVERS")
BMC_JSON="\"bmc_address\":\"$BMC_ADDR\",\"bmc_username\":\"$BMC_USER\",\"bmc_password\":\"$BMC_PASS\""
# The simulated BMC at that address, as its control endpoint shows it.
bmc_state() {
  curl -sS --noproxy '*' "$BMC_CTL/sim/bmcs" |
    awk -v a="\"$BMC_ADDR\"" 'index($0, "{") { buf = "" } { buf = buf $0 "\n" }
      index($0, "\"address\": " a) { found = 1 } found && /^    }/ { printf "%s", buf; exit }'
}
# Shows a call with the BMC password hidden, then makes it.
call() {
  echo "\$ fleet-sim call POST $1 '${2//$BMC_PASS/<hidden>}'"
  "$SIM" call POST "$1" "$2" --config "$CONFIG" --addr "$LISTEN"
}

step "fleet-sim call: power off the server behind $BMC_ADDR"
call /api/power/off "{$BMC_JSON}"
echo "The simulated BMC now:"
bmc_state

step "fleet-sim call: its inventory (from the agent's inventory cache: the BMC is not asked, so the power state is the last scan's)"
call /api/info "{\"bmc_address\":\"$BMC_ADDR\",\"basic_info\":true}" | tee "$WORK/info.out"
echo
SERVER_SN=$(json_field SerialNumber <"$WORK/info.out")
[[ -n $SERVER_SN ]] || { echo "demo: no serial number from /api/info" >&2; exit 1; }

step "fleet-sim call: a network install of $SERVER_SN (the second interface is refused)"
LAST_SEQ=$(cp_get /sim/received | grep -o '"seq": *[0-9]*' | awk 'END { print $NF + 0 }')
call /api/netinstall/install "{$BMC_JSON,\"sn\":\"$SERVER_SN\",\"image\":\"ubuntu-22.04\",\"restart_mode\":\"UEFI\",\"ips\":[{\"mac\":\"aa:bb:cc:00:00:01\",\"ip\":\"10.1.0.5\",\"netmask\":\"255.255.255.0\",\"gateway\":\"10.1.0.1\",\"primaryIP\":true},{\"mac\":\"aa:bb:cc:00:00:02\",\"ip\":\"10.1.0.6\",\"netmask\":\"24\"}]}"
echo "What the agent logged:"
grep -E 'Invalid IP|Prepare net install|Restart physical server|Start physical server|power (on|off)' \
  "$WORK/agent.log" | tail -n 6
echo "The job at the simulated install service:"
curl -sS --noproxy '*' --cacert "$CA" "$INSTALL_URL/sim/install/jobs"
echo
echo "The simulated BMC booted once from the network:"
bmc_state
echo "The agent watches the job (vardel-agent -D):"
"$AGENT" -D -e "$SOCKET" | awk '/"WatchDogs"/ { p = 1 } p'

step "The install service moves the job to Installing and pushes it (the agent forwards it)"
curl -sS --noproxy '*' --cacert "$CA" -o /dev/null \
  -d "{\"kind\":\"install\",\"sn\":\"$SERVER_SN\",\"status\":\"Installing\"}" "$INSTALL_URL/sim/install/jobs"
echo "\$ fleet-sim call POST /api/netinstall/update_status '{\"sn\":\"$SERVER_SN\",\"status\":\"Installing\"}' --token"
"$SIM" call POST /api/netinstall/update_status "{\"sn\":\"$SERVER_SN\",\"status\":\"Installing\"}" \
  --config "$CONFIG" --addr "$LISTEN" --token

step "The install service finishes the job; the agent's watchdog finds out on its next poll"
curl -sS --noproxy '*' --cacert "$CA" -o /dev/null \
  -d "{\"kind\":\"install\",\"sn\":\"$SERVER_SN\",\"status\":\"Finished\"}" "$INSTALL_URL/sim/install/jobs"
echo "(the watchdog polls a job about every two minutes; waiting for its report)"
finished_reported() {
  cp_get "/sim/received?kind=netinstall&since=$LAST_SEQ" | grep '"status": *"Finished"' >/dev/null
}
WAIT_LIMIT=200 wait_for "the watchdog's report" finished_reported
echo "Install progress the simulated control plane received:"
cp_get "/sim/received?kind=netinstall&since=$LAST_SEQ"
grep -E 'Watchdog for server' "$WORK/agent.log" || true

# ---- a BMC's console through the relay ----
CONSOLE=$(endpoint console-0)
CONSOLE_PORT=${CONSOLE##*:}
BMC0=$(endpoint bmc-0)
[[ -n $CONSOLE_PORT && -n $BMC0 ]] || { echo "demo: the simulator shows no console" >&2; exit 1; }
step "The console of server-00 (simulated VNC server on 127.0.0.1:$CONSOLE_PORT) through the agent's /vnc relay"
echo "\$ vardel-agent -T -va 127.0.0.1:$CONSOLE_PORT   (the VNC test: does the console answer?)"
"$AGENT" -T -va "127.0.0.1:$CONSOLE_PORT"
# A VNC password for this run only (VNC uses eight characters), set through the agent.
VNC_PASSWORD=$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
(umask 077 && printf '%s\n' "$VNC_PASSWORD" >"$WORK/vnc-password")
echo "\$ vardel-agent -V -A $BMC0 -U $BMC_USER -P <hidden> -M default -vs <new VNC password>"
"$AGENT" -V -A "$BMC0" -U "$BMC_USER" -P "$BMC_PASS" -M default -vs "$VNC_PASSWORD"
echo "\$ fleet-sim vnc-view --config $CONFIG --addr $LISTEN --vnc-port $CONSOLE_PORT --password-file $WORK/vnc-password --name server-00"
"$SIM" vnc-view --config "$CONFIG" --addr "$LISTEN" --vnc-port "$CONSOLE_PORT" \
  --password-file "$WORK/vnc-password" --name server-00
grep -E 'VNC connect to' "$WORK/agent.log" | tail -n 1 || true

NOVNC_DIR=/usr/share/novnc
if [[ -f $NOVNC_DIR/vnc.html ]] && command -v python3 >/dev/null; then
  for attempt in 1 2 3 4 5; do
    WEB_PORT=$((20000 + RANDOM % 40000))
    python3 -m http.server --bind 127.0.0.1 --directory "$NOVNC_DIR" "$WEB_PORT" \
      >"$WORK/web.log" 2>&1 &
    WEB_PID=$!
    if WAIT_LIMIT=10 wait_for "the noVNC page" curl -sf --noproxy '*' -o /dev/null \
      "http://127.0.0.1:$WEB_PORT/vnc.html"; then break; fi
    kill "$WEB_PID" 2>/dev/null || true
    wait "$WEB_PID" 2>/dev/null || true
    WEB_PID=""
  done
  if [[ -n $WEB_PID ]]; then
    echo "noVNC for a person, through the same relay (the signature in it is good for about an hour):"
    "$SIM" vnc-view --config "$CONFIG" --addr "$LISTEN" --vnc-port "$CONSOLE_PORT" \
      --novnc-page "http://127.0.0.1:$WEB_PORT/vnc.html"
    echo "VNC password (this run only): in $WORK/vnc-password (readable only by you)"
  else
    echo "(no free port for the noVNC page)"
  fi
else
  echo "(noVNC is not installed: no page to open; scripts/install-deps.sh installs it)"
fi

step "Access log of the remote API and the state server (agent's standard output)"
tail -n 8 "$WORK/agent.out"

if [[ -n ${DEMO_HOLD:-} && -t 0 ]]; then
  step "Holding: the agent, the simulator and the noVNC page keep running"
  read -r -p "Press Enter to stop. " _ || true
fi

step "Done; stopping the agent and the simulator"
