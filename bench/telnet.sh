#!/usr/bin/env bash
# Telnet output throughput: a busybox telnetd shell on loopback runs `cat` of a file, read through
# kestrelvane-core (a "telnet" session, terminal frames drained) and, in the same run, by a bare TCP
# reader of the same server (no Telnet processing: what `cat` of the connection would see).
# Usage: bench/telnet.sh [BUILD_DIR] [MiB]
set -euo pipefail
build=${1:-build}
mib=${2:-1024}
reader="$build/bench/telnet_reader"
core="$build/kestrelvane-core"
[ -x "$reader" ] && [ -x "$core" ] || { echo "build $reader and $core first (ninja -C $build)"; exit 1; }
command -v busybox >/dev/null || { echo "busybox (Debian busybox-static) is needed"; exit 1; }
tmp=$(mktemp -d)
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$tmp/data"
cat "$tmp/data" >/dev/null  # warm the page cache
mkdir "$tmp/core"

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
busybox telnetd -F -b 127.0.0.1 -p "$port" -l /bin/sh &
server=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done

# Best of 5 of each, the two readers taking turns so that a busy machine slows both alike.
t_core="" t_raw=""
lower() { if [ -z "$1" ] || [ "$(echo "$2 < $1" | bc -l)" = 1 ]; then echo "$2"; else echo "$1"; fi; }
for _ in 1 2 3 4 5; do
  t_core=$(lower "$t_core" "$("$reader" core "$core" "$tmp/core" "$port" "$tmp/data" | awk '{print $2}')")
  t_raw=$(lower "$t_raw" "$("$reader" raw "$port" "$tmp/data" | awk '{print $2}')")
done
mibs() { echo "$mib / $1" | bc -l; }
printf 'telnet output, %d MiB through busybox telnetd: core %.3f s (%.0f MiB/s)   bare TCP reader %.3f s (%.0f MiB/s)\n' \
  "$mib" "$t_core" "$(mibs "$t_core")" "$t_raw" "$(mibs "$t_raw")"
printf '  ratio core/bare %.2fx\n' "$(echo "$t_raw / $t_core" | bc -l)"
