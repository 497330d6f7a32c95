#!/usr/bin/env bash
# Terminal output through the Writer (16 KiB frames into a pipe drained by another process), side
# by side with cat moving the same bytes through the same kind of pipe. Prints the throughput ratio.
# Usage: bench/terminal_frames.sh [BUILD_DIR] [MiB]
set -euo pipefail
build=${1:-build-release}
mib=${2:-1024}
writer="$build/bench/terminal_frames_writer"
[ -x "$writer" ] || { echo "build $writer first (make bench)"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$tmp/data"
cat "$tmp/data" >/dev/null  # warm the page cache

best() {  # best of 5 wall times in seconds for the pipeline given as a string
  local b=""
  for _ in 1 2 3 4 5; do
    local s e t
    s=$(date +%s.%N)
    bash -c "$1"
    e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc -l)
    if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; fi
  done
  echo "$b"
}
core=$(best "'$writer' '$tmp/data' | cat >/dev/null")
ref=$(best "cat '$tmp/data' | cat >/dev/null")
printf 'terminal frames: %d MiB   writer %.3f s (%.0f MiB/s)   cat %.3f s (%.0f MiB/s)   ratio %.2fx\n' \
  "$mib" "$core" "$(echo "$mib / $core" | bc -l)" "$ref" "$(echo "$mib / $ref" | bc -l)" "$(echo "$ref / $core" | bc -l)"
