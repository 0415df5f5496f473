#!/usr/bin/env bash
# Tests of the Debian package, built by cpack from an already built tree.
#
#   package_test.sh build    BUILD_DIR WORK_DIR   package the tree into WORK_DIR (fixture)
#   package_test.sh contents WORK_DIR             file list, modes, control fields, scripts
#   package_test.sh unit     WORK_DIR             systemd-analyze verify and security
#   package_test.sh install  WORK_DIR             dpkg -i, run, dpkg --purge in a sandbox
#
# A check that cannot run because a tool is missing prints "SKIP: ..." and exits 77.
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*"; [ -z "${SKIP_MARK:-}" ] || echo "$*" >"$SKIP_MARK"; exit 77; }
need() { command -v "$1" >/dev/null || skip "$1 is not installed (package ${2:-$1})"; }

deb_of() {
  [ ! -f "$1/skipped" ] || skip "the package could not be built: $(cat "$1/skipped")"
  local debs=("$1"/vardel-agent_*.deb)
  [ -f "${debs[0]}" ] || fail "no package in $1 (did the build step run?)"
  [ ${#debs[@]} -eq 1 ] || fail "more than one package in $1: ${debs[*]}"
  echo "${debs[0]}"
}

cmd_build() {
  local build=$1 work=$2
  rm -rf "$work"
  mkdir -p "$work"
  SKIP_MARK="$work/skipped"
  need cpack cmake
  need dpkg-shlibdeps dpkg-dev
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack failed"; }
  deb_of "$work" >/dev/null
  rm -rf "$work/_CPack_Packages"
}

cmd_contents() {
  local deb
  deb=$(deb_of "$1")
  need dpkg-deb "dpkg"

  # Every path with its mode and owner. A file lost from the install rules, or a secret
  # file shipped readable by all, shows here.
  local got want
  got=$(dpkg-deb -c "$deb" | awk '{ sub(/^\./, "", $6); print $1, $2, $6 }' |
        grep -Ev ' (/|/etc/|/etc/default/|/lib/|/lib/systemd/|/lib/systemd/system/|/usr/|/usr/bin/|/usr/share/|/usr/share/doc/|/usr/share/man/|/usr/share/man/man8/)$' |
        sort -k3)
  want=$(sort -k3 <<'LIST'
drwxr-x--- root/root /etc/vardel-agent/
-rw-r----- root/root /etc/vardel-agent/config.yaml
-rw------- root/root /etc/default/vardel-agent
-rw-r--r-- root/root /lib/systemd/system/vardel-agent.service
-rwxr-xr-x root/root /usr/bin/vardel-agent
drwxr-xr-x root/root /usr/share/doc/vardel-agent/
-rw-r--r-- root/root /usr/share/doc/vardel-agent/README.md
-rw-r--r-- root/root /usr/share/doc/vardel-agent/config.yaml.example
-rw-r--r-- root/root /usr/share/man/man8/vardel-agent.8.gz
LIST
)
  [ "$got" = "$want" ] || fail "package contents differ:
$(diff <(echo "$want") <(echo "$got") || true)"

  # The shared directories are only listed, never owned with odd modes.
  if dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" && $6 != "./etc/vardel-agent/"' | grep -q .; then
    fail "a system directory with an unusual mode: $(dpkg-deb -c "$deb" | awk '$1 ~ /^d/')"
  fi

  local field
  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Package)" = vardel-agent ] || fail "Package: $(field Package)"
  [ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
  [ "$(field Recommends)" = ipmitool ] || fail "Recommends: $(field Recommends) (want ipmitool)"

  # Dependencies: the libraries the executable links (found by dpkg-shlibdeps), the
  # maintainer scripts' adduser, and no development packages.
  local depends
  depends=$(field Depends | tr ',' '\n' | sed 's/^ *//; s/ *(.*//; s/ *|.*//')
  local lib
  for lib in adduser libc6 libstdc++6 libcurl4 libssl3 libyaml-cpp0.7; do
    grep -qx "$lib" <<<"$depends" || fail "Depends lacks $lib: $(field Depends)"
  done
  if grep -q -- '-dev$' <<<"$depends"; then fail "Depends names a development package: $(field Depends)"; fi
  local needed
  for needed in $(objdump -p "$(extract "$deb")/usr/bin/vardel-agent" | awk '/NEEDED/ {print $2}'); do
    local owner
    owner=$(dpkg -S "*/$needed" 2>/dev/null | head -1 | cut -d: -f1) || true
    [ -n "$owner" ] || continue
    grep -qx "$owner" <<<"$depends" || fail "$needed comes from $owner, which Depends lacks: $(field Depends)"
  done

  # Maintainer scripts and conffiles.
  local ctl
  ctl=$(mktemp -d)
  trap 'rm -rf "$ctl"' RETURN
  dpkg-deb -e "$deb" "$ctl"
  local s
  for s in postinst prerm postrm; do
    [ -x "$ctl/$s" ] || fail "maintainer script $s missing or not executable"
    sh -n "$ctl/$s" || fail "$s is not valid sh"
  done
  [ "$(sort "$ctl/conffiles")" = "$(printf '%s\n' /etc/default/vardel-agent /etc/vardel-agent/config.yaml)" ] ||
    fail "conffiles: $(cat "$ctl/conffiles")"
  echo "contents, dependencies and scripts as expected: $(field Depends)"
}

# Unpacks the package into a directory of the calling check and prints where.
extract() {
  local root
  root="$(dirname "$1")/root-${FUNCNAME[1]}"
  if [ ! -x "$root/usr/bin/vardel-agent" ]; then
    rm -rf "$root"
    dpkg-deb -x "$1" "$root"
  fi
  echo "$root"
}

cmd_unit() {
  local deb root unit
  deb=$(deb_of "$1")
  need systemd-analyze "systemd"
  root=$(extract "$deb")
  unit="$root/lib/systemd/system/vardel-agent.service"
  # The unpacked package is the root: ExecStart and the manual page are checked there.
  local out
  out=$(MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" "$unit" 2>&1) ||
    fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify warns: $out"

  # The hardening stays in place: an exposure above 2.0 means options were dropped.
  out=$(systemd-analyze security --offline=yes --threshold=20 "$unit" 2>&1) ||
    fail "systemd-analyze security: exposure above 2.0:
$(tail -3 <<<"$out")"
  grep -E 'Overall exposure level' <<<"$out"

  # What the agent's work needs must survive the hardening.
  local key
  for key in 'User=vardel-agent' 'NoNewPrivileges=yes' 'ProtectSystem=strict' \
             'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX' 'Restart=on-failure' \
             'RuntimeDirectory=vardel-agent'; do
    grep -qx "$key" "$unit" || fail "the unit lacks $key"
  done
}

cmd_install() {
  local deb
  deb=$(deb_of "$1")
  [ "$(id -u)" -eq 0 ] || skip "installing into a throw-away copy of the system needs root"
  need unshare "util-linux"
  need setpriv "util-linux"
  need ip "iproute2"
  unshare --mount --net --pid --fork --mount-proc true 2>/dev/null ||
    skip "mount, network and process namespaces are not available here"

  # The sandbox is an overlay over the whole root file system: dpkg, adduser and the
  # maintainer scripts run for real, and every change lands in a directory thrown away
  # at the end. A network namespace of its own leaves the agent only its loopback.
  local box
  box=$(mktemp -d /var/tmp/vardel-package-test.XXXXXX)
  trap 'rm -rf "$box"' RETURN
  mkdir -p "$box/upper" "$box/work" "$box/merged"
  cp "$deb" "$box/upper/vardel-agent.deb"
  cp "$0" "$box/upper/package_test.sh"
  unshare --mount --net --pid --uts --ipc --fork -- "$0" sandbox "$box"
}

# Runs in the new namespaces: builds the overlay and enters it.
cmd_sandbox() {
  local box=$1 m=$1/merged
  mount -t overlay overlay -o "lowerdir=/,upperdir=$box/upper,workdir=$box/work" "$m" ||
    skip "overlay file system not available"
  mount -t proc proc "$m/proc"
  mount --rbind /dev "$m/dev"
  mount -t sysfs sysfs "$m/sys" || true
  mount -t tmpfs tmpfs "$m/tmp"
  mount -t tmpfs tmpfs "$m/run"
  ip link set lo up
  chroot "$m" /bin/bash /package_test.sh inside
}

# Runs inside the sandbox, as root of a copy of this system without systemd running.
cmd_inside() {
  local sock=/run/vardel-agent/vardel-agent.socket
  expect_stat() {
    local got
    got=$(stat -c '%U %G %a' "$2")
    [ "$got" = "$1" ] || fail "$2 is $got, want $1"
  }
  dpkg_quiet() {
    local out
    out=$("$@" 2>&1) || { echo "$out"; fail "$* failed"; }
    if grep -Ei 'warning|error' <<<"$out"; then fail "$* warned"; fi
  }

  dpkg_quiet dpkg -i /vardel-agent.deb
  [ "$(dpkg-query -W -f='${Status}' vardel-agent)" = "install ok installed" ] ||
    fail "not installed: $(dpkg-query -W -f='${Status}' vardel-agent)"

  local entry
  entry=$(getent passwd vardel-agent) || fail "no vardel-agent user"
  IFS=: read -r _ _ uid _ _ home shell <<<"$entry"
  [ "$uid" -lt 1000 ] || fail "vardel-agent is not a system user: $entry"
  [ "$shell" = /usr/sbin/nologin ] || fail "vardel-agent can log in: $entry"
  [ ! -e "$home" ] || fail "vardel-agent has a home: $entry"
  getent group vardel-agent >/dev/null || fail "no vardel-agent group"

  expect_stat "root vardel-agent 750" /etc/vardel-agent
  expect_stat "root vardel-agent 640" /etc/vardel-agent/config.yaml
  expect_stat "root root 600" /etc/default/vardel-agent
  setpriv --reuid=vardel-agent --regid=vardel-agent --clear-groups cat /etc/vardel-agent/config.yaml >/dev/null ||
    fail "the service user cannot read its configuration"
  if setpriv --reuid=nobody --regid=nogroup --clear-groups cat /etc/vardel-agent/config.yaml >/dev/null 2>&1; then
    fail "another user can read the configuration"
  fi
  cmp -s /etc/vardel-agent/config.yaml /usr/share/doc/vardel-agent/config.yaml.example ||
    fail "the installed configuration is not the example"
  /usr/bin/vardel-agent -v | grep -q '^vardel-agent version ' || fail "the installed agent does not run"
  zcat /usr/share/man/man8/vardel-agent.8.gz | grep -q '^.SH OPTIONS' || fail "no manual page"

  # The installed unit, with its executable and manual page in place.
  if command -v systemd-analyze >/dev/null; then
    local out
    out=$(systemd-analyze verify /lib/systemd/system/vardel-agent.service 2>&1) ||
      fail "systemd-analyze verify: $out"
  fi

  # Start the agent as its unit does (systemd is not PID 1 here): the unit's own
  # command line, user, umask and runtime directory, with the listen address on loopback.
  local exec_start
  exec_start=$(sed -n 's/^ExecStart=//p' /lib/systemd/system/vardel-agent.service)
  exec_start=${exec_start//'${VARDEL_AGENT_LISTEN}'/127.0.0.1:17443}
  install -d -m 0750 -o vardel-agent -g vardel-agent /run/vardel-agent
  (umask 0007; cd / && exec setpriv --reuid=vardel-agent --regid=vardel-agent --init-groups \
     --no-new-privs $exec_start) >/tmp/agent.log 2>&1 &
  local agent=$!
  local i
  for i in $(seq 100); do
    [ -S "$sock" ] && break
    kill -0 "$agent" 2>/dev/null || { cat /tmp/agent.log; fail "the agent ended at start"; }
    sleep 0.1
  done
  [ -S "$sock" ] || { cat /tmp/agent.log; fail "no socket at $sock after 10 s"; }
  expect_stat "vardel-agent vardel-agent 770" "$sock"
  local info
  info=$(/usr/bin/vardel-agent -D -e "$sock")
  grep -q '"Servers"' <<<"$info" || { cat /tmp/agent.log; fail "-D as root got: $info"; }
  info=$(setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/vardel-agent -D -e "$sock")
  grep -q '^Error: .*ermission denied' <<<"$info" || fail "-D as nobody got: $info"
  kill -TERM "$agent"
  wait "$agent" || true

  # An upgrade (here a reinstall) keeps the operator's configuration and its modes.
  echo 'access_key: "operator"' >>/etc/vardel-agent/config.yaml
  dpkg_quiet dpkg -i /vardel-agent.deb
  grep -q operator /etc/vardel-agent/config.yaml || fail "reinstall replaced the configuration"
  expect_stat "root vardel-agent 640" /etc/vardel-agent/config.yaml

  dpkg_quiet dpkg --purge vardel-agent
  if dpkg-query -W -f='${Status}' vardel-agent 2>/dev/null | grep -q installed; then
    fail "still installed after purge"
  fi
  local path
  for path in /usr/bin/vardel-agent /etc/vardel-agent /etc/default/vardel-agent \
              /lib/systemd/system/vardel-agent.service /usr/share/doc/vardel-agent \
              /usr/share/man/man8/vardel-agent.8.gz; do
    [ ! -e "$path" ] || fail "$path is left after purge"
  done
  if getent passwd vardel-agent >/dev/null; then fail "the user is left after purge"; fi
  if getent group vardel-agent >/dev/null; then fail "the group is left after purge"; fi
  if dpkg-statoverride --list | grep -q vardel-agent; then fail "statoverrides left after purge"; fi
  echo "installed, started, answered on $sock, stopped, reinstalled and purged cleanly"
}

"cmd_$1" "${@:2}"
