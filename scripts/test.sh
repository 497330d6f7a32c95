#!/usr/bin/env bash
# The whole test suite: unit and end-to-end tests in the main build, again under ASan+UBSan and
# under TSan, the Windows compile check, a bounded run of every fuzzer, and the Windows build with
# its smoke test under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
fuzz_seconds=${KV_FUZZ_SECONDS:-25}

section() { printf '\n=== %s ===\n' "$*"; }

run_ctest() {
  (cd "$1" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

# The Windows build (its libraries from the cache outside the clone, then the core and the tests
# that run under Wine) goes on in the background from the start, at low priority and on few
# cores, while the Linux stages run; it is a process group of its own, stopped with the script.
windows_log=$(mktemp)
setsid bash -c 'nice -n 15 bash scripts/setup.sh windows && nice -n 15 env JOBS="$0" bash scripts/windows-build.sh' \
  "${KV_WINDOWS_JOBS:-2}" >"$windows_log" 2>&1 </dev/null &
windows_pid=$!
windows_start=$SECONDS
cleanup() {
  kill -- "-$windows_pid" 2>/dev/null || true
  rm -f "$windows_log"
}
trap cleanup EXIT

section "unit and end-to-end tests (build)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_WERROR=ON >/dev/null
ninja -C build -j "$jobs"
run_ctest build

section "ASan + UBSan"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKV_WERROR=ON -DKV_SANITIZE=ON -DKV_BENCH=OFF >/dev/null
ninja -C build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_ctest build-asan

section "TSan"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKV_WERROR=ON -DKV_TSAN=ON -DKV_BENCH=OFF >/dev/null
ninja -C build-tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest build-tsan

section "Windows compile check"
bash scripts/windows-check.sh

section "fuzzers (${fuzz_seconds}s each)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKV_FUZZ=ON -DKV_TESTS=OFF \
  -DKV_BENCH=OFF -DKV_WERROR=ON >/dev/null
fuzzers=$(sed -n 's/^kv_fuzzer(\([a-z0-9_]*\) .*/\1/p' fuzz/CMakeLists.txt)
ninja -C build-fuzz -j "$jobs" $fuzzers
for f in $fuzzers; do
  corpus=fuzz/corpus/${f%_fuzz}
  work=$(mktemp -d)
  cp -r "$corpus"/. "$work"/
  echo "-- $f"
  LSAN_OPTIONS=suppressions=$PWD/fuzz/lsan.supp build-fuzz/fuzz/$f -max_total_time="$fuzz_seconds" -max_len=65536 -rss_limit_mb=2048 -print_final_stats=0 \
    "$work" 2>&1 | tail -n 3
  rm -rf "$work"
done

section "Windows build (kestrelvane-core.exe, kestrelvane.exe) and the Wine smoke tests"
windows_rc=0
wait "$windows_pid" || windows_rc=$?
if [ "$windows_rc" != 0 ]; then
  cat "$windows_log"
  echo "the Windows build failed (exit $windows_rc)"
  exit 1
fi
grep '^windows-deps: ' "$windows_log" || true
echo "Windows build done $((SECONDS - windows_start))s after the start"
bash scripts/windows-smoke.sh build-windows build
bash scripts/windows-smoke-cli.sh build-windows

echo
echo "all test stages passed"
