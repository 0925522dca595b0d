#!/usr/bin/env bash
# Builds a release into one folder: the Debian package of this machine, the tar.gz and .rpm for
# other Linux systems (a second build, with the C++ runtime linked in), the Windows zips for 64
# and 32 bits (cross-built with mingw-w64), and SHA256SUMS over them.
#
#   bash scripts/release.sh [OUT]        (default build-release)
#
# Every build is made afresh in OUT/build-*, in Release; the same commit gives the same bytes in
# any folder and at any time (the archives take their dates from the last commit, or from
# SOURCE_DATE_EPOCH). Needs cmake, g++, g++-mingw-w64-x86-64, g++-mingw-w64-i686, dpkg-dev, zip,
# rpm.
# UPDATE_RELEASE_CMAKE_ARGS adds arguments to every configure step (the tests add -Werror).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=${1:-build-release}
mkdir -p "$out"
out=$(cd "$out" && pwd)
read -r -a extra <<<"${UPDATE_RELEASE_CMAKE_ARGS:-}"

# build NAME CMAKE-ARGS...: configures and builds OUT/build-NAME, then its package target.
build() {
  local name=$1 dir=$out/build-$1
  shift
  echo "-- $name"
  rm -rf "$dir"
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DUPDATE_BUILD_TESTS=OFF "$@" \
    ${extra[@]+"${extra[@]}"} >"$out/configure-$name.log" 2>&1 ||
    { cat "$out/configure-$name.log"; exit 1; }
  cmake --build "$dir" -j "$(nproc)" >"$out/build-$name.log" 2>&1 ||
    { cat "$out/build-$name.log"; exit 1; }
  cmake --build "$dir" --target package >>"$out/build-$name.log" 2>&1 ||
    { cat "$out/build-$name.log"; exit 1; }
}

rm -f "$out"/*.deb "$out"/*.rpm "$out"/*.tar.gz "$out"/*.zip "$out/SHA256SUMS"
build linux
build linux-portable -DUPDATE_PORTABLE=ON
build win64 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake"
build win32 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-i686.cmake"
cp "$out"/build-linux/*.deb "$out"/build-linux-portable/*.tar.gz "$out"/build-linux-portable/*.rpm \
   "$out"/build-win64/*.zip "$out"/build-win32/*.zip "$out/"
(cd "$out" && LC_ALL=C sha256sum -- *.deb *.rpm *.tar.gz *.zip >SHA256SUMS)
echo "-- release in $out"
(cd "$out" && ls -l -- *.deb *.rpm *.tar.gz *.zip SHA256SUMS)
