#!/usr/bin/env bash
# RFB client benchmarks. First the decode throughput of recorded 1920x1080 updates (Raw; Hextile of a
# desktop-like picture) played from memory into pixel frames on a pipe drained by cat, beside a
# memcpy of the same bytes and the pipe's own floor, in the same run. Then a live figure: full-screen
# frames per second through kestrelvane-core from a TigerVNC Xvnc on loopback whose root window
# changes colour in a loop.
# Usage: bench/vnc.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
build=${1:-build}
secs=${2:-5}
decode="$build/bench/rfb_decode"
reader="$build/bench/vnc_reader"
core="$build/kestrelvane-core"
[ -x "$decode" ] && [ -x "$reader" ] && [ -x "$core" ] || { echo "build $decode, $reader and $core first (ninja -C $build)"; exit 1; }
command -v Xvnc >/dev/null || { echo "Xvnc (Debian tigervnc-standalone-server) is needed"; exit 1; }

read -r _ raw_ms raw_mibs _ cp_ms cp_mibs _ pipe_ms pipe_mibs _ hex_ms < <("$decode")
printf 'RFB decode, one full 1920x1080 update (best of 5 runs of 10):\n'
printf '  Raw      %6.2f ms (%5.0f MiB/s)   %.0f%% of memcpy (%.2f ms, %.0f MiB/s), %.0f%% of the pipe alone (%.2f ms)\n' \
  "$raw_ms" "$raw_mibs" "$(echo "100 * $cp_ms / $raw_ms" | bc -l)" "$cp_ms" "$cp_mibs" \
  "$(echo "100 * $pipe_ms / $raw_ms" | bc -l)" "$pipe_ms"
printf '  Hextile  %6.2f ms (%.2fx the Raw time)\n' "$hex_ms" "$(echo "$hex_ms / $raw_ms" | bc -l)"

tmp=$(mktemp -d)
server="" painter=""
cleanup() {
  for p in $painter $server; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
Xvnc -displayfd 3 -geometry 1920x1080 -depth 24 -rfbport "$port" -interface 127.0.0.1 -nolisten tcp \
  -UseBlacklist=0 -SecurityTypes None 3>"$tmp/display" >/dev/null 2>&1 &
server=$!
for _ in $(seq 200); do [ -s "$tmp/display" ] && break; sleep 0.02; done
display=":$(head -n1 "$tmp/display")"
for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.02; done
DISPLAY=$display sh -c 'while :; do xsetroot -solid "#ff0000"; xsetroot -solid "#0000ff"; done' >/dev/null 2>&1 &
painter=$!
mkdir "$tmp/core"
read -r frames took < <("$reader" "$core" "$tmp/core" "$port" "$secs")
printf 'live Xvnc 1920x1080 on loopback, root repainted in a loop: %.1f full-screen frames/s (%.0f in %.1f s)\n' \
  "$(echo "$frames / $took" | bc -l)" "$frames" "$took"
