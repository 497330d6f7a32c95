#!/usr/bin/env bash
# S3 upload and download through kestrelvane-core (the kestrelvane s3 front end: one core per
# command, every check on: SHA-256 of the whole file before the PUT, signed payload hash, checksum
# sent and echo checked; download to a private temporary file, checksum compared, hard link) side
# by side with Debian's `aws s3 cp` against the same project S3 test server in the same run. Both
# run inside the server's network and mount namespace, where the regional endpoint name points at
# 127.0.0.1:443; the file lies on tmpfs. Prints the best of REPS wall times, the ratio core/aws,
# and the TLS connections the server accepted per command and for a listing of three pages.
# Usage: bench/s3_transfer.sh [BUILD_DIR] [MiB] [REPS]   (needs root for the namespaces)
set -euo pipefail
shopt -s inherit_errexit
build=$(realpath "${1:-build}")
mib=${2:-256}
reps=${3:-3}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
server_py="$here/../tests/peers/s3_test_server.py"
cli="$build/kestrelvane"
# A core of its own per command: the run leaves no background process behind it.
export KESTRELVANE_DIRECT=1
aws=/usr/bin/aws
[ -x "$cli" ] && [ -x "$build/kestrelvane-core" ] || { echo "build kestrelvane first (ninja -C $build)" >&2; exit 1; }
[ -x "$aws" ] || { echo "awscli is missing (bash scripts/setup.sh)" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "needs root (network and mount namespaces)" >&2; exit 1; }

tmp=$(mktemp -d /dev/shm/kv-s3-bench-XXXXXX)
server_pid=""
cleanup() {
  exec 8>&- 2>/dev/null || true
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ak=AKIDBENCH sk=bench/secret+key
mkdir -p "$tmp/state" "$tmp/work" "$tmp/data"
objects=""
for i in $(seq 1 450); do objects="$objects{\"bucket\":\"bench\",\"key\":\"many/$i\",\"text\":\"\"},"; done
cat >"$tmp/state/config.json" <<EOF
{"accessKey":"$ak","secretKey":"$sk","region":"us-east-1","buckets":[{"name":"bench","region":"us-east-1"}],
 "objects":[${objects%,}]}
EOF
printf '127.0.0.1 localhost s3.us-east-1.amazonaws.com\n' >"$tmp/state/hosts"
mkfifo "$tmp/ready"
# The server's standard input stays open on fd 8 until the end: closing it stops the server.
mkfifo "$tmp/stdin"
unshare --net --mount --propagation private /bin/sh -c \
  'ip link set lo up && mount --bind "$0/hosts" /etc/hosts && exec /usr/bin/python3 "$1" "$0" 443' \
  "$tmp/state" "$server_py" <"$tmp/stdin" >"$tmp/ready" 2>"$tmp/server.err" &
server_pid=$!
exec 8>"$tmp/stdin"
read -r _ <"$tmp/ready"

export AWS_ACCESS_KEY_ID=$ak AWS_SECRET_ACCESS_KEY=$sk AWS_REGION=us-east-1 AWS_DEFAULT_REGION=us-east-1
export SSL_CERT_FILE="$tmp/state/ca.pem" AWS_CA_BUNDLE="$tmp/state/ca.pem"
# One request per object for aws too (the test server has no multipart upload), path-style.
export AWS_CONFIG_FILE="$tmp/aws.config" AWS_SHARED_CREDENTIALS_FILE=/dev/null AWS_PAGER=""
cat >"$AWS_CONFIG_FILE" <<EOF
[default]
s3 =
  multipart_threshold = 5GB
  multipart_chunksize = 5GB
  addressing_style = path
EOF
inns() { nsenter --target "$server_pid" --net --mount --wd="$tmp/work" -- "$@"; }
connections() { grep -c '"connection"' "$tmp/state/requests.log" || true; }
now() { date +%s.%N; }
min() { printf '%s\n' "$@" | sort -g | head -1; }

head -c "$((mib * 1024 * 1024))" /dev/urandom >"$tmp/work/src"
endpoint=https://s3.us-east-1.amazonaws.com
declare -a core_put core_get aws_put aws_get
for r in $(seq 1 "$reps"); do
  rm -f "$tmp/work/core.out" "$tmp/work/aws.out"
  t0=$(now); inns "$cli" --data-dir "$tmp/data" s3 put src "bench/core-$r" >/dev/null; t1=$(now)
  core_put+=("$(echo "$t1 - $t0" | bc -l)")
  t0=$(now); inns "$aws" --endpoint-url "$endpoint" s3 cp --only-show-errors src "s3://bench/aws-$r"; t1=$(now)
  aws_put+=("$(echo "$t1 - $t0" | bc -l)")
  c0=$(connections)
  t0=$(now); inns "$cli" --data-dir "$tmp/data" s3 get "bench/core-$r" core.out >/dev/null; t1=$(now)
  core_get+=("$(echo "$t1 - $t0" | bc -l)")
  core_conns=$(($(connections) - c0))
  c0=$(connections)
  t0=$(now); inns "$aws" --endpoint-url "$endpoint" s3 cp --only-show-errors "s3://bench/aws-$r" aws.out; t1=$(now)
  aws_get+=("$(echo "$t1 - $t0" | bc -l)")
  aws_conns=$(($(connections) - c0))
  cmp -s "$tmp/work/src" "$tmp/work/core.out" && cmp -s "$tmp/work/src" "$tmp/work/aws.out" ||
    { echo "a downloaded copy differs" >&2; exit 1; }
done
c0=$(connections)
inns "$cli" --data-dir "$tmp/data" s3 ls bench/many/ >/dev/null
list_conns=$(($(connections) - c0))

report() {
  local name=$1 core=$2 theirs=$3
  printf '%-9s core %7.3f s  aws %7.3f s  ratio %.2f  (%.0f vs %.0f MiB/s)\n' "$name" "$core" "$theirs" \
    "$(echo "$core / $theirs" | bc -l)" "$(echo "$mib / $core" | bc -l)" "$(echo "$mib / $theirs" | bc -l)"
}
echo "S3 transfer of $mib MiB over loopback HTTPS, best of $reps (same test server, one run)"
report upload "$(min "${core_put[@]}")" "$(min "${aws_put[@]}")"
report download "$(min "${core_get[@]}")" "$(min "${aws_get[@]}")"
echo "TLS connections: core get $core_conns, aws get $aws_conns; core listing of 450 keys (3 pages): $list_conns"
