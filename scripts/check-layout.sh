#!/usr/bin/env bash
# The package layering, drawn from the #include lines of src/: every package may include only
# packages listed above it in the top-level CMakeLists.txt, so the graph has no cycle; the viewer
# sees the host only through the desktop service's public header; nothing outside the transport
# includes its private headers (rtc/detail/). Prints the edges it found; exits 1 on a violation.
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

# The order is the build's: add_subdirectory(src/<package>) lines of the top-level CMakeLists.txt.
mapfile -t order < <(sed -n 's/^add_subdirectory(src\/\([a-z_]*\)).*/\1/p' CMakeLists.txt)
if ((${#order[@]} == 0)); then
  echo "check-layout: no add_subdirectory(src/...) lines in CMakeLists.txt" >&2
  exit 1
fi
declare -A rank
for i in "${!order[@]}"; do rank[${order[$i]}]=$i; done

fail=0
for dir in src/*/; do
  pkg=$(basename "$dir")
  if [[ -z "${rank[$pkg]+x}" && -f "$dir/CMakeLists.txt" ]]; then
    echo "check-layout: src/$pkg has a CMakeLists.txt but is not added in CMakeLists.txt" >&2
    fail=1
  fi
done

# Every quoted include that names a folder of src/: "<file>:<including package>:<path>".
includes=$(grep -rHoE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[a-z_]+/[^"]+"' src \
  | sed -E 's#^src/([a-z_]+)/([^:]*):[[:space:]]*\#[[:space:]]*include[[:space:]]+"([^"]+)"#src/\1/\2:\1:\3#')

declare -A edges
while IFS=: read -r file from path; do
  [[ -n "$file" ]] || continue
  to=${path%%/*}
  [[ -d "src/$to" ]] || continue
  [[ "$to" == "$from" ]] && continue
  edges["$from $to"]=1
  if [[ -z "${rank[$from]+x}" || -z "${rank[$to]+x}" ]]; then
    continue  # reported above (or a folder without a build file yet)
  fi
  if ((rank[$to] > rank[$from])); then
    echo "check-layout: $file includes \"$path\": $from depends on $to, which is above it" >&2
    fail=1
  fi
  if [[ "$from" == viewer && "$to" == host && "$path" != host/desktop.hpp ]]; then
    echo "check-layout: $file includes \"$path\": the viewer may use only host/desktop.hpp" >&2
    fail=1
  fi
  if [[ "$path" == rtc/detail/* ]]; then
    echo "check-layout: $file includes \"$path\": rtc/detail/ is private to the transport" >&2
    fail=1
  fi
done <<<"$includes"

# A cycle, independent of the listed order (tsort reports one on stderr).
pairs=$(for e in "${!edges[@]}"; do echo "$e"; done | sort)
if ! tsort <<<"$pairs" >/dev/null 2>/tmp/check-layout.$$; then
  echo "check-layout: the include graph has a cycle:" >&2
  cat /tmp/check-layout.$$ >&2
  fail=1
fi
rm -f /tmp/check-layout.$$

echo "packages (bottom first): ${order[*]}"
echo "edges ($(wc -l <<<"$pairs")):"
while read -r from to; do
  printf '  %-10s -> %s\n' "$from" "$to"
done <<<"$pairs"
if ((fail)); then
  echo "check-layout: FAILED" >&2
  exit 1
fi
echo "check-layout: ok"
