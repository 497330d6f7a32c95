#!/usr/bin/env bash
# Directory trees through `kestrelvane cp -r` (every file a verified transfer of the core, one
# core and one login per command) side by side with OpenSSH's `scp -r` (plain copies, one login per
# command) in one run, against one sshd on 127.0.0.1 and a tree on tmpfs: FILES files of KiB each
# spread over ten directories. Prints the best of REPS for upload and download, both including the
# login, and the ratio core / scp.
# Usage: bench/sftp_tree.sh [BUILD_DIR] [FILES] [KiB] [REPS]
set -euo pipefail
shopt -s inherit_errexit
build=$(realpath "${1:-/work/main/build}")
files=${2:-200}
kib=${3:-16}
reps=${4:-3}
cli="$build/kestrelvane"
# A core of its own per command: the run leaves no background process behind it.
export KESTRELVANE_DIRECT=1
[ -x "$cli" ] && [ -x "$build/kestrelvane-core" ] || { echo "build kestrelvane first (ninja -C $build)" >&2; exit 1; }
[ -d /dev/shm ] || { echo "no tmpfs at /dev/shm" >&2; exit 1; }

# shellcheck source=lib/sshd.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/sshd.sh"
tmp=$(mktemp -d /dev/shm/kv-sftp-tree-bench-XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

sshd_keys "$tmp" root
port=$(free_port)
sshd_start "$tmp" sshd 127.0.0.1 "$port" "Subsystem sftp internal-sftp"
mkdir -p "$tmp/core"
sshd_known_host 127.0.0.1 "$port" "$tmp" >"$tmp/known_hosts"
cp "$tmp/known_hosts" "$tmp/core/known_hosts"
for i in $(seq "$files"); do
  d="$tmp/src/d$((i % 10))"
  mkdir -p "$d"
  head -c "$((kib * 1024))" /dev/urandom >"$d/f$i"
done

scpargs=(-q -r -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile="$tmp/known_hosts"
  -i "$tmp/id" -P "$port")
cpargs=(--data-dir "$tmp/core" cp -r -i "$tmp/id" -P "$port")
min() { printf '%s\n' "$@" | sort -g | head -1; }
timed() {  # ARRAY_NAME COMMAND...: appends the command's seconds
  local -n into=$1
  shift
  local s=$EPOCHREALTIME
  "$@" </dev/null >/dev/null
  into+=("$(echo "$EPOCHREALTIME - $s" | bc -l)")
}
scp_up=() scp_down=() core_up=() core_down=()
for _ in $(seq "$reps"); do
  rm -rf "$tmp/scp-up" "$tmp/scp-down" "$tmp/core-up" "$tmp/core-down"
  timed scp_up scp "${scpargs[@]}" "$tmp/src" "root@127.0.0.1:$tmp/scp-up"
  timed scp_down scp "${scpargs[@]}" "root@127.0.0.1:$tmp/src" "$tmp/scp-down"
  timed core_up "$cli" "${cpargs[@]}" "$tmp/src" "root@127.0.0.1:$tmp/core-up"
  timed core_down "$cli" "${cpargs[@]}" "root@127.0.0.1:$tmp/src" "$tmp/core-down"
  for t in scp-up scp-down core-up core-down; do
    diff -r "$tmp/src" "$tmp/$t" >/dev/null || { echo "$t differs from the source tree" >&2; exit 1; }
  done
done
echo "sftp trees: $files files of $kib KiB in 10 directories on tmpfs, login included, best of $reps ($(ssh -V 2>&1 | cut -d, -f1))"
for dir in up down; do
  declare -n c="core_$dir" o="scp_$dir"
  bc_core=$(min "${c[@]}") bc_scp=$(min "${o[@]}")
  printf '%-5s core cp -r %7.3f s (verified, %6.1f files/s)  scp -r %7.3f s (plain)  ratio %5.2fx\n' "$dir" \
    "$bc_core" "$(echo "$files / $bc_core" | bc -l)" "$bc_scp" "$(echo "$bc_core / $bc_scp" | bc -l)"
  unset -n c o
done
