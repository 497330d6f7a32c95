#!/usr/bin/env bash
# Large remote directories listed through the core's "files.list" side by side with OpenSSH's
# `sftp -b` running `ls -1` of the same directory, in one run against one sshd on 127.0.0.1
# (internal-sftp, its own port, throw-away keys, stopped by its PID) and directories on tmpfs of
# SIZES entries each (every file removed afterwards). For each size: one core with an open "sftp"
# session lists the directory REPS times (request to reply); sftp -b runs REPS times before and REPS
# times after it (process start to end, login included, and the same for an empty directory, which
# is sftp's fixed cost). Prints medians, the ratios, whether the core's reply held the listing or
# was refused by the reply limit, and the core's memory: resident with the session open, the peak,
# and resident after the listings. The default sizes: 100,000 entries are over the 4 MiB reply (the
# core refuses them: time to the refusal, and memory), 20,000 fill about that reply, 10,000 half.
# Usage: bench/listing.sh [BUILD_DIR] [SIZES] [REPS]
set -euo pipefail
build=${1:-build}
sizes=${2:-100000,20000,10000}
reps=${3:-5}
[[ $sizes =~ ^[1-9][0-9]*(,[1-9][0-9]*)*$ ]] || { echo "SIZES: positive numbers separated by commas"; exit 2; }
driver="$build/bench/listing_driver"
core="$build/kestrelvane-core"
[ -x "$driver" ] && [ -x "$core" ] || { echo "build $driver and $core first (ninja -C $build)"; exit 1; }
[ -x /usr/sbin/sshd ] && command -v sftp >/dev/null || { echo "sshd and sftp (openssh-server, openssh-client) are needed"; exit 1; }
[ -d /dev/shm ] || { echo "no tmpfs at /dev/shm" >&2; exit 1; }
# shellcheck source=lib/sshd.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/sshd.sh"
# shellcheck source=lib/procs.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/procs.sh"
# shellcheck source=lib/measure.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/measure.sh"

bench_scratch /dev/shm/kv-listing-bench-XXXXXX

sshd_loopback "Subsystem sftp internal-sftp"
sftpargs=(-q -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile="$tmp/known_hosts"
          -i "$tmp/id" -P "$port" "$user@127.0.0.1")
mkdir "$tmp/empty"
echo "ls -1 $tmp/empty" >"$tmp/empty.batch"

# sftp -b BATCH, its names to OUT; prints the seconds.
sftp_run() {
  local s=$EPOCHREALTIME
  run sftp -b "$1" "${sftpargs[@]}" </dev/null >"$tmp/raw"
  local e=$EPOCHREALTIME
  grep -v '^sftp>' "$tmp/raw" >"$2" || true
  echo "$e - $s" | bc -l
}

echo "directory listings on tmpfs, median of $reps ($(ssh -V 2>&1 | cut -d, -f1); load $(cut -d' ' -f1-3 /proc/loadavg))"
for size in ${sizes//,/ }; do
  dir="$tmp/d$size"
  /usr/bin/python3 - "$dir" "$size" <<'PY'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
os.mkdir(d)
for i in range(n):
    os.close(os.open(os.path.join(d, "file-%07d.dat" % i), os.O_CREAT | os.O_WRONLY, 0o644))
PY
  echo "ls -1 $dir" >"$tmp/batch"
  : >"$tmp/sftp_t"; : >"$tmp/sftp_e"
  for phase in before core after; do
    if [ "$phase" = core ]; then
      rm -rf "$tmp/core"
      mkdir "$tmp/core"
      cp "$tmp/known_hosts" "$tmp/core/known_hosts"
      run "$driver" core "$core" "$tmp/core" "$port" "$user" "$tmp/id" "$dir" "$reps" >"$tmp/core.out"
      continue
    fi
    for _ in $(seq "$reps"); do
      sftp_run "$tmp/batch" "$tmp/names" >>"$tmp/sftp_t"
      got=$(wc -l <"$tmp/names")
      [ "$got" = "$size" ] || { echo "sftp ls -1 gave $got names, not $size" >&2; exit 1; }
      sftp_run "$tmp/empty.batch" /dev/null >>"$tmp/sftp_e"
    done
  done
  st=$(median <"$tmp/sftp_t") se=$(median <"$tmp/sftp_e")
  ct=$(awk '$1 == "list" {print $2}' "$tmp/core.out" | median)
  read -r _ open_s open_rss < <(grep '^open ' "$tmp/core.out")
  read -r _ peak after < <(grep '^memory ' "$tmp/core.out")
  outcome=$(awk '$1 == "list" {$1 = $2 = ""; sub(/^ +/, ""); print}' "$tmp/core.out" | sort | uniq -c | sed 's/^ *//')
  [ "$(awk '$1 == "list" && $3 == "ok" && $4 != '"$size"'' "$tmp/core.out" | wc -l)" = 0 ] ||
    { echo "the core listed a wrong number of entries: $(cat "$tmp/core.out")" >&2; exit 1; }
  printf '%d entries: core files.list %.3f s   sftp -b ls -1 %.3f s (%.3f s of it login and start: empty dir)\n' \
    "$size" "$ct" "$st" "$se"
  printf '  ratio core/sftp %.2fx; listing alone (sftp minus its empty-dir run) %.2fx (target <= 1.0x)\n' \
    "$(echo "$ct / $st" | bc -l)" "$(echo "$ct / ($st - $se)" | bc -l)"
  printf '  core replies: %s\n' "$(echo "$outcome" | paste -sd ';' | sed 's/;/; /g')"
  printf '  core memory: %.1f MiB resident with the session open (%.3f s to ready), peak %.1f MiB, %.1f MiB resident after\n' \
    "$(echo "$open_rss / 1024" | bc -l)" "$open_s" "$(echo "$peak / 1024" | bc -l)" "$(echo "$after / 1024" | bc -l)"
  rm -rf "$dir"
done
