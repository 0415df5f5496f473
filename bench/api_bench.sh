#!/usr/bin/env bash
# The remote API's serving path against nginx, in one run, on loopback.
#
#   bash bench/api_bench.sh [BUILD_DIR] [SECONDS]    (make bench runs it on build/release)
#
# Starts tools/fleet-sim (control plane and Redfish BMCs, so that the agent has managed
# servers with cached inventories), the agent in server mode with HTTPS (certificate and key
# configured, as the remote API is run in production; no client-certificate check, which wrk
# cannot do), and nginx serving a static file over HTTPS with the same certificate. Both
# write an access-log line per request to a file. wrk (one thread: the machine has two
# cores that wrk and the server share) runs SECONDS per case at 64 and 1,000 connections:
#   nginx  GET  a static file with the body of /health
#   agent  GET  /health
#   agent  POST /api/info, signed, for a managed server: answered from the inventory cache
# and prints requests/s, the ratio to nginx's GET at the same connection count, p99 latency,
# and CPU time of the server per request (utime + stime of every server process from
# /proc/<pid>/stat, before and after, divided by the requests wrk counted).

set -euo pipefail

BUILD_DIR=${1:-build/release}
DURATION=${2:-10}
AGENT=$(realpath "$BUILD_DIR/vardel-agent")
SIM=$(realpath "$BUILD_DIR/fleet-sim")
for bin in "$AGENT" "$SIM"; do
  [[ -x $bin ]] || { echo "api_bench: $bin is missing; run 'make release' first" >&2; exit 1; }
done
for tool in wrk nginx openssl curl python3; do
  command -v "$tool" >/dev/null || PATH="$PATH:/usr/sbin"
  command -v "$tool" >/dev/null ||
    { echo "api_bench: $tool is needed (bash scripts/install-deps.sh bench)" >&2; exit 1; }
done
ulimit -n 8192 2>/dev/null || true

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vardel-api-bench.XXXXXX")
PIDS=()
cleanup() {
  local status=$?
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ $status -ne 0 ]]; then
    echo "api_bench: failed (status $status); last agent log lines:" >&2
    tail -n 20 "$WORK/agent.log" >&2 2>/dev/null || true
  fi
  rm -rf "$WORK"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_for() {
  local what=$1
  shift
  local deadline=$((SECONDS + 90))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || { echo "api_bench: timed out waiting for $what" >&2; return 1; }
    sleep 0.2
  done
}
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# ---- the simulated fleet: control plane and BMCs ----
mkdir -p "$WORK/sim"
"$SIM" --state-dir="$WORK/sim" >"$WORK/sim.out" 2>"$WORK/sim.err" &
PIDS+=($!)
wait_for "the simulator" grep -qx READY "$WORK/sim.out"
endpoint() { awk -v n="$1" '$1 == "ENDPOINT" && $2 == n { print $3 }' "$WORK/sim.out"; }
CP_URL=$(endpoint control-plane)
CA="$WORK/sim/ca.pem"
json_field() { grep -o "\"$1\": *\"[^\"]*\"" | awk -F'"' 'NR == 1 { print $4 }'; }
CP_INFO=$(curl -sS --noproxy '*' "$(endpoint sim)/shared?key=control-plane")
ACCESS_KEY=$(json_field access_key <<<"$CP_INFO")
SECRET_KEY=$(json_field secret_key <<<"$CP_INFO")

# ---- one certificate for both servers ----
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null

# ---- the agent ----
cat >"$WORK/agent.yaml" <<EOF
access_key: "$ACCESS_KEY"
secret_key: "$SECRET_KEY"
vardel_api_host: "${CP_URL#https://}"
bmc_timeout: 10
cert_file: "$WORK/cert.pem"
key_file: "$WORK/key.pem"
EOF
AGENT_ADDR="127.0.0.1:$(free_port)"
SSL_CERT_FILE="$CA" "$AGENT" -S -c "$WORK/agent.yaml" -l "$AGENT_ADDR" -e "$WORK/agent.sock" \
  >"$WORK/agent.access" 2>"$WORK/agent.log" &
AGENT_PID=$!
PIDS+=("$AGENT_PID")
wait_for "the agent's API" curl -sfk --noproxy '*' "https://$AGENT_ADDR/health"
BMC_ADDR=$(curl -sS --noproxy '*' --cacert "$CA" "$CP_URL/sim/servers" | json_field bmc_address)
cached() { "$AGENT" -D -e "$WORK/agent.sock" | grep '"biosVersion"' >/dev/null; }
wait_for "the agent's inventory scan" cached

# ---- nginx: a static file over HTTPS, two workers (the agent has two I/O threads) ----
NGINX_ADDR="127.0.0.1:$(free_port)"
mkdir -p "$WORK/www" "$WORK/nginx-tmp"
printf '{\n    "Status": "OK",\n    "Message": ""\n}' >"$WORK/www/health"
chmod 711 "$WORK"  # nginx's workers (nobody) may only pass through
chmod 755 "$WORK/www"
chmod 644 "$WORK/www/health"
cat >"$WORK/nginx.conf" <<EOF
worker_processes 2;
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/nginx.err;
events { worker_connections 4096; }
http {
  access_log $WORK/nginx.access;
  client_body_temp_path $WORK/nginx-tmp;
  proxy_temp_path $WORK/nginx-tmp;
  fastcgi_temp_path $WORK/nginx-tmp;
  uwsgi_temp_path $WORK/nginx-tmp;
  scgi_temp_path $WORK/nginx-tmp;
  keepalive_requests 1000000;
  server {
    listen $NGINX_ADDR ssl;
    ssl_certificate $WORK/cert.pem;
    ssl_certificate_key $WORK/key.pem;
    # nginx 1.22 offers only up to TLS 1.2 unless told; the agent speaks TLS 1.3, whose
    # handshake costs more, so both are held to the same protocol.
    ssl_protocols TLSv1.2 TLSv1.3;
    root $WORK/www;
    default_type application/json;
  }
}
EOF
nginx -c "$WORK/nginx.conf" -e "$WORK/nginx.err" &
NGINX_PID=$!
PIDS+=("$NGINX_PID")
wait_for "nginx" curl -sfk --noproxy '*' "https://$NGINX_ADDR/health"

# ---- the signed request, valid for this hour and the next ----
python3 - "$SECRET_KEY" "$ACCESS_KEY" "$BMC_ADDR" >"$WORK/signed.lua" <<'EOF'
import datetime, hashlib, hmac, sys, time
secret, access, bmc = sys.argv[1:4]
now = datetime.datetime.now(datetime.timezone.utc)
stamp = (now + datetime.timedelta(minutes=30)).strftime("%Y-%m-%dT%H:00")
date = time.strftime("%a %b %e %H:%M:%S %Z %Y")
text = "POST\n/api/info\n%s\n%s" % (date, stamp)
sign = hmac.new(secret.encode(), text.encode(), hashlib.sha1).hexdigest()
print('wrk.method = "POST"')
print('wrk.body = \'{"bmc_address":"%s","basic_info":true}\'' % bmc)
print('wrk.headers["Content-Type"] = "application/json"')
print('wrk.headers["Date"] = "%s"' % date)
print('wrk.headers["Authorization"] = "%s:%s"' % (access, sign))
EOF
answer=$(curl -sk --noproxy '*' -X POST -H "Content-Type: application/json" \
  -H "Date: $(sed -n 's/^wrk.headers\["Date"\] = "\(.*\)"$/\1/p' "$WORK/signed.lua")" \
  -H "Authorization: $(sed -n 's/^wrk.headers\["Authorization"\] = "\(.*\)"$/\1/p' "$WORK/signed.lua")" \
  -d "{\"bmc_address\":\"$BMC_ADDR\",\"basic_info\":true}" "https://$AGENT_ADDR/api/info")
grep -q '"SerialNumber"' <<<"$answer" ||
  { echo "api_bench: the signed POST is not answered from the cache: $answer" >&2; exit 1; }

# ---- measuring ----
cpu_ticks() {  # utime + stime of a process and its children processes (nginx workers)
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat")))
  done
  echo "$total"
}
TICK=$(getconf CLK_TCK)
declare -A RPS
ROWS=()
run() {  # name pid connections url [script]
  local name=$1 pid=$2 conns=$3 url=$4 script=${5:-}
  local args=(-t1 -c"$conns" -d"${DURATION}s" --timeout 10s --latency)
  [[ -n $script ]] && args+=(-s "$script")
  # Warm-up: connections, TLS sessions and caches.
  wrk -t1 -c"$conns" -d2s ${script:+-s "$script"} "$url" >/dev/null 2>&1 || true
  local before after out
  before=$(cpu_ticks "$pid")
  out=$(wrk "${args[@]}" "$url")
  after=$(cpu_ticks "$pid")
  local rps p99 requests errors cpu
  rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
  p99=$(awk '$1 == "99%" { v = $2; u = v; sub(/[a-z]+$/, "", v); sub(/^[0-9.]+/, "", u);
        m = (u == "us") ? v / 1000 : (u == "s") ? v * 1000 : (u == "m") ? v * 60000 : v;
        printf "%.2f", m }' <<<"$out")
  requests=$(awk '/requests in/ { print $1 }' <<<"$out")
  errors=$(awk '/Socket errors|Non-2xx/ { printf "%s ", $0 }' <<<"$out")
  cpu=$(awk -v t=$((after - before)) -v hz="$TICK" -v n="$requests" \
    'BEGIN { printf "%.1f", (n > 0 ? t / hz * 1e6 / n : 0) }')
  RPS["$name/$conns"]=$rps
  ROWS+=("$name|$conns|$rps|$p99|$cpu|$errors")
}

run nginx "$NGINX_PID" 64 "https://$NGINX_ADDR/health"
run nginx "$NGINX_PID" 1000 "https://$NGINX_ADDR/health"
run "agent /health" "$AGENT_PID" 64 "https://$AGENT_ADDR/health"
run "agent /health" "$AGENT_PID" 1000 "https://$AGENT_ADDR/health"
run "agent signed POST" "$AGENT_PID" 64 "https://$AGENT_ADDR/api/info" "$WORK/signed.lua"
run "agent signed POST" "$AGENT_PID" 1000 "https://$AGENT_ADDR/api/info" "$WORK/signed.lua"

echo
echo "Remote API against nginx, HTTPS on loopback, wrk -t1, ${DURATION}s per case"
printf '%-18s %6s %12s %9s %10s %12s  %s\n' server conns "requests/s" "x nginx" "p99 ms" "CPU us/req" \
  "errors"
for row in "${ROWS[@]}"; do
  IFS='|' read -r name conns rps p99 cpu errors <<<"$row"
  ratio=$(awk -v a="$rps" -v b="${RPS[nginx/$conns]}" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  printf '%-18s %6s %12s %9s %10s %12s  %s\n' "$name" "$conns" "$rps" "$ratio" "$p99" "$cpu" \
    "${errors:-none}"
done
echo "agent access-log lines: $(wc -l <"$WORK/agent.access"), nginx: $(wc -l <"$WORK/nginx.access")"
