#!/usr/bin/env bash
# The agent against a rude fleet: tools/fleet-sim serves 1,000 simulated Redfish BMCs, 100
# with each quirk of real controllers (tools/fleet-sim: --bmc-quirks=help) and 100 polite
# ones; the agent runs in server mode with `redfish_auth: auto`. After the first inventory
# pass the agent is asked for ten power scans (through its signed notify route, which clears
# the power cache, so each scan reports every server); the reboot BMCs restart before the
# second scan and the transition BMCs are reset. Then the agent is stopped (SIGTERM).
#
#   bash bench/rude_fleet.sh BUILD_DIR [PER_QUIRK]
#
# AGENT_CPUS and SIM_CPUS (taskset lists) pin the agent and the simulator to cores of their
# own; KEEP_WORK=1 keeps the work directory (logs, counters) and prints its path.
#
# Prints one table row per quirk: readings answered / lost, readings not answered, false
# changes, inventories read, the most sessions open on one BMC, sessions open after the
# stop, connections refused, 503 answers, and connections the BMCs dropped.
#
# A failed reading is "not answered" when the BMC itself gave no reading within the
# reading's time-out: the request had the whole time-out and no answer came (a slow BMC's
# answer later than that), or a reboot BMC was still restarting (connections refused, then
# 503) when the time-out ended. Every other failed reading is "lost": the BMC would have
# answered in time (an error status, a connection closed or refused, a BMC not asked, a
# time-out cut short by the agent's own requests). False changes: readings reported "Off"
# (every simulated system stays on), and "Unknown" reported for a lost reading; the scans
# clear the power cache, so every failed reading is reported "Unknown" at once.
#
# Then the network-install phase (boot_phase below): a second simulated fleet with PER BMCs
# of every quirk above and of each boot and power quirk, a fresh agent, and one network
# install ordered through the agent's signed API on every BMC. Prints per quirk: installs
# ordered / override verified (the agent read it back as set) / booted from the network (as
# the simulator saw it) / clear failures (an answer naming the reason) / no answer (the
# caller gave up after ORDER_WAIT seconds, 600 by default: an order asks a slow BMC some ten
# times, each up to the 30 s bmc_timeout) / false successes ("Success" without a network
# boot) / the longest order, in seconds. BOOT_PHASE=only skips the readings above,
# BOOT_PHASE=0 skips this phase.
set -euo pipefail

BUILD_DIR=${1:?build directory}
PER=${2:-100}
SCANS=10
TIMEOUT=30
ORDER_WAIT=${ORDER_WAIT:-600}
# The reboot quirk's phases, given to the simulator: connections refused, then 503s.
REBOOT_DOWN=60
REBOOT_BUSY=10
AGENT=$(realpath "$BUILD_DIR/vardel-agent")
SIM=$(realpath "$BUILD_DIR/fleet-sim")
QUIRKS=(sessions no-basic drop-keepalive idle-reset busy slow conn-cap reboot transition)
N=$((PER * (${#QUIRKS[@]} + 1)))

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vardel-rude-bench.XXXXXX")
SIM_PID=""
AGENT_PID=""
BOOT_PIDS=""
cleanup() {
  for pid in "$AGENT_PID" "$SIM_PID" $BOOT_PIDS; do [[ -n $pid ]] && kill "$pid" 2>/dev/null || true; done
  for pid in "$AGENT_PID" "$SIM_PID" $BOOT_PIDS; do [[ -n $pid ]] && wait "$pid" 2>/dev/null || true; done
  if [[ -n ${KEEP_WORK:-} ]]; then echo "work directory: $WORK" >&2; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
# Started in the background only: `exec` keeps $! the program's own process id.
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
    sleep 0.2
  done
}

BOOT_QUIRKS=(boot-reverts boot-reverts-all boot-no-mode settings-object weak-etag reset-types)

# One network install per BMC of a fleet with every quirk; see the header.
boot_phase() {
  local quirks=("${QUIRKS[@]}" "${BOOT_QUIRKS[@]}")
  local n=$((PER * (${#quirks[@]} + 1)))
  local dir="$WORK/boot"
  local args=() i sim_pid agent_pid
  for i in "${!quirks[@]}"; do
    args+=("--bmc-${quirks[$i]}=$((i * PER))-$(((i + 1) * PER - 1))")
  done
  mkdir -p "$dir/sim" "$dir/answers"
  "$SIM" --state-dir="$dir/sim" --modules=bmc,control_plane,install_service,sim --bmcs="$n" \
    --bmc-consoles=0 "${args[@]}" >"$dir/sim.out" 2>"$dir/sim.err" &
  sim_pid=$!
  BOOT_PIDS="$sim_pid"
  wait_for 600 grep -qx READY "$dir/sim.out" || { tail "$dir/sim.err" >&2; return 1; }
  local sim_url control cp_info install_info bmcs
  boot_field() { grep -o "\"$1\": *\"[^\"]*\"" | awk -F'"' '{ print $4 }'; }
  ep() { awk -v n="$1" '$1 == "ENDPOINT" && $2 == n { print $3 }' "$dir/sim.out"; }
  sim_url=$(ep sim)
  control=$(ep bmc-control)
  cp_info=$(curl -sS --noproxy '*' "$sim_url/shared?key=control-plane")
  install_info=$(curl -sS --noproxy '*' "$sim_url/shared?key=install-service")
  bmcs=$(curl -sS --noproxy '*' "$sim_url/shared?key=bmcs")
  boot_field address <<<"$bmcs" >"$dir/addresses.txt"
  cat >"$dir/agent.yaml" <<CONF
access_key: "$(boot_field access_key <<<"$cp_info" | head -1)"
secret_key: "$(boot_field secret_key <<<"$cp_info" | head -1)"
vardel_api_host: "$(ep control-plane | sed 's|^https://||')"
vardel_api_timeout: 30
netinstall_api_host: "$(boot_field url <<<"$install_info" | head -1)"
netinstall_api_token: "$(boot_field token <<<"$install_info" | head -1)"
bmc_timeout: 30
redfish_auth: auto
CONF
  local listen try
  # A port free a moment ago may be taken by the time the agent binds it: a few tries.
  for ((try = 0; try < 3; try++)); do
    listen="127.0.0.1:$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
    rm -f "$dir/agent.sock"
    SSL_CERT_FILE="$dir/sim/ca.pem" "$AGENT" -S -c "$dir/agent.yaml" -l "$listen" \
      -e "$dir/agent.sock" >"$dir/agent.out" 2>"$dir/agent.log" &
    agent_pid=$!
    BOOT_PIDS="$agent_pid $sim_pid"
    # Ready once the signed API answers; given up at once when the agent has ended.
    boot_agent_ready() {
      ! kill -0 "$agent_pid" 2>/dev/null ||
        "$SIM" call POST /api/notify/power_state '{}' --config "$dir/agent.yaml" --addr "$listen"
    }
    wait_for 60 boot_agent_ready && kill -0 "$agent_pid" 2>/dev/null && break
    kill "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
    ((try < 2)) || { tail "$dir/agent.log" >&2; return 1; }
  done

  # The transition BMCs are powering off when their install is ordered: they are started,
  # and "On" is what such a controller refuses.
  local t
  for t in "${!quirks[@]}"; do [[ ${quirks[$t]} == transition ]] && break; done
  for ((i = t * PER; i < (t + 1) * PER; i++)); do
    curl -sSk --noproxy '*' -o /dev/null -u admin:fleet-sim-bmc -H 'Content-Type: application/json' \
      -d '{"ResetType": "ForceOff"}' \
      "$(sed -n "$((i + 1))p" "$dir/addresses.txt")/redfish/v1/Systems/1/Actions/ComputerSystem.Reset"
  done
  order() {
    local i=$1 address started
    address=$(sed -n "$((i + 1))p" "$dir/addresses.txt")
    started=$(date +%s.%N)
    SSL_CERT_FILE="$dir/sim/ca.pem" "$SIM" call --timeout "$ORDER_WAIT" POST /api/netinstall/install \
      "{\"bmc_address\": \"$address\", \"bmc_username\": \"admin\", \"bmc_password\": \"fleet-sim-bmc\", \"manufacturer\": \"default\", \"sn\": \"$(printf 'SIMSN%05d' "$i")\", \"image\": \"bench-image\", \"restart_mode\": \"Legacy\"}" \
      --config "$dir/agent.yaml" --addr "$listen" >"$dir/answers/$i.json" 2>"$dir/answers/$i.status" || true
    echo "$started $(date +%s.%N)" >"$dir/answers/$i.time"
  }
  export -f order
  export dir listen SIM ORDER_WAIT
  # The transition BMCs first, while they still power off.
  { seq $((t * PER)) $(((t + 1) * PER - 1)); seq 0 $((n - 1)) | awk -v a=$((t * PER)) -v b=$(((t + 1) * PER)) '$1 < a || $1 >= b'; } |
    xargs -P 32 -I{} bash -c 'order {}'
  curl -sS --noproxy '*' "$control/sim/bmcs" >"$dir/bmcs.json"
  kill -TERM "$agent_pid" 2>/dev/null || true
  wait "$agent_pid" 2>/dev/null || true

  python3 - "$dir" "$PER" "${quirks[@]}" <<'PY'
import json, re, sys
d, per, quirks = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
names = quirks + ["polite"]
addresses = open(f"{d}/addresses.txt").read().split()
index = {a: i for i, a in enumerate(addresses)}
verified = set()
for line in open(f"{d}/agent.log", errors="replace"):
    m = re.search(r"Boot override read back as set at (https://[0-9.:]+)/", line)
    if m and m.group(1) in index:
        verified.add(index[m.group(1)])
bmcs = json.load(open(f"{d}/bmcs.json"))
print()
print("| quirk | installs ordered | override verified | booted from the network | clear failures | no answer | false successes | longest order (s) | a failure, as answered |")
print("|---|---|---|---|---|---|---|---|---|")
for qi, q in enumerate(names):
    ordered = ok_verified = booted = clear = unanswered = false_ok = 0
    longest = 0.0
    sample = ""
    for i in range(qi * per, (qi + 1) * per):
        ordered += 1
        try:
            began, ended = map(float, open(f"{d}/answers/{i}.time").read().split())
            longest = max(longest, ended - began)
        except Exception:
            pass
        try:
            answer = json.load(open(f"{d}/answers/{i}.json"))
        except Exception:
            answer = {}
        success = answer.get("Status") == "Success"
        net = bmcs[i]["network_boots"] > 0
        ok_verified += i in verified
        booted += net
        if success and not net:
            false_ok += 1
        if not answer:
            unanswered += 1  # the caller gave up first (ORDER_WAIT)
        elif not success:
            message = answer.get("Message", "")
            if message:
                clear += 1
                sample = sample or message
    sample = sample.replace("|", "/")[:160]
    print(f"| {q} | {ordered} | {ok_verified} | {booted} | {clear} | {unanswered} | {false_ok} | {longest:.0f} | {sample} |")
PY
}

if [[ ${BOOT_PHASE:-1} == only ]]; then
  boot_phase
  exit 0
fi

quirk_args=()
for i in "${!QUIRKS[@]}"; do
  quirk_args+=("--bmc-${QUIRKS[$i]}=$((i * PER))-$(((i + 1) * PER - 1))")
done

mkdir -p "$WORK/sim"
date +%s >"$WORK/started"
pinned "${SIM_CPUS:-}" "$SIM" --state-dir="$WORK/sim" --modules=bmc,control_plane,sim --bmcs="$N" --bmc-consoles=0 \
  --bmc-reboot-down="${REBOOT_DOWN}s" --bmc-reboot-busy="${REBOOT_BUSY}s" "${quirk_args[@]}" >"$WORK/sim.out" 2>"$WORK/sim.err" &
SIM_PID=$!
wait_for 600 grep -qx READY "$WORK/sim.out" || { tail "$WORK/sim.err" >&2; exit 1; }
endpoint() { awk -v n="$1" '$1 == "ENDPOINT" && $2 == n { print $3 }' "$WORK/sim.out"; }
CP_URL=$(endpoint control-plane)
SIM_URL=$(endpoint sim)
BMC_CONTROL=$(endpoint bmc-control)
field() { grep -o "\"$1\": *\"[^\"]*\"" | awk -F'"' '{ print $4 }'; }
CP_INFO=$(curl -sS --noproxy '*' "$SIM_URL/shared?key=control-plane")
BMCS=$(curl -sS --noproxy '*' "$SIM_URL/shared?key=bmcs")
field address <<<"$BMCS" >"$WORK/addresses.txt"

cat >"$WORK/agent.yaml" <<CONF
access_key: "$(field access_key <<<"$CP_INFO" | head -1)"
secret_key: "$(field secret_key <<<"$CP_INFO" | head -1)"
vardel_api_host: "${CP_URL#https://}"
vardel_api_timeout: 30
netinstall_api_host: "http://127.0.0.1:1"
netinstall_api_token: "unused"
bmc_timeout: $TIMEOUT
redfish_auth: auto
CONF
export SSL_CERT_FILE="$WORK/sim/ca.pem"
# A port free now: the signed notify route is asked on it.
LISTEN="127.0.0.1:$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
pinned "${AGENT_CPUS:-}" "$AGENT" -S -c "$WORK/agent.yaml" -l "$LISTEN" -e "$WORK/agent.sock" \
  >"$WORK/agent.out" 2>"$WORK/agent.log" &
AGENT_PID=$!
inventory_done() {
  grep -q "Update Physical Server Info Cache Finished" "$WORK/agent.log" || ! kill -0 "$AGENT_PID"
}
wait_for 900 inventory_done && kill -0 "$AGENT_PID" 2>/dev/null ||
  { tail "$WORK/agent.log" >&2; exit 1; }

# Scans that reported every server (after a cleared cache); the agent's own scan each
# minute reports changes only.
scans_done() {
  grep "Got power state difference" "$WORK/agent.log" |
    awk -v n="$N" '{ if (gsub(/[{]server-/, "") == n) c++ } END { print c + 0 }'
}
# The first scan ran at start; wait for it before asking for the ten.
wait_for 300 test "$(scans_done)" -ge 1
base=$(scans_done)
# Only the scans after this line of the log are counted.
wc -l <"$WORK/agent.log" >"$WORK/first_line"
for ((scan = 1; scan <= SCANS; scan++)); do
  if ((scan == 2)); then
    # The reboot BMCs restart; the transition BMCs are reset.
    for ((i = 7 * PER; i < 8 * PER; i++)); do
      echo "$i $(date +%s.%N)" >>"$WORK/reboots.txt"
      curl -sS --noproxy '*' -o /dev/null -d "{\"index\": $i}" "$BMC_CONTROL/sim/bmcs/reboot"
    done
    for ((i = 8 * PER; i < 9 * PER; i++)); do
      curl -sSk --noproxy '*' -o /dev/null -u admin:fleet-sim-bmc -H 'Content-Type: application/json' \
        -d '{"ResetType": "ForceRestart"}' \
        "$(sed -n "$((i + 1))p" "$WORK/addresses.txt")/redfish/v1/Systems/1/Actions/ComputerSystem.Reset"
    done
  fi
  # A trigger that arrives while a scan runs is folded into it: asked again until a scan
  # reports.
  for ((ask = 0; ; ask++)); do
    ((ask < 10)) || { echo "scan $scan did not end" >&2; tail -5 "$WORK/call.log" >&2; exit 1; }
    "$SIM" call POST /api/notify/power_state '{}' --config "$WORK/agent.yaml" --addr "$LISTEN" \
      >>"$WORK/call.log" 2>&1 || true
    wait_for 45 test "$(scans_done)" -ge $((base + scan)) && break
  done
done

curl -sS --noproxy '*' "$BMC_CONTROL/sim/counters?each=1" >"$WORK/running.json"
kill -TERM "$AGENT_PID"
wait "$AGENT_PID" 2>/dev/null || true
AGENT_PID=""
curl -sS --noproxy '*' "$BMC_CONTROL/sim/counters?each=1" >"$WORK/stopped.json"

python3 - "$WORK" "$PER" "$N" "$TIMEOUT" "$((REBOOT_DOWN + REBOOT_BUSY))" "${QUIRKS[@]}" <<'PY'
import datetime, json, re, sys
work, per, n, timeout, restart = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
quirks = sys.argv[6:]
names = quirks + ["polite"]
def quirk_of(index):
    return names[min(index // per, len(names) - 1)]
log = open(f"{work}/agent.log", errors="replace").read().splitlines()
rebooted_at = {}
try:
    rebooted_at = {int(i): float(t) for i, t in (l.split() for l in open(f"{work}/reboots.txt"))}
except FileNotFoundError:
    pass
day = datetime.datetime.fromtimestamp(float(open(f"{work}/started").read()))
def log_time(line):
    """A log line's local time ("I0103 05:28:06.429057 ...") in seconds since the epoch."""
    m = re.match(r"[IWEF](\d\d)(\d\d) (\d\d):(\d\d):(\d\d)\.(\d+)", line)
    if not m:
        return None
    month, dom, hh, mm, ss, frac = m.groups()
    t = day.replace(month=int(month), day=int(dom), hour=int(hh), minute=int(mm), second=int(ss),
                    microsecond=int(frac[:6].ljust(6, "0")))
    return t.timestamp()
def not_answered(index, error, reported_at):
    """Whether the BMC gave no reading within the time-out (see the head of the script)."""
    if index in rebooted_at:
        # A scan ends with its last reading, at most its time-out after the readings began, so
        # every reading's time-out ran at least until the scan's report: a reboot BMC back
        # (with a second for the answer) only after that had nothing to read in time.
        if reported_at < rebooted_at[index] + restart + 1.0:
            return True
    m = re.search(r"timed out after (\d+) milliseconds", error)
    # The whole time-out spent waiting for the BMC (curl's own count, less a second for the
    # connection's set-up), not cut short by other requests of the agent.
    return bool(m) and int(m.group(1)) >= timeout * 1000 - 1000
ok = {q: 0 for q in names}
lost = {q: 0 for q in names}
unanswered = {q: 0 for q in names}
false_changes = {q: 0 for q in names}
inventory_failed = {q: 0 for q in names}
last_error = {}
first_line = int(open(f"{work}/first_line").read())
full_scans = 0
for number, line in enumerate(log):
    m = re.search(r"Collect physical server info server-(\d+) got error", line)
    if m:
        inventory_failed[quirk_of(int(m.group(1)))] += 1
    m = re.search(r"Collect physical server server-(\d+) power state got error: (.*)", line)
    if m:
        last_error[int(m.group(1))] = m.group(2)
        continue
    if "Got power state difference" not in line:
        continue
    states = {int(i): st for i, st in re.findall(r"\{server-(\d+) ([^}]*)\}", line)}
    # A scan after the power cache was cleared reports every server; the other scans (the
    # agent's own, each minute) report changes only and are not counted, nor are those
    # before the first ask.
    if len(states) == n and number >= first_line:
        full_scans += 1
        reported_at = log_time(line)
        for index, state in states.items():
            q = quirk_of(index)
            if state != "Unknown":
                ok[q] += 1
                false_changes[q] += state == "Off"
            elif not_answered(index, last_error.get(index, ""), reported_at):
                unanswered[q] += 1
            else:
                lost[q] += 1
                false_changes[q] += 1
    last_error = {}
running = json.load(open(f"{work}/running.json"))["bmcs"]
stopped = json.load(open(f"{work}/stopped.json"))["bmcs"]
print()
print(f"{full_scans} scans that reported every server")
print()
print("| quirk | readings answered / lost | not answered | false changes | inventories read | max sessions on one BMC | sessions open after stop | connections refused | 503s | connections dropped |")
print("|---|---|---|---|---|---|---|---|---|---|")
for qi, q in enumerate(names):
    rng = range(qi * per, (qi + 1) * per)
    max_sessions = max(running[i]["sessions_max_open"] for i in rng)
    open_after = sum(stopped[i]["sessions_open"] for i in rng)
    refused = sum(stopped[i]["connections_refused"] for i in rng)
    s503 = sum(stopped[i]["answered_503"] for i in rng)
    dropped = sum(stopped[i]["connections_dropped"] for i in rng)
    print(f"| {q} | {ok[q]} / {lost[q]} | {unanswered[q]} | {false_changes[q]} | "
          f"{per - inventory_failed[q]} / {per} | {max_sessions} | {open_after} | {refused} | {s503} | {dropped} |")
PY

# The install phase, on a fleet of its own.
if [[ ${BOOT_PHASE:-1} != 0 ]]; then
  kill "$SIM_PID" 2>/dev/null || true
  wait "$SIM_PID" 2>/dev/null || true
  SIM_PID=""
  boot_phase
fi
