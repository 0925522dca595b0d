#!/usr/bin/env bash
# The release as users get it. Builds it twice (scripts/release.sh), from two copies of the
# sources in two different folders one after the other, and compares every executable, package
# and zip byte for byte; renders the manual pages with every groff warning on (and mandoc's lint
# when it is there) and checks their date; checks the Debian package's fields, file list,
# dependencies and hardening (lintian when it is there), the tar.gz's tree (files only, unpacked
# over existing folders, programs that need no libstdc++ and no glibc above 2.34) and the .rpm
# (rpm -qip, rpm -qlp, installed into a scratch root); that the installed README's links resolve
# in each package's tree; installs the package with dpkg -i (as root), runs `update` from the
# PATH through a whole update against the simulated target, finds the manual pages with `man
# -w`, removes the package with dpkg -r; checks each zip (its files, that its programs carry no
# debug sections, embed the application manifest with its four settings and a version resource
# of the release's version and are terminal-server aware, read by scripts/pe-manifest.py, and
# that README.txt names every option) and runs every Windows case on its programs under Wine
# (scripts/test-windows.sh), 64- and 32-bit.
#
# Environment:
#   UPDATE_SIMTARGET       the simulated target (default: build-test's, else built on its own)
#   UPDATE_PACKAGE_KEEP=1  keeps the temporary folder
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

fail() { echo "FAIL: $*"; exit 1; }
for tool in git cmake dpkg-deb dpkg-shlibdeps rpm zip unzip groff man readelf objdump python3 \
            x86_64-w64-mingw32-objdump i686-w64-mingw32-objdump; do
  command -v "$tool" >/dev/null || fail "$tool is missing"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/update-package.XXXXXX")
installed=0
cleanup() {
  if [ "$installed" = 1 ]; then dpkg -r update >/dev/null 2>&1 || true; fi
  if [ "${UPDATE_PACKAGE_KEEP:-0}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- two releases from two copies of the sources --------------------------------------------

# The dates in the archives are the last commit's; the copies are no git checkouts, so the date
# is handed to both builds as make-archives.sh would find it in this checkout.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || echo 1767225600)
export SOURCE_DATE_EPOCH
copy_sources() {
  mkdir -p "$1"
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
      [ -e "$f" ] && printf '%s\0' "$f"; done | tar --null -T - -cf - | tar -xf - -C "$1"
  else
    tar --exclude='./build*' --exclude=./.git -cf - . | tar -xf - -C "$1"
  fi
}
release() {
  echo "-- release in ${1#"$work"/}"
  copy_sources "$1"
  UPDATE_RELEASE_CMAKE_ARGS=-DCMAKE_CXX_FLAGS=-Werror bash "$1/scripts/release.sh" "$1/out" |
    sed -n '/^-rw/p'
}
a=$work/a/update
b=$work/second-copy/sources/update-$RANDOM
release "$a"
sleep 1   # a build time written anywhere would now differ
release "$b"

echo "-- two builds, byte for byte"
compared=0
while IFS= read -r -d '' f; do
  rel=${f#"$a/out/"}
  cmp -s "$f" "$b/out/$rel" || fail "$rel differs between the two builds"
  compared=$((compared + 1))
done < <(find "$a/out" -maxdepth 1 -type f ! -name '*.log' -print0
         find "$a/out"/build-* -type f \( -name 'update*' -o -name '*.exe' \) ! -path '*/CMakeFiles/*' \
              ! -name '*.json' ! -name '*.cmake' ! -name '*.txt' ! -name '*.1*' -perm -u+x -print0)
[ "$compared" -ge 10 ] || fail "only $compared files compared"
(cd "$a/out" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match"
echo "$compared files identical; SHA256SUMS holds"
out=$a/out
linux=$out/build-linux
has_many=0
[ -x "$linux/update-many" ] && has_many=1

# ---- manual pages -------------------------------------------------------------------------

echo "-- manual pages"
for page in "$linux"/man/*.1; do
  warnings=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed on ${page##*/}"
  [ -z "$warnings" ] || { echo "$warnings"; fail "groff warns on ${page##*/}"; }
  grep -q '@[A-Z_]*@' "$page" && fail "${page##*/} has a value not filled in"
  th=$(sed -n '/^\.TH /p' "$page")
  [[ "$th" == *" \"$(date -u -d "@$SOURCE_DATE_EPOCH" +%F)\" "* ]] ||
    fail "${page##*/}: $th is not dated from the last commit"
  if command -v mandoc >/dev/null; then
    lint=$(mandoc -T lint -W warning "$page" 2>&1) || { echo "$lint"; fail "mandoc -T lint on ${page##*/}"; }
  fi
  echo "${page##*/}: no warning, dated ${th#* 1 }"
done

# ---- the Debian package and the tar.gz ----------------------------------------------------

needed_of() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }

# links_resolve TREE: every relative link of TREE's installed README names a file of TREE.
links_resolve() {
  local doc=$1/usr/share/doc/update target count=0
  [ -f "$doc/README.md" ] || fail "no README.md in ${1#"$work/"}"
  while IFS= read -r target; do
    target=${target%%#*}
    [ -n "$target" ] || continue
    [ -f "$doc/$target" ] || fail "the installed README links to $target, which ${1#"$work/"} lacks"
    count=$((count + 1))
  done < <(awk '/^```/ {fenced = !fenced; next} !fenced' "$doc/README.md" |
           grep -oE '\]\([^)[:space:]]+\)' | sed 's/^](//; s/)$//' | grep -v '://')
  [ "$count" -ge 5 ] || fail "only $count links in the installed README"
  echo "${1#"$work/"}: the installed README's $count links resolve"
}

deb=$(ls "$out"/update_*_*.deb)
echo "-- ${deb##*/}"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = update ] || fail "Package is $(field Package)"
[ "$(field Version)" = 1.0 ] || fail "Version is $(field Version)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is wrong"
[[ "$(field Maintainer)" == *"<"*"@"*">" ]] || fail "Maintainer is $(field Maintainer)"

expected_files="./usr/bin/update
./usr/share/doc/update/LICENSE
./usr/share/doc/update/README.md
./usr/share/doc/update/changelog.gz
./usr/share/doc/update/copyright
./usr/share/man/man1/update.1.gz"
if [ "$has_many" = 1 ]; then
  expected_files+="
./usr/bin/update-many
./usr/share/man/man1/update-many.1.gz"
fi
for doc in docs/*.md; do expected_files+=$'\n'"./usr/share/doc/update/$doc"; done
expected_files=$(sort <<<"$expected_files")
deb_files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
[ "$deb_files" = "$expected_files" ] ||
  { diff <(echo "$expected_files") <(echo "$deb_files") || true; fail "the package's files differ"; }
dpkg-deb -c "$deb" | awk '$2 != "root/root" {exit 1}' || fail "a file in the package is not root's"
tgz=$(ls "$out"/update-*-Linux-*.tar.gz)
tar -tvzf "$tgz" | awk '$1 !~ /^-/ {print; bad = 1} END {exit bad}' || fail "the tar.gz holds more than files"
tgz_files=$(tar -tvzf "$tgz" | awk '{print "./" $6}' | sort)
[ "$tgz_files" = "$expected_files" ] || fail "the tar.gz holds another tree than the package"
tar -tvzf "$tgz" | awk '$2 != "0/0" {exit 1}' || fail "tar.gz owners"

# Unpacked over a system's folders of other modes and dates, it changes none of them: their
# modes stay, those that gain no entry keep their dates, and none takes the archive's.
over=$work/over
for dir in usr usr/bin usr/share usr/share/man usr/share/man/man1 usr/share/doc; do
  mkdir -p "$over/$dir"
  chmod 0775 "$over/$dir"
  touch -d '2001-02-03 04:05:06 UTC' "$over/$dir"
done
before=$(cd "$over" && find . -type d -printf '%p %m %T@\n' | sort)
tar -xzf "$tgz" -C "$over"
after=$(cd "$over" && find . -type d -printf '%p %m %T@\n' | sort)
while read -r dir mode date; do
  now=$(grep "^$dir " <<<"$after")
  [ "$(cut -d' ' -f2 <<<"$now")" = "$mode" ] || fail "unpacking the tar.gz changed the mode of $dir: $now"
  case $dir in ./usr | ./usr/share | ./usr/share/man)
    [ "$(cut -d' ' -f3 <<<"$now")" = "$date" ] || fail "unpacking the tar.gz changed the date of $dir" ;;
  esac
  [ "$(cut -d' ' -f3 <<<"$now" | cut -d. -f1)" != "$SOURCE_DATE_EPOCH" ] ||
    fail "unpacking the tar.gz gave $dir the archive's date"
done <<<"$before"
echo "tar.gz: files only; unpacked over existing folders, their modes and dates stay"

# Its programs run on other Linux systems: no libstdc++ of the system, no glibc above 2.34.
rm -rf "$work/tgz"
mkdir -p "$work/tgz"
tar -xzf "$tgz" -C "$work/tgz"
for p in "$work"/tgz/usr/bin/*; do
  versions=$(objdump -T "$p" | grep -oE '\((GLIBC|GLIBCXX|CXXABI)_[0-9.]+\)' | tr -d '()' | sort -u)
  grep -E '^(GLIBCXX|CXXABI)_' <<<"$versions" && fail "${p##*/} of the tar.gz needs the system's libstdc++"
  newest=$(sed -n 's/^GLIBC_//p' <<<"$versions" | sort -V | tail -1)
  [ "$(printf '%s\n2.34\n' "$newest" | sort -V | tail -1)" = 2.34 ] ||
    fail "${p##*/} of the tar.gz needs GLIBC_$newest"
  needed_of "$p" | grep '^libstdc++' >/dev/null && fail "${p##*/} of the tar.gz links libstdc++"
  echo "${p##*/} of the tar.gz: needs glibc $newest at most, links $(needed_of "$p" | tr '\n' ' ')"
done

# The README's install section lists the tar.gz's files, and its one command removes them all:
# run here on the tar.gz unpacked into a folder of its own, the paths moved into that folder.
readme_files=$(grep -E '^/usr/(bin|share)/[^ ]+$' README.md | sed 's|^|.|' | sort)
[ "$readme_files" = "$expected_files" ] ||
  { diff <(echo "$expected_files") <(echo "$readme_files") || true; fail "README.md lists other files than the tar.gz holds"; }
remove=$(grep -E '^sudo rm -rf /usr/bin/update ' README.md || true)
[ -n "$remove" ] && [ "$(wc -l <<<"$remove")" = 1 ] || fail "README.md has not one command that removes the tar.gz's files"
tgz_root=$work/tgz-root
mkdir -p "$tgz_root"
tar -xzf "$out"/update-*-Linux-*.tar.gz -C "$tgz_root"
moved=$(sed "s|^sudo ||; s| /usr/| $tgz_root/usr/|g" <<<"$remove")
for word in $moved; do
  case $word in rm | -rf | "$tgz_root"/usr/*) ;; *) fail "the removal command holds $word" ;; esac
done
$moved
left=$(cd "$tgz_root" && find . ! -type d | sort)
[ -z "$left" ] || { echo "$left"; fail "the README's removal command leaves files behind"; }
[ ! -e "$tgz_root/usr/share/doc/update" ] || fail "the README's removal command leaves usr/share/doc/update"
echo "tar.gz: the README lists its $(wc -l <<<"$readme_files") files, and its command removes them"

# Depends names exactly the packages of the libraries that the programs link.
dpkg-deb -x "$deb" "$work/deb"
links_resolve "$work/deb"
links_resolve "$work/tgz"
# Debian's hardening: every relocation done at start-up, the stack protector, the fortified calls.
# (grep reads the whole listing: with pipefail, a grep -q that stops at its first match could
# end the listing program by SIGPIPE and fail the check.)
for p in "$work"/deb/usr/bin/* "$work"/tgz/usr/bin/*; do
  readelf -d "$p" | grep -E '\(FLAGS\).*BIND_NOW' >/dev/null || fail "${p#"$work/"} is not linked with -z now"
  readelf -lW "$p" | grep GNU_RELRO >/dev/null || fail "${p#"$work/"} has no RELRO segment"
  objdump -T "$p" | grep '__stack_chk_fail' >/dev/null || fail "${p#"$work/"} has no stack protector"
  objdump -T "$p" | grep -E '__[a-z0-9_]+_chk\b' >/dev/null || fail "${p#"$work/"} calls no fortified function"
done
echo "the programs of the .deb and tar.gz: full RELRO, BIND_NOW, stack protector, fortified calls"
if command -v lintian >/dev/null; then
  tags=$(lintian --no-cfg "$deb" 2>&1 || true)
  grep -E '^[EW]: |hardening' <<<"$tags" && fail "lintian on ${deb##*/}"
  echo "lintian: no error, warning or hardening tag"
fi
# Each library a program names (NEEDED) is found where the loader finds it (ldd), and that
# file's package is asked of dpkg (under /lib or /usr/lib: Debian 12 ships both ways).
owner() {
  local path=$1 alt
  case $path in /usr/*) alt=${path#/usr} ;; *) alt=/usr$path ;; esac
  { dpkg -S "$path" 2>/dev/null || dpkg -S "$alt" 2>/dev/null; } | sed -n '1s/[:,].*//p'
}
linked=$(for p in "$work"/deb/usr/bin/*; do
           paths=$(ldd "$p")
           for lib in $(needed_of "$p"); do
             path=$(awk -v lib="$lib" '$1 == lib && $2 == "=>" {print $3}' <<<"$paths")
             if [ -n "$path" ]; then owner "$path"; else echo "?$lib"; fi
           done
         done | sort -u)
needed=$(for p in "$work"/deb/usr/bin/*; do needed_of "$p"; done | sort -u)
[[ "$linked" != *"?"* ]] || fail "a library the programs link was not found: $linked"
depends=$(field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | sort -u)
[ "$depends" = "$linked" ] ||
  fail "Depends: $(field Depends); the programs link $(echo $needed) from $(echo $linked)"
echo "files, owners, tar.gz tree and Depends ($(echo $depends)) as expected"

# ---- the .rpm ----------------------------------------------------------------------------

rpm_file=$(ls "$out"/update-*.rpm)
echo "-- ${rpm_file##*/}"
grep -q " ${rpm_file##*/}\$" "$out/SHA256SUMS" || fail "SHA256SUMS does not cover ${rpm_file##*/}"
info=$(rpm -qip "$rpm_file" 2>/dev/null)
for want in 'Name *: update$' 'Version *: 1.0$' "Architecture *: $(uname -m)\$" 'License *: MIT$' \
            'Build Host *: reproducible$'; do
  grep -qE "^$want" <<<"$info" || { echo "$info"; fail "rpm -qip: no line $want"; }
done
rpm_files=$(rpm -qlvp "$rpm_file" 2>/dev/null | awk '$1 !~ /^d/ {print "." $9}' | sort)
[ "$rpm_files" = "$expected_files" ] ||
  { diff <(echo "$expected_files") <(echo "$rpm_files") || true; fail "the .rpm holds other files than the tar.gz"; }
rpm -qlvp "$rpm_file" 2>/dev/null | awk '$3 != "root" || $4 != "root" {exit 1}' || fail "a file in the .rpm is not root's"
rpm_root=$work/rpm-root
mkdir -p "$rpm_root"
rpm --root "$rpm_root" --nodeps -i "$rpm_file" >"$work/rpm.log" 2>&1 || { cat "$work/rpm.log"; fail "rpm -i"; }
for f in $expected_files; do
  cmp -s "$rpm_root/$f" "$work/tgz/$f" || fail "the .rpm installs another $f than the tar.gz holds"
done
[ "$(rpm --root "$rpm_root" -q update 2>/dev/null)" = update-1.0-1.$(uname -m) ] || fail "rpm -q update in the scratch root"
"$rpm_root/usr/bin/update" --version | grep '1\.0' >/dev/null || fail "the .rpm's update --version"
echo "${rpm_file##*/}: fields, the tar.gz's files, installed into a scratch root"

# ---- installed with dpkg ------------------------------------------------------------------

simtarget=${UPDATE_SIMTARGET:-}
if [ -z "$simtarget" ]; then
  if [ -f build-test/CMakeCache.txt ]; then
    cmake --build build-test --target simtarget -j "$(nproc)" >/dev/null
    simtarget=$root/build-test/tools/simtarget
  else
    simtarget=$linux/tools/simtarget
  fi
fi
[ -x "$simtarget" ] || fail "no simulated target at $simtarget"

if [ "$(id -u)" != 0 ]; then
  echo "-- dpkg -i: SKIPPED (needs root)"
else
  echo "-- dpkg -i"
  status=$(dpkg-query -W -f='${Status}' update 2>/dev/null || true)
  [[ "$status" != *" installed" ]] || fail "a package named update is installed already; left alone"
  # Minimal Debian images drop manual pages at unpacking (path-exclude in dpkg.cfg.d): this
  # package's own are taken in again for the test, and it says so.
  include=()
  if grep -rqsE '^path-exclude[= ]+/usr/share/man' /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/; then
    echo "dpkg excludes /usr/share/man on this machine: installing with --path-include for update's pages"
    include=(--path-include='/usr/share/man/man1/update*')
  fi
  installed=1
  # Another apt-get or dpkg may hold dpkg's lock for a while: wait for it (up to 300 s) rather
  # than fail, as the package installs of the test scripts do.
  for try in $(seq 60); do
    dpkg ${include[@]+"${include[@]}"} -i "$deb" >"$work/dpkg.log" 2>&1 && break
    grep -q "dpkg frontend lock\|dpkg status database is locked" "$work/dpkg.log" && [ "$try" -lt 60 ] ||
      { cat "$work/dpkg.log"; fail "dpkg -i"; }
    sleep 5
  done
  [ "$(PATH=/usr/bin:/bin command -v update)" = /usr/bin/update ] || fail "update is not on the PATH"

  # A whole update by the installed program, found on the PATH.
  sim_dir=$work/sim
  mkdir -p "$sim_dir"
  timeout 90 "$simtarget" --link "$sim_dir/port" --received "$sim_dir/received.bin" \
    --max-seconds 80 >"$sim_dir/sim.out" 2>"$sim_dir/sim.err" </dev/null &
  sim=$!
  for _ in $(seq 200); do grep -q '^ready' "$sim_dir/sim.out" && break; sleep 0.025; done
  run_status=0
  (cd "$sim_dir" && PATH=/usr/bin:/bin timeout 60 update "$root/examples/sample-image.txt" \
    -COM "$sim_dir/port" </dev/null >"$sim_dir/stdout" 2>"$sim_dir/stderr") || run_status=$?
  wait "$sim" || true
  output=$(cat "$sim_dir/stdout")
  banner='update v1.0 - Copyright (C) 2026 The update authors'
  [ "$run_status" = 0 ] || { cat "$sim_dir/stdout"; fail "the installed update exited $run_status"; }
  [ "${output%%$'\n'*}" = "$banner" ] || fail "banner: ${output%%$'\n'*}"
  [[ "$output" == *$'\nTarget updated successfully.\nPress any key to continue . . . ' ]] ||
    { cat "$sim_dir/stdout"; fail "no success at the end of the output"; }
  [ ! -s "$sim_dir/stderr" ] || fail "the installed update wrote to standard error"
  "$simtarget" --compare "$root/examples/sample-image.txt" "$sim_dir/received.bin" >/dev/null ||
    fail "the target received other bytes than the upgrade file holds"
  echo "update from the PATH: a whole update, exit status 0, the target holds the image"

  pages=(update)
  [ "$has_many" = 1 ] && pages+=(update-many)
  for page in "${pages[@]}"; do
    where=$(man -w "$page" 2>&1) || fail "man -w $page: $where"
    [ "$where" = "/usr/share/man/man1/$page.1.gz" ] || fail "man -w $page gives $where"
    echo "man -w $page: $where"
  done
  if [ "$has_many" = 1 ]; then
    [ "$(PATH=/usr/bin:/bin command -v update-many)" = /usr/bin/update-many ] ||
      fail "update-many is not on the PATH"
  fi

  dpkg -r update >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -r"; }
  installed=0
  [ ! -e /usr/bin/update ] || fail "/usr/bin/update is still there after dpkg -r"
  [ ! -e /usr/share/man/man1/update.1.gz ] || fail "the manual page is still there after dpkg -r"
  echo "dpkg -r: removed"
fi

# ---- the zips -----------------------------------------------------------------------------

for arch in win64 win32; do
  zip=$(ls "$out"/update-*-"$arch".zip)
  want="LICENSE.txt
README.txt
first-release/update.exe
update.exe"
  [ -f "$out/build-$arch/update-many.exe" ] && want+=$'\nupdate-many.exe'
  [ -f "$out/build-$arch/first-release/update-many.exe" ] && want+=$'\nfirst-release/update-many.exe'
  have=$(zipinfo -1 "$zip" | sort)
  [ "$have" = "$(sort <<<"$want")" ] || { echo "$have"; fail "${zip##*/} holds other files"; }
  unzip -p "$zip" LICENSE.txt | head -1 | grep -q $'^MIT License\r$' || fail "LICENSE.txt lines"
  # README.txt: the Windows README with CR LF line ends, naming no file that this zip lacks.
  unzip -p "$zip" README.txt >"$work/README-$arch.txt"
  cmp -s "$work/README-$arch.txt" <(sed 's/$/\r/' packaging/README-windows.txt) ||
    fail "README.txt of ${zip##*/} is not packaging/README-windows.txt with CR LF line ends"
  [ "$(grep -c $'\r$' "$work/README-$arch.txt")" = "$(wc -l <"$work/README-$arch.txt")" ] ||
    fail "README.txt of ${zip##*/} has a line without CR LF"
  zip_names=$(tr '/' '\\' <<<"$have")
  while IFS= read -r name; do
    name=${name#.\\}
    grep -qxF "$name" <<<"$zip_names" || fail "README.txt of ${zip##*/} names $name, which the zip lacks"
  done < <(grep -oE '([A-Za-z0-9_.-]+\\)*[A-Za-z0-9_.-]+\.exe|(README|LICENSE)[A-Za-z0-9_.]*' "$work/README-$arch.txt" | sort -u)
  grep -nE '\.md\b|docs[/\\]' "$work/README-$arch.txt" && fail "README.txt of ${zip##*/} names the docs"
  # Every option of both programs, as their --help lists it.
  for program in "$linux/update" "$linux/update-many"; do
    [ -x "$program" ] || continue
    for option in $("$program" --help </dev/null | grep -oE '(^|[ [])--[a-z][a-z-]*' | sed 's/^[ []//' | sort -u); do
      grep -qE -- "(^|[^a-z-])$option([^a-z-]|\$)" "$work/README-$arch.txt" ||
        fail "README.txt of ${zip##*/} does not name ${program##*/} $option"
    done
  done
  echo "${zip##*/}: $(echo $have)"

  # The programs as the zip holds them: stripped (no debug sections), each with its manifest.
  objdump=x86_64-w64-mingw32-objdump
  [ "$arch" = win32 ] && objdump=i686-w64-mingw32-objdump
  rm -rf "$work/zip-$arch"
  unzip -q "$zip" -d "$work/zip-$arch"
  programs=()
  while IFS= read -r exe; do programs+=("$work/zip-$arch/$exe"); done < <(grep '\.exe$' <<<"$have")
  for exe in "${programs[@]}"; do
    debug=$("$objdump" -h "$exe" | awk '$2 ~ /^\.debug/ {print $2}')
    [ -z "$debug" ] || fail "${exe#"$work/"} carries debug sections: $(echo $debug)"
  done
  python3 scripts/pe-manifest.py check --version 1.0 "${programs[@]}" | sed "s|$work/||" ||
    fail "a program of ${zip##*/} lacks its manifest, a setting of it or its version resource"
done
echo "-- the zips' programs under Wine"
UPDATE_WINDOWS_ZIP_DIR=$out UPDATE_SIMTARGET=$simtarget bash scripts/test-windows.sh

echo "PASS: release packages"
