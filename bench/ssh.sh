#!/usr/bin/env bash
# SSH side by side with the ssh client, in one run on one sshd on loopback (its own port, a
# throw-away host key and user key, stopped by its PID, every file removed):
#   connect time: the core from its start through hello to "ready" (known_hosts already trusts the
#                 server) vs `ssh -o BatchMode=yes ... true`, median of 10 each, taking turns;
#   output:       `cat` of a file on the remote terminal, drained through the core vs `ssh -tt ... cat
#                 FILE > /dev/null`, both timed from start to end, median of 3 each, taking turns.
# Usage: bench/ssh.sh [BUILD_DIR] [MiB]
set -euo pipefail
build=${1:-build}
mib=${2:-1024}
reader="$build/bench/ssh_reader"
core="$build/kestrelvane-core"
[ -x "$reader" ] && [ -x "$core" ] || { echo "build $reader and $core first (ninja -C $build)"; exit 1; }
[ -x /usr/sbin/sshd ] && command -v ssh >/dev/null || { echo "sshd and ssh (openssh-server, openssh-client) are needed"; exit 1; }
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
sshargs=(-F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile="$tmp/known_hosts"
         -i "$tmp/id" -p "$port" "$user@127.0.0.1")

# Connect time.
: >"$tmp/c_core"; : >"$tmp/c_hello"; : >"$tmp/c_ssh"
for _ in $(seq 10); do
  read -r spawn hello < <("$reader" connect "$core" "$tmp/core" "$port" "$user" "$tmp/id")
  echo "$spawn" >>"$tmp/c_core"; echo "$hello" >>"$tmp/c_hello"
  t0=$(now); ssh "${sshargs[@]}" true </dev/null; t1=$(now)
  echo "$t1 - $t0" | bc -l >>"$tmp/c_ssh"
done
c_core=$(median <"$tmp/c_core"); c_hello=$(median <"$tmp/c_hello"); c_ssh=$(median <"$tmp/c_ssh")
printf 'connect, median of 10: core start->ready %.1f ms (hello->ready %.1f ms)   ssh ... true %.1f ms\n' \
  "$(echo "$c_core * 1000" | bc -l)" "$(echo "$c_hello * 1000" | bc -l)" "$(echo "$c_ssh * 1000" | bc -l)"
printf '  ratio core/ssh %.2fx (hello->ready/ssh %.2fx; target <= 1.1x)\n' \
  "$(echo "$c_core / $c_ssh" | bc -l)" "$(echo "$c_hello / $c_ssh" | bc -l)"

# Terminal output.
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$tmp/data"
cat "$tmp/data" >/dev/null  # warm the page cache
: >"$tmp/o_core"; : >"$tmp/o_ssh"
for _ in 1 2 3; do
  "$reader" cat "$core" "$tmp/core" "$port" "$user" "$tmp/id" "$tmp/data" | awk '{print $2}' >>"$tmp/o_core"
  t0=$(now); ssh -q -tt "${sshargs[@]}" cat "$tmp/data" </dev/null >/dev/null; t1=$(now)
  echo "$t1 - $t0" | bc -l >>"$tmp/o_ssh"
done
o_core=$(median <"$tmp/o_core"); o_ssh=$(median <"$tmp/o_ssh")
mibs() { echo "$mib / $1" | bc -l; }
printf 'terminal output, %d MiB, median of 3: core %.2f s (%.0f MiB/s)   ssh -tt %.2f s (%.0f MiB/s)\n' \
  "$mib" "$o_core" "$(mibs "$o_core")" "$o_ssh" "$(mibs "$o_ssh")"
printf '  ratio core/ssh throughput %.2fx (target >= 1.0x)\n' "$(echo "$o_ssh / $o_core" | bc -l)"
