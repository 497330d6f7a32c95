#!/usr/bin/env bash
# Builds libssh from Debian's unstable source package with the patches in scripts/libssh/ (one
# paragraph each on why), as a static library, into a cache outside the clone, and prints its
# install prefix for -DKV_LIBSSH_PREFIX. A second run with the same version and patches only prints
# the prefix. Needs the deb-src lines and packages of scripts/setup.sh.
#
# Why 0.12: it negotiates the post-quantum key exchanges (sntrup761x25519, mlkem768x25519) that
# OpenSSH prefers; 0.10 and 0.11 cannot connect to a server that offers nothing else.
# Usage: scripts/libssh.sh            (KV_DEPS_CACHE overrides the cache, default ~/.cache/kestrelvane)
#        scripts/libssh.sh TOOLCHAIN OPENSSL_PREFIX   (a cross build: scripts/windows-deps.sh)
set -euo pipefail
version=0.12.2
suite=sid
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cache=${KV_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrelvane}
# The patches are part of the name: changing one builds anew.
key=$(cat "$here"/libssh/*.patch | sha256sum | cut -c1-12)
toolchain=${1:-}
openssl_prefix=${2:-}
prefix=$cache/libssh-$version-$key${toolchain:+-$(basename "$toolchain" .cmake)}
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# apt checks the files against the suite's signed index.
(cd "$work" && apt-get source --download-only -q "libssh/$suite" >&2)
orig=$work/libssh_$version.orig.tar.xz
[ -f "$orig" ] || { echo "libssh/$suite is not version $version any more: update scripts/libssh.sh" >&2; exit 1; }
tar -xf "$orig" -C "$work"
src=$work/libssh-$version
for p in "$here"/libssh/*.patch; do
  patch -d "$src" -p1 --quiet --forward <"$p"
done

rm -rf "$prefix"
cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DWITH_EXAMPLES=OFF -DUNIT_TESTING=OFF -DCLIENT_TESTING=OFF \
  -DWITH_GSSAPI=OFF -DWITH_ZLIB=OFF -DWITH_NACL=OFF -DCMAKE_INSTALL_PREFIX="$prefix" \
  ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKV_DEPS_PREFIX="$openssl_prefix" -DCMAKE_INSTALL_LIBDIR=lib} \
  ${openssl_prefix:+-DOPENSSL_ROOT_DIR="$openssl_prefix" -DOPENSSL_USE_STATIC_LIBS=ON} >&2
ninja -C "$work/build" -j4 >&2
ninja -C "$work/build" install >&2
touch "$prefix/.complete"
echo "$prefix"
