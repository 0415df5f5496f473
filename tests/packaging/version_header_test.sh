#!/usr/bin/env bash
# The version header as the build writes it: the commit of the source tree's own
# repository, "unknown" for a tree outside git (even one unpacked inside another
# repository), and a header left untouched when nothing changed.
#
#   version_header_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }
src=$1 work=$2
script="$src/cmake/VersionHeader.cmake"
rm -rf "$work"
mkdir -p "$work"

write() { cmake -DSOURCE_DIR="$1" -DOUTPUT="$2" -DVERSION=9.8.7-6 -DGIT="$(command -v git)" -P "$script"; }

# Inside the repository: its commit.
write "$src" "$work/in.h"
commit=$(git -C "$src" rev-parse --short=12 HEAD)
grep -qx "#define VARDEL_COMMIT \"$commit\"" "$work/in.h" || fail "in git: $(cat "$work/in.h")"
grep -qx '#define VARDEL_VERSION "9.8.7-6"' "$work/in.h" || fail "version: $(cat "$work/in.h")"

# A copy of the sources without .git, placed inside the repository's tree (as a tarball
# unpacked in a build directory would be), and one outside any repository.
for tree in "$work/unpacked" "$(mktemp -d)"; do
  mkdir -p "$tree/cmake"
  cp "$script" "$tree/cmake/"
  write "$tree" "$work/out.h"
  grep -qx '#define VARDEL_COMMIT "unknown"' "$work/out.h" || fail "outside git ($tree): $(cat "$work/out.h")"
  [ "$tree" = "$work/unpacked" ] || rm -rf "$tree"
done

# Written again with the same text: the time stamp stays, so nothing is rebuilt.
touch -d '2000-01-01' "$work/in.h"
write "$src" "$work/in.h"
[ "$(stat -c %Y "$work/in.h")" = "$(date -d 2000-01-01 +%s)" ] || fail "unchanged header rewritten"
echo "commit $commit in git, unknown outside"
