#!/usr/bin/env bash
# Installs what building and testing need from Debian 12 packages, and only what is missing.
# Usage: scripts/deps.sh build|test|package|bench
# Safe to run again: an up-to-date machine returns at once.
set -euo pipefail
what=${1:-build}

build_pkgs=(
  cmake ninja-build g++ pkg-config ccache
  libboost1.81-dev libssl-dev libsrtp2-dev libusrsctp-dev nlohmann-json3-dev libfmt-dev
  libzip-dev libre2-dev libx11-dev libxtst-dev libxrandr-dev libxfixes-dev libxss-dev libxdamage-dev libxext-dev
  libpulse-dev
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
# Tests start their own desktop, sound, browser and LAN; fuzzers build with clang's libFuzzer.
test_pkgs=(
  xvfb x11-utils xdotool ffmpeg pulseaudio pulseaudio-utils chromium iproute2 nftables procps tzdata
  iputils-ping python3 imagemagick fonts-wqy-microhei openssl
  clang libclang-rt-14-dev nodejs
)

# scripts/package.sh: shlibdeps, the icon sizes, the lint; its fresh-root test debootstraps.
package_pkgs=(dpkg-dev imagemagick lintian desktop-file-utils debootstrap)

# bench/g2g's reference target: a VNC server on the host's X display and the web viewer, bridged.
bench_pkgs=(x11vnc novnc websockify)

pkgs=("${build_pkgs[@]}")
[ "$what" = test ] && pkgs+=("${test_pkgs[@]}")
[ "$what" = package ] && pkgs+=("${package_pkgs[@]}")
# The bench also runs everything the browser tests need.
[ "$what" = bench ] && pkgs+=("${test_pkgs[@]}" "${bench_pkgs[@]}")

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  SUDO=; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Browser tests drive Debian's chromium through playwright-core (no browser download).
if [ "$what" = test ] || [ "$what" = bench ]; then
  command -v npm >/dev/null || { echo "deps: npm missing (nodejs package)" >&2; exit 1; }
  here=$(cd "$(dirname "$0")/.." && pwd)
  b=$here/tests/browser
  # Again when the lock file is newer than what npm ci last installed (a version bump).
  if [ ! -d "$b/node_modules/playwright-core" ] || [ "$b/package-lock.json" -nt "$b/node_modules/.package-lock.json" ]; then
    (cd "$b" && npm ci --no-audit --no-fund --silent)
  fi
fi
