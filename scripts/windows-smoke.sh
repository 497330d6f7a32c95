#!/usr/bin/env bash
# Smoke test of the Windows build under Wine, in a Wine prefix of its own (set to Windows 10, which
# the pseudo console needs) that is removed afterwards: the unit tests that build for Windows, then
# kestrelvane-core.exe. Exit-code cases run the core once and check a line of its standard error;
# the other cases go through bench/wine_smoke_driver (built on the Linux side, in LINUX_BUILD_DIR)
# and compare its output exactly. The data directory is the default one under the prefix's
# %APPDATA%; servers are started on loopback ports of their own and stopped by PID.
#
# Wine keeps no security descriptor on a file: it derives one from the Unix mode on every read
# (SYSTEM, the owner, Everyone for "other" bits; group bits never show), so the private-file check
# takes that form of an owner-only file under Wine and still refuses Everyone.
# Under Wine 8.0 a program started on the pseudo console with empty standard handles gets no
# console handles: Wine connects it to the console but fills in none, so cmd.exe draws its title
# and ends at once. Without empty ones Wine would hand the shell the core's own standard handles,
# which carry the IPC frames (the shell's output then lands in the frame stream), so the core keeps
# them empty, as Windows wants; the local-session case checks exactly what Wine does.
# Usage: scripts/windows-smoke.sh [BUILD_DIR] [LINUX_BUILD_DIR]   (default build-windows, build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-windows}
linux_build=${2:-build}
core=$PWD/$build/kestrelvane-core.exe
driver=$PWD/$linux_build/bench/wine_smoke_driver
[ -f "$core" ] || { echo "windows-smoke: $core is missing (make windows)" >&2; exit 1; }
[ -x "$driver" ] || { echo "windows-smoke: $driver is missing (ninja -C $linux_build wine_smoke_driver)" >&2; exit 1; }
command -v wine >/dev/null || { echo "windows-smoke: wine is missing (scripts/setup.sh windows)" >&2; exit 1; }
# shellcheck source=../bench/lib/sshd.sh
. bench/lib/sshd.sh

export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
WINEPREFIX=$(mktemp -d)
out=$(mktemp -d)
pids=()
cleanup() {
  stop_pids
  wineserver -k 2>/dev/null || true  # this prefix's server only (WINEPREFIX is set)
  rm -rf "$WINEPREFIX" "$out"
}
trap cleanup EXIT
timeout 300 wineboot -i >/dev/null 2>&1
timeout 120 wine winecfg /v win10 >/dev/null 2>&1

failed=0
for t in platform ipc json util; do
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

# The core as the driver starts it: wine, with the default data directory (the driver's
# --data-dir argument is dropped).
printf '#!/bin/sh\nexec wine "%s"\n' "$core" >"$out/core"
chmod +x "$out/core"

# One control frame: a 4-byte big-endian length (payload and kind byte), the kind (1), the JSON.
hello='{"version":1,"id":"h","op":"hello"}'
frame() { printf '\x00\x00\x00'"\\x$(printf '%02x' $((${#1} + 1)))"'\x01%s' "$1"; }

# exit_case NAME ARGS INPUT RC ERR: the core run once with ARGS ("-": none) and INPUT ("hello":
# one hello frame, stdin kept open until the core ends) must exit with RC and write the line ERR.
exit_case() {
  local name=$1 args=$2 input=$3 want_rc=$4 want_err=$5 rc=0
  [ "$args" = - ] && args=
  if [ "$input" = hello ]; then frame "$hello" >"$out/in"; else : >"$out/in"; fi
  # shellcheck disable=SC2086
  timeout 120 wine "$core" $args <"$out/in" >"$out/stdout" 2>"$out/stderr" || rc=$?
  tr -d '\r' <"$out/stderr" >"$out/err"
  if [ "$rc" != "$want_rc" ] || ! grep -qxF -- "$want_err" "$out/err"; then
    echo "windows-smoke: $name: exit $rc, stderr \"$(head -1 "$out/err")\"; want exit $want_rc, \"$want_err\"" >&2
    failed=1
  else
    echo "windows-smoke: $name ok"
  fi
}

# driver_case NAME RC WANT ARGS...: the driver must exit with RC, its output WANT exactly.
driver_case() {
  local name=$1 want_rc=$2 want=$3 got rc=0
  shift 3
  got=$(timeout 300 "$driver" "$out/core" "$@" 2>"$out/driver.err" | tr -d '\r') || rc=$?
  if [ "$rc" != "$want_rc" ] || [ "$got" != "$want" ]; then
    echo "windows-smoke: $name: exit $rc, output:" >&2
    printf '%s\n' "$got" | sed 's/^/  /' >&2
    sed 's/^/  stderr: /' "$out/driver.err" >&2
    printf '  want:\n%s\n' "$want" | sed '2,$s/^/  /' >&2
    failed=1
  else
    echo "windows-smoke: $name ok"
  fi
}

exit_case "usage" --help - 0 "    	diretório privado de dados (default \"$appdata\\Kestrelvane\")"
exit_case "unknown flag" --bogus - 2 "flag provided but not defined: -bogus"

caps='"workspace","ssh-keepalive","ssh-retry","s3","ssh-diagnostic","image-preview","local","ssh","sftp","serial","profiles","editor","local-forward","remote-forward","remote-monitor","telnet","sftp-session","remote-profiles","vnc-tab","vnc-vencrypt","desktop-clipboard","sftp-resume","dynamic-forward","ssh-jump","profile-import","sftp-management","conpty","serial-flow","x11-wsl","mosh-wsl"'
driver_case "hello" 0 '{"blocked":[],"capabilities":['"$caps"'],"coreVersion":"1.0.0","event":"result","id":"h","managedPolicy":false,"policyInvalid":false,"protocolVersion":1,"version":1}' hello
driver_case "profiles save/list/delete" 0 $'save result ana@server\nlist result 1\ndelete result\nlist result 0' profiles
for f in profiles.sqlite core.lock; do
  [ -f "$datadir_unix/$f" ] || { echo "windows-smoke: $datadir_unix/$f is missing" >&2; failed=1; }
done

# Opens the real Windows build refuses, with their texts: name | profile | how the open ends.
opens=(
  'COM port 0|{"kind":"serial","serialDevice":"COM0"}|failed falha na abertura de COM0: informe uma porta COM válida, como COM1 ou COM12'
  'device path of a COM port|{"kind":"serial","serialDevice":"\\\\.\\COM1"}|failed falha na abertura de \\.\COM1: informe uma porta COM válida, como COM1 ou COM12'
  'POSIX serial device|{"kind":"serial","serialDevice":"/dev/ttyS0"}|failed falha na abertura de /dev/ttyS0: informe uma porta COM válida, como COM1 ou COM12'
  'relative working directory|{"kind":"local","localShell":"cmd","workingDirectory":"relative\\dir"}|failed o diretório inicial requer um caminho absoluto do Windows'
  'missing shell|{"kind":"local","localShell":"pwsh"}|failed shell pwsh.exe indisponível neste computador'
)
for c in "${opens[@]}"; do
  IFS='|' read -r name profile want <<<"$c"
  driver_case "open refused: $name" 0 "$want" open "$profile"
done

# The administrator policy from the registry.
session=',"session":"7e1e7e1e-2222-4333-8444-555555555555"'
timeout 120 wine reg add 'HKLM\SOFTWARE\Policies\QUENTOR\Kestrelvane' /v Policy /t REG_SZ /d '{"version":1,"blocked":["telnet"]}' /f >/dev/null 2>&1
driver_case "policy blocks telnet" 0 "Recurso bloqueado pela política do administrador." request session.open \
  "$session"',"profile":{"kind":"telnet","host":"127.0.0.1","port":23},"cols":80,"rows":24'
timeout 120 wine reg delete 'HKLM\SOFTWARE\Policies\QUENTOR\Kestrelvane' /v Policy /f >/dev/null 2>&1

# Telnet to busybox telnetd on loopback.
tport=$(free_port)
/bin/busybox telnetd -F -b 127.0.0.1 -p "$tport" -l /bin/sh </dev/null &
pids+=("$!")
for _ in $(seq 400); do
  bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$0"' "$tport" 2>/dev/null && break
  sleep 0.025
done
driver_case "telnet to busybox telnetd" 0 $'ready\nseen hi\\r\\n\nclose result' terminal \
  '{"kind":"telnet","host":"127.0.0.1","port":'"$tport"'}' $'echo h\'\'i\r' $'hi\r\n'

# SSH with a key (its file under the prefix) to a throw-away sshd on loopback.
mkdir "$out/sshd"
sshd_keys "$out/sshd" "$user"
sport=$(free_port)
sshd_start "$out/sshd" sshd 127.0.0.1 "$sport" ""
cp "$out/sshd/id" "$WINEPREFIX/drive_c/users/$user/id_ed25519"
chmod 600 "$WINEPREFIX/drive_c/users/$user/id_ed25519"
driver_case "ssh with a key" 0 $'ready\nseen hi\\r\\n\nclose result' terminal \
  '{"kind":"ssh","host":"127.0.0.1","port":'"$sport"',"user":"'"$user"'","keyPath":"C:\\users\\'"$user"'\\id_ed25519"}' \
  $'echo h\'\'i\r' $'hi\r\n'

# cmd.exe on the pseudo console: under Wine 8.0 it gets no console handles and ends (see above).
driver_case "local cmd.exe (Wine 8.0: ends at once)" 1 \
  $'ready\nclosed before "hi"; output: \e[2J\e[m\e[H\e]0;C:\\windows\\system32\\cmd.exe\a' \
  terminal '{"kind":"local","localShell":"cmd"}' $'echo h""i\r' 'hi'

[ "$failed" = 0 ] && echo "windows-smoke: all cases passed"
exit "$failed"
