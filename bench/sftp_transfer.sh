#!/usr/bin/env bash
# Verified SFTP transfers through kestrelvane-core side by side with OpenSSH's sftp in one run:
# the same sshd (internal-sftp) on loopback, the one cipher it allows, a file on tmpfs. For put
# and get it prints the copy-phase throughput (core: from the first progress event to "verify";
# sftp: its run minus the run of a batch that only connects) and the total time (core: request to
# reply, with every digest and check; sftp: the plain copy, connection excluded), best of REPS,
# and the core's peak resident set.
# Usage: bench/sftp_transfer.sh [BUILD_DIR] [MiB] [REPS] [CIPHER]
set -euo pipefail
build=$(realpath "${1:-/work/main/build}")
mib=${2:-1024}
reps=${3:-3}
cipher=${4:-aes128-gcm@openssh.com}
core="$build/kestrelvane-core"
driver="$build/bench/sftp_transfer_driver"
[ -x "$core" ] && [ -x "$driver" ] || { echo "build $core and $driver first (ninja -C $build)" >&2; exit 1; }
[ -d /dev/shm ] || { echo "no tmpfs at /dev/shm" >&2; exit 1; }

tmp=$(mktemp -d /dev/shm/kv-sftp-bench-XXXXXX)
sshd_pid="" driver_pid=""
cleanup() {
  for p in $driver_pid $sshd_pid; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
ssh-keygen -q -t ed25519 -N '' -f "$tmp/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$tmp/client_key"
mkdir -p "$tmp/authorized" /run/sshd
cp "$tmp/client_key.pub" "$tmp/authorized/root"
cat >"$tmp/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $tmp/host_key
PidFile $tmp/sshd.pid
UsePAM no
PermitRootLogin yes
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
AuthorizedKeysFile $tmp/authorized/%u
StrictModes no
Ciphers $cipher
Subsystem sftp internal-sftp
EOF
/usr/sbin/sshd -D -f "$tmp/sshd_config" -E "$tmp/sshd.log" &
sshd_pid=$!
for _ in $(seq 200); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.02
done

head -c "$((mib * 1024 * 1024))" /dev/urandom >"$tmp/src"

# OpenSSH side: wall time of one sftp batch.
sftp_opts=(-q -i "$tmp/client_key" -P "$port" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
  -o Ciphers="$cipher" -o BatchMode=yes)
sftp_run() {  # batch text; prints seconds
  local s e
  printf '%s\n' "$1" >"$tmp/batch"
  s=$EPOCHREALTIME
  sftp "${sftp_opts[@]}" -b "$tmp/batch" root@127.0.0.1 >/dev/null
  e=$EPOCHREALTIME
  echo "$e - $s" | bc -l
}
min() { printf '%s\n' "$@" | sort -g | head -1; }
connect=() put=() get=()
for _ in $(seq "$reps"); do
  connect+=("$(sftp_run "pwd")")
  rm -f "$tmp/ssh-dst"
  put+=("$(sftp_run "put $tmp/src $tmp/ssh-dst")")
  rm -f "$tmp/ssh-copy"
  get+=("$(sftp_run "get $tmp/ssh-dst $tmp/ssh-copy")")
done
cmp -s "$tmp/src" "$tmp/ssh-copy" || { echo "sftp copy differs" >&2; exit 1; }
rm -f "$tmp/ssh-dst" "$tmp/ssh-copy"
ssh_connect=$(min "${connect[@]}")
ssh_put=$(echo "$(min "${put[@]}") - $ssh_connect" | bc -l)
ssh_get=$(echo "$(min "${get[@]}") - $ssh_connect" | bc -l)

# Core side.
mkdir "$tmp/core"
# In the background so that a signal reaches the traps while it runs.
"$driver" "$core" "$tmp/core" "$port" "$tmp/client_key" "$tmp/src" "$tmp/core-dst" "$tmp/core-copy" "$reps" \
  >"$tmp/core.txt" 2>"$tmp/driver.err" &
driver_pid=$!
wait "$driver_pid" || { cat "$tmp/driver.err" >&2; exit 1; }
driver_pid=""
cmp -s "$tmp/src" "$tmp/core-copy" || { echo "core copy differs" >&2; exit 1; }
best() { awk -v k="$1" -v f="$2" '$1 == k { print $f }' "$tmp/core.txt" | sort -g | head -1; }
core_put_copy=$(best put 2) core_put_total=$(best put 3)
core_get_copy=$(best get 2) core_get_total=$(best get 3)
rss=$(awk '$1 == "rss" { print $2 }' "$tmp/core.txt")

rate() { echo "$mib / $1" | bc -l; }
echo "sftp transfers, $mib MiB on tmpfs, cipher $cipher, best of $reps ($(ssh -V 2>&1 | cut -d, -f1); $core)"
printf '%-4s copy: core %7.0f MiB/s  sftp %7.0f MiB/s  ratio %5.2fx   total: core %6.3f s (verified)  sftp %6.3f s (plain)  ratio %5.2fx\n' \
  put "$(rate "$core_put_copy")" "$(rate "$ssh_put")" "$(echo "$ssh_put / $core_put_copy" | bc -l)" \
  "$core_put_total" "$ssh_put" "$(echo "$core_put_total / $ssh_put" | bc -l)"
printf '%-4s copy: core %7.0f MiB/s  sftp %7.0f MiB/s  ratio %5.2fx   total: core %6.3f s (verified)  sftp %6.3f s (plain)  ratio %5.2fx\n' \
  get "$(rate "$core_get_copy")" "$(rate "$ssh_get")" "$(echo "$ssh_get / $core_get_copy" | bc -l)" \
  "$core_get_total" "$ssh_get" "$(echo "$core_get_total / $ssh_get" | bc -l)"
printf 'core peak RSS %.1f MiB   sftp connection alone %.3f s (subtracted from its runs)\n' \
  "$(echo "$rss / 1024" | bc -l)" "$ssh_connect"
cat <<EOF
copy ratio = core copy rate / sftp rate (targets: >= 1.0); total ratio = core verified time / sftp
plain time (targets: get <= 2.1, put <= 3.2). The core's total includes the read-back of the
temporary file, the local re-read and the confirmation after publishing (put), or the read-back
from disk beside the second read from the server (get).
EOF
