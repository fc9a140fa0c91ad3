#!/usr/bin/env bash
# Each broken tree must fail the layout check with its own message; the sound tree must pass.
set -euo pipefail
check="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A sound tree: base <- rtc <- host <- viewer.
make_tree() {
  rm -rf "$tmp/t" && mkdir -p "$tmp/t/src"/{base,rtc/detail,host,viewer}
  printf 'add_subdirectory(src/base)\nadd_subdirectory(src/rtc)\nadd_subdirectory(src/host)\nadd_subdirectory(src/viewer)\n' \
    >"$tmp/t/CMakeLists.txt"
  for p in base rtc host viewer; do touch "$tmp/t/src/$p/CMakeLists.txt"; done
  echo '#include "base/error.hpp"' >"$tmp/t/src/rtc/api.cpp"
  echo '#include "rtc/detail/impl.hpp"' >"$tmp/t/src/rtc/peer.cpp"
  echo '#include "rtc/api.hpp"' >"$tmp/t/src/host/server.cpp"
  echo '#include "host/desktop.hpp"' >"$tmp/t/src/viewer/start.cpp"
}

fails=0
expect() {  # expect <pass|fail> <message or -> <what>
  local want=$1 msg=$2 what=$3 out rc=0
  out=$(bash "$check" "$tmp/t" 2>&1) || rc=$?
  if [[ $want == pass && $rc -ne 0 ]] || [[ $want == fail && $rc -eq 0 ]]; then
    echo "FAIL $what: exit $rc"; echo "$out"; fails=1; return
  fi
  if [[ $msg != - && $out != *"$msg"* ]]; then
    echo "FAIL $what: no \"$msg\" in"; echo "$out"; fails=1; return
  fi
  echo "ok   $what"
}

make_tree
expect pass "rtc        -> base" "sound tree"

make_tree
echo '#include "host/server.hpp"' >>"$tmp/t/src/rtc/api.cpp"
expect fail "rtc depends on host, which is above it" "upward include"

make_tree
echo '#include "viewer/start.hpp"' >>"$tmp/t/src/base/x.cpp"
echo '#include "base/error.hpp"' >>"$tmp/t/src/viewer/start.cpp"
expect fail "cycle" "cycle"

make_tree
echo '#include "host/session.hpp"' >>"$tmp/t/src/viewer/start.cpp"
expect fail "the viewer may use only host/desktop.hpp" "viewer into host"

make_tree
echo '#include "rtc/detail/impl.hpp"' >>"$tmp/t/src/host/server.cpp"
expect fail "rtc/detail/ is private" "transport internals"

make_tree
mkdir -p "$tmp/t/src/extra" && touch "$tmp/t/src/extra/CMakeLists.txt"
expect fail "src/extra has a CMakeLists.txt but is not added" "unlisted package"

exit $fails
