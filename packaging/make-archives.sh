#!/usr/bin/env bash
# Writes the release archives with fixed bytes: names in sorted order, owner and group root (0),
# modes 0755 for programs and folders and 0644 for the rest, every date the release's, and
# compressors that record no name or time. cpack runs it through packaging/cpack-external.cmake.
#
#   make-archives.sh deb SOURCE OUT DEBNAME STAGE VERSION ARCH MAINTAINER SUMMARY
#       STAGE is the install tree (usr/...): gives OUT/DEBNAME.deb
#   make-archives.sh tgz SOURCE OUT BASENAME STAGE
#       gives OUT/BASENAME.tar.gz: the files of STAGE and no folder, to unpack at /
#   make-archives.sh zip SOURCE OUT BASENAME LIST
#       LIST has one "program<TAB>folder in the zip" a line: gives OUT/BASENAME.zip
#
# The date is SOURCE_DATE_EPOCH when set (cpack sets the build's), else the last commit's date
# in SOURCE, else a fixed one (a source tree that is no git checkout).
set -euo pipefail
export LC_ALL=C TZ=UTC0
kind=$1 source=$2 out=$3 base=$4
shift 4

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$source" log -1 --format=%ct 2>/dev/null || true)
  [ -n "$SOURCE_DATE_EPOCH" ] || SOURCE_DATE_EPOCH=1767225600   # 2026-01-01 00:00 UTC
fi
export SOURCE_DATE_EPOCH

work=$out/work
rm -rf "$work"
mkdir -p "$work"

# normalize DIR: the modes and dates above for everything in DIR.
normalize() {
  find "$1" -type d -exec chmod 0755 {} +
  find "$1" -type f -exec chmod 0644 {} +
  find "$1" -type f \( -path '*/bin/*' -o -name '*.exe' \) -exec chmod 0755 {} +
  find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
}

# crlf FILE: FILE with CR LF line ends, for Notepad on older Windows.
crlf() { sed 's/\r$//; s/$/\r/' "$1"; }

# stage STAGE: a copy of the install tree STAGE in $root, normalized.
root=$work/root
stage() {
  mkdir -p "$root"
  cp -a "$1/usr" "$root/"
  normalize "$root"
}

case $kind in
  tgz)
    stage "$1"
    # Files only: unpacked at / as the README says, it creates the folders it needs and leaves
    # the modes and dates of those that exist (/usr/bin, /usr/share) as they are.
    (cd "$root" && find usr -type f | sort) >"$work/files"
    tar --format=gnu --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
        --no-recursion -C "$root" -T "$work/files" -cf - | gzip -9 -n >"$out/$base.tar.gz"
    ;;
  deb)
    deb_name=$base version=$2 arch=$3 maintainer=$4 summary=$5
    stage "$1"

    # Dependencies: only the libraries the programs link, as dpkg-shlibdeps finds them.
    mkdir -p "$work/shlibs/debian"
    printf 'Source: update\n\nPackage: update\nArchitecture: any\n' >"$work/shlibs/debian/control"
    programs=()
    for p in "$root"/usr/bin/*; do programs+=("-e$p"); done
    depends=$(cd "$work/shlibs" && dpkg-shlibdeps -O "${programs[@]}" 2>"$work/shlibdeps.log" |
              sed -n 's/^shlibs:Depends=//p') ||
      { cat "$work/shlibdeps.log" >&2; exit 1; }
    [ -n "$depends" ] || { echo "make-archives: no dependencies found" >&2; exit 1; }

    installed_size=$(du -sk --apparent-size "$root/usr" | cut -f1)
    mkdir -p "$root/DEBIAN"
    {
      cat <<CONTROL
Package: update
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $installed_size
Depends: $depends
Section: utils
Priority: optional
Description: $summary
CONTROL
      sed 's/^/ /' "$source/packaging/description.txt"
    } >"$root/DEBIAN/control"
    (cd "$root" && find usr -type f | sort | xargs md5sum) >"$root/DEBIAN/md5sums"
    normalize "$root/DEBIAN"
    chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
    dpkg-deb --root-owner-group -Zgzip -z9 --build "$root" "$out/$deb_name.deb" >/dev/null
    ;;
  zip)
    list=$1
    root=$work/$base
    mkdir -p "$root"
    while IFS=$'\t' read -r program folder; do
      [ -n "$program" ] || continue
      mkdir -p "$root/$folder"
      cp "$program" "$root/$folder/"
    done <"$list"
    crlf "$source/packaging/README-windows.txt" >"$root/README.txt"
    crlf "$source/LICENSE" >"$root/LICENSE.txt"
    normalize "$root"
    rm -f "$out/$base.zip"
    # -X: no owner or extra time fields; -D: no folder entries; the names in sorted order.
    (cd "$root" && find . -type f | sed 's|^\./||' | sort | zip -X -D -9 -q "$out/$base.zip" -@)
    ;;
  *)
    echo "make-archives: unknown kind $kind" >&2
    exit 2
    ;;
esac
rm -rf "$work"
