#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test (unit, integration, browser, lab, fuzz smoke).
# Usage: scripts/test.sh [ctest arguments...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

bash scripts/deps.sh test

build=${BUILD_DIR:-build}
# ccache keys on paths relative to the checkout, so a fresh clone reuses what an earlier clone built.
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1
cmake -S . -B "$build" -G Ninja -DCORVANTIS_WERROR=ON >/dev/null
# Two cores: keep compile jobs to what the machine has.
cmake --build "$build" -j "$(nproc)"

status=0
(cd "$build" && ctest --output-on-failure --timeout 600 "$@") || status=$?

if [ -f fuzz/CMakeLists.txt ]; then
  # Every parser of outside input has a libFuzzer target; each runs briefly here. They need clang
  # and get their own build tree (BUILD_TESTING off there: only the fuzz smoke runs are registered).
  CC=clang CXX=clang++ cmake -S . -B "$build-fuzz" -G Ninja -DCORVANTIS_FUZZ=ON -DBUILD_TESTING=OFF \
    -DCORVANTIS_APP=OFF -DCORVANTIS_BENCH=OFF >/dev/null
  cmake --build "$build-fuzz" -j "$(nproc)" --target fuzz_all
  (cd "$build-fuzz" && ctest --output-on-failure --timeout 600) || status=$?
fi
exit $status
