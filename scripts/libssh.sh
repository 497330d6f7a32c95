#!/usr/bin/env bash
# Builds libssh from Debian's unstable source package with the patches in scripts/libssh/ (one
# paragraph each on why), as a static library, into a cache outside the clone, and prints its
# install prefix (CMake runs this at configure time and links the result). A second run with the
# same version, patches and variant only prints the prefix. Needs the deb-src lines and packages of
# scripts/setup.sh.
#
# Why 0.12: it negotiates the post-quantum key exchanges (sntrup761x25519, mlkem768x25519) that
# OpenSSH prefers; 0.10 and 0.11 cannot connect to a server that offers nothing else.
#
# Variants: the sanitizer builds link a libssh instrumented like the core, so ASan sees the
# library's reads of memory the core freed and TSan sees every access to a session, not only the
# core's half of them.
# Usage: scripts/libssh.sh [release|asan|tsan]
#        scripts/libssh.sh cross TOOLCHAIN OPENSSL_PREFIX   (the Windows build: scripts/windows-deps.sh)
#        (KV_DEPS_CACHE overrides the cache, default ~/.cache/kestrelvane)
set -euo pipefail
version=0.12.2
suite=sid
variant=${1:-release}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cache=${KV_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrelvane}

build_type=Release
cflags=
toolchain=
openssl_prefix=
case "$variant" in
  release) ;;
  cross) toolchain=${2:?toolchain file} openssl_prefix=${3:?OpenSSL prefix} variant=$(basename "$toolchain" .cmake) ;;
  asan) build_type=RelWithDebInfo cflags="-fsanitize=address -fno-omit-frame-pointer" ;;
  tsan) build_type=RelWithDebInfo cflags="-fsanitize=thread -fno-omit-frame-pointer" ;;
  *) echo "usage: $0 [release|asan|tsan] | cross TOOLCHAIN OPENSSL_PREFIX" >&2; exit 2 ;;
esac

# The patches, this script (version, flags) and the variant are part of the name: changing any of
# them builds anew.
key=$(cat "$here"/libssh/*.patch "$here/libssh.sh" | sha256sum | cut -c1-12)
suffix=
[ "$variant" = release ] || suffix=-$variant
prefix=$cache/libssh-$version-$key$suffix

# Takes the build lock of PREFIX on descriptor 9 (waiting for a build that holds it, or failing at
# once with "nowait"). A pruning run may remove the lock file while we wait for it: then the lock we
# got is no one's, so we open the file anew.
lock() { # PREFIX [nowait]
  while :; do
    exec 9>"$1.lock"
    if [ "${2:-}" = nowait ]; then
      flock -n 9 || { exec 9>&-; return 1; }
    else
      flock 9
    fi
    [ "$1.lock" -ef /proc/self/fd/9 ] && return 0
    exec 9>&-
  done
}

# Removes the builds of this variant made from other patches, versions or scripts, with their lock
# files: each key is built anew whenever its inputs change, so the old ones would only pile up.
# Only names this script makes are touched, and a build some other run holds the lock of (building
# it now) is left for a later run. A build tree configured with a removed one configures again on its
# next build (the project's CMake depends on the build's .complete), and so builds the current one.
prune() {
  local dir name
  for dir in "$cache"/libssh-*; do
    name=${dir##*/}
    name=${name%.lock}
    [[ $name == *"$suffix" && ${name%"$suffix"} =~ ^libssh-[0-9][0-9.]*-[0-9a-f]{12}$ ]] || continue
    [ "$cache/$name" != "$prefix" ] || continue
    lock "$cache/$name" nowait || continue
    rm -rf "$cache/$name"
    rm -f "$cache/$name.lock"
    exec 9>&-
  done
}

if [ -f "$prefix/.complete" ]; then
  prune
  echo "$prefix"
  exit 0
fi
# Two builds configuring at once wait for one another instead of building into the same place.
mkdir -p "$cache"
lock "$prefix"
if [ -f "$prefix/.complete" ]; then
  exec 9>&-
  prune
  echo "$prefix"
  exit 0
fi

# The source tarball is kept beside the builds, so the other variants do not fetch it again.
orig=$cache/libssh_$version.orig.tar.xz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ ! -f "$orig" ]; then
  # apt checks the files against the suite's signed index.
  (cd "$work" && apt-get source --download-only -q "libssh/$suite" >&2)
  [ -f "$work/libssh_$version.orig.tar.xz" ] ||
    { echo "libssh/$suite is not version $version any more: update scripts/libssh.sh" >&2; exit 1; }
  mv "$work/libssh_$version.orig.tar.xz" "$orig.part" && mv "$orig.part" "$orig"
fi
tar -xf "$orig" -C "$work"
src=$work/libssh-$version
for p in "$here"/libssh/*.patch; do
  patch -d "$src" -p1 --quiet --forward <"$p"
done

rm -rf "$prefix"
cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DBUILD_SHARED_LIBS=OFF \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DWITH_EXAMPLES=OFF -DUNIT_TESTING=OFF \
  -DCLIENT_TESTING=OFF -DWITH_GSSAPI=OFF -DWITH_ZLIB=OFF -DWITH_NACL=OFF -DCMAKE_INSTALL_PREFIX="$prefix" \
  ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKV_DEPS_PREFIX="$openssl_prefix" -DCMAKE_INSTALL_LIBDIR=lib} \
  ${openssl_prefix:+-DOPENSSL_ROOT_DIR="$openssl_prefix" -DOPENSSL_USE_STATIC_LIBS=ON} >&2
ninja -C "$work/build" -j4 >&2
ninja -C "$work/build" install >&2
touch "$prefix/.complete"
exec 9>&-
prune
echo "$prefix"
