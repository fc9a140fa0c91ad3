#!/usr/bin/env bash
# The Debian package in a fresh Debian 12 root: apt installs it and nothing else is needed,
# --version and --help answer there without a display, the headless host runs as its systemd user
# unit starts it (the unit's ExecStart line, as the root's own user) and a viewer in the lab
# connects to it and decodes its screen, and a purge leaves no file of ours outside the user's
# home. The package itself comes from scripts/package.sh (which lints it).
#
# Usage: tests/package/fresh_root.sh <build folder>   (its corvantis-desktop is viewer B in the lab)
# Opt-in (root, debootstrap, Debian's mirrors, minutes): CORVANTIS_PACKAGE_TEST=1. Exit 77: skipped.
# The debootstrapped root and the downloaded .debs stay in $CORVANTIS_PACKAGE_CACHE
# (default /tmp/corvantis-package-cache), so a second run downloads nothing but the indexes.
set -euo pipefail

if [ "${CORVANTIS_PACKAGE_TEST:-}" != 1 ]; then
  echo "skipped: set CORVANTIS_PACKAGE_TEST=1 to build the package and try it in a fresh Debian root"
  exit 77
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: a chroot and lab namespaces need root"
  exit 77
fi

build=$(realpath "${1:?usage: fresh_root.sh <build folder>}")
src=$(cd "$(dirname "$0")/../.." && pwd)
cache=${CORVANTIS_PACKAGE_CACHE:-/tmp/corvantis-package-cache}
mirror=${CORVANTIS_DEBIAN_MIRROR:-http://deb.debian.org/debian}
art=$build/artifacts/package
mkdir -p "$art" "$cache/archives/partial"

failures=0
step() { printf '\n== %s\n' "$*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

"$src/scripts/deps.sh" test
"$src/scripts/deps.sh" package
# CORVANTIS_PACKAGE_DEB tries a package built before (e.g. by scripts/package.sh) instead.
if [ -n "${CORVANTIS_PACKAGE_DEB:-}" ]; then
  deb=$(realpath "$CORVANTIS_PACKAGE_DEB")
  step "package $deb (lintian)"
  lintian --fail-on error --display-info --tag-display-limit 0 "$deb" 2>&1 | tee "$art/lintian.log"
else
  step "package (scripts/package.sh, with lintian)"
  "$src/scripts/package.sh" "$build" 2>&1 | tee "$art/package.log"
  deb=$(ls "$build"/package/corvantis_*.deb)
fi
dpkg-deb --info "$deb" > "$art/deb-info.txt"
dpkg-deb --contents "$deb" > "$art/deb-contents.txt"

step "fresh Debian 12 root"
if [ ! -f "$cache/base.ok" ]; then
  rm -rf "$cache/base.part"
  debootstrap --variant=minbase bookworm "$cache/base.part" "$mirror"
  mv "$cache/base.part" "$cache/base"
  touch "$cache/base.ok"
fi
work=$(mktemp -d /tmp/corvantis-fresh-root-XXXXXX)
froot=$work/root
cleanup() {
  # Mounts live in private mount namespaces (unshare, ip netns exec): nothing to unmount here.
  rm -rf "$work"
}
trap cleanup EXIT
cp -a "$cache/base" "$froot"
cp /etc/resolv.conf "$froot/etc/resolv.conf"
# What a Debian 12 installation has: the release, its updates and the security archive.
security=${CORVANTIS_DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
cat > "$froot/etc/apt/sources.list" <<SOURCES
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security bookworm-security main
SOURCES
mkdir -p "$froot/corvantis-test"
cp "$deb" "$froot/corvantis-test/"
deb_in_root=/corvantis-test/$(basename "$deb")

# Runs a command in the fresh root as root, with /proc, /dev and /sys mounted in a private mount
# namespace and the cache's .deb folder as apt's archive.
in_root() {
  unshare -m --propagation private -- bash -c '
    set -e
    r=$1; c=$2; shift 2
    mount -t proc proc "$r/proc"
    mount --rbind /dev "$r/dev"
    mount -t sysfs sysfs "$r/sys"
    mount --bind "$c/archives" "$r/var/cache/apt/archives"
    exec chroot "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
      DEBIAN_FRONTEND=noninteractive "$@"' in_root "$froot" "$cache" "$@"
}

# Every path in the root but the kernel's, apt's and dpkg's own state and this test's folder.
snapshot() {
  (cd "$froot" && find . -xdev \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./corvantis-test \
      -o -path ./var/cache/apt -o -path ./var/lib/apt -o -path ./var/lib/dpkg -o -path ./var/log \
      -o -path ./var/cache/debconf \) -prune -o -print | sed 's|^\.||' | sort) > "$1"
}

snapshot "$work/s0"
step "apt-get install $deb_in_root"
in_root apt-get update -q > "$art/apt-update.log" 2>&1 || { cat "$art/apt-update.log"; fail "apt-get update"; }
start=$(date +%s)
if in_root apt-get install -y -q "$deb_in_root" > "$art/apt-install.log" 2>&1; then
  ok "installed with apt alone in $(( $(date +%s) - start )) s ($(grep -c '^Setting up' "$art/apt-install.log") packages set up)"
else
  tail -30 "$art/apt-install.log"
  fail "apt-get install of the package"
  exit 1
fi
in_root dpkg-query -W -f='${Depends}\n${Recommends}\n' corvantis > "$art/depends.txt"
desktop-file-validate "$froot/usr/share/applications/corvantis-desktop.desktop" && ok "desktop entry valid" \
  || fail "desktop-file-validate"
in_root dpkg -L corvantis > "$work/ours"
cp "$work/ours" "$art/installed-files.txt"

step "--version and --help without a display"
version=$(in_root corvantis-desktop --version) || fail "--version exited with $?"
echo "$version"
[ "$version" = "雾梭 Tavimor $(dpkg-deb -f "$deb" Version)" ] && ok "--version" || fail "--version said: $version"
help=$(in_root corvantis-desktop --help) || fail "--help exited with $?"
for opt in --headless --minimized --help --version; do
  grep -q -- "$opt" <<< "$help" || fail "--help does not list $opt"
done
zcat "$froot/usr/share/man/man1/corvantis-desktop.1.gz" | grep -q -- 'B \\-\\-headless' || fail "man page lacks --headless"

step "the user unit"
unit=$froot/usr/lib/systemd/user/corvantis.service
[ -f "$unit" ] || fail "no user unit at /usr/lib/systemd/user/corvantis.service"
cp "$unit" "$art/corvantis.service"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
echo "ExecStart=$exec_start"
# The line must be a plain command line (no prefixes, specifiers or variables) to run it as given.
if [[ "$exec_start" =~ [\$%\"\'\\] || "$exec_start" =~ ^[-@:+!] ]]; then
  fail "ExecStart is not a plain command line: $exec_start"
fi
read -r -a exec_argv <<< "$exec_start"
[ -x "$froot${exec_argv[0]}" ] || fail "ExecStart names ${exec_argv[0]}, which the package did not install"
# The host's systemd checks the installed unit. It looks for ExecStart's program on this machine's
# paths, so the root's /usr/bin lies over ours in a private mount namespace while it runs.
if command -v systemd-analyze > /dev/null; then
  mkdir -p "$work/xdg-run"
  if unshare -m --propagation private -- bash -c '
      mount -t overlay overlay -o "lowerdir=$1/usr/bin:/usr/bin" /usr/bin
      XDG_RUNTIME_DIR=$2 systemd-analyze --man=no --user verify "$1/usr/lib/systemd/user/corvantis.service"' \
      verify "$froot" "$work/xdg-run" > "$art/unit-verify.txt" 2>&1; then
    ok "systemd-analyze --user verify of the installed unit"
  else
    cat "$art/unit-verify.txt"
    fail "systemd-analyze --user verify"
  fi
fi

# The fresh root has no systemd user manager (no systemd as PID 1 here). The host runs as the unit
# would start it: the ExecStart line as given, as the user, with the environment a user manager
# gives a unit (HOME, USER, LOGNAME, SHELL, PATH, XDG_RUNTIME_DIR) plus the imported DISPLAY.
in_root useradd -m -u 4242 -s /bin/sh tavi
mkdir -p "$froot/run/user/4242"
chown 4242:4242 "$froot/run/user/4242"
chmod 700 "$froot/run/user/4242"
wrapper=$work/unit-exec.sh
{
  echo '#!/usr/bin/env bash'
  echo '# Started by the lab as host A; its own arguments and folders are replaced by the unit'"'"'s.'
  echo 'set -e'
  echo "r=$froot"
  echo 'mount -t proc proc "$r/proc"; mount --rbind /dev "$r/dev"; mount -t sysfs sysfs "$r/sys"'
  printf 'exec chroot --userspec=4242:4242 "$r" /usr/bin/env -i HOME=/home/tavi USER=tavi LOGNAME=tavi SHELL=/bin/sh '
  printf 'PATH=/usr/local/bin:/usr/bin:/bin XDG_RUNTIME_DIR=/run/user/4242 LANG=C.UTF-8 DISPLAY="$DISPLAY"'
  printf ' %q' "${exec_argv[@]}"
  echo
} > "$wrapper"
chmod +x "$wrapper"
cp "$wrapper" "$art/unit-exec.sh"

# From here on, what appears outside the user's folders comes from our program or our purge.
snapshot "$work/s1"

step "a viewer in the lab connects to the fresh root's host (tests/browser/desktop_headless.test.mjs)"
# ip netns exec gives the wrapper a private mount namespace, so its mounts end with it.
if (cd "$src/tests/browser" && CORVANTIS_HOST_A_BIN=$wrapper CORVANTIS_DESKTOP_BIN=$build/corvantis-desktop \
    CORVANTIS_ARTIFACTS=$build/artifacts node "$src/tests/support/node_test.mjs" \
    "$src/tests/browser/desktop_headless.test.mjs") 2>&1 | tee "$art/viewer.log"; then
  ok "viewer connected and decoded the host's screen"
else
  fail "viewer test (see $art/viewer.log; exit 77 there means it skipped)"
fi
[ -d "$froot/home/tavi/.local/share/Tavimor/logs" ] && ok "the host wrote its log in the user's home" \
  || fail "no log under /home/tavi/.local/share/Tavimor"

step "apt-get purge corvantis"
in_root apt-get purge -y -q corvantis > "$art/apt-purge.log" 2>&1 || { cat "$art/apt-purge.log"; fail "purge"; }
snapshot "$work/s2"
# Our files: nothing that dpkg listed for the package may remain, except folders others share.
left=0
while read -r path; do
  if [ -e "$froot$path" ] && [ ! -d "$froot$path" ]; then echo "left: $path"; left=1; fi
done < "$work/ours"
# What the host's run and the purge made outside the user's folders: nothing may be there.
comm -13 "$work/s1" "$work/s2" | grep -v -E '^/(home/tavi|run/user/4242)(/|$)' > "$work/made" || true
cp "$work/made" "$art/made-by-run-and-purge.txt"
if [ -s "$work/made" ]; then
  sed 's/^/made: /' "$work/made"
  left=1
fi
# New since the fresh root and owned by no package: the dependencies' generated files (certificate
# links, byte code, alternatives), listed for a person to look at; none may be named after us.
cat "$froot"/var/lib/dpkg/info/*.list | sort -u > "$work/owned"
comm -13 "$work/s0" "$work/s2" | comm -23 - "$work/owned" \
  | grep -v -E '^/(home/tavi|run/user/4242)(/|$)' > "$work/unowned" || true
cp "$work/unowned" "$art/unowned-after-purge.txt"
if grep -i -E 'corvantis|tavimor' "$work/unowned"; then left=1; fi
[ "$left" = 0 ] && ok "purge left no file of ours outside /home/tavi and /run/user/4242" \
  || fail "files of ours remain after the purge"
echo "unowned paths new since the fresh root (dependencies' generated files): $(wc -l < "$work/unowned")" \
  "in $art/unowned-after-purge.txt"
echo "the user's own folders keep: $(cd "$froot/home/tavi" && find . -mindepth 1 -maxdepth 4 | sort | tr '\n' ' ')"

step "result"
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; artefacts in $art"
  exit 1
fi
echo "all checks passed; artefacts in $art"
