#!/usr/bin/env bash
# Mosh start side by side with OpenSSH's client, in one run on one sshd on loopback (its own port,
# a throw-away host key and user key in an ssh-agent of its own, every process stopped by its PID,
# every file removed):
#   bootstrap: the core from its start through hello to "ready" of a Mosh session (SSH login,
#              mosh-server's start and answer, mosh-client started) vs `ssh ... 'mosh-server new
#              -s -c 256 -l LANG=C.UTF-8'` (the same login and remote start), median of 10 each,
#              taking turns. The core's sessions end by `exit` in the remote shell; the servers
#              started by ssh, which no client ever reaches, are stopped by the PID they report.
# Usage: bench/mosh.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
reader="$build/bench/mosh_reader"
core="$build/kestrelvane-core"
[ -x "$reader" ] && [ -x "$core" ] || { echo "build $reader and $core first (ninja -C $build)"; exit 1; }
[ -x /usr/sbin/sshd ] && [ -x /usr/bin/mosh-server ] && [ -x /usr/bin/mosh-client ] ||
  { echo "sshd and mosh (openssh-server, mosh) are needed"; exit 1; }
# shellcheck source=lib/sshd.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/sshd.sh"
# shellcheck source=lib/measure.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/measure.sh"
# shellcheck source=lib/procs.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/procs.sh"
bench_scratch
sshd_loopback "MaxStartups 100"
mkdir "$tmp/core"
cp "$tmp/known_hosts" "$tmp/core/known_hosts"
# Key files are refused for Mosh profiles: the key goes to an agent of the run's own.
/usr/bin/ssh-agent -D -a "$tmp/agent.sock" >/dev/null 2>&1 &
pids+=("$!")
for _ in $(seq 200); do [ -S "$tmp/agent.sock" ] && break; sleep 0.01; done
export SSH_AUTH_SOCK="$tmp/agent.sock"
ssh-add -q "$tmp/id"
sshargs=(-F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile="$tmp/known_hosts"
         -p "$port" "$user@127.0.0.1")

: >"$tmp/core_ready"; : >"$tmp/hello_ready"; : >"$tmp/closed"; : >"$tmp/ssh"
for _ in $(seq 10); do
  read -r spawn hello closed < <("$reader" open "$core" "$tmp/core" "$port" "$user")
  echo "$spawn" >>"$tmp/core_ready"; echo "$hello" >>"$tmp/hello_ready"; echo "$closed" >>"$tmp/closed"
  t0=$(now); ssh "${sshargs[@]}" 'mosh-server new -s -c 256 -l LANG=C.UTF-8' </dev/null >"$tmp/out" 2>"$tmp/err"; t1=$(now)
  echo "$t1 - $t0" | bc -l >>"$tmp/ssh"
  grep -q '^MOSH CONNECT ' "$tmp/out" || { echo "mosh-server did not answer: $(cat "$tmp/err")"; exit 1; }
  server=$(sed -n 's/.*mosh-server detached, pid = \([0-9]*\).*/\1/p' "$tmp/err")
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
done
c_core=$(median <"$tmp/core_ready"); c_hello=$(median <"$tmp/hello_ready"); c_ssh=$(median <"$tmp/ssh")
c_closed=$(median <"$tmp/closed")
printf 'mosh bootstrap, median of 10: core start->ready %.1f ms (hello->ready %.1f ms)   ssh mosh-server new %.1f ms\n' \
  "$(echo "$c_core * 1000" | bc -l)" "$(echo "$c_hello * 1000" | bc -l)" "$(echo "$c_ssh * 1000" | bc -l)"
printf '  ratio core/ssh %.2fx (hello->ready/ssh %.2fx); exit typed -> closed %.1f ms\n' \
  "$(echo "$c_core / $c_ssh" | bc -l)" "$(echo "$c_hello / $c_ssh" | bc -l)" "$(echo "$c_closed * 1000" | bc -l)"
