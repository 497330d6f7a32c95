#!/usr/bin/env bash
# A local session through kestrelvane-core, side by side with the same shell on a bare pty in the
# same run: (a) throughput of `cat` printing a file (core vs. a bare pty reader vs. script(1)),
# (b) keystroke echo latency (one byte in, the line discipline's echo out).
# Usage: bench/local_session.sh [BUILD_DIR] [MiB] [KEYSTROKES]
set -euo pipefail
build=${1:-build}
mib=${2:-1024}
keys=${3:-1000}
reader="$build/bench/local_session_reader"
core="$build/kestrelvane-core"
[ -x "$reader" ] && [ -x "$core" ] || { echo "build $reader and $core first (ninja -C $build)"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$tmp/data"
cat "$tmp/data" >/dev/null  # warm the page cache
mkdir "$tmp/core"

best() {  # the best of 5 of a command that prints "BYTES SECONDS"
  local b=""
  for _ in 1 2 3 4 5; do
    local t
    t=$("$@" | awk '{print $2}')
    if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; fi
  done
  echo "$b"
}
script_time() {  # script(1) copying the pty to /dev/null
  local s e
  s=$(date +%s.%N)
  script -q -c "cat '$tmp/data'" /dev/null </dev/null >/dev/null
  e=$(date +%s.%N)
  echo "$e - $s" | bc -l | awk '{print "0", $1}'
}

t_core=$(best "$reader" core-throughput "$core" "$tmp/core" "$tmp/data")
t_pty=$(best "$reader" pty-throughput "$tmp/data")
t_script=$(best script_time)
mibs() { echo "$mib / $1" | bc -l; }
printf 'throughput, %d MiB: core %.3f s (%.0f MiB/s)   bare pty %.3f s (%.0f MiB/s)   script %.3f s (%.0f MiB/s)\n' \
  "$mib" "$t_core" "$(mibs "$t_core")" "$t_pty" "$(mibs "$t_pty")" "$t_script" "$(mibs "$t_script")"
printf '  ratio core/bare pty %.2fx   core/script %.2fx   (target >= 0.95x)\n' \
  "$(echo "$t_pty / $t_core" | bc -l)" "$(echo "$t_script / $t_core" | bc -l)"

read -r core_med core_p90 < <("$reader" core-latency "$core" "$tmp/core" "$keys")
read -r pty_med pty_p90 < <("$reader" pty-latency "$keys")
printf 'echo latency, %d keystrokes: core median %.1f us (p90 %.1f)   bare pty median %.1f us (p90 %.1f)\n' \
  "$keys" "$core_med" "$core_p90" "$pty_med" "$pty_p90"
printf '  difference of medians %+.3f ms   (target <= +0.3 ms)\n' "$(echo "($core_med - $pty_med) / 1000" | bc -l)"
