#!/usr/bin/env bash
# Sets up what is missing, builds, and runs the program. Arguments go to the program
# (for example --headless or --minimized).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

bash scripts/deps.sh build
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$(nproc)" --target corvantis-desktop
exec "$build/corvantis-desktop" "$@"
