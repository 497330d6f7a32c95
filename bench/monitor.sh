#!/usr/bin/env bash
# One remote-monitor sample with every figure, side by side with OpenSSH running the same script on
# the same sshd (its own port, throw-away keys, stopped by its PID, every file removed), median of
# 20 each, taking turns:
#   core:     "monitor.sample" on an open "ssh" session, request to reply (a new channel and a remote
#             shell on the existing connection, the script on its standard input, output parsed)
#   ssh mux:  `ssh -S CONTROL host /bin/sh -s < script` through a master connection opened before:
#             the floor, one channel and one remote shell
#   ssh:      `ssh host /bin/sh -s < script`, a new connection each time (for reference)
# Usage: bench/monitor.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
driver="$build/bench/monitor_driver"
core="$build/kestrelvane-core"
[ -x "$driver" ] && [ -x "$core" ] || { echo "build $driver and $core first (ninja -C $build)"; exit 1; }
[ -x /usr/sbin/sshd ] && command -v ssh >/dev/null || { echo "sshd and ssh (openssh-server, openssh-client) are needed"; exit 1; }
# shellcheck source=lib/sshd.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/sshd.sh"
# shellcheck source=lib/measure.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/measure.sh"
# shellcheck source=lib/procs.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/procs.sh"
# The control master first, through its socket.
cleanup_first() { [ -S "$tmp/control" ] && ssh "${sshargs[@]}" -S "$tmp/control" -O exit x 2>/dev/null || true; }
bench_scratch
sshd_loopback "MaxStartups 100"
mkdir "$tmp/core"
cp "$tmp/known_hosts" "$tmp/core/known_hosts"
sshargs=(-F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile="$tmp/known_hosts"
         -i "$tmp/id" -p "$port")
"$driver" script >"$tmp/script"

ssh "${sshargs[@]}" -o ControlMaster=yes -o ControlPath="$tmp/control" -N -f "$user@127.0.0.1"
coproc DRIVER { "$driver" samples "$core" "$tmp/core" "$port" "$user" "$tmp/id"; }
pids+=("$DRIVER_PID")
: >"$tmp/core.t"; : >"$tmp/mux.t"; : >"$tmp/ssh.t"
for _ in $(seq 20); do
  echo >&"${DRIVER[1]}"
  read -r t <&"${DRIVER[0]}"
  case $t in error*) echo "core: $t"; exit 1 ;; esac
  echo "$t" >>"$tmp/core.t"
  t0=$(now); ssh "${sshargs[@]}" -S "$tmp/control" "$user@127.0.0.1" /bin/sh -s <"$tmp/script" >"$tmp/out.mux"; t1=$(now)
  echo "$t1 - $t0" | bc -l >>"$tmp/mux.t"
  t0=$(now); ssh "${sshargs[@]}" -o ControlPath=none "$user@127.0.0.1" /bin/sh -s <"$tmp/script" >"$tmp/out.ssh"; t1=$(now)
  echo "$t1 - $t0" | bc -l >>"$tmp/ssh.t"
done
grep -q '^system Linux$' "$tmp/out.mux" || { echo "the script did not run through ssh"; exit 1; }
c=$(median <"$tmp/core.t"); m=$(median <"$tmp/mux.t"); s=$(median <"$tmp/ssh.t")
printf 'monitor sample (every figure), median of 20: core %.1f ms   ssh mux /bin/sh -s %.1f ms   ssh (new connection) %.1f ms\n' \
  "$(echo "$c * 1000" | bc -l)" "$(echo "$m * 1000" | bc -l)" "$(echo "$s * 1000" | bc -l)"
printf '  ratio core/ssh-mux %.2fx (target <= 1.0x); core/ssh %.2fx\n' "$(echo "$c / $m" | bc -l)" "$(echo "$c / $s" | bc -l)"
