#!/usr/bin/env bash
# Many tunnel connections open at once, side by side with the ssh client, in one run on one sshd on
# loopback (its own port, a throw-away host key and user key, one cipher for both clients, every
# process stopped by its PID, every file removed): CONNECTIONS connections started at once through
# one local forward to an echo server, then through one SOCKS5 forward, each echoing 4 KiB of its own
# (every byte checked) and staying open until all got that far. The core's "local" and "dynamic"
# tunnels of one "ssh" session vs `ssh -N -L` and `ssh -N -D`; time to the last echo, medians of
# REPS runs taking turns; the core's threads and descriptors with the tunnel idle, with all
# connections open, and after they closed (no growth), and after the tunnel stopped.
# Usage: bench/tunnel_load.sh [BUILD_DIR] [CONNECTIONS] [REPS]
set -euo pipefail
build=${1:-build}
conns=${2:-1000}
reps=${3:-5}
cipher=aes128-gcm@openssh.com
driver="$build/bench/tunnel_driver"
core="$build/kestrelvane-core"
[ -x "$driver" ] && [ -x "$core" ] || { echo "build $driver and $core first (ninja -C $build tunnel_driver kestrelvane-core)"; exit 1; }
[ -x /usr/sbin/sshd ] && command -v ssh >/dev/null && command -v ss >/dev/null ||
  { echo "sshd, ssh and ss (openssh-server, openssh-client, iproute2) are needed"; exit 1; }
core=$(readlink -f "$core")
# shellcheck source=lib/sshd.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/sshd.sh"
# shellcheck source=lib/procs.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/procs.sh"
# shellcheck source=lib/measure.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/measure.sh"

# Each connection holds a few descriptors in the driver, the core (or ssh) and the echo server.
want_descriptors $((conns * 3 + 512))

# The driver's core goes first (by the PID it wrote).
cleanup_first() { stop_driver_core "$tmp/core.pid" "$core"; }
bench_scratch


# The echo server (the bulk one comes along unused).
"$driver" servers "$tmp/ports" &
pids+=($!)
for _ in $(seq 400); do [ -s "$tmp/ports" ] && break; sleep 0.01; done
read -r _ echoport <"$tmp/ports"

sshd_loopback "AllowTcpForwarding yes
GatewayPorts no
Ciphers $cipher
MaxStartups 100"
mkdir "$tmp/core"
cp "$tmp/known_hosts" "$tmp/core/known_hosts"
sshargs=(-F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile="$tmp/known_hosts"
         -o ExitOnForwardFailure=yes -c "$cipher" -i "$tmp/id" -p "$port" -N "$user@127.0.0.1")

lport=$(free_port)
ssh "${sshargs[@]}" -L "127.0.0.1:$lport:127.0.0.1:$echoport" </dev/null 2>>"$tmp/ssh.log" &
pids+=($!)
wait_listen "$lport" "$!"
dport=$(free_port)
ssh "${sshargs[@]}" -D "127.0.0.1:$dport" </dev/null 2>>"$tmp/ssh.log" &
pids+=($!)
wait_listen "$dport" "$!"

for r in $(seq "$reps"); do
  run "$driver" load "$lport" "$echoport" "$conns" local >>"$tmp/ssh.out"
  run "$driver" load "$dport" "$echoport" "$conns" socks >>"$tmp/ssh.out"
  rm -f "$tmp/core.pid"
  run "$driver" coreload "$core" "$tmp/core" "$port" "$user" "$tmp/id" "$echoport" "$conns" "$tmp/core.pid" \
    >"$tmp/core.$r"
done

# FILES KIND FIELD: the median of that field of the "load KIND" lines.
lm() { cat $1 | awk -v k="$2" -v f="$3" '$1 == "load" && $2 == k {print $f}' | median; }
fails() { cat $1 | awk -v k="$2" '$1 == "load" && $2 == k {s += $6} END {print s + 0}'; }
echo "tunnels, $conns connections open at once, each echoing 4 KiB (checked), median of $reps ($(ssh -V 2>&1 | cut -d, -f1); load $(cut -d' ' -f1-3 /proc/loadavg))"
for kind in local socks; do
  label=$([ $kind = local ] && echo 'ssh -L' || echo 'ssh -D')
  c=$(lm "$tmp/core.*" $kind 4) s=$(lm "$tmp/ssh.out" $kind 4)
  printf '%-5s core %.3f s (%d failed of %d)   %s %.3f s (%d failed)   ratio core/ssh %.2fx\n' "$kind" "$c" \
    "$(fails "$tmp/core.*" $kind)" "$((conns * reps))" "$label" "$s" "$(fails "$tmp/ssh.out" $kind)" \
    "$(echo "$c / $s" | bc -l)"
done
grep -h ' why\|=' "$tmp"/core.* "$tmp/ssh.out" | grep '^load' | sed 's/^/  failures: /' || true
for r in $(seq "$reps"); do
  while read -r _ stage it if pt pf mt mf at af w; do
    printf 'run %d %-7s core threads/descriptors: tunnel idle %d/%d, all open %d/%d (most seen %d/%d), after they closed %d/%d (%.2f s)\n' \
      "$r" "$stage" "$it" "$if" "$pt" "$pf" "$mt" "$mf" "$at" "$af" "$w"
  done < <(grep '^held ' "$tmp/core.$r")
  while read -r _ stage t0 f0 t1 f1 secs; do
    printf '      %-7s after the tunnel stopped: %s/%s (session alone: %s/%s)\n' "$stage" "$t1" "$f1" "$t0" "$f0"
  done < <(grep '^left ' "$tmp/core.$r")
done
