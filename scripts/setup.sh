#!/usr/bin/env bash
# Installs every Debian package the project builds and tests with. Idempotent and non-interactive.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang clang-14 libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev sqlite3 nlohmann-json3-dev libfmt-dev libssl-dev
  g++-mingw-w64-x86-64-posix
  # real peers used by the tests
  openssh-server openssh-client socat procps bc util-linux
  busybox-static inetutils-telnetd
  libssh-dev libargon2-dev libstb-dev python3-cryptography python3-argon2 openssl
  libserialport-dev
  # Mosh and X11 sessions: mosh-server on the test sshd, an X display to forward
  mosh xvfb x11-utils xauth
  # the S3 client; its test server verifies signatures with botocore, the benchmark runs awscli
  libcurl4-openssl-dev libpugixml-dev python3-botocore awscli
  # the VNC server the desktop tests and benchmarks use, and the X clients they drive it with
  tigervnc-standalone-server tigervnc-tools x11-xserver-utils xterm xdotool xsel
  # the emulated slow link of bench/sftp_transfer.sh (taps joined by bench/link_emulator)
  iputils-ping iproute2
  # scripts/libssh.sh: libssh from Debian's source package, patched
  patch xz-utils
  # the SSH server that sends past the window it was offered (a test peer)
  python3-paramiko
)
# `scripts/setup.sh windows` (make windows): scripts/windows-deps.sh generates SQLite's source with
# tclsh; the smoke test runs the .exe files under Wine.
if [ "${1:-}" = windows ]; then
  packages+=(tcl wine wine64)
fi

# s3rver, a second S3 peer that checks signatures, from npm when npm is there (its tests skip
# otherwise).
s3rver_dir=/usr/local/lib/kestrelvane-test-peers
if [ "$(id -u)" -eq 0 ] && command -v npm >/dev/null && [ ! -d "$s3rver_dir/node_modules/@20minutes/s3rver" ]; then
  npm install --no-audit --no-fund --prefix "$s3rver_dir" @20minutes/s3rver@4.0.4 >/dev/null || true
fi

# Source packages (scripts/libssh.sh fetches libssh's from the unstable suite): a fresh machine has
# no deb-src lines. Named suites only; the security suite's sources are not served here.
src_list=/etc/apt/sources.list.d/kestrelvane-src.sources
src_added=0
if [ ! -e "$src_list" ]; then
  printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: sid bookworm\nComponents: main\nSigned-By: %s\n' \
    /usr/share/keyrings/debian-archive-keyring.gpg | $( [ "$(id -u)" -ne 0 ] && echo sudo ) tee "$src_list" >/dev/null
  src_added=1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# The patched static libssh the core links, built once into the cache outside the clone (CMake
# builds the sanitizer builds' own variants when it first needs them).
build_libssh() { bash "$(dirname "$0")/libssh.sh" >/dev/null; }
if [ "${#missing[@]}" -eq 0 ]; then
  if [ "$src_added" = 1 ]; then $( [ "$(id -u)" -ne 0 ] && echo sudo ) apt-get update -q; fi
  build_libssh
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

# Installing server packages must not start their services on the machine.
cleanup_rc=0
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee /usr/sbin/policy-rc.d >/dev/null
  "${sudo_cmd[@]}" chmod +x /usr/sbin/policy-rc.d
  cleanup_rc=1
fi
trap '[ "$cleanup_rc" = 1 ] && "${sudo_cmd[@]}" rm -f /usr/sbin/policy-rc.d' EXIT

export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
build_libssh
