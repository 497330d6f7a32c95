#!/usr/bin/env bash
# Smoke test of the Windows build under Wine, in a Wine prefix of its own that is removed
# afterwards: the unit tests that build for Windows (the platform's sockets, waits and serial rules,
# the IPC frames, JSON), then kestrelvane-core.exe, each case running the core once and checking
# its exit code and a line it must write to standard error; the data directory is the default one
# under the prefix's %APPDATA%.
#
# Wine keeps no security descriptor on a file (it maps a DACL to Unix mode bits and reports a
# synthesized, unprotected DACL of SYSTEM and the owner), so the owner-only check of the profile
# store refuses the database file there, as it must on Windows for such a DACL, and removes it.
# Usage: scripts/windows-smoke.sh [BUILD_DIR]   (default build-windows)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-windows}
core=$PWD/$build/kestrelvane-core.exe
[ -f "$core" ] || { echo "windows-smoke: $core is missing (make windows)" >&2; exit 1; }
command -v wine >/dev/null || { echo "windows-smoke: wine is missing (scripts/setup.sh windows)" >&2; exit 1; }

export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
WINEPREFIX=$(mktemp -d)
out=$(mktemp -d)
cleanup() {
  wineserver -k 2>/dev/null || true  # this prefix's server only (WINEPREFIX is set)
  rm -rf "$WINEPREFIX" "$out"
}
trap cleanup EXIT
timeout 300 wineboot -i >/dev/null 2>&1

failed=0
for t in platform ipc json; do
  exe=$PWD/$build/src/$t/${t}_test.exe
  if timeout 600 wine "$exe" --gtest_brief=1 >"$out/test.log" 2>&1; then
    echo "windows-smoke: ${t}_test ok"
  else
    tr -d '\r' <"$out/test.log" | tail -40 >&2
    echo "windows-smoke: ${t}_test failed" >&2
    failed=1
  fi
done

user=${USER:-$(id -un)}
appdata='C:\users\'"$user"'\AppData\Roaming'
datadir_unix=$WINEPREFIX/drive_c/users/$user/AppData/Roaming/Kestrelvane

# One control frame: a 4-byte big-endian length (payload and kind byte), the kind (1), the JSON.
hello='{"version":1,"id":"h","op":"hello"}'
frame() { printf '\x00\x00\x00'"\\x$(printf '%02x' $((${#1} + 1)))"'\x01%s' "$1"; }

# name | arguments | standard input | exit code | a line of standard error
cases=(
  "usage|--help||0|    	diretório privado de dados (default \"$appdata\\Kestrelvane\")"
  "unknown flag|--bogus||2|flag provided but not defined: -bogus"
  "store refused|-|hello|1|abrir dados Kestrelvane: open $appdata\\Kestrelvane\\profiles.sqlite: Access denied."
)
for c in "${cases[@]}"; do
  IFS='|' read -r name args input want_rc want_err <<<"$c"
  [ "$args" = - ] && args=
  if [ "$input" = hello ]; then frame "$hello" >"$out/in"; else : >"$out/in"; fi
  rc=0
  # shellcheck disable=SC2086
  timeout 120 wine "$core" $args <"$out/in" >"$out/stdout" 2>"$out/stderr" || rc=$?
  tr -d '\r' <"$out/stderr" >"$out/err"
  got_err=$(head -1 "$out/err")
  if [ "$rc" != "$want_rc" ] || ! grep -qxF -- "$want_err" "$out/err"; then
    echo "windows-smoke: $name: exit $rc, stderr \"$got_err\"; want exit $want_rc, \"$want_err\"" >&2
    failed=1
  else
    echo "windows-smoke: $name ok"
  fi
done

# The refused database file is gone; the directory and its lock file stay.
if [ -e "$datadir_unix/profiles.sqlite" ]; then
  echo "windows-smoke: the refused profiles.sqlite was left behind" >&2
  failed=1
fi
[ "$failed" = 0 ] && echo "windows-smoke: all cases passed"
exit "$failed"
