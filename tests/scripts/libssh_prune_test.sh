#!/usr/bin/env bash
# scripts/libssh.sh prunes the cache: builds of the same variant with another key (or version) go
# with their lock files; the current build, other variants, names it does not make, and a build whose
# lock another run holds stay. The current builds are faked complete, so nothing is built or fetched.
set -euo pipefail
script=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../scripts" && pwd)/libssh.sh
key=$(cat "$(dirname "$script")"/libssh/*.patch "$script" | sha256sum | cut -c1-12)
cache=$(mktemp -d)
holder=
cleanup() {
  if [ -n "$holder" ]; then kill "$holder" 2>/dev/null || true; wait "$holder" 2>/dev/null || true; fi
  rm -rf "$cache"
}
trap cleanup EXIT

# variant run | entry | expected after the run (kept/gone)
cases="release libssh-0.12.2-$key kept
release libssh-0.12.2-aaaaaaaaaaaa gone
release libssh-0.11.5-bbbbbbbbbbbb gone
release libssh-0.12.2-cccccccccccc-asan kept
release libssh-0.12.2-eeeeeeeeeeee kept
release libssh-0.12.2-short kept
release libssh-notours kept
release mingw-0123456789ab kept
asan libssh-0.12.2-$key-asan kept
asan libssh-0.12.2-cccccccccccc-asan gone
asan libssh-0.12.2-dddddddddddd-tsan kept
asan libssh-0.12.2-$key kept"
fail=0
for variant in release asan; do
  rm -rf "${cache:?}"/*
  while read -r v entry _; do
    [ "$v" = "$variant" ] || continue
    mkdir "$cache/$entry"
    touch "$cache/$entry/.complete" "$cache/$entry.lock"
  done <<<"$cases"
  if [ -d "$cache/libssh-0.12.2-eeeeeeeeeeee" ]; then
    # A build in progress: one process (stopped by its PID) holding the lock, ready once it says so.
    mkfifo "$cache/ready"
    (exec 8>"$cache/libssh-0.12.2-eeeeeeeeeeee.lock" && flock 8 && echo >"$cache/ready" && exec sleep 600) &
    holder=$!
    read -r _ <"$cache/ready"
    rm "$cache/ready"
  fi
  suffix=; [ "$variant" = release ] || suffix=-$variant
  out=$(KV_DEPS_CACHE=$cache bash "$script" "$variant")
  [ "$out" = "$cache/libssh-0.12.2-$key$suffix" ] || { echo "FAIL $variant: printed '$out'"; fail=1; }
  while read -r v entry want; do
    [ "$v" = "$variant" ] || continue
    got=gone
    [ -d "$cache/$entry" ] && got=kept
    [ "$want" = gone ] && [ -e "$cache/$entry.lock" ] && got=lock-left
    [ "$got" = "$want" ] || { echo "FAIL $variant: $entry $got, want $want"; fail=1; }
  done <<<"$cases"
  if [ -n "$holder" ]; then kill "$holder"; wait "$holder" 2>/dev/null || true; holder=; fi
done
[ "$fail" = 0 ] && echo ok
exit "$fail"
