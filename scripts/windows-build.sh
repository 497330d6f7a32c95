#!/usr/bin/env bash
# The Windows build (make windows): the cross-built libraries of scripts/windows-deps.sh, then
# build-windows/kestrelvane-core.exe and build-windows/kestrelvane.exe with MinGW-w64.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-4}
build=${BUILD_WINDOWS:-build-windows}
prefixes=$(JOBS=$jobs bash scripts/windows-deps.sh)
prefix=${prefixes%%$'\n'*}
libssh_prefix=${prefixes##*$'\n'}
# pkg-config must see only the Windows libraries, never the build machine's.
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH=
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DKV_DEPS_PREFIX="$prefix" -DKV_LIBSSH_PREFIX="$libssh_prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKV_WERROR=ON -DKV_TESTS=ON -DKV_BENCH=OFF
# By default the core, the front end and the tests that build (scripts/windows-smoke.sh and
# scripts/windows-smoke-cli.sh run them under Wine); most modules' test helpers are still POSIX,
# and KV_WINDOWS_TARGETS=all tries the rest.
targets=${KV_WINDOWS_TARGETS:-kestrelvane-core kestrelvane platform_test ipc_test json_test util_test cli_sys_test}
if [ "$targets" = all ]; then targets=; fi
# shellcheck disable=SC2086
ninja -C "$build" -j "$jobs" $targets
