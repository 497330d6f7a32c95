#!/usr/bin/env bash
# SSH tunnels side by side with the ssh client, in one run on one sshd on loopback (its own port, a
# throw-away host key and user key, one cipher for both clients, every process stopped by its PID,
# every file removed):
#   bulk:    MiB through a local forward to a bulk server, up (client -> server, confirmed by the
#            server's byte count after the half-close) and down (server -> client), REPS runs each,
#            the core's "local" tunnel and `ssh -N -L` taking turns; the median of each, their ratio,
#            and the CPU time sshd spent per GiB serving each client (sshd is the limit on loopback).
#            With eight CPUs or more, sshd's session processes, the two clients, the bulk server and
#            the reader each run on a CPU of their own for these runs, the same for both clients: each
#            client's session has an sshd process of its own, and unpinned runs wander with where
#            the scheduler puts them;
#   connect: CONNECTIONS concurrent SOCKS5 CONNECTs, each echoing one small message, through the
#            core's "dynamic" tunnel vs `ssh -N -D`; connections/s and failures. CONNECTIONS is a
#            comma list, one run each: 1000 by default, and 100, which stays below ssh's listen
#            backlog of 128 (beyond it ssh's connects wait for SYN retransmits);
#   echo:    ROUNDS echo round trips of 64 bytes through a second local forward of the same session,
#            idle and while a connection through the first one streams down, then up; median, p99
#            and worst round trip (target: worst <= 10 ms);
#   memory:  the core's peak resident set (VmHWM) after the bulk runs, beside ssh's.
# Usage: bench/tunnel.sh [BUILD_DIR] [MiB] [REPS] [CONNECTIONS[,CONNECTIONS...]] [ROUNDS]
set -euo pipefail
build=${1:-build}
mib=${2:-512}
reps=${3:-7}
conns=${4:-1000,100}
rounds=${5:-2000}
[[ $conns =~ ^[1-9][0-9]*(,[1-9][0-9]*)*$ ]] || { echo "CONNECTIONS: positive numbers separated by commas"; exit 2; }
most=$(tr , '\n' <<<"$conns" | sort -n | tail -1)
cipher=aes128-gcm@openssh.com
driver="$build/bench/tunnel_driver"
core="$build/kestrelvane-core"
[ -x "$driver" ] && [ -x "$core" ] || { echo "build $driver and $core first (ninja -C $build tunnel_driver kestrelvane-core)"; exit 1; }
[ -x /usr/sbin/sshd ] && command -v ssh >/dev/null && command -v ss >/dev/null ||
  { echo "sshd, ssh and ss (openssh-server, openssh-client, iproute2) are needed"; exit 1; }
core=$(readlink -f "$core")
# shellcheck source=lib/sshd.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/sshd.sh"
# shellcheck source=lib/measure.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/measure.sh"

# Each SOCKS connection holds a few descriptors in the driver, the core and the echo server.
want_descriptors $((most * 3 + 512))

# The driver's core goes first (by the PID it wrote).
cleanup_first() { stop_driver_core "$tmp/core.pid" "$core"; }
bench_scratch

drop() { # PID: no longer ours to stop (it ended)
  local keep=() p
  for p in "${pids[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  pids=("${keep[@]}")
}
forget() { # PID: stop it and drop it from the clean-up list
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  drop "$1"
}
peak_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo -1; }

# The bulk and echo servers.
"$driver" servers "$tmp/ports" &
serverspid=$!
pids+=("$serverspid")
for _ in $(seq 400); do [ -s "$tmp/ports" ] && break; sleep 0.01; done
read -r bulkport echoport <"$tmp/ports"

# sshd.
sshd_loopback "AllowTcpForwarding yes
GatewayPorts no
Ciphers $cipher
MaxStartups 100"
mkdir "$tmp/core"
sshargs=(-F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile="$tmp/known_hosts"
         -o ExitOnForwardFailure=yes -c "$cipher" -i "$tmp/id" -p "$port" -N "$user@127.0.0.1")

# OpenSSH: local forwards to the bulk and the echo server in one session (kept for the core's bulk
# runs, which take turns with it), then a dynamic one, each by its own ssh process.
lport=$(free_port)
eport=$(free_port)
ssh "${sshargs[@]}" -L "127.0.0.1:$lport:127.0.0.1:$bulkport" -L "127.0.0.1:$eport:127.0.0.1:$echoport" \
  </dev/null 2>>"$tmp/ssh.log" &
sshpid=$!
pids+=("$sshpid")
wait_listen "$lport" "$sshpid"
wait_listen "$eport" "$sshpid"
run "$driver" fair "$lport" "$eport" "$rounds" >"$tmp/ssh_fair"
sshlpid=$sshpid

dport=$(free_port)
ssh "${sshargs[@]}" -D "127.0.0.1:$dport" </dev/null 2>>"$tmp/ssh.log" &
sshpid=$!
pids+=("$sshpid")
wait_listen "$dport" "$sshpid"
run "$driver" socks "$dport" "$echoport" "$conns" >"$tmp/ssh_socks"
forget "$sshpid"

# The core: one "ssh" session, a "local" tunnel for the bulk runs, then a "dynamic" one.
core_ok=1
run "$driver" core "$core" "$tmp/core" "$port" "$user" "$tmp/id" "$bulkport" "$echoport" "$mib" "$reps" "$conns" \
  "$tmp/core.pid" "$rounds" "$lport" "$sshd_pid" "$sshlpid" "$serverspid" >"$tmp/core_out" || core_ok=0
ssh_rss=$(peak_kib "$sshlpid")
forget "$sshlpid"

field() { awk -v k="$1" -v n="$2" '$1 == k {print $n}' "$3"; }
runs() { awk -v k="$1" '$1 == k {for (i = 3; i <= NF; i++) printf "%s%s", $i, (i < NF ? "," : "")}' "$2"; }
socks_fields() { grep "^socks $2 " "$1"; } # FILE N
rate() { local secs ok; read -r _ _ secs ok _ < <(socks_fields "$1" "$2"); echo "$ok / $secs" | bc -l; }
socks_line() { # FILE N LABEL
  local secs ok failed p50 p99 c99 why
  read -r _ _ secs ok failed p50 p99 c99 why < <(socks_fields "$1" "$2")
  printf '%s %.0f conn/s (%d in %.3f s; per connection p50 %.1f ms, p99 %.1f ms, TCP connect p99 %.1f ms), failed %d%s' \
    "$3" "$(rate "$1" "$2")" "$ok" "$secs" "$p50" "$p99" "$c99" "$failed" "${why:+ ($why)}"
}
have() { grep -q "^$1 " "$tmp/core_out"; }
med() { tr ' ' '\n' | median; }
if grep -q '^pinned ' "$tmp/core_out"; then
  printf 'bulk runs on pinned CPUs: %s\n' "$(sed -n 's/^pinned //p' "$tmp/core_out")"
fi
for dir in up down; do
  if have "$dir"; then
    c=$(runs "$dir" "$tmp/core_out"); s=$(runs "pair-$dir" "$tmp/core_out")
    cm=$(tr , ' ' <<<"$c" | med); sm=$(tr , ' ' <<<"$s" | med)
    printf 'bulk %-4s %d MiB, %d runs each, taking turns: core median %.0f MiB/s (%s)   ssh -L median %.0f MiB/s (%s)\n' \
      "$dir" "$mib" "$reps" "$cm" "$c" "$sm" "$s"
    read -r _ _ ccpu scpu < <(grep "^sshd-cpu $dir " "$tmp/core_out")
    printf '  ratio of the medians core/ssh %.2fx (target >= 1.0x); sshd CPU per GiB: serving the core %.2f s, ssh -L %.2f s\n' \
      "$(echo "$cm / $sm" | bc -l)" "$ccpu" "$scpu"
  else
    printf 'bulk %-4s: the core run failed before it\n' "$dir"
  fi
done
fair_line() { # FILE STREAM LABEL
  local n p50 p99 worst mibs
  read -r _ _ n p50 p99 worst mibs < <(grep "^fair $2 " "$1")
  if [ "$2" = idle ]; then
    printf '  %-8s median %.3f ms, p99 %.3f ms, worst %.3f ms\n' "$3" "$p50" "$p99" "$worst"
  else
    printf '  %-8s median %.3f ms, p99 %.3f ms, worst %.3f ms (stream %s MiB/s meanwhile)\n' "$3" "$p50" "$p99" "$worst" "$mibs"
  fi
}
for stream in idle down up; do
  printf 'echo, %d round trips, %s:\n' "$rounds" "$([ $stream = idle ] && echo 'session idle' || echo "another channel streaming $stream")"
  if grep -q "^fair $stream " "$tmp/core_out"; then fair_line "$tmp/core_out" "$stream" core; fi
  fair_line "$tmp/ssh_fair" "$stream" 'ssh -L'
done
for n in ${conns//,/ }; do
  if [ -n "$(socks_fields "$tmp/core_out" "$n")" ]; then
    printf 'socks5, %d concurrent CONNECT+echo: %s\n  %s\n' "$n" "$(socks_line "$tmp/core_out" "$n" core)" \
      "$(socks_line "$tmp/ssh_socks" "$n" 'ssh -D')"
    printf '  ratio core/ssh connections/s %.2fx (target: none lost)\n' \
      "$(echo "$(rate "$tmp/core_out" "$n") / $(rate "$tmp/ssh_socks" "$n")" | bc -l)"
  else
    printf 'socks5, %d concurrent CONNECT+echo: core -\n  %s\n' "$n" "$(socks_line "$tmp/ssh_socks" "$n" 'ssh -D')"
  fi
done
rss() { field rss 3 "$tmp/core_out" | sed -n "$1p"; }
printf 'peak RSS: core %s KiB with the session open, %s KiB after the bulk runs, %s KiB after the SOCKS run; ssh -L %s KiB\n' \
  "$(rss 1)" "$(rss 2)" "$(rss 3)" "$ssh_rss"
while read -r _ stage t0 f0 t1 f1 secs; do
  printf 'core threads/descriptors after the %s tunnel stopped: %s/%s (with the session alone: %s/%s; waited %.2f s)\n' \
    "$stage" "$t1" "$f1" "$t0" "$f0" "$secs"
done < <(grep '^left ' "$tmp/core_out")
[ "$core_ok" = 1 ] || { echo "the core's run failed (see above)"; exit 1; }
