#!/usr/bin/env bash
# Tests of the Debian package, built by cpack from an already built tree.
#
#   package_test.sh build    BUILD_DIR WORK_DIR   package the tree into WORK_DIR (fixture)
#   package_test.sh contents WORK_DIR             file list, modes, control fields, scripts
#   package_test.sh unit     WORK_DIR             systemd-analyze verify and security
#   package_test.sh install  WORK_DIR             dpkg -i, run, dpkg --purge in a sandbox
#   package_test.sh lintian  WORK_DIR             Debian's policy checks, overrides as declared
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
  # gzip instead of xz: the test package only has to be read back, and fast.
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" \
    -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip >"$work/cpack.log" 2>&1 ||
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
        grep -Ev ' (/|/etc/|/etc/default/|/lib/|/lib/systemd/|/lib/systemd/system/|/usr/|/usr/bin/|/usr/share/|/usr/share/doc/|/usr/share/lintian/|/usr/share/lintian/overrides/|/usr/share/man/|/usr/share/man/man8/)$' |
        sort -k3)
  want=$(sort -k3 <<'LIST'
drwxr-x--- root/root /etc/vardel-agent/
-rw-r----- root/root /etc/vardel-agent/config.yaml
-rw------- root/root /etc/default/vardel-agent
-rw-r--r-- root/root /lib/systemd/system/vardel-agent.service
-rwxr-xr-x root/root /usr/bin/vardel-agent
drwxr-xr-x root/root /usr/share/doc/vardel-agent/
-rw-r--r-- root/root /usr/share/doc/vardel-agent/README.md
-rw-r--r-- root/root /usr/share/doc/vardel-agent/changelog.Debian.gz
-rw-r--r-- root/root /usr/share/doc/vardel-agent/copyright
-rw-r--r-- root/root /usr/share/doc/vardel-agent/grafana-dashboard.json
-rw-r--r-- root/root /usr/share/doc/vardel-agent/config.yaml.example
-rw-r--r-- root/root /usr/share/doc/vardel-agent/prometheus-alerts.yml
-rw-r--r-- root/root /usr/share/lintian/overrides/vardel-agent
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
  # The version is the changelog's newest entry, and the executable says the same.
  local top root
  root=$(extract "$deb")
  top=$(zcat "$root/usr/share/doc/vardel-agent/changelog.Debian.gz" | head -1)
  [[ "$top" == "vardel-agent ($(field Version)) "* ]] ||
    fail "the changelog's newest entry '$top' is not version $(field Version)"
  grep -Eqx "vardel-agent version $(field Version) \(commit ([0-9a-f]{12}|unknown)\)" \
    <<<"$("$root/usr/bin/vardel-agent" --version)" ||
    fail "--version of the packaged agent: $("$root/usr/bin/vardel-agent" --version)"

  # Dependencies: the libraries the executable links (found by dpkg-shlibdeps), the
  # maintainer scripts' adduser, and no development packages.
  local depends
  depends=$(field Depends | tr ',' '\n' | sed 's/^ *//; s/ *(.*//; s/ *|.*//')
  local lib
  for lib in adduser libc6 libstdc++6 libcurl4 libssl3 libyaml-cpp0.7; do
    grep -qx "$lib" <<<"$depends" || fail "Depends lacks $lib: $(field Depends)"
  done
  if grep -q -- '-dev$' <<<"$depends"; then fail "Depends names a development package: $(field Depends)"; fi
  # The package that holds each library as it is loaded, or a name that package
  # provides, must be depended on. dpkg may know a file under /usr (merged /usr).
  local bin loaded owners needed path owner names
  bin="$(extract "$deb")/usr/bin/vardel-agent"
  loaded=$(ldd "$bin")
  owners=$(awk '$2 == "=>" && $3 ~ /^\// {print $3; print "/usr" $3}' <<<"$loaded" |
           xargs dpkg -S 2>/dev/null | grep -v '^diversion') || true
  for needed in $(objdump -p "$bin" | awk '/NEEDED/ {print $2}'); do
    path=$(awk -v n="$needed" '$1 == n {print $3}' <<<"$loaded")
    [ -n "$path" ] || fail "$needed is not found by the loader"
    owner=$(awk -v p="$path" -v u="/usr$path" '$2 == p || $2 == u {sub(/:.*/, "", $1); print $1; exit}' <<<"$owners")
    [ -n "$owner" ] || fail "no package holds $path"
    names=$(printf '%s\n%s\n' "$owner" "$(dpkg-query -W -f='${Provides}' "$owner" |
            tr ',' '\n' | sed 's/^ *//; s/ *(.*//')")
    grep -qxFf <(grep . <<<"$names") <<<"$depends" ||
      fail "$needed comes from $owner, which Depends lacks: $(field Depends)"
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

cmd_lintian() {
  local deb
  deb=$(deb_of "$1")
  need lintian
  # Errors and warnings fail; the overrides in use must be exactly the declared ones, so a
  # mode that changed (or a new override) shows.
  local out rc=0
  # (--fail-on none: with --show-overrides lintian would fail on the overridden tags; a
  # status other than 0 is then lintian's own failure.)
  out=$(lintian --no-cfg --show-overrides --fail-on none "$deb" 2>&1) || rc=$?
  out=$(grep -v '^running with root privileges is not recommended!$' <<<"$out" || true)
  if [ "$rc" -ne 0 ] || grep -q '^[EW]: ' <<<"$out"; then fail "lintian (status $rc):
$out"; fi
  local got want
  got=$(grep '^O: ' <<<"$out" | sort)
  want=$(sort <<'LIST'
O: vardel-agent: initial-upload-closes-no-bugs [usr/share/doc/vardel-agent/changelog.Debian.gz:1]
O: vardel-agent: non-standard-dir-perm 0750 != 0755 [etc/vardel-agent/]
O: vardel-agent: non-standard-file-perm 0600 != 0644 [etc/default/vardel-agent]
O: vardel-agent: non-standard-file-perm 0640 != 0644 [etc/vardel-agent/config.yaml]
LIST
)
  [ "$got" = "$want" ] || fail "lintian overrides in use differ:
$(diff <(echo "$want") <(echo "$got") || true)"
  echo "lintian: no error or warning; $(wc -l <<<"$got") declared overrides"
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
  # The unpacked package, with the system's own units beside it, is the root: ExecStart
  # and the manual page are checked there.
  cp -an /lib/systemd/system/. "$root/lib/systemd/system/"
  # ExecReload's kill is the system's (procps), not the package's.
  install -D -m 0755 /bin/kill "$root/bin/kill"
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
             'RuntimeDirectory=vardel-agent' 'StateDirectory=vardel-agent'; do
    grep -qx "$key" "$unit" || fail "the unit lacks $key"
  done
}

cmd_install() {
  local deb
  deb=$(deb_of "$1")
  [ "$(id -u)" -eq 0 ] || skip "installing into a throw-away copy of the system needs root"
  need unshare util-linux
  need nsenter util-linux
  need pivot_root util-linux
  need setpriv util-linux
  need ip iproute2
  unshare --mount --net --pid --fork --mount-proc true 2>/dev/null ||
    skip "mount, network and process namespaces are not available here"

  # The sandbox is an overlay over the whole root file system: dpkg, adduser, the
  # maintainer scripts and systemd run for real, and every change lands in a directory
  # thrown away at the end. A network namespace of its own leaves only a loopback.
  local box
  box=$(mktemp -d /var/tmp/vardel-package-test.XXXXXX)
  mkdir -p "$box/upper" "$box/work" "$box/merged"
  cp "$deb" "$box/upper/vardel-agent.deb"
  cp "$0" "$box/upper/package_test.sh"

  # systemd as PID 1 of the sandbox needs a cgroup2 tree of its own. Only tried where
  # systemd does not run the host, so a host's own cgroups are never touched.
  local cgroot="" cg=""
  # (VARDEL_PACKAGE_TEST_PLAIN=1 takes the way without systemd on purpose.)
  if [ ! -d /run/systemd/system ] && [ -f /lib/systemd/systemd ] &&
     [ -z "${VARDEL_PACKAGE_TEST_PLAIN:-}" ]; then
    if [ -f /sys/fs/cgroup/unified/cgroup.procs ]; then
      cgroot=/sys/fs/cgroup/unified
    elif [ -f /sys/fs/cgroup/cgroup.procs ] && [ -f /sys/fs/cgroup/cgroup.controllers ]; then
      cgroot=/sys/fs/cgroup
    fi
  fi
  local rc=0
  if [ -n "$cgroot" ]; then
    cg="$cgroot/$(basename "$box")"
    mkdir "$cg"
    ( echo "$BASHPID" >"$cg/cgroup.procs"
      exec unshare --mount --net --pid --uts --ipc --cgroup --fork -- "$0" boot "$box" \
        2>"$box/boot.log" ) &
    local outer=$! init="" i state=""
    for i in $(seq 300); do
      init=${init:-$(ps -o pid= --ppid "$outer" | tr -d ' ' || true)}
      if [ -n "$init" ]; then
        state=$(nsenter -t "$init" -a -r -w systemctl is-system-running 2>/dev/null) || true
        case "$state" in running | degraded) break ;; esac
      fi
      kill -0 "$outer" 2>/dev/null || break
      sleep 0.1
    done
    case "$state" in
      running | degraded)
        nsenter -t "$init" -a -r -w /bin/bash /package_test.sh inside systemd || rc=$?
        ;;
      *)
        echo "systemd did not come up in the sandbox (state '${state}'); going on without it"
        cat "$box/boot.log"
        cg_boot_failed=1
        ;;
    esac
    [ -z "$init" ] || kill -KILL "$init" 2>/dev/null || true
    wait "$outer" 2>/dev/null || true
    find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null || true
  fi
  if [ -z "$cgroot" ] || [ -n "${cg_boot_failed:-}" ]; then
    rm -rf "$box/upper" "$box/work"
    mkdir -p "$box/upper" "$box/work"
    cp "$deb" "$box/upper/vardel-agent.deb"
    cp "$0" "$box/upper/package_test.sh"
    unshare --mount --net --pid --uts --ipc --fork -- "$0" sandbox "$box" || rc=$?
  fi
  rm -rf "$box"
  return "$rc"
}

# Mounts the sandbox's file systems at $1/merged: an overlay of / with fresh /proc,
# /sys, /run and /tmp.
mount_box() {
  local box=$1 m=$1/merged
  mount -t overlay overlay -o "lowerdir=/,upperdir=$box/upper,workdir=$box/work" "$m" ||
    skip "overlay file system not available"
  mount -t proc proc "$m/proc"
  mount -t sysfs -o ro sysfs "$m/sys" || true
  mount -t tmpfs -o mode=0755 tmpfs "$m/run"
  mount -t tmpfs -o mode=1777 tmpfs "$m/tmp"
  ip link set lo up
}

# PID 1 of the sandbox: systemd, with a minimal device tree and the cgroup tree of its own.
cmd_boot() {
  local box=$1 m=$1/merged d
  mount_box "$box"
  mount -t cgroup2 cgroup2 "$m/sys/fs/cgroup"
  mount -t tmpfs -o mode=0755 tmpfs "$m/dev"
  for d in null zero full random urandom tty; do
    touch "$m/dev/$d"
    mount --bind "/dev/$d" "$m/dev/$d"
  done
  mkdir -p "$m/dev/pts" "$m/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666 devpts "$m/dev/pts"
  ln -s pts/ptmx "$m/dev/ptmx"
  mount -t tmpfs -o mode=1777 tmpfs "$m/dev/shm"
  # pivot_root rather than chroot: the kernel refuses user namespaces (PrivateUsers=)
  # to a chrooted process.
  mkdir -p "$m/.host"
  cd "$m"
  pivot_root . .host
  umount -l /.host
  export container=vardel-package-test
  exec /lib/systemd/systemd --unit=basic.target </dev/null >/dev/null 2>&1
}

# Without systemd: the same checks in a plain chroot of the overlay.
cmd_sandbox() {
  local m=$1/merged
  mount_box "$1"
  mount --rbind /dev "$m/dev"
  chroot "$m" /bin/bash /package_test.sh inside plain
}

# Runs inside the sandbox, as root of a copy of this system: "systemd" when systemd is
# PID 1 there, "plain" when it is not and the unit's start is imitated.
cmd_inside() {
  local mode=$1
  local sock=/run/vardel-agent/vardel-agent.socket unit=vardel-agent.service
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
  wait_for() {  # wait_for SECONDS COMMAND...: true once COMMAND succeeds
    local i
    for i in $(seq $(($1 * 10))); do
      "${@:2}" && return 0
      sleep 0.1
    done
    return 1
  }
  diag() {  # what systemd and the journal say, for a failure message
    systemctl status "$unit" --no-pager 2>&1 | head -8 || true
    journalctl -u "$unit" --no-pager 2>&1 | tail -8 || true
  }
  main_pid() { systemctl show -P MainPID "$unit"; }
  main_pid_is_not() { local p; p=$(main_pid); [ "$p" != 0 ] && [ "$p" != "$1" ]; }
  check_socket() {
    expect_stat "vardel-agent vardel-agent 600" "$sock"
    local info
    info=$(/usr/bin/vardel-agent -D -e "$sock")
    grep -q '"Servers"' <<<"$info" || fail "-D as root got: $info"
    # Refused, with status 1 and the way in; without -e it finds the packaged socket.
    local rc=0
    info=$(setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/vardel-agent -D) || rc=$?
    [ "$rc" = 1 ] || fail "-D as nobody exited with $rc"
    grep -q "^Error: .*$sock.*ermission denied (run it with sudo" <<<"$info" ||
      fail "-D as nobody got: $info"
  }

  dpkg_quiet dpkg -i /vardel-agent.deb
  [ "$(dpkg-query -W -f='${Status}' vardel-agent)" = "install ok installed" ] ||
    fail "not installed: $(dpkg-query -W -f='${Status}' vardel-agent)"

  local entry uid home shell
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
  /usr/bin/vardel-agent -v | grep -q "^vardel-agent version $(dpkg-query -W -f='${Version}' vardel-agent) (commit " ||
    fail "the installed agent does not run, or not as its package's version: $(/usr/bin/vardel-agent -v)"
  zcat /usr/share/man/man8/vardel-agent.8.gz | grep -q '^.SH OPTIONS' || fail "no manual page"
  local out
  out=$(systemd-analyze verify "/lib/systemd/system/$unit" 2>&1) || fail "systemd-analyze verify: $out"
  # The operator's way to move the API listener: here onto the sandbox's loopback.
  echo 'VARDEL_AGENT_LISTEN=127.0.0.1:17443' >>/etc/default/vardel-agent
  # The example leaves the keys and the control plane empty, which the agent refuses: the
  # operator's first edit (a control plane that is not there makes error lines below).
  /usr/bin/vardel-agent -S -c /etc/vardel-agent/config.yaml -check >/dev/null &&
    fail "-check accepted the example's empty keys"
  sed -i -e 's/^access_key: ""/access_key: "ak"/' -e 's/^secret_key: ""/secret_key: "sk"/' \
    -e 's/^vardel_api_host: ""/vardel_api_host: "127.0.0.1:1"/' /etc/vardel-agent/config.yaml
  out=$(/usr/bin/vardel-agent -S -c /etc/vardel-agent/config.yaml -check) ||
    fail "-check refused the edited configuration: $out"

  if [ "$mode" = systemd ]; then
    # First with the API port taken: the agent ends with status 1, and is started again
    # until the port is free.
    python3 -c 'import socket, time
s = socket.socket(); s.bind(("127.0.0.1", 17443)); s.listen(); time.sleep(60)' &
    local holder=$!
    wait_for 10 sh -c 'ss -Hltn | grep -q 127.0.0.1:17443' || fail "could not take the port"
    systemctl start "$unit" || { diag; fail "systemctl start failed"; }
    wait_for 20 sh -c "[ \$(systemctl show -P NRestarts $unit) -ge 1 ]" ||
      { diag; fail "not restarted after its API server stopped"; }
    # ExecMainStatus is the running process's by now: systemd's own line tells the status.
    journalctl -u "$unit" --no-pager | grep -q 'status=1/FAILURE' ||
      fail "the agent did not end with status 1 when its port was taken: $(journalctl -u "$unit" --no-pager | grep -i 'main process' | tail -2)"
    journalctl -u "$unit" --no-pager | grep -q 'Start API server got error' ||
      fail "no API server error in the journal: $(journalctl -u "$unit" --no-pager | tail -5)"
    # Filed at the error priority: the agent writes the journal's prefix.
    journalctl -u "$unit" --no-pager -q -p err | grep -q 'Start API server got error' ||
      fail "the API server error is not at priority err: $(journalctl -u "$unit" -p err | tail -3)"
    kill "$holder"
    wait "$holder" || true
    wait_for 20 curl -sf --max-time 2 -o /dev/null http://127.0.0.1:17443/health ||
      { diag; fail "the agent did not come back"; }
    wait_for 20 test -S "$sock" || fail "no socket at $sock"
    [ "$(systemctl is-active "$unit")" = active ] || fail "not active: $(systemctl is-active "$unit")"
    local pid
    pid=$(main_pid)
    [ "$(ps -o user= -p "$pid")" = vardel-agent ] || fail "the agent runs as $(ps -o user= -p "$pid")"
    grep -q '^NoNewPrivs:[[:space:]]*1$' "/proc/$pid/status" || fail "the agent may gain privileges"
    grep -q '^Seccomp:[[:space:]]*2$' "/proc/$pid/status" || fail "no system-call filter on the agent"
    grep -q '^CapEff:[[:space:]]*0*$' "/proc/$pid/status" || fail "the agent has capabilities"
    check_socket
    out=$(curl -sS --max-time 10 http://127.0.0.1:17443/health) || fail "GET /health: $out"
    grep -q '"Status": *"OK"' <<<"$out" || fail "GET /health answered: $out"
    wait_for 10 sh -c "journalctl -u $unit --no-pager | grep -q 'vardel-agent version: '" ||
      fail "the agent's log is not in the journal: $(journalctl -u "$unit" --no-pager | tail -5)"
    # The README's way to pick the error lines (the absent control plane makes some).
    wait_for 20 sh -c "journalctl -u $unit --no-pager -q -g '^E[0-9]{4} ' | grep -q ." ||
      fail "no error line found by journalctl -g: $(journalctl -u "$unit" --no-pager | tail -5)"

    # ipmitool as the agent runs it, under the unit's own hardening: a BMC that does not
    # answer must give a session error, not a refused socket.
    local props=() line
    while IFS= read -r line; do props+=(-p "$line"); done < <(
      sed -n '/^# Hardening/,/^\[Install\]/{/^[A-Z]/p}' "/lib/systemd/system/$unit")
    [ ${#props[@]} -gt 10 ] || fail "hardening block of the unit not found"
    if command -v ipmitool >/dev/null; then
      out=$(IPMI_PASSWORD=x systemd-run --quiet --wait --pipe -p User=vardel-agent \
              -E IPMI_PASSWORD "${props[@]}" \
              ipmitool -I lanplus -H 127.0.0.1 -p 1623 -U admin -E -N 1 -R 1 power status 2>&1) || true
      grep -qi 'session' <<<"$out" || fail "ipmitool under the unit's hardening: $out"
      if grep -qiE 'not supported|not permitted|denied' <<<"$out"; then
        fail "the hardening stops ipmitool: $out"
      fi
      echo "ipmitool under the unit's hardening, no BMC listening: $(head -1 <<<"$out")"
    fi

    # A crash is restarted.
    systemctl kill -s KILL "$unit"
    wait_for 20 main_pid_is_not "$pid" || fail "not restarted after SIGKILL: $(systemctl is-active "$unit")"
    wait_for 20 test -S "$sock" || fail "no socket after the restart"
    # An upgrade restarts the running agent, unless policy-rc.d forbids service actions
    # (as container images and image builds do).
    pid=$(main_pid)
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 0755 /usr/sbin/policy-rc.d
    dpkg_quiet dpkg -i /vardel-agent.deb
    [ "$(main_pid)" = "$pid" ] || fail "restarted by an upgrade that policy-rc.d forbade"
    rm -f /usr/sbin/policy-rc.d
    dpkg_quiet dpkg -i /vardel-agent.deb
    wait_for 20 main_pid_is_not "$pid" || fail "not restarted by the upgrade"
    systemctl stop "$unit"
    [ "$(systemctl is-active "$unit")" = inactive ] || fail "after stop: $(systemctl is-active "$unit")"
    [ ! -e /run/vardel-agent ] || fail "the runtime directory is left after stop"
    systemctl enable --quiet "$unit"
    [ -L "/etc/systemd/system/multi-user.target.wants/$unit" ] || fail "enable made no link"
  else
    # systemd is not PID 1: start the agent as the unit does, with its command line,
    # user, umask and runtime directory.
    local exec_start
    exec_start=$(sed -n 's/^ExecStart=//p' "/lib/systemd/system/$unit")
    exec_start=${exec_start//'${VARDEL_AGENT_LISTEN}'/127.0.0.1:17443}
    install -d -m 0700 -o vardel-agent -g vardel-agent /run/vardel-agent
    (umask 0077; cd / && exec setpriv --reuid=vardel-agent --regid=vardel-agent --init-groups \
       --no-new-privs $exec_start) >/tmp/agent.log 2>&1 &
    local agent=$!
    wait_for 20 test -S "$sock" || { cat /tmp/agent.log; fail "no socket at $sock"; }
    check_socket
    kill -TERM "$agent"
    wait "$agent" || true
  fi

  # An upgrade (here a reinstall) keeps the operator's configuration and its modes.
  sed -i 's/^access_key: .*/access_key: "operator"/' /etc/vardel-agent/config.yaml
  dpkg_quiet dpkg -i /vardel-agent.deb
  grep -q operator /etc/vardel-agent/config.yaml || fail "reinstall replaced the configuration"
  expect_stat "root vardel-agent 640" /etc/vardel-agent/config.yaml

  dpkg_quiet dpkg --purge vardel-agent
  if dpkg-query -W -f='${Status}' vardel-agent 2>/dev/null | grep -q installed; then
    fail "still installed after purge"
  fi
  local path
  for path in /usr/bin/vardel-agent /etc/vardel-agent /etc/default/vardel-agent /var/lib/vardel-agent \
              "/lib/systemd/system/$unit" "/etc/systemd/system/multi-user.target.wants/$unit" \
              /usr/share/doc/vardel-agent /usr/share/man/man8/vardel-agent.8.gz; do
    [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path is left after purge"
  done
  if getent passwd vardel-agent >/dev/null; then fail "the user is left after purge"; fi
  if getent group vardel-agent >/dev/null; then fail "the group is left after purge"; fi
  if dpkg-statoverride --list | grep -q vardel-agent; then fail "statoverrides left after purge"; fi
  if [ "$mode" = systemd ] && systemctl cat "$unit" >/dev/null 2>&1; then
    fail "systemd still knows $unit after purge"
  fi
  echo "$mode: installed, started, answered on $sock, stopped, reinstalled and purged cleanly"
}

"cmd_$1" "${@:2}"
