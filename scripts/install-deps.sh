#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need. Idempotent, and
# quiet when everything is already there. `install-deps.sh fuzz` also installs what the
# fuzz targets need (clang and its libFuzzer runtime); `install-deps.sh bench` what the
# benchmarks need (websockify, the usual WebSocket relay for browser VNC; wrk, and nginx as
# the reference server of the remote API benchmark); `install-deps.sh lint` clang-tidy.
set -euo pipefail

packages=(
  cmake ninja-build g++ make pkg-config
  libboost1.81-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libyaml-cpp-dev libyaml-dev
  libspdlog-dev libfmt-dev libgtest-dev libgmock-dev
  # metrics: prometheus-cpp's core library (registry, text format); the server and promtool
  # for the tests
  prometheus-cpp-dev prometheus
  ipmitool openipmi openssl curl python3
  dpkg-dev adduser systemd man-db groff-base iproute2 binutils xz-utils
  # the package test's policy check
  lintian
  # console relay tests with real VNC software and a browser
  tigervnc-standalone-server tigervnc-tools xfonts-base x11-xserver-utils stunnel4 novnc chromium
)

if [ "${1:-}" = fuzz ]; then
  packages+=(clang libclang-rt-14-dev)
fi
if [ "${1:-}" = lint ]; then
  packages+=(clang-tidy-14)
fi
if [ "${1:-}" = bench ]; then
  packages+=(websockify wrk nginx)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
