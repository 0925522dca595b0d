#!/usr/bin/env bash
# Writes the release archives with fixed bytes: names in sorted order, owner and group root (0),
# modes 0755 for programs and folders and 0644 for the rest, every date the last commit's, and
# compressors that record no name or time. cpack runs it through packaging/cpack-external.cmake.
#
#   make-archives.sh deb-tgz SOURCE OUT BASENAME STAGE DEBNAME VERSION ARCH MAINTAINER SUMMARY
#       STAGE is the install tree (usr/...): gives OUT/DEBNAME.deb and OUT/BASENAME.tar.gz
#   make-archives.sh zip SOURCE OUT BASENAME LIST
#       LIST has one "program<TAB>folder in the zip" a line: gives OUT/BASENAME.zip
#
# The date is SOURCE_DATE_EPOCH when set, else the last commit's date in SOURCE, else a fixed
# one (a source tree that is no git checkout).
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

case $kind in
  deb-tgz)
    stage=$1 deb_name=$2 version=$3 arch=$4 maintainer=$5 summary=$6
    root=$work/root
    mkdir -p "$root"
    cp -a "$stage/usr" "$root/"

    # Dependencies: only the libraries the programs link, as dpkg-shlibdeps finds them.
    mkdir -p "$work/shlibs/debian"
    printf 'Source: update\n\nPackage: update\nArchitecture: any\n' >"$work/shlibs/debian/control"
    programs=()
    for p in "$root"/usr/bin/*; do programs+=("-e$p"); done
    depends=$(cd "$work/shlibs" && dpkg-shlibdeps -O "${programs[@]}" 2>"$work/shlibdeps.log" |
              sed -n 's/^shlibs:Depends=//p') ||
      { cat "$work/shlibdeps.log" >&2; exit 1; }
    [ -n "$depends" ] || { echo "make-archives: no dependencies found" >&2; exit 1; }

    # Debian's changelog of a package made outside Debian: one entry, dated like the files.
    {
      printf 'update (%s) unstable; urgency=medium\n\n  * Release %s.\n\n' "$version" "$version"
      printf ' -- %s  %s\n' "$maintainer" "$(date -R -u -d "@$SOURCE_DATE_EPOCH")"
    } | gzip -9 -n >"$root/usr/share/doc/update/changelog.gz"
    normalize "$root"

    # The tar.gz: the same tree, to unpack at / (or anywhere with --strip-components=1).
    tar --sort=name --format=gnu --owner=0 --group=0 --numeric-owner \
        --mtime="@$SOURCE_DATE_EPOCH" -C "$root" -cf - usr | gzip -9 -n >"$out/$base.tar.gz"

    installed_size=$(du -sk --apparent-size "$root/usr" | cut -f1)
    mkdir -p "$root/DEBIAN"
    cat >"$root/DEBIAN/control" <<CONTROL
Package: update
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $installed_size
Depends: $depends
Section: utils
Priority: optional
Description: $summary
 update sends the running firmware of a target device its boot command, waits
 while the target restarts into its boot loader, and sends the loader a new
 image record by record over a serial port or a network serial server
 (RFC 2217 or a raw TCP socket).
CONTROL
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
