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
#   link      sshd in a network namespace of its own, both clients in another one, joined by
#             bench/link_emulator (a tap in each namespace): LINK_DELAY_MS each way (default 10,
#             so about 20 ms round trip), a LINK_RATE_MBIT bottleneck (default 1000) with a
#             drop-tail queue of LINK_QUEUE_KIB (default one round trip at that rate). Prints the
#             idle round trip (ping) and the plain TCP throughput of the link in each direction,
#             the ceiling for both clients, measured before sftp, between the two clients and after
#             the core, so that a ceiling that moved during the run shows.
# Usage: [SECTIONS=loopback|link|both] [LINK_DELAY_MS=10] [LINK_RATE_MBIT=1000] [LINK_QUEUE_KIB=N]
#        bench/sftp_transfer.sh [BUILD_DIR] [MiB] [REPS] [CIPHER]
# The link section needs root, ip, ping, ss and socat (scripts/setup.sh).
set -euo pipefail
shopt -s inherit_errexit
build=$(realpath "${1:-/work/main/build}")
mib=${2:-1024}
reps=${3:-3}
cipher=${4:-aes128-gcm@openssh.com}
sections=${SECTIONS:-both}
delay=${LINK_DELAY_MS:-10}
rate_mbit=${LINK_RATE_MBIT:-1000}
queue_kib=${LINK_QUEUE_KIB:-$((rate_mbit * 2 * delay / 8 > 256 ? rate_mbit * 2 * delay / 8 : 256))}
core="$build/kestrelvane-core"
driver="$build/bench/sftp_transfer_driver"
emulator="$build/bench/link_emulator"
case "$sections" in
  loopback | link | both) ;;
  *) echo "SECTIONS must be loopback, link or both" >&2; exit 2 ;;
esac
[ -x "$core" ] && [ -x "$driver" ] || { echo "build $core and $driver first (ninja -C $build)" >&2; exit 1; }
[ -d /dev/shm ] || { echo "no tmpfs at /dev/shm" >&2; exit 1; }
if [ "$sections" != loopback ]; then
  [ -x "$emulator" ] || { echo "build $emulator first (ninja -C $build)" >&2; exit 1; }
  for t in ip ping ss socat; do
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
max() { printf '%s\n' "$@" | sort -g | tail -1; }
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
  ceiling before-sftp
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

  ceiling between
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
  ceiling after-core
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
  if [ -n "$ceilings" ]; then
    printf 'link ceiling (plain TCP, %d MiB, MiB/s client->server / server->client):%s\n' "$raw_mib" "$ceilings"
    printf 'copy vs the highest ceiling of its direction: core put %.1f %%  get %.1f %%   sftp put %.1f %%  get %.1f %%\n' \
    "$(echo "100 * $(rate "$core_put_copy") / $ceil_up" | bc -l)" "$(echo "100 * $(rate "$core_get_copy") / $ceil_down" | bc -l)" \
    "$(echo "100 * $(rate "$ssh_put") / $ceil_up" | bc -l)" "$(echo "100 * $(rate "$ssh_get") / $ceil_down" | bc -l)"
  fi
  printf 'raw runs (s): core %s\n' "$(tr '\n' ' ' <"$tmp/core.txt")"
  printf '              sftp connect %s| put %s| get %s\n' "$(printf '%.3f ' "${connect[@]}")" \
    "$(printf '%.3f ' "${put[@]}")" "$(printf '%.3f ' "${get[@]}")"
}

# ceiling LABEL: on the link, plain TCP each way (raw_tcp), appended to `ceilings`, the highest
# reading of each direction kept in ceil_up / ceil_down (the strict one to compare with); nothing
# on loopback.
ceilings="" ceil_up="" ceil_down=""
ceiling() {
  [ -n "$srv_ns" ] || return 0
  local up down
  up=$(raw_tcp in_cli in_srv "$srv_addr")
  down=$(raw_tcp in_srv in_cli "$cli_addr")
  ceilings+=$(printf ' %s %.1f / %.1f;' "$1" "$up" "$down")
  ceil_up=$(max ${ceil_up:+"$ceil_up"} "$up")
  ceil_down=$(max ${ceil_down:+"$ceil_down"} "$down")
}

if [ "$sections" != link ]; then
  port=$(free_port)
  start_section_sshd loopback 127.0.0.1 "$port"
  measure loopback 127.0.0.1 "$port"
  cat <<EOF
copy ratio = core copy rate / sftp rate (targets: >= 1.15); total ratio = core verified time / sftp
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
    # Namespace-local only: TCP buffers that may grow to hold a round trip of this link and more
    # (the default receive limit of 6 MiB, half of it window, is about one round trip at a gigabit).
    ip netns exec "$ns" sysctl -q -w net.ipv4.tcp_wmem="4096 16384 33554432" net.ipv4.tcp_rmem="4096 131072 33554432"
    ip netns exec "$ns" ip link set lo up
  done
  # The emulator ends by itself at the end of its standard input: the write end of this FIFO, held
  # by this script only, covers a kill of the script itself. Its own session keeps a Ctrl-C from
  # cutting the link under the runs before the cleanup stops it. Normal priority, above the niced
  # builds a shared machine may run.
  mkfifo "$tmp/hold"
  exec 9<>"$tmp/hold"
  setsid "$emulator" "$srv_ns" "$srv_tap" "$cli_ns" "$cli_tap" "$((delay * 1000))" "$rate_mbit" "$queue_kib" \
    <"$tmp/hold" >"$tmp/emulator.out" 2>"$tmp/emulator.log" 9>&- &
  emulator_pid=$!
  pids+=("$emulator_pid")
  for _ in $(seq 250); do grep -q ready "$tmp/emulator.out" && break; sleep 0.02; done
  grep -q ready "$tmp/emulator.out" || { echo "the link emulator did not start:" >&2; cat "$tmp/emulator.log" >&2; exit 1; }
  "${in_srv[@]}" ip addr add "$srv_addr/24" dev "$srv_tap"
  "${in_srv[@]}" ip link set "$srv_tap" txqueuelen 10000 up
  "${in_cli[@]}" ip addr add "$cli_addr/24" dev "$cli_tap"
  "${in_cli[@]}" ip link set "$cli_tap" txqueuelen 10000 up
  "${in_cli[@]}" ping -q -c 3 -W 2 -i 0.2 "$srv_addr" >/dev/null 2>&1 ||
    { echo "no route over the emulated link:" >&2; cat "$tmp/emulator.log" >&2; exit 1; }
  rtt=$("${in_cli[@]}" ping -q -c 10 -i 0.2 "$srv_addr" | awk -F'[/ ]' '/^rtt/ { print $7 " / " $8 " / " $9 }')

  # Plain TCP over the link, one way then the other: the most either client can reach. As many
  # bytes as a transfer (up to 1 GiB) so that slow start and loss recovery weigh as they do there.
  raw_mib=$((mib < 1024 ? mib : 1024))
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

  echo "[link] $delay ms each way, $rate_mbit Mbit/s bottleneck, $queue_kib KiB queue; idle ping rtt min/avg/max $rtt ms"
  start_section_sshd link "$srv_addr" "$port" "${in_srv[@]}"
  measure link "$srv_addr" "$port" "${in_cli[@]}"
  loaded=$("${in_cli[@]}" ping -q -c 5 -i 0.2 "$srv_addr" | awk -F'[/ ]' '/^rtt/ { print $8 }')
  echo "[link] idle ping rtt avg after the runs $loaded ms"
  kill "$emulator_pid" 2>/dev/null || true
  wait "$emulator_pid" 2>/dev/null || true
  forget "$emulator_pid"
  printf '[link] carried by the emulator: %s\n' "$(tr '\n' ';' <"$tmp/emulator.log")"
  cat <<EOF
Targets on this link: the core's copy >= 90 % of the ceiling of its direction (plain TCP, highest
of the three readings); get total ratio (core verified / sftp plain) <= 1.05. The core offers a
16 MiB SSH channel window and keeps 8 MiB of SFTP requests in flight; sftp runs with its own
defaults. Uploads go into sshd's channel window of 2 MiB, so one channel moves at most 2 MiB per
round trip whatever the client. A verified download reads the server's file twice (the copy and
the confirming read), so it needs at least twice the link's time for the file.
EOF
fi
