#!/usr/bin/env bash
# Verified SFTP transfers through kestrelvane-core side by side with OpenSSH's sftp in one run:
# the same sshd (internal-sftp), the one cipher it allows, a file on tmpfs. For put and get it
# prints the copy-phase throughput (core: from the first progress event to "verify"; sftp: its run
# minus the run of a batch that only connects) and the total time (core: request to reply, with
# every digest and check; sftp: the plain copy, connection excluded), best of REPS, and the core's
# peak resident set.
#
# Two sections:
#   loopback  sshd on 127.0.0.1.
#   link      sshd in a network namespace of its own, both clients in another one, joined by a
#             tap device on a vde_switch and wirefilter plugged into the other namespace through
#             a second tap; wirefilter delays each direction by LINK_DELAY_MS (default 10, so
#             about 20 ms round trip). Prints the idle round trip (ping) and the plain TCP
#             throughput of the link in each direction, the ceiling for both clients.
# Usage: [SECTIONS=loopback|link|both] [LINK_DELAY_MS=10] bench/sftp_transfer.sh [BUILD_DIR] [MiB] [REPS] [CIPHER]
# The link section needs root, ip, vde_switch, wirefilter, ping and socat (scripts/setup.sh).
set -euo pipefail
shopt -s inherit_errexit
build=$(realpath "${1:-/work/main/build}")
mib=${2:-1024}
reps=${3:-3}
cipher=${4:-aes128-gcm@openssh.com}
sections=${SECTIONS:-both}
delay=${LINK_DELAY_MS:-10}
core="$build/kestrelvane-core"
driver="$build/bench/sftp_transfer_driver"
case "$sections" in
  loopback | link | both) ;;
  *) echo "SECTIONS must be loopback, link or both" >&2; exit 2 ;;
esac
[ -x "$core" ] && [ -x "$driver" ] || { echo "build $core and $driver first (ninja -C $build)" >&2; exit 1; }
[ -d /dev/shm ] || { echo "no tmpfs at /dev/shm" >&2; exit 1; }
if [ "$sections" != loopback ]; then
  for t in ip vde_switch wirefilter ping socat; do
    command -v "$t" >/dev/null || { echo "the link section needs $t (bash scripts/setup.sh)" >&2; exit 1; }
  done
  [ "$(id -u)" -eq 0 ] || { echo "the link section needs root (network namespaces)" >&2; exit 1; }
fi

# shellcheck source=lib/sshd.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/sshd.sh"
tmp=$(mktemp -d /dev/shm/kv-sftp-bench-XXXXXX)
# Everything started in the background, stopped by PID on every way out.
pids=()
srv_ns="" cli_ns=""
cleanup() {
  local p n
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  exec 9>&-
  for n in $cli_ns $srv_ns; do
    # What is left in our own namespaces (sshd's per-connection processes) was started by this run.
    for p in $(ip netns pids "$n" 2>/dev/null); do kill "$p" 2>/dev/null || true; done
    ip netns del "$n" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# A process that has been waited for leaves the list, so that no reused PID is signalled.
forget() {
  local keep=() p
  for p in "${pids[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  pids=("${keep[@]}")
}

sshd_keys "$tmp" root
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$tmp/src"

# start_section_sshd NAME ADDRESS PORT [PREFIX...]: sshd for one section, run under PREFIX (a namespace).
start_section_sshd() {
  sshd_start "$tmp" "$1.sshd" "$2" "$3" "Ciphers $cipher
Subsystem sftp internal-sftp" "${@:4}"
}

min() { printf '%s\n' "$@" | sort -g | head -1; }
rate() { echo "$mib / $1" | bc -l; }

# measure NAME HOST PORT [PREFIX...]: sftp and then the core against the section's sshd, from
# PREFIX; prints the section's figures.
measure() {
  local name=$1 host=$2 port=$3
  shift 3
  local run=("$@")
  local sftp_opts=(-q -i "$tmp/id" -P "$port" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
    -o Ciphers="$cipher" -o BatchMode=yes -o ServerAliveInterval=5 -o ServerAliveCountMax=3)
  # In the background, so that a signal reaches the traps at once (sftp catches SIGINT and may
  # go on); keep-alives end it should the link die.
  sftp_run() {  # BATCH_TEXT ARRAY_NAME: appends the run's seconds
    local -n into=$2
    local s e p
    printf '%s\n' "$1" >"$tmp/batch"
    s=$EPOCHREALTIME
    "${run[@]}" sftp "${sftp_opts[@]}" -b "$tmp/batch" "root@$host" >/dev/null 9>&- &
    p=$!
    pids+=("$p")
    wait "$p"
    e=$EPOCHREALTIME
    forget "$p"
    into+=("$(echo "$e - $s" | bc -l)")
  }
  local connect=() put=() get=() i
  for i in $(seq "$reps"); do
    sftp_run "pwd" connect
    rm -f "$tmp/ssh-dst"
    sftp_run "put $tmp/src $tmp/ssh-dst" put
    rm -f "$tmp/ssh-copy"
    sftp_run "get $tmp/ssh-dst $tmp/ssh-copy" get
  done
  cmp -s "$tmp/src" "$tmp/ssh-copy" || { echo "sftp copy differs" >&2; exit 1; }
  rm -f "$tmp/ssh-dst" "$tmp/ssh-copy"
  local ssh_connect ssh_put ssh_get
  ssh_connect=$(min "${connect[@]}")
  ssh_put=$(echo "$(min "${put[@]}") - $ssh_connect" | bc -l)
  ssh_get=$(echo "$(min "${get[@]}") - $ssh_connect" | bc -l)

  rm -rf "$tmp/core"
  mkdir "$tmp/core"
  # In the background so that a signal reaches the traps while it runs.
  "${run[@]}" "$driver" "$core" "$tmp/core" "$host" "$port" "$tmp/id" "$tmp/src" "$tmp/core-dst" \
    "$tmp/core-copy" "$reps" >"$tmp/core.txt" 2>"$tmp/driver.err" 9>&- &
  local driver_pid=$!
  pids+=("$driver_pid")
  wait "$driver_pid" || { cat "$tmp/driver.err" >&2; exit 1; }
  forget "$driver_pid"
  cmp -s "$tmp/src" "$tmp/core-copy" || { echo "core copy differs" >&2; exit 1; }
  rm -f "$tmp/core-dst" "$tmp/core-copy"
  best() { awk -v k="$1" -v f="$2" '$1 == k { print $f }' "$tmp/core.txt" | sort -g | head -1; }
  local core_put_copy core_put_total core_get_copy core_get_total rss
  core_put_copy=$(best put 2) core_put_total=$(best put 3)
  core_get_copy=$(best get 2) core_get_total=$(best get 3)
  rss=$(awk '$1 == "rss" { print $2 }' "$tmp/core.txt")

  echo "[$name] sftp transfers, $mib MiB on tmpfs, cipher $cipher, best of $reps ($(ssh -V 2>&1 | cut -d, -f1); $core)"
  printf '%-4s copy: core %7.1f MiB/s  sftp %7.1f MiB/s  ratio %5.2fx   total: core %7.3f s (verified)  sftp %7.3f s (plain)  ratio %5.2fx\n' \
    put "$(rate "$core_put_copy")" "$(rate "$ssh_put")" "$(echo "$ssh_put / $core_put_copy" | bc -l)" \
    "$core_put_total" "$ssh_put" "$(echo "$core_put_total / $ssh_put" | bc -l)"
  printf '%-4s copy: core %7.1f MiB/s  sftp %7.1f MiB/s  ratio %5.2fx   total: core %7.3f s (verified)  sftp %7.3f s (plain)  ratio %5.2fx\n' \
    get "$(rate "$core_get_copy")" "$(rate "$ssh_get")" "$(echo "$ssh_get / $core_get_copy" | bc -l)" \
    "$core_get_total" "$ssh_get" "$(echo "$core_get_total / $ssh_get" | bc -l)"
  printf 'core peak RSS %.1f MiB   sftp connection alone %.3f s (subtracted from its runs)\n' \
    "$(echo "$rss / 1024" | bc -l)" "$ssh_connect"
  printf 'raw runs (s): core %s\n' "$(tr '\n' ' ' <"$tmp/core.txt")"
  printf '              sftp connect %s| put %s| get %s\n' "$(printf '%.3f ' "${connect[@]}")" \
    "$(printf '%.3f ' "${put[@]}")" "$(printf '%.3f ' "${get[@]}")"
}

if [ "$sections" != link ]; then
  port=$(free_port)
  start_section_sshd loopback 127.0.0.1 "$port"
  measure loopback 127.0.0.1 "$port"
  cat <<EOF
copy ratio = core copy rate / sftp rate (targets: >= 1.0); total ratio = core verified time / sftp
plain time (targets: get <= 2.1, put <= 3.2). The core's total includes the read-back of the
temporary file, the local re-read and the confirmation after publishing (put), or the read-back
from disk beside the second read from the server (get).
EOF
  [ "$sections" = both ] && echo
fi

if [ "$sections" != loopback ]; then
  # Addresses of the benchmarking range, used only inside this run's own namespaces.
  srv_addr=198.18.0.1 cli_addr=198.18.0.2 port=2222
  srv_ns=kvb-srv-$$ cli_ns=kvb-cli-$$
  srv_tap=kvbs$$ cli_tap=kvbc$$
  in_srv=(ip netns exec "$srv_ns") in_cli=(ip netns exec "$cli_ns")
  ip netns add "$srv_ns"
  ip netns add "$cli_ns"
  for ns in "$srv_ns" "$cli_ns"; do
    # Namespace-local only. vde passes frames over Unix datagram sockets, whose default queue of
    # 10 drops bursts; a larger TCP send buffer lets a sender keep ~20 ms of traffic in flight.
    ip netns exec "$ns" sysctl -q -w net.unix.max_dgram_qlen=1000 net.ipv4.tcp_wmem="4096 16384 33554432"
    ip netns exec "$ns" ip link set lo up
  done
  # vde_switch and wirefilter end by themselves at the end of their standard input: the write end
  # of this FIFO, held by this script only, covers a kill of the script itself. Their own session
  # keeps a Ctrl-C from cutting the link under the runs before the cleanup stops them.
  mkfifo "$tmp/hold"
  exec 9<>"$tmp/hold"
  setsid "${in_srv[@]}" vde_switch --hub --tap "$srv_tap" --sock "$tmp/vde" <"$tmp/hold" >"$tmp/vde_switch.log" 2>&1 9>&- &
  pids+=($!)
  for _ in $(seq 100); do [ -S "$tmp/vde/ctl" ] && break; sleep 0.02; done
  setsid "${in_cli[@]}" wirefilter -v "$tmp/vde:tap://$cli_tap" -d "$delay" <"$tmp/hold" >"$tmp/wirefilter.log" 2>&1 9>&- &
  pids+=($!)
  for _ in $(seq 100); do "${in_cli[@]}" ip link show "$cli_tap" >/dev/null 2>&1 && break; sleep 0.02; done
  "${in_srv[@]}" ip addr add "$srv_addr/24" dev "$srv_tap"
  "${in_srv[@]}" ip link set "$srv_tap" txqueuelen 10000 up
  "${in_cli[@]}" ip addr add "$cli_addr/24" dev "$cli_tap"
  "${in_cli[@]}" ip link set "$cli_tap" txqueuelen 10000 up
  "${in_cli[@]}" ping -q -c 3 -W 2 -i 0.2 "$srv_addr" >/dev/null 2>&1 ||
    { echo "no route over the emulated link:" >&2; cat "$tmp"/vde_switch.log "$tmp"/wirefilter.log >&2; exit 1; }
  rtt=$("${in_cli[@]}" ping -q -c 10 -i 0.2 "$srv_addr" | awk -F'[/ ]' '/^rtt/ { print $7 " / " $8 " / " $9 }')

  # Plain TCP over the link, one way then the other: the most either client can reach.
  raw_mib=$((mib < 256 ? mib : 256))
  raw_tcp() {  # FROM_PREFIX_NAME TO_PREFIX_NAME TO_ADDRESS; prints MiB/s
    local -n from=$1 to=$2
    local addr=$3 s e lp
    "${to[@]}" socat -u -b 1048576 "TCP-LISTEN:5001,bind=$addr,reuseaddr" - >/dev/null 9>&- &
    lp=$!
    pids+=("$lp")
    for _ in $(seq 100); do "${to[@]}" ss -Hltn 'sport = :5001' | grep -q . && break; sleep 0.02; done
    s=$EPOCHREALTIME
    head -c "$((raw_mib * 1024 * 1024))" /dev/zero | "${from[@]}" socat -u -b 1048576 - "TCP:$addr:5001" 9>&-
    wait "$lp"
    e=$EPOCHREALTIME
    forget "$lp"
    echo "$raw_mib / ($e - $s)" | bc -l
  }
  up=$(raw_tcp in_cli in_srv "$srv_addr")
  down=$(raw_tcp in_srv in_cli "$cli_addr")

  echo "[link] wirefilter delay $delay ms each way; idle ping rtt min/avg/max $rtt ms"
  printf '[link] plain TCP over the link (%d MiB): client->server %.1f MiB/s, server->client %.1f MiB/s\n' \
    "$raw_mib" "$up" "$down"
  start_section_sshd link "$srv_addr" "$port" "${in_srv[@]}"
  measure link "$srv_addr" "$port" "${in_cli[@]}"
  loaded=$("${in_cli[@]}" ping -q -c 5 -i 0.2 "$srv_addr" | awk -F'[/ ]' '/^rtt/ { print $8 }')
  echo "[link] idle ping rtt avg after the runs $loaded ms"
  cat <<EOF
copy ratio = core copy rate / sftp rate (target on this link: >= 2.0); total ratio = core verified
time / sftp plain time (target on this link: get <= 1.0). The core offers a 16 MiB SSH channel
window and keeps 8 MiB of SFTP requests in flight; sftp runs with its own defaults.
EOF
fi
