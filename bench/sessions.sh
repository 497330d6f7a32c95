#!/usr/bin/env bash
# Many SSH sessions at once through one core, side by side with as many OpenSSH clients, in one run
# on one sshd on loopback (its own port, a throw-away host key and user key, every process stopped by
# its PID, every file removed):
#   open:    N terminal sessions opened at once through one core (after a first one alone), time to
#            all "ready" vs N `ssh` clients (ControlMaster off, same key) started at once, each to its
#            first output line;
#   echo:    every session echoes a line of its own, checked;
#   memory:  the core's resident set and threads with the first session, and per session beyond it;
#   close:   threads and descriptors of the core after all closed, beside the figures before any.
# Medians of REPS runs, taking turns.
# Usage: bench/sessions.sh [BUILD_DIR] [N] [REPS]
set -euo pipefail
build=${1:-build}
n=${2:-100}
reps=${3:-3}
driver="$build/bench/sessions_driver"
core="$build/kestrelvane-core"
[ -x "$driver" ] && [ -x "$core" ] || { echo "build $driver and $core first (ninja -C $build)"; exit 1; }
[ -x /usr/sbin/sshd ] && command -v ssh >/dev/null || { echo "sshd and ssh (openssh-server, openssh-client) are needed"; exit 1; }
# shellcheck source=lib/sshd.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/sshd.sh"
# shellcheck source=lib/procs.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/procs.sh"
# shellcheck source=lib/measure.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/measure.sh"
want_descriptors $((n * 8 + 512))

bench_scratch

sshd_loopback "MaxStartups $((n * 3))
MaxSessions 10"
sshargs=(-F /dev/null -T -o BatchMode=yes -o ControlMaster=no -o ControlPath=none -o StrictHostKeyChecking=yes
         -o UserKnownHostsFile="$tmp/known_hosts" -i "$tmp/id" -p "$port" "$user@127.0.0.1")

for r in $(seq "$reps"); do
  rm -rf "$tmp/core"
  mkdir "$tmp/core"
  cp "$tmp/known_hosts" "$tmp/core/known_hosts"
  run "$driver" core "$core" "$tmp/core" "$port" "$user" "$tmp/id" "$n" >"$tmp/core.$r"
  run "$driver" ssh "$n" -- "${sshargs[@]}" >"$tmp/ssh.$r"
done
# FIELD N of the lines KEY of every run, one per line.
col() { cat "$tmp/$1".* | awk -v k="$2" -v f="$3" '$1 == k {print $f}'; }
m() { col "$@" | median; }
ready=$(m core all 2) ssh_ready=$(m ssh ssh 2) ssh_line=$(m ssh ssh 3) echo_s=$(m core echo 2)
core_line=$(for r in $(seq "$reps"); do awk '$1 == "all" {a = $2} $1 == "echo" {b = $2} END {print a + b}' "$tmp/core.$r"; done | median)
read -r base_t base_f < <(awk '$1 == "base" {print $2, $3}' "$tmp/core.1")
one_rss=$(m core one 2) one_t=$(m core one 3)
per_rss=$(for r in $(seq "$reps"); do
  awk -v n="$n" '$1 == "one" {a = $2} $1 == "all" {b = $3} END {print (b - a) / n / 1024}' "$tmp/core.$r"; done | median)
per_t=$(for r in $(seq "$reps"); do
  awk -v n="$n" '$1 == "one" {a = $3} $1 == "all" {b = $4} END {print (b - a) / n}' "$tmp/core.$r"; done | median)
per_f=$(for r in $(seq "$reps"); do
  awk -v n="$n" '$1 == "one" {a = $4} $1 == "all" {b = $5} END {print (b - a) / n}' "$tmp/core.$r"; done | median)
ssh_rss=$(m ssh ssh 4)
echo "$n SSH sessions at once, median of $reps ($(ssh -V 2>&1 | cut -d, -f1); load $(cut -d' ' -f1-3 /proc/loadavg))"
printf 'open: core %d sessions to all "ready" %.3f s   %d ssh clients to every session open (-v: command sent) %.3f s   ratio %.2fx\n' \
  "$n" "$ready" "$n" "$ssh_ready" "$(echo "$ready / $ssh_ready" | bc -l)"
printf 'echo: core every session its own line back %.3f s after all ready (all %d checked; %.3f s from the first open)\n' \
  "$echo_s" "$((n + 1))" "$core_line"
printf '      ssh clients all their lines %.3f s from their start   ratio (from the first open) %.2fx\n' "$ssh_line" \
  "$(echo "$core_line / $ssh_line" | bc -l)"
printf '      (both wait for the remote shells to start, which the login files of the user dominate)\n'
printf 'core with one session: %.1f MiB resident, %d threads; per session beyond it: %.3f MiB (target <= 1 MiB), %.2f threads, %.2f descriptors\n' \
  "$(echo "$one_rss / 1024" | bc -l)" "$one_t" "$per_rss" "$per_t" "$per_f"
printf 'ssh clients: %.2f MiB resident each (summed %.0f MiB)\n' "$(echo "$ssh_rss / $n / 1024" | bc -l)" \
  "$(echo "$ssh_rss / 1024" | bc -l)"
for r in $(seq "$reps"); do
  read -r _ secs t f < <(grep '^closed ' "$tmp/core.$r")
  printf 'run %d: all closed in %.3f s; core threads/descriptors after: %d/%d (before any session: %d/%d; +1 thread: the timer the first deadline starts)\n' \
    "$r" "$secs" "$t" "$f" "$base_t" "$base_f"
done
