#!/usr/bin/env bash
# A LAN on one machine: n host namespaces (<prefix>-h1..hn) whose eth0 are ports of a bridge that
# lives in its own namespace (<prefix>-sw). Host i has 10.77.0.(10+i)/24 and no default route, so
# nothing a test runs in a host namespace can reach any address outside the lab.
#
#   lab.sh up <prefix> <n>                       create the lab (fails if it already exists)
#   lab.sh down <prefix>                         kill what runs inside, remove it (idempotent)
#   lab.sh exec <prefix> <i|sw> <cmd> [args...]  run a command inside host i (or the switch)
#   lab.sh loss <prefix> <i> <percent> [in|out|both]   drop that share of host i's IP packets
#   lab.sh rate <prefix> <i> <rate|off> [in|out|both]  limit host i's traffic (tc tbf), e.g. 2mbit
#   lab.sh defroute <prefix> <i> [on|off]        give host i a guarded default route (see below)
#   lab.sh addr <i>                              print host i's address
#   lab.sh gc                                    remove fixture labs (cl<pid>-<n>) whose owner died
#
# Interfaces are created directly inside their namespaces (never in the caller's), so their names
# are short and fixed (br0, h<i> on the switch, eth0 in a host) and parallel labs never collide.
# Chromium gathers no ICE candidates on a host without a default route. `defroute` adds an on-link
# default route on eth0 together with an nftables guard that rejects, before it leaves the host,
# every unicast packet to an address outside 10.77.0.0/24: routes look like a LAN's, reach stays
# the lab's. (The bridge has no uplink either way.)
# Exit codes: 0 done, 1 failed, 2 usage, 3 network namespaces unavailable (not root, no netns).
set -euo pipefail

readonly max_hosts=200
readonly table=lab_impair
readonly guard=lab_guard

die() { echo "lab: $*" >&2; exit 1; }
usage() { sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

check_prefix() {
  # Namespace names become file names under /run/netns: keep them plain and short.
  [[ "$1" =~ ^[A-Za-z0-9][A-Za-z0-9_.-]{0,39}$ ]] ||
    { echo "lab: bad prefix \"$1\" (letters, digits, _ . -; at most 40 characters)" >&2; exit 2; }
}

check_count() {
  [[ "$1" =~ ^[0-9]+$ ]] && (( 10#$1 >= 1 && 10#$1 <= max_hosts )) ||
    { echo "lab: bad host count \"$1\" (1..$max_hosts)" >&2; exit 2; }
}

# The namespace of host <i> (or of the switch for "sw"); it must exist.
host_ns() {
  local prefix=$1 i=$2 ns
  if [ "$i" = sw ]; then
    ns=$prefix-sw
  else
    [[ "$i" =~ ^[0-9]+$ ]] && (( 10#$i >= 1 && 10#$i <= max_hosts )) ||
      { echo "lab: bad host index \"$i\"" >&2; exit 2; }
    ns=$prefix-h$((10#$i))
  fi
  [ -e "/run/netns/$ns" ] || die "no namespace $ns (is lab $prefix up?)"
  echo "$ns"
}

# Every namespace that belongs to <prefix>, hosts first and the switch last.
lab_namespaces() {
  local prefix=$1 name
  local -a hosts=() sw=()
  while read -r name _; do
    if [[ "$name" =~ ^${prefix//./\\.}-h[0-9]+$ ]]; then
      hosts+=("$name")
    elif [ "$name" = "$prefix-sw" ]; then
      sw+=("$name")
    fi
  done < <(ip netns list 2>/dev/null || true)
  for name in "${hosts[@]}" "${sw[@]}"; do echo "$name"; done
}

ns_pids() { ip netns pids "$1" 2>/dev/null || true; }

cmd_down() {
  local prefix=$1 ns pid pids left tries
  local -a all=()
  mapfile -t all < <(lab_namespaces "$prefix")
  [ ${#all[@]} -eq 0 ] && return 0
  # A namespace with a process still in it outlives "ip netns del": end them first, politely, then not.
  for ns in "${all[@]}"; do
    for pid in $(ns_pids "$ns"); do kill -TERM "$pid" 2>/dev/null || true; done
  done
  for tries in $(seq 30); do
    left=0
    for ns in "${all[@]}"; do
      pids=$(ns_pids "$ns")
      [ -n "$pids" ] && left=1
    done
    [ $left -eq 0 ] && break
    sleep 0.1
  done
  for ns in "${all[@]}"; do
    for pid in $(ns_pids "$ns"); do kill -KILL "$pid" 2>/dev/null || true; done
  done
  for ns in "${all[@]}"; do
    ip netns del "$ns" 2>/dev/null || [ ! -e "/run/netns/$ns" ] || die "cannot remove namespace $ns"
  done
  return 0
}

cmd_up() {
  local prefix=$1 n=$((10#$2)) sw=$1-sw i h
  if [ "$(id -u)" -ne 0 ]; then echo "lab: network namespaces need root" >&2; exit 3; fi
  command -v ip >/dev/null || { echo "lab: ip (iproute2) is missing" >&2; exit 3; }
  [ -z "$(lab_namespaces "$prefix")" ] || die "lab $prefix already exists (lab.sh down $prefix)"

  if ! ip netns add "$sw" 2>/dev/null; then
    echo "lab: cannot create network namespaces here" >&2
    exit 3
  fi
  # From here on, a failed step removes what was built.
  trap 'echo "lab: setting up $prefix failed at line $LINENO" >&2; cmd_down "$prefix"; exit 1' ERR

  ip -n "$sw" link set lo up
  # No STP: ports forward at once instead of listening for 2 x forward_delay first.
  ip -n "$sw" link add br0 mtu 1500 type bridge stp_state 0
  ip -n "$sw" link set br0 up
  for ((i = 1; i <= n; i++)); do
    h=$prefix-h$i
    ip netns add "$h"
    ip -n "$h" link set lo up
    ip -n "$sw" link add "h$i" mtu 1500 type veth peer name eth0 mtu 1500 netns "$h"
    ip -n "$sw" link set "h$i" master br0 up
    ip -n "$h" addr add "10.77.0.$((10 + i))/24" dev eth0
    # No duplicate address detection: the link-local IPv6 address would otherwise turn from
    # tentative to valid a second after the link comes up, and a browser started in that second
    # sees the network change and fails the requests it has in flight (ERR_NETWORK_CHANGED).
    ip netns exec "$h" sh -c 'f=/proc/sys/net/ipv6/conf/eth0/accept_dad; [ ! -e "$f" ] || echo 0 > "$f"'
    ip -n "$h" link set eth0 up
  done
  # veth carrier comes up asynchronously; a test that starts at once should not see a dead link.
  for ((i = 1; i <= n; i++)); do
    local ok=0
    for _ in $(seq 50); do
      if ip -n "$prefix-h$i" -o link show eth0 | grep -q 'state UP'; then ok=1; break; fi
      sleep 0.1
    done
    if [ $ok -ne 1 ]; then false; fi
    # Nor should any address still be settling when the lab is handed over.
    for _ in $(seq 50); do
      [ -n "$(ip -n "$prefix-h$i" addr show dev eth0 tentative)" ] || break
      sleep 0.1
    done
  done
  trap - ERR
}

direction_ok() {
  case "$1" in in|out|both) ;; *) echo "lab: bad direction \"$1\" (in, out or both)" >&2; exit 2 ;; esac
}

cmd_loss() {
  local prefix=$1 ns pct=$3 dir=${4:-both} rules=""
  ns=$(host_ns "$prefix" "$2")
  [[ "$pct" =~ ^[0-9]+$ ]] && (( 10#$pct <= 100 )) ||
    { echo "lab: bad loss percent \"$pct\" (0..100)" >&2; exit 2; }
  pct=$((10#$pct))
  direction_ok "$dir"
  # numgen's values are 0..99: "< 100" is out of its range, and all means all.
  local pick="numgen random mod 100 < $pct "
  [ "$pct" -eq 100 ] && pick=""
  # Only IP packets on eth0: ARP and loopback stay intact, so the loss is uniform and never stalls
  # address resolution.
  if [ "$dir" != out ]; then
    rules+="chain in { type filter hook input priority -300; policy accept;
      iifname \"eth0\" ${pick}drop; }
"
  fi
  if [ "$dir" != in ]; then
    rules+="chain out { type filter hook output priority -300; policy accept;
      oifname \"eth0\" ${pick}drop; }
"
  fi
  # "add; delete; define" replaces the table in one transaction whether or not it existed.
  {
    echo "table inet $table"
    echo "delete table inet $table"
    if [ "$pct" -gt 0 ]; then printf 'table inet %s {\n%s}\n' "$table" "$rules"; fi
  } | ip netns exec "$ns" nft -f - || die "nft failed in $ns"
}

cmd_rate() {
  local prefix=$1 ns sw i rate=$3 dir=${4:-both} bits burst num unit
  ns=$(host_ns "$prefix" "$2")
  sw=$(host_ns "$prefix" sw)
  i=$((10#$2))
  direction_ok "$dir"
  if [ "$rate" = off ] || [ "$rate" = 0 ]; then
    tc -n "$ns" qdisc del dev eth0 root 2>/dev/null || true
    tc -n "$sw" qdisc del dev "h$i" root 2>/dev/null || true
    return 0
  fi
  [[ "$rate" =~ ^([0-9]+)(bit|kbit|mbit|gbit)$ ]] ||
    { echo "lab: bad rate \"$rate\" (e.g. 500kbit, 2mbit, 1gbit, or off)" >&2; exit 2; }
  num=$((10#${BASH_REMATCH[1]})); unit=${BASH_REMATCH[2]}
  case "$unit" in
    bit) bits=$num ;; kbit) bits=$((num * 1000)) ;; mbit) bits=$((num * 1000000)) ;;
    gbit) bits=$((num * 1000000000)) ;;
  esac
  (( bits >= 8000 )) || { echo "lab: rate \"$rate\" is below 8kbit" >&2; exit 2; }
  # The bucket must hold at least one timer tick of traffic or tbf cannot reach the rate; 10 ms,
  # and never less than ten full-size frames.
  burst=$((bits / 800)); (( burst >= 15140 )) || burst=15140
  # Host egress shapes what leaves host i; the switch port's egress shapes what reaches it.
  if [ "$dir" != in ]; then
    tc -n "$ns" qdisc replace dev eth0 root tbf rate "$bits"bit burst "$burst" latency 100ms ||
      die "tc failed in $ns"
  else
    tc -n "$ns" qdisc del dev eth0 root 2>/dev/null || true
  fi
  if [ "$dir" != out ]; then
    tc -n "$sw" qdisc replace dev "h$i" root tbf rate "$bits"bit burst "$burst" latency 100ms ||
      die "tc failed in $sw"
  else
    tc -n "$sw" qdisc del dev "h$i" root 2>/dev/null || true
  fi
}

cmd_defroute() {
  local prefix=$1 ns onoff=${3:-on}
  ns=$(host_ns "$prefix" "$2")
  case "$onoff" in
    on)
      ip netns exec "$ns" nft -f - <<RULES || die "nft failed in $ns"
table inet $guard
delete table inet $guard
table inet $guard {
  chain out {
    type filter hook output priority 0; policy accept;
    oifname != "eth0" accept
    meta nfproto ipv4 ip daddr { 10.77.0.0/24, 224.0.0.0/4, 255.255.255.255 } accept
    meta nfproto ipv6 ip6 daddr { fe80::/10, ff00::/8 } accept
    meta l4proto tcp reject with tcp reset
    reject with icmpx type admin-prohibited
  }
}
RULES
      ip -n "$ns" route replace default dev eth0 || die "cannot add the default route in $ns"
      ;;
    off)
      ip -n "$ns" route del default 2>/dev/null || true
      { echo "table inet $guard"; echo "delete table inet $guard"; } |
        ip netns exec "$ns" nft -f - || die "nft failed in $ns"
      ;;
    *) echo "lab: defroute takes on or off, not \"$onoff\"" >&2; exit 2 ;;
  esac
}

# The test fixtures (C++ and JS) name their labs cl<pid>-<n>: a lab whose process is gone was left
# by a crash.
cmd_gc() {
  local name pid prefix
  local -A seen=()
  while read -r name _; do
    [[ "$name" =~ ^(cl([0-9]+)-[0-9]+)-(sw|h[0-9]+)$ ]] || continue
    prefix=${BASH_REMATCH[1]}; pid=${BASH_REMATCH[2]}
    [ -n "${seen[$prefix]:-}" ] && continue
    seen[$prefix]=1
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "lab: removing $prefix (owner $pid is gone)" >&2
      cmd_down "$prefix"
    fi
  done < <(ip netns list 2>/dev/null)
}

[ $# -ge 1 ] || usage
cmd=$1; shift
case "$cmd" in
  up)   [ $# -eq 2 ] || usage; check_prefix "$1"; check_count "$2"; cmd_up "$1" "$2" ;;
  down) [ $# -eq 1 ] || usage; check_prefix "$1"; cmd_down "$1" ;;
  exec)
    [ $# -ge 3 ] || usage; check_prefix "$1"
    ns=$(host_ns "$1" "$2"); shift 2
    exec ip netns exec "$ns" "$@" ;;
  loss) [ $# -ge 3 ] && [ $# -le 4 ] || usage; check_prefix "$1"; cmd_loss "$@" ;;
  rate) [ $# -ge 3 ] && [ $# -le 4 ] || usage; check_prefix "$1"; cmd_rate "$@" ;;
  defroute) [ $# -ge 2 ] && [ $# -le 3 ] || usage; check_prefix "$1"; cmd_defroute "$@" ;;
  addr)
    [ $# -eq 1 ] || usage
    [[ "$1" =~ ^[0-9]+$ ]] && (( 10#$1 >= 1 && 10#$1 <= max_hosts )) ||
      { echo "lab: bad host index \"$1\"" >&2; exit 2; }
    echo "10.77.0.$((10 + 10#$1))" ;;
  gc)   [ $# -eq 0 ] || usage; cmd_gc ;;
  -h|--help|help) usage ;;
  *) echo "lab: unknown command \"$cmd\"" >&2; usage ;;
esac
