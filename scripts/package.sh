#!/usr/bin/env bash
# Builds the Debian package: <build>/package/corvantis_<version>_amd64.deb, then lints it.
# Usage: scripts/package.sh [build folder]   (default: build)
# Builds only the program and the package's generated files, under the shared build lock.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build}")
lock=/tmp/corvantis-build.lock

"$root/scripts/deps.sh" package

if [ ! -f "$build/CMakeCache.txt" ]; then
  flock "$lock" cmake -S "$root" -B "$build" -G Ninja
fi
# A sanitizer or window-less build is not something to ship.
for bad in 'CORVANTIS_SANITIZE:BOOL=ON' 'CORVANTIS_FUZZ:BOOL=ON' 'CORVANTIS_APP:BOOL=OFF'; do
  if grep -qx "$bad" "$build/CMakeCache.txt"; then
    echo "package: $build is configured with $bad; use another build folder" >&2
    exit 1
  fi
done

# One hold of the lock for the build and CPack: nobody relinks the program in between. CPack
# installs the package's component from the build tree (with Ninja it builds nothing more).
rm -f "$build"/package/corvantis_*.deb
flock "$lock" bash -c 'cmake --build "$1" --target corvantis-desktop corvantis_package_files -j2 &&
  cpack --config "$1/CPackConfig.cmake" -B "$1/package"' build "$build"
deb=$(ls "$build"/package/corvantis_*.deb)
echo "package: $deb"
lintian --fail-on error --display-info --tag-display-limit 0 "$deb"
