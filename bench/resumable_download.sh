#!/usr/bin/env bash
# Resumable downloads through kestrelvane-core side by side with OpenSSH's plain `sftp get` in one
# run, on loopback: the same sshd (internal-sftp), the one cipher it allows, a file on tmpfs. Prints,
# best of REPS:
#   - the whole resumable download (request to reply: the first full read that fixes the digest,
#     the copy, the second full read from the server beside the local copy and its proof, the
#     publication) against sftp's plain get (connection excluded), with the time of each phase;
#   - the cost of resuming after a pause at about half: from the continuation's request to its
#     first copied byte (the re-proof of the bytes held), against the time plain sftp takes to
#     fetch that many bytes again.
# Usage: bench/resumable_download.sh [BUILD_DIR] [MiB] [REPS] [CIPHER]
set -euo pipefail
shopt -s inherit_errexit
build=$(realpath "${1:-/work/main/build}")
mib=${2:-1024}
reps=${3:-3}
cipher=${4:-aes128-gcm@openssh.com}
core="$build/kestrelvane-core"
driver="$build/bench/resumable_download_driver"
[ -x "$core" ] && [ -x "$driver" ] || { echo "build $core and $driver first (ninja -C $build)" >&2; exit 1; }
[ -d /dev/shm ] || { echo "no tmpfs at /dev/shm" >&2; exit 1; }

# shellcheck source=lib/sshd.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/sshd.sh"
tmp=$(mktemp -d /dev/shm/kv-resume-bench-XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
forget() {
  local keep=() p
  for p in "${pids[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  pids=("${keep[@]}")
}

sshd_keys "$tmp" root
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$tmp/src"
port=$(free_port)
sshd_start "$tmp" loopback 127.0.0.1 "$port" "Ciphers $cipher
Subsystem sftp internal-sftp"

min() { printf '%s\n' "$@" | sort -g | head -1; }

sftp_opts=(-q -i "$tmp/id" -P "$port" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
  -o Ciphers="$cipher" -o BatchMode=yes)
sftp_run() {  # BATCH_TEXT ARRAY_NAME: appends the run's seconds
  local -n into=$2
  local s e p
  printf '%s\n' "$1" >"$tmp/batch"
  s=$EPOCHREALTIME
  sftp "${sftp_opts[@]}" -b "$tmp/batch" root@127.0.0.1 >/dev/null &
  p=$!
  pids+=("$p")
  wait "$p"
  e=$EPOCHREALTIME
  forget "$p"
  into+=("$(echo "$e - $s" | bc -l)")
}
connect=() get=()
for _ in $(seq "$reps"); do
  sftp_run "pwd" connect
  rm -f "$tmp/ssh-copy"
  sftp_run "get $tmp/src $tmp/ssh-copy" get
done
cmp -s "$tmp/src" "$tmp/ssh-copy" || { echo "sftp copy differs" >&2; exit 1; }
rm -f "$tmp/ssh-copy"
ssh_get=$(echo "$(min "${get[@]}") - $(min "${connect[@]}")" | bc -l)

mkdir "$tmp/core" "$tmp/out"
"$driver" "$core" "$tmp/core" 127.0.0.1 "$port" "$tmp/id" "$tmp/src" "$tmp/out/copy" "$reps" \
  >"$tmp/core.txt" 2>"$tmp/driver.err" &
driver_pid=$!
pids+=("$driver_pid")
wait "$driver_pid" || { cat "$tmp/driver.err" >&2; exit 1; }
forget "$driver_pid"
cmp -s "$tmp/src" "$tmp/out/copy" || { echo "core copy differs" >&2; exit 1; }

best() { awk -v k="$1" -v f="$2" '$1 == k { print $f }' "$tmp/core.txt" | sort -g | head -1; }
full=$(best full 2) prepare=$(best full 3) copy=$(best full 4) finish=$(best full 5)
reproof=$(best resume 4)
held=$(awk '$1 == "resume" { print $2; exit }' "$tmp/core.txt")
total=$(awk '$1 == "resume" { print $3; exit }' "$tmp/core.txt")
refetch=$(echo "$ssh_get * $held / $total" | bc -l)
rss=$(awk '$1 == "rss" { print $2 }' "$tmp/core.txt")

echo "[loopback] resumable download, $mib MiB on tmpfs, cipher $cipher, best of $reps ($(ssh -V 2>&1 | cut -d, -f1); $core)"
printf 'whole: core %7.3f s (resumable, verified)  sftp get %7.3f s (plain)  ratio %5.2fx\n' \
  "$full" "$ssh_get" "$(echo "$full / $ssh_get" | bc -l)"
printf '       phases: prepare %.3f s  copy %.3f s  re-read + local copy + publish %.3f s\n' \
  "$prepare" "$copy" "$finish"
printf 'resume after a pause at %.1f %%: re-proof %.3f s  sftp fetching those %d bytes again %.3f s  ratio %5.2fx\n' \
  "$(echo "100 * $held / $total" | bc -l)" "$reproof" "$held" "$refetch" "$(echo "$reproof / $refetch" | bc -l)"
printf 'core peak RSS %.1f MiB\n' "$(echo "$rss / 1024" | bc -l)"
printf 'raw runs (s): core %s\n' "$(tr '\n' ' ' <"$tmp/core.txt")"
printf '              sftp connect %s| get %s\n' "$(printf '%.3f ' "${connect[@]}")" "$(printf '%.3f ' "${get[@]}")"
cat <<EOT
whole ratio = core resumable time / sftp plain get (target <= 2.2). The core reads the file from
the server three times (the digest that fixes what is downloaded, the copy, the last proof, which
runs beside the local copy made for publishing). resume ratio = the re-proof before the copy goes
on / fetching the held bytes again with sftp (target <= 1.0).
EOT
