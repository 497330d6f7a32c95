#!/usr/bin/env bash
# Serial throughput through a socat pty pair: `cat FILE` into one end while kestrelvane-core holds
# the other end in a serial session and sends it on as terminal frames, side by side with `cat`
# writing and `head` reading the same pair in the same run. Prints both and the ratio.
# Usage: bench/serial.sh [BUILD_DIR] [MiB]
set -euo pipefail
build=${1:-build-release}
mib=${2:-256}
reader="$build/bench/serial_reader"
core="$build/kestrelvane-core"
[ -x "$reader" ] && [ -x "$core" ] || { echo "build $reader and $core first (ninja -C $build)"; exit 1; }
command -v socat >/dev/null || { echo "socat is needed (apt-get install socat)"; exit 1; }
tmp=$(mktemp -d)
socat_pid=""
cleanup() {
  if [ -n "$socat_pid" ]; then kill "$socat_pid" 2>/dev/null || true; wait "$socat_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
bytes=$((mib * 1024 * 1024))
head -c "$bytes" /dev/urandom >"$tmp/data"
cat "$tmp/data" >/dev/null  # warm the page cache
mkdir "$tmp/core"

socat pty,raw,echo=0,link="$tmp/ttyA" pty,raw,echo=0,link="$tmp/ttyB" 2>/dev/null &
socat_pid=$!
for _ in $(seq 500); do [ -e "$tmp/ttyA" ] && [ -e "$tmp/ttyB" ] && break; sleep 0.01; done
[ -e "$tmp/ttyA" ] && [ -e "$tmp/ttyB" ] || { echo "socat did not make the pair"; exit 1; }

best() {  # the least of 5 times printed (second field) by the command
  local b=""
  for _ in 1 2 3 4 5; do
    local t
    t=$("$@" | awk '{print $2}')
    if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; fi
  done
  echo "$b"
}
plain() {  # cat into ttyB, head out of ttyA (blocking reads: min 1, as a core run may leave it otherwise)
  local s e
  stty -F "$tmp/ttyA" raw -echo min 1 time 0
  stty -F "$tmp/ttyB" raw -echo
  s=$(date +%s.%N)
  cat "$tmp/data" >"$tmp/ttyB" &
  head -c "$bytes" "$tmp/ttyA" >/dev/null
  e=$(date +%s.%N)
  wait $!
  echo "$e - $s" | bc -l | awk '{print "0", $1}'
}

t_core=$(best "$reader" "$core" "$tmp/core" "$tmp/ttyA" "$tmp/ttyB" "$tmp/data")
t_cat=$(best plain)
mibs() { echo "$mib / $1" | bc -l; }
printf 'serial through a socat pty pair, %d MiB: core %.3f s (%.0f MiB/s)   cat %.3f s (%.0f MiB/s)   ratio core/cat %.2fx\n' \
  "$mib" "$t_core" "$(mibs "$t_core")" "$t_cat" "$(mibs "$t_cat")" "$(echo "$t_cat / $t_core" | bc -l)"
