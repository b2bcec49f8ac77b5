#!/usr/bin/env bash
# cmake --install of a build tree into a temporary prefix gives the whole layout; the installed
# command runs and finds the installed library by itself; a host project of its own builds
# against the install both through find_package(relsnap) and through pkg-config.
# Arguments: the build tree, the source tree.
set -euo pipefail
build=$1
src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log"
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
missing=()
for f in bin/relsnap "$libdir/vintrel-relsnap.so" include/relsnap/relsnap.h \
  include/relsnap/pg_client.h include/relsnap/relsnap_version.h "$libdir/pkgconfig/relsnap.pc" \
  "$libdir/cmake/relsnap/relsnapConfig.cmake" "$libdir/cmake/relsnap/relsnapConfigVersion.cmake" \
  "$libdir/cmake/relsnap/relsnapTargets.cmake" share/man/man1/relsnap.1 share/man/man3/relsnap.3; do
  [[ -f $prefix/$f ]] || missing+=("$f")
done
if ((${#missing[@]})); then
  printf 'not installed: %s\n' "${missing[@]}"
  exit 1
fi
version=$(env -u RELSNAP_LIBRARY -u LD_LIBRARY_PATH "$prefix/bin/relsnap" --version)
# It names the library it loaded: the installed one, found from its own place.
[[ $version == "relsnap "*"($prefix/"*"vintrel-relsnap.so)"* ]] \
  || { echo "installed relsnap --version: $version"; exit 1; }

cmake -S "$src/tests/install/consumer" -B "$tmp/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  >"$tmp/configure.log" 2>&1 || { cat "$tmp/configure.log"; exit 1; }
cmake --build "$tmp/consumer" >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log"; exit 1; }
env -u LD_LIBRARY_PATH "$tmp/consumer/consumer"

export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
# shellcheck disable=SC2046
cc -std=c99 -Wall -Werror -o "$tmp/consumer_pc" "$src/tests/install/consumer/consumer.c" \
  $(pkg-config --cflags --libs relsnap)
LD_LIBRARY_PATH=$prefix/$libdir "$tmp/consumer_pc"
echo "installed tree ok: $version"
