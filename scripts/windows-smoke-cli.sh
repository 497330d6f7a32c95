#!/usr/bin/env bash
# Smoke test of the Windows front end under Wine, in a Wine prefix of its own that is removed
# afterwards: the front end's OS layer test (cli_sys_test), then kestrelvane.exe's own texts and
# exit codes, and the core it starts from its own directory, whose refusal must reach the user. Each case checks the exit code and one whole line
# of standard output or standard error (line ends of either kind).
# Usage: scripts/windows-smoke-cli.sh [BUILD_DIR]   (default build-windows)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-windows}
cli=$PWD/$build/kestrelvane.exe
core=$PWD/$build/kestrelvane-core.exe
systest=$PWD/$build/tools/cli/cli_sys_test.exe
for f in "$cli" "$core" "$systest"; do
  [ -f "$f" ] || { echo "windows-smoke-cli: $f is missing (make windows)" >&2; exit 1; }
done
command -v wine >/dev/null || { echo "windows-smoke-cli: wine is missing (scripts/setup.sh windows)" >&2; exit 1; }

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
if timeout 600 wine "$systest" --gtest_brief=1 >"$out/test.log" 2>&1; then
  echo "windows-smoke-cli: cli_sys_test ok"
else
  tr -d '\r' <"$out/test.log" | tail -40 >&2
  echo "windows-smoke-cli: cli_sys_test failed" >&2
  failed=1
fi

# A copy of the front end without a core beside it.
mkdir "$out/alone"
cp "$cli" "$out/alone/kestrelvane.exe"
alone_core=$(winepath -w "$out/alone/kestrelvane-core.exe" 2>/dev/null | tr -d '\r')

# name | program (cli: the build's, alone: the copy without a core) | arguments | exit code |
# stream (out or err) | a line it must hold
cases=(
  "usage|cli|--help|0|out|uso: kestrelvane [--data-dir DIR] COMANDO"
  "a command's usage|cli|help hello|0|out|uso: kestrelvane [--data-dir DIR] hello ..."
  "unknown flag|cli|--bogus|2|err|kestrelvane: opção desconhecida: --bogus (veja kestrelvane --help)"
  "unknown command|cli|bogus|2|err|kestrelvane: comando desconhecido: bogus (veja kestrelvane --help)"
  "the core's refusal reaches the user|cli|--data-dir C:\\windows\\win.ini hello|1|err|abrir dados Kestrelvane: diretório de dados inválido"
  "the core's end is told|cli|--data-dir C:\\windows\\win.ini hello|1|err|o núcleo encerrou inesperadamente"
  "no core beside the front end|alone|hello|1|err|kestrelvane: iniciar $alone_core: File not found"
  "hello through the core|cli|hello|0|out|Protocolo: 1"
  "the core's Windows capabilities|cli|hello|0|out|  serial-flow x11-wsl mosh-wsl"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name which args want_rc stream want <<<"$c"
  exe=$cli
  [ "$which" = alone ] && exe=$out/alone/kestrelvane.exe
  rc=0
  # shellcheck disable=SC2086
  timeout 120 wine "$exe" $args >"$out/stdout" 2>"$out/stderr" </dev/null || rc=$?
  got=$(tr -d '\r' <"$out/std$stream")
  if [ "$rc" = "$want_rc" ] && grep -qxF -- "$want" <<<"$got"; then
    echo "windows-smoke-cli: $name ok"
  else
    echo "windows-smoke-cli: $name failed: exit $rc (want $want_rc), std$stream:" >&2
    printf '%s\n' "$got" | head -20 >&2
    failed=1
  fi
done
exit $failed
