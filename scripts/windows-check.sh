#!/usr/bin/env bash
# Compile check of the Windows platform layers (the core's and the front end's) and the pure modules with MinGW-w64 (syntax only:
# the Windows build of the dependencies does not exist here).
set -euo pipefail
cd "$(dirname "$0")/.."
cxx=x86_64-w64-mingw32-g++-posix
command -v "$cxx" >/dev/null || cxx=x86_64-w64-mingw32-g++
shopt -s nullglob
files=()
# Tests need GoogleTest's headers for Windows, which only the full build (make windows) has.
for f in src/platform/windows/*.cpp src/platform/*/windows/*.cpp tools/cli/sys/windows/*.cpp; do
  [[ $f == *_test.cpp ]] || files+=("$f")
done
if [ "${#files[@]}" -eq 0 ]; then
  echo "windows-check: no Windows sources"
  exit 0
fi
for f in "${files[@]}"; do
  "$cxx" -std=c++23 -fsyntax-only -Wall -Wextra -Wpedantic -Werror -DUNICODE -D_UNICODE \
    -D_WIN32_WINNT=0x0A00 -Isrc -Itools "$f"
done
echo "windows-check: ${#files[@]} files ok"
