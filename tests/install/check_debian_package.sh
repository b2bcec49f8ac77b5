#!/usr/bin/env bash
# cpack -G DEB in a build tree makes one Debian package of the library, the headers, the command
# and the man pages, whose dependencies this machine has. The package is unpacked with dpkg-deb
# into a temporary folder (the machine's own dpkg database and /usr stay untouched, as root or
# not), and the unpacked command finds the unpacked library by itself, prints its version and,
# when a test server is given in RELSNAP_TEST_*, connects to it. Arguments: the build tree.
set -euo pipefail
build=$(cd "$1" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
rm -f "$build"/relsnap_*.deb
(cd "$build" && cpack -G DEB >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log"; exit 1; }
debs=("$build"/relsnap_*.deb)
deb=${debs[0]}
[[ -f $deb ]] || { echo "cpack made no relsnap_*.deb"; exit 1; }

root=$tmp/root
dpkg-deb -x "$deb" "$root"
missing=()
for f in usr/bin/relsnap usr/lib/vintrel-relsnap.so usr/include/relsnap/relsnap.h \
  usr/include/relsnap/pg_client.h usr/include/relsnap/relsnap_version.h \
  usr/lib/pkgconfig/relsnap.pc usr/lib/cmake/relsnap/relsnapConfig.cmake \
  usr/share/man/man1/relsnap.1 usr/share/man/man3/relsnap.3; do
  [[ -f $root/$f ]] || missing+=("$f")
done
# Each dependency that dpkg-shlibdeps found is a package installed here, so dpkg -i would take it.
for dep in $(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*)//; s/|.*//; s/ //g'); do
  dpkg -s "$dep" >/dev/null 2>&1 || missing+=("dependency $dep")
done
if ((${#missing[@]})); then
  printf 'package lacks: %s\n' "${missing[@]}"
  exit 1
fi

version=$(env -u RELSNAP_LIBRARY -u LD_LIBRARY_PATH "$root/usr/bin/relsnap" --version)
[[ $version == "relsnap "*"($root/usr/"*"vintrel-relsnap.so)"* ]] \
  || { echo "unpacked relsnap --version: $version"; exit 1; }
if [[ -n ${RELSNAP_TEST_PORT:-} ]]; then
  env -u RELSNAP_LIBRARY "$root/usr/bin/relsnap" test -h "$RELSNAP_TEST_HOST" \
    -p "$RELSNAP_TEST_PORT" -U "$RELSNAP_TEST_TRUST_USER" >"$tmp/test.out"
fi
echo "package ok: $(basename "$deb"), $(dpkg-deb -f "$deb" Installed-Size) KiB installed"
