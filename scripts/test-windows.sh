#!/usr/bin/env bash
# Builds update.exe in both profiles with mingw-w64, for 64-bit and for 32-bit Windows, and runs
# every case for each under Wine (the 32-bit programs under 32-bit Wine) against the simulated
# target: a whole update in each profile, and the ways a run ends at the port, the loader and the
# transfer, and network ports (rfc2217://, socket://) through ser2net. Each case compares the
# program's whole standard output, byte for byte as a Windows console program writes it (every
# line feed as CR LF, the progress line's own CRs kept), and its exit status; the updates also
# compare what the target received with the upgrade image.
#
# Environment:
#   UPDATE_WINDOWS_ARCHES     the builds to test: win64, win32 or both (default "win64 win32")
#   UPDATE_WINDOWS_BUILD_DIR  build tree of the 64-bit programs (default build-windows)
#   UPDATE_WINDOWS32_BUILD_DIR  build tree of the 32-bit programs (default build-windows32)
#   UPDATE_WINDOWS_ZIP_DIR    test the programs of the release zips in this folder
#                             (update-*-win64.zip, update-*-win32.zip) instead of building
#   UPDATE_SIMTARGET          the simulated target to use; by default the one of the POSIX
#   UPDATE_SIM_BUILD_DIR      build tree here (default build-test, as scripts/test.sh uses),
#                             or, without that tree, tools/ built on their own
#   UPDATE_WINE_SERIAL=1      runs the cases one after the other instead of side by side
#   UPDATE_WINE_KEEP=1        keeps the temporary folder (Wine prefix, each case's files)
set -euo pipefail
shopt -s extglob
cd "$(dirname "$0")/.."
root=$(pwd)

arches=${UPDATE_WINDOWS_ARCHES:-win64 win32}
zip_dir=${UPDATE_WINDOWS_ZIP_DIR:-}
sim_build_dir=${UPDATE_SIM_BUILD_DIR:-$root/build-test}
simtarget=${UPDATE_SIMTARGET:-}
serial=${UPDATE_WINE_SERIAL:-0}

# Per build: the mingw-w64 triple, the toolchain file, the build tree, the PE format.
declare -A triple=([win64]=x86_64-w64-mingw32 [win32]=i686-w64-mingw32)
declare -A toolchain=([win64]=mingw-w64-x86_64.cmake [win32]=mingw-w64-i686.cmake)
declare -A build_dirs=([win64]=${UPDATE_WINDOWS_BUILD_DIR:-$root/build-windows}
                       [win32]=${UPDATE_WINDOWS32_BUILD_DIR:-$root/build-windows32})
declare -A pe_format=([win64]=pei-x86-64 [win32]=pei-i386)
declare -A exe_dir=()

for arch in $arches; do
  [ -n "${triple[$arch]:-}" ] || { echo "FAIL: unknown build $arch (win64 or win32)"; exit 1; }
  # g++ also in zip mode: the pause-system-cmd case builds the program it plants.
  tools=("${triple[$arch]}-objdump" "${triple[$arch]}-g++-posix")
  for tool in "${tools[@]}"; do
    command -v "$tool" >/dev/null ||
      { echo "FAIL: $tool is missing (Debian: g++-mingw-w64-x86-64, g++-mingw-w64-i686)"; exit 1; }
  done
done
for tool in wine wineserver; do
  command -v "$tool" >/dev/null ||
    { echo "FAIL: $tool is missing (Debian: wine, wine64, and wine32 for 32-bit programs)"; exit 1; }
done
if [ -n "$zip_dir" ]; then command -v unzip >/dev/null || { echo "FAIL: unzip is missing"; exit 1; }; fi

now_ms() { date +%s%3N; }
stage_start=$(now_ms)

if [ -z "$zip_dir" ]; then
  for arch in $arches; do
    build_dir=${build_dirs[$arch]}
    echo "-- cross build $arch (mingw-w64, warnings are errors)"
    mkdir -p "$build_dir"
    cmake -S . -B "$build_dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/${toolchain[$arch]}" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-Werror >"$build_dir/configure.log" 2>&1 ||
      { cat "$build_dir/configure.log"; exit 1; }
    cmake --build "$build_dir" -j "$(nproc)"
    exe_dir[$arch]=$build_dir
  done
fi

# The simulated target is a POSIX program: the one of the POSIX test build when there is one
# (scripts/test.sh has just built it), else the tools built on their own.
if [ -z "$simtarget" ]; then
  echo "-- simulated target"
  if [ -f "$sim_build_dir/CMakeCache.txt" ]; then
    cmake --build "$sim_build_dir" --target simtarget -j "$(nproc)"
    simtarget=$sim_build_dir/tools/simtarget
  else
    tools_dir=${build_dirs[win64]}-sim
    mkdir -p "$tools_dir"
    cmake -S tools -B "$tools_dir" -DCMAKE_BUILD_TYPE=Release >"$tools_dir/configure.log" 2>&1 ||
      { cat "$tools_dir/configure.log"; exit 1; }
    cmake --build "$tools_dir" -j "$(nproc)"
    simtarget=$tools_dir/simtarget
  fi
fi
[ -x "$simtarget" ] || { echo "FAIL: no simulated target at $simtarget"; exit 1; }

# A Wine prefix of our own, in a temporary folder, without a display. Wine's services start
# first, with their output in a log: a service that inherits a program's captured stderr would
# hold it open. mscoree and mshtml are left out, so no Mono or Gecko installer is looked for.
work=$(mktemp -d "${TMPDIR:-/tmp}/update-wine.XXXXXX")
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  timeout 20 wineserver -k >/dev/null 2>&1 || true
  if [ "${UPDATE_WINE_KEEP:-0}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "-- Wine prefix"
t0=$(now_ms)
mkdir -p "$WINEPREFIX"
timeout 60 wineserver -p >"$work/wine.log" 2>&1 </dev/null ||
  { echo "FAIL: wineserver"; cat "$work/wine.log"; exit 1; }
timeout 180 wine wineboot -i >>"$work/wine.log" 2>&1 </dev/null ||
  { echo "FAIL: wineboot"; cat "$work/wine.log"; exit 1; }

# COM ports of the cases, each reserved in the registry so that Wine's own port scan cannot
# point it elsewhere, and mapped onto a link that only the case's simulated target publishes.
# COM1 to COM4, and any other port that the scan found on this machine, lead nowhere: no run
# can reach a real serial port, not even one that names no port.
reg_file=$work/ports.reg
ports=(1 2 3 4 7 8 9 10 11 12 13 14)
ports+=(15 16 17 18 19 20)  # update-many's batches
ports+=(21)  # update-many's table in a terminal
{
  printf 'REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n'
  for n in "${ports[@]}"; do printf '"COM%d"="%s"\r\n' "$n" "$work/link$n"; done
} >"$reg_file"
timeout 60 wine regedit /S "$reg_file" >>"$work/wine.log" 2>&1 </dev/null ||
  { echo "FAIL: regedit"; cat "$work/wine.log"; exit 1; }
for n in "${ports[@]}"; do ln -sfn "$work/link$n" "$WINEPREFIX/dosdevices/com$n"; done
for dev in "$WINEPREFIX"/dosdevices/com*; do
  case "$(readlink "$dev")" in "$work"/link*) ;; *) ln -sfn "$work/none" "$dev" ;; esac
done
echo "prefix ready in $(( $(now_ms) - t0 )) ms"

# The programs of the release zips, each zip unpacked in a folder of its own.
if [ -n "$zip_dir" ]; then
  for arch in $arches; do
    zip=$(ls "$zip_dir"/update-*-"$arch".zip 2>/dev/null | head -1)
    [ -n "$zip" ] || { echo "FAIL: no update-*-$arch.zip in $zip_dir"; exit 1; }
    mkdir -p "$work/zip-$arch"
    unzip -q "$zip" -d "$work/zip-$arch"
    exe_dir[$arch]=$work/zip-$arch
    echo "-- unpacked ${zip##*/}"
  done
fi

# A Windows program that runs anywhere: a PE executable for the console that imports nothing
# but the system's own DLLs (no libstdc++, libgcc or winpthread DLLs beside it).
echo "-- executables"
for arch in $arches; do
  for exe in "${exe_dir[$arch]}"/{,first-release/}{update,update-many}.exe; do
    [ -f "$exe" ] || { echo "FAIL: $exe is missing"; exit 1; }
    format=$("${triple[$arch]}-objdump" -f "$exe" | sed -n 's/.*file format //p')
    [ "$format" = "${pe_format[$arch]}" ] ||
      { echo "FAIL: $exe is no ${pe_format[$arch]} executable ($format)"; exit 1; }
    headers=$("${triple[$arch]}-objdump" -p "$exe")
    [[ "$headers" == *"(Windows CUI)"* ]] || { echo "FAIL: $exe is no console program"; exit 1; }
    # No link time in the header, so the same sources link to the same bytes.
    stamp=$(sed -n 's/^Time\/Date[[:space:]]*//p' <<<"$headers")
    [[ "$stamp" == *" 00:00:00 1970" ]] || { echo "FAIL: $exe carries the time stamp $stamp"; exit 1; }
    dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers")
    for dll in $dlls; do
      case "${dll,,}" in
        kernel32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-*.dll | advapi32.dll | ntdll.dll | ws2_32.dll) ;;
        *) echo "FAIL: $exe imports $dll, which Windows does not provide"; exit 1 ;;
      esac
    done
    echo "${exe#"$root"/}: $format, imports" $dlls
  done
done

# ---- one case ------------------------------------------------------------------------------

# crlf TEXT: TEXT as a Windows console program writes it, every line feed as CR LF.
# hex_to_bin HEX: the bytes that HEX (two digits a byte, blanks ignored) stands for.
crlf() { local text=$1; printf '%s' "${text//$'\n'/$'\r\n'}"; }
hex_to_bin() { local hex=${1//[[:space:]]/} out= i; for ((i = 0; i < ${#hex}; i += 2)); do
  out+="\\x${hex:i:2}"; done; printf "$out"; }

# run_case NAME EXE PORT ARGS EXPECTED_STATUS EXPECTED_BEFORE_PAUSE RECEIVED_HEX|- -- SIM_FLAGS...
# The case folder holds image.txt. EXPECTED_BEFORE_PAUSE is the output up to the pause prompt,
# written with plain line feeds; the prompt itself must follow it and end the output. Its wording
# is Wine's own ("Press any key to continue... "), so only its beginning is checked.
run_case() {
  local name=$1 exe=$2 port=$3 args=$4 want_status=$5 want_text=$6 want_received=$7
  shift 7
  [ "${1:-}" = -- ] && shift
  local dir=$case_root/case-$name start status=0 link=$work/link$port verdict=PASS why=
  start=$(now_ms)
  (
    cd "$dir"
    sim=
    if [ "$port" != none ]; then
      timeout 90 "$simtarget" --link "$link" --received "$dir/received.bin" --max-seconds 80 "$@" \
        >"$dir/sim.out" 2>"$dir/sim.err" </dev/null &
      sim=$!
      for _ in $(seq 200); do grep -q '^ready' "$dir/sim.out" && break; sleep 0.025; done
      grep -q '^ready' "$dir/sim.out" || echo "simulated target not ready" >"$dir/why"
    fi
    status=0
    # shellcheck disable=SC2086 # ARGS is a word list by design
    timeout 60 wine "$exe" $args </dev/null >"$dir/stdout" 2>"$dir/stderr" || status=$?
    echo "$status" >"$dir/status"
    if [ -n "$sim" ]; then
      kill "$sim" 2>/dev/null || true
      wait "$sim" 2>/dev/null || true
    fi
  )
  status=$(cat "$dir/status")
  local actual want
  actual=$(cat "$dir/stdout"; printf .)
  actual=${actual%.}
  want=$(crlf "$want_text"; printf .)
  want=${want%.}
  # "{dots}" in the expected output stands for the reopen loop's dots, one or more: how many
  # attempts fail while the target restarts depends on the machine's timing.
  if [[ "$want" == *"{dots}"* ]]; then
    local before=${want%%"{dots}"*} rest
    if [ "${actual:0:${#before}}" = "$before" ]; then
      rest=${actual:${#before}}
      local after_dots=${rest##+(.)}
      [ "$after_dots" != "$rest" ] && actual="$before{dots}$after_dots"
    fi
  fi
  if [ -s "$dir/why" ]; then why=$(cat "$dir/why"); fi
  if [ -z "$why" ] && [ "$status" != "$want_status" ]; then
    why="exit status $status, expected $want_status"
  fi
  if [ -z "$why" ]; then
    if [ "${actual:0:${#want}}" != "$want" ]; then
      why="standard output differs before the pause prompt"
    else
      local prompt=${actual:${#want}}
      case "$prompt" in
        "Press any key"*) [[ "$prompt" == *$'\n'?* || "$prompt" == *$'\r'?* ]] &&
          why="output goes on after the pause prompt" ;;
        *) why="no pause prompt where expected" ;;
      esac
    fi
  fi
  if [ -z "$why" ] && [ -s "$dir/stderr" ]; then why="something was written to standard error"; fi
  if [ -z "$why" ] && [ "$want_received" != - ]; then
    hex_to_bin "$want_received" >"$dir/expected.bin"
    cmp -s "$dir/expected.bin" "$dir/received.bin" || why="the target received other bytes"
  fi
  [ -n "$why" ] && verdict=FAIL
  printf '%s %-24s %6d ms%s\n' "$verdict" "$name" "$(( $(now_ms) - start ))" "${why:+  ($why)}" \
    >"$dir/verdict"
  if [ "$verdict" = FAIL ]; then
    {
      printf '%s' "$want" >"$dir/expected.txt"
      printf -- '--- %s\n' "$(cmp "$dir/expected.txt" "$dir/stdout" 2>&1 | sed 's|.*/||')"
      printf -- '--- expected (before the pause prompt)\n'; od -An -c "$dir/expected.txt" | head -60
      printf -- '--- actual\n'; od -An -c "$dir/stdout" | head -60
      [ -s "$dir/stderr" ] && { printf -- '--- stderr\n'; head -20 "$dir/stderr"; }
      [ -s "$dir/sim.err" ] && { printf -- '--- simulated target\n'; head -20 "$dir/sim.err"; }
      if [ "$want_received" != - ]; then
        printf -- '--- received, then expected\n'; od -An -tx1 "$dir/received.bin" 2>/dev/null | head -20
        od -An -tx1 "$dir/expected.bin" | head -20
      fi
    } >>"$dir/verdict"
  fi
}

# ---- the cases -----------------------------------------------------------------------------

banner=$'update v1.0 - Copyright (C) 2026 The update authors\n\n'
boot_reply_hex='4F 4B 0D 0A'          # "OK\r\n"
boot_dump=$'4F 4B 0D 0A 4: OK\r\n'    # its dump and summary; the program's own \n becomes CR LF
greeting_hex='4C 44 52 2B'            # "LDR+"
greeting_dump='4C 44 52 2B 4: LDR+'
progress() { printf '\r%26s\rTransferring.. %s %s%% done.' '' "$1" "$2"; }
progress_first_release() { printf '\r%24s\nTransferring.. %s %s%% done.' '' "$1" "$2"; }
done_line=$'\rTransferring.. 100% done.  \n'

# Three records, 21 + 4085 + 5 bytes: the middle one is as long as a record gets and carries
# every byte value, 00, 11 (XON) and 13 (XOFF) among them. Written one value to a line with
# CR LF line ends; the last value has no line end.
record1="01 $(for i in $(seq 0 19); do printf '%02X ' $(( (i * 37 + 5) & 255 )); done)"
record2="FF $(for i in $(seq 0 4083); do printf '%02X ' $(( i & 255 )); done)"
record3='00 11 13 00 FF'
big_image_hex="$record1 $record2 $record3"
big_image_text() { local v out=; for v in $big_image_hex; do out+="$v"$'\r\n'; done
  printf '%s' "${out%$'\r\n'}"; }

# Two records of 21 bytes and one of 5, on one line.
small_image_hex="01 $(seq -s ' ' 10 29) 01 $(seq -s ' ' 30 49) 00 A0 B0 C0 D0"

# Upgrade texts whose conversions a C library may read differently: "0x1F" is 00 1F, "-1" FF,
# "ABC" AB 0C, "-F" F1, "7 F" 07 0F; "+ 1" (a sign and a blank) ends the loading.
tricky_text='0x1F -1 ABC 0 -F 7 F 0a + 1 05'
tricky_hex='00 1F FF AB 0C 00 F1 07 0F 0A'

# A case is a folder $work/case-NAME made by `define NAME` (its upgrade file and other inputs)
# and a function NAME (dashes as underscores) that calls run_case with the program "$cur" (the
# current build) or "$fr" (the first-release build), also given to it as $1 and $2. The loop at
# the end runs every case once for each Windows build, setting cur and fr to that build's
# programs and running each case in a copy of its folder.
dev() { printf '\\\\.\\COM%s' "$1"; }

declare -a case_names=()
define() { case_names+=("$1"); mkdir -p "$work/case-$1"; }

define whole-update
big_image_text >"$work/case-whole-update/image.txt"
whole_update() {
  run_case whole-update "$cur" 7 'image.txt -COM 7' 0 \
    "$banner$(dev 7) opened.
$boot_dump$(dev 7) closed.
$(dev 7) opened.
$greeting_dump$(progress - 0)$(progress - 0)$(progress '\' 99)${done_line}\
Target updated successfully.
" "$big_image_hex" -- --boot-reply "$boot_reply_hex" --greeting "$greeting_hex"
}

define port-missing
printf '%s\n' "$small_image_hex" >"$work/case-port-missing/image.txt"
port_missing() {
  run_case port-missing "$cur" none 'image.txt -COM 8' 255 \
    "${banner}Error: $(dev 8) in use or does not exist.
" -
}

define target-silent
printf '%s\n' "$small_image_hex" >"$work/case-target-silent/image.txt"
target_silent() {
  run_case target-silent "$cur" 9 'image.txt -COM 9' 255 \
    "$banner$(dev 9) opened.
$(dev 9) closed.
$(dev 9) opened.
2B 1: +$(progress - 0)$(progress - 44)
Failed: Target is not responding.
" "01 $(seq -s ' ' 10 29) 01 $(seq -s ' ' 30 49)" -- --silent-from 2
}

define record-rejected
printf '%s\n' "$small_image_hex" >"$work/case-record-rejected/image.txt"
record_rejected() {
  run_case record-rejected "$cur" 10 'image.txt -COM 10' 255 \
    "$banner$(dev 10) opened.
$(dev 10) closed.
$(dev 10) opened.
2B 1: +$(progress - 0)$(progress - 44)
Error. Error code 200.
" "01 $(seq -s ' ' 10 29) 01 $(seq -s ' ' 30 49)" -- --status-error 2:200
}

define no-greeting
printf '%s\n' "$small_image_hex" >"$work/case-no-greeting/image.txt"
no_greeting() {
  run_case no-greeting "$cur" 11 '-COM 11 image.txt' 255 \
    "$banner$(dev 11) opened.
$boot_dump$(dev 11) closed.
$(dev 11) opened.

Loader start failed.
" - -- --boot-reply "$boot_reply_hex" --no-greeting
}

define first-release
printf '%s\n' "$small_image_hex" >"$work/case-first-release/image.txt"
first_release() {
  run_case first-release "$fr" 12 'image.txt -COM COM12' 0 \
    "${banner}COM12 opened.
${boot_dump}COM12 closed.
COM12 opened.
$greeting_dump$(progress_first_release - 0)$(progress_first_release - 44)\
$(progress_first_release '\' 89)${done_line}\
Target updated successfully.
" "$small_image_hex" -- --boot-reply "$boot_reply_hex" --greeting "$greeting_hex"
}

define target-restarts
printf '%s\n' "$small_image_hex" >"$work/case-target-restarts/image.txt"
target_restarts() {
  run_case target-restarts "$cur" 14 'image.txt -COM 14' 0 \
    "$banner$(dev 14) opened.
$(dev 14) closed.
{dots}$(dev 14) opened.
2B 1: +$(progress - 0)$(progress - 44)$(progress '\' 89)${done_line}\
Target updated successfully.
" "$small_image_hex" -- --restart-gone 1500
}

define upgrade-text
printf '%s\r\n' "$tricky_text" >"$work/case-upgrade-text/image.txt"
upgrade_text() {
  run_case upgrade-text "$cur" 13 'image.txt -COM 13' 0 \
    "$banner$(dev 13) opened.
$(dev 13) closed.
$(dev 13) opened.
2B 1: +$(progress - 0)$(progress - 50)${done_line}\
Target updated successfully.
" "$tricky_hex"
}

# The pause prompt runs the command processor of the system folder, never one of the current
# folder: a cmd.exe planted there, which would leave a file behind, must not run, also with
# COMSPEC unset (by the system's cmd.exe, which then starts update.exe in the case folder).
define pause-system-cmd
printf '%s\n' '#include <cstdio>' \
  'int main() { if (std::FILE* f = std::fopen("planted-cmd-ran", "w")) std::fclose(f); return 0; }' \
  >"$work/planted-cmd.cpp"
for arch in $arches; do
  "${triple[$arch]}-g++-posix" -O2 -static -o "$work/planted-cmd-$arch.exe" "$work/planted-cmd.cpp" ||
    { echo "FAIL: cannot build the planted cmd.exe for $arch"; exit 1; }
done
pause_system_cmd() {
  local dir=$case_root/case-pause-system-cmd
  cp "$work/planted-cmd-$arch.exe" "$dir/cmd.exe"
  run_case pause-system-cmd 'C:\windows\system32\cmd.exe' none "/c set COMSPEC=& Z:${cur//\//\\} missing.txt" 255 \
    "${banner}Error: File 'missing.txt' not found.
" -
  if [ -e "$dir/planted-cmd-ran" ]; then
    sed -i '1s/^PASS /FAIL /; 1s/$/  (the cmd.exe of the current folder ran)/' "$dir/verdict"
  fi
}

# With the manifest's UTF-8 code page (which Wine honours as Windows 10 1903 and later do), an
# upgrade file name and a port text beyond the ANSI code page reach the program whole: the file
# opens, and the port text is echoed as given.
define utf8-names
printf '%s\n' "$small_image_hex" >"$work/case-utf8-names/Ωmega-日本.txt"
utf8_names() {
  run_case utf8-names "$cur" none 'Ωmega-日本.txt -COM Ωπ-port' 255 \
    "${banner}Error: \\\\.\\Ωπ-port in use or does not exist.
" -
}

# ---- network ports: update.exe through ser2net (native) in front of the simulated target ----

# next_port: sets net_port to a TCP port of 127.0.0.1 that nothing uses and no case has taken
# yet (called in this shell, never in a subshell, so that no two cases get the same one).
ser2net_bin=$(command -v ser2net || echo /usr/sbin/ser2net)
[ -x "$ser2net_bin" ] || { echo "FAIL: ser2net is missing (Debian: ser2net)"; exit 1; }
net_port=$(( 20000 + RANDOM % 20000 ))
next_port() {
  local hex
  while :; do
    net_port=$(( net_port + 1 ))
    printf -v hex ':%04X ' "$net_port"
    grep -q "$hex" /proc/net/tcp /proc/net/tcp6 2>/dev/null || return 0
  done
}

# run_net_case NAME EXE LINK SCHEME TCP_PORT OTHER_PORT ARGS STATUS EXPECTED RECEIVED -- SIM_FLAGS...
# ser2net serves the link of run_case's simulated target on 127.0.0.1:TCP_PORT, over RFC 2217
# (SCHEME rfc2217, the line at 9600 7E2 until the program sets it) or raw (socket), with the
# sample configuration of examples/ser2net.yaml (its second connection on OTHER_PORT, unused);
# then run_case runs the case as usual.
run_net_case() {
  local name=$1 exe=$2 link=$3 scheme=$4 tcp_port=$5 other=$6
  shift 6
  local dir=$case_root/case-$name accepter="tcp,127.0.0.1,$tcp_port" settings=57600n81
  if [ "$scheme" = rfc2217 ]; then accepter="telnet(rfc2217),$accepter"; settings=9600e72; fi
  sed -e "s|telnet(rfc2217),tcp,127.0.0.1,3001|$accepter|" -e "s|tcp,127.0.0.1,3002|tcp,127.0.0.1,$other|" \
      -e "s|/dev/ttyUSB0,115200n81|$work/link$link,$settings|" "$root/examples/ser2net.yaml" >"$dir/ser2net.yaml"
  "$ser2net_bin" -n -c "$dir/ser2net.yaml" -P "$dir/ser2net.pid" >"$dir/ser2net.log" 2>&1 </dev/null &
  local server=$!
  local hex
  printf -v hex '0100007F:%04X 00000000:0000 0A' "$tcp_port"
  for _ in $(seq 200); do grep -q "$hex" /proc/net/tcp && break; sleep 0.025; done
  grep -q "$hex" /proc/net/tcp || echo "ser2net does not listen" >"$dir/why"
  run_case "$name" "$exe" "$link" "$@"
  # SIGTERM, and SIGKILL if ser2net has not ended within 3 s.
  kill "$server" 2>/dev/null || true
  local state
  for _ in $(seq 60); do
    state=$(cut -d' ' -f3 "/proc/$server/stat" 2>/dev/null || true)
    [ -z "$state" ] || [ "$state" = Z ] && break
    sleep 0.05
  done
  kill -KILL "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
}

# The network cases of one program (EXE) under a name prefix: a whole update over each scheme
# (the hand-over through the server, the target's port gone for a while, the big image with
# its 0xFF bytes), a status byte 0xFF, and addresses that fail the opening.
net_cases() {
  local prefix=$1 fn kind p64 p32
  # Each case has its own TCP ports for each Windows build, so that no build reuses a port that
  # the other one's server has just left.
  for kind in rfc2217-update socket-update status-255; do
    next_port; p64=$net_port; next_port; p64="$p64 $net_port"
    next_port; p32=$net_port; next_port; p32="$p32 $net_port"
    define "$prefix-$kind"
    case $kind in
      status-255) printf 'FF %.0s' $(seq 4085) >"$work/case-$prefix-$kind/image.txt" ;;
      *) big_image_text >"$work/case-$prefix-$kind/image.txt" ;;
    esac
    fn=${prefix//-/_}_${kind//-/_}
    case $kind in
      rfc2217-update) eval "$fn() { run_net_update $prefix-$kind \"\$cur\" rfc2217 \$(net_ports '$p64' '$p32'); }" ;;
      socket-update) eval "$fn() { run_net_update $prefix-$kind \"\$cur\" socket \$(net_ports '$p64' '$p32'); }" ;;
      status-255) eval "$fn() { run_net_status_255 $prefix-$kind \"\$cur\" \$(net_ports '$p64' '$p32'); }" ;;
    esac
  done
  next_port; p=$net_port
  local -a bad_texts=("rfc2217://127.0.0.1:$p" "socket://127.0.0.1:$p" rfc2217://no-such-host.invalid:4000
                      rfc2217://127.0.0.1 rfc2217://127.0.0.1:0 socket://127.0.0.1:65536 socket://:4000)
  local i
  for i in "${!bad_texts[@]}"; do
    define "$prefix-bad-address-$i"
    printf '%s\n' "$small_image_hex" >"$work/case-$prefix-bad-address-$i/image.txt"
    eval "${prefix//-/_}_bad_address_$i() { run_net_bad_address $prefix-bad-address-$i \"\$cur\" '${bad_texts[$i]}'; }"
  done
}

# net_ports WIN64_PORTS WIN32_PORTS: the pair of TCP ports of the build whose cases run now.
net_ports() { if [ "$arch" = win32 ]; then echo "$2"; else echo "$1"; fi; }

# run_net_bad_address NAME EXE PORT_TEXT: the opening fails as for a missing port.
run_net_bad_address() {
  run_case "$1" "$2" none "image.txt -COM $3" 255 "${banner}Error: \\\\.\\$3 in use or does not exist.
" -
}

# run_net_update NAME EXE SCHEME TCP_PORT OTHER_PORT
run_net_update() {
  local name=$1 exe=$2 scheme=$3 tcp_port=$4 other=$5 label
  label="\\\\.\\$scheme://127.0.0.1:$tcp_port"
  run_net_case "$name" "$exe" "n-$name" "$scheme" "$tcp_port" "$other" "image.txt -COM $scheme://127.0.0.1:$tcp_port" 0 \
    "$banner$label opened.
$boot_dump$label closed.
{dots}$label opened.
$greeting_dump$(progress - 0)$(progress - 0)$(progress '\' 99)${done_line}\
Target updated successfully.
" "$big_image_hex" -- --boot-reply "$boot_reply_hex" --greeting "$greeting_hex" --restart-gone 1200
}

# run_net_status_255 NAME EXE TCP_PORT OTHER_PORT: a record of 0xFF bytes, answered with 0xFF.
run_net_status_255() {
  local name=$1 exe=$2 tcp_port=$3 other=$4 label
  label="\\\\.\\rfc2217://127.0.0.1:$tcp_port"
  run_net_case "$name" "$exe" "n-$name" rfc2217 "$tcp_port" "$other" "image.txt -COM rfc2217://127.0.0.1:$tcp_port" 255 \
    "$banner$label opened.
$label closed.
$label opened.
FF 2B 2: $(printf '\xff')+$(progress - 0)
Error. Error code 255.
" "FF $(for _ in $(seq 4084); do printf 'FF '; done)" -- --greeting "FF 2B" --status-error 1:255
}

net_cases net

# ---- network ports: update.exe against a scripted server that misbehaves --------------------
# tests/network/script_server of the POSIX build tree: a server that floods Telnet NOP through
# the hand-over (the run succeeds in the time of its waits; a flood used to hold each wait for as
# long as it lasted), and one that stops reading once the first record came, every status byte
# sent (the write fails at the status byte's wait, and the run ends as a target that does not
# answer). The second runs in a network namespace of its own whose TCP send buffers are capped at
# 16 KiB (root only): Wine's sockets belong to its wineserver, so the case starts one there, on a
# copy of the prefix made of hard links. Without the POSIX build tree, or without root for the
# second, a case passes with a note that it was skipped.
script_server=
if [ -f "$sim_build_dir/CMakeCache.txt" ] &&
   cmake --build "$sim_build_dir" --target script_server -j "$(nproc)" >/dev/null 2>&1; then
  script_server=$sim_build_dir/tests/network/script_server
fi
# script_server_start DIR SCHEME MODE STATUS: starts the server (its PID in script_pid, its TCP
# port in script_port; empty when it did not come up).
script_server_start() {
  rm -f "$1/port"
  "$script_server" --port-file "$1/port" --scheme "$2" --mode "$3" --status "$4" --max-seconds 80 \
    >"$1/server.log" 2>&1 </dev/null &
  script_pid=$!
  for _ in $(seq 200); do [ -s "$1/port" ] && break; sleep 0.025; done
  script_port=$(cat "$1/port" 2>/dev/null || true)
}
script_skip() {
  printf 'PASS %-24s %6d ms  (skipped: %s)\n' "$1" 0 "$2" >"$case_root/case-$1/verdict"
}

define script-flood
big_image_text >"$work/case-script-flood/image.txt"
script_flood() {
  local name=script-flood dir=$case_root/case-script-flood label ms
  [ -n "$script_server" ] || { script_skip $name "no script_server: no POSIX build tree"; return; }
  script_server_start "$dir" rfc2217 flood 3
  label="\\\\.\\rfc2217://127.0.0.1:$script_port"
  run_case $name "$cur" none "image.txt -COM rfc2217://127.0.0.1:$script_port" 0 \
    "$banner$label opened.
$label closed.
$label opened.
2B 1: +$(progress - 0)$(progress - 0)$(progress '\' 99)${done_line}\
Target updated successfully.
" -
  kill "$script_pid" 2>/dev/null || true
  wait "$script_pid" 2>/dev/null || true
  ms=$(sed -n '1s/.* \([0-9]*\) ms.*/\1/p' "$dir/verdict")
  if [ "${ms:-0}" -gt 30000 ]; then
    sed -i "1s/^PASS /FAIL /; 1s/\$/  (the flood held a wait past its timeout)/" "$dir/verdict"
  fi
}

define script-stops-reading
for _ in $(seq 24); do printf '%s ' "$record2"; done >"$work/case-script-stops-reading/image.txt"
script_stops_reading() {
  local name=script-stops-reading dir=$case_root/case-script-stops-reading start status=0 why= verdict=PASS
  [ -n "$script_server" ] || { script_skip $name "no script_server: no POSIX build tree"; return; }
  [ "$(id -u)" = 0 ] && timeout 10 unshare --net true 2>/dev/null ||
    { script_skip $name "needs root and unshare for a network namespace"; return; }
  cp -al "$WINEPREFIX" "$dir/prefix" || { script_skip $name "no copy of the Wine prefix made of hard links"; return; }
  start=$(now_ms)
  # shellcheck disable=SC2016 # expanded by the shell in the namespace
  timeout 90 unshare --net bash -c '
    "$2" --loopback-up && echo "4096 8192 16384" >/proc/sys/net/ipv4/tcp_wmem || exit 3
    export WINEPREFIX=$1/prefix
    rm -f "$1/port"
    "$2" --port-file "$1/port" --scheme socket --mode stop-reading --status 24 --max-seconds 80 >"$1/server.log" 2>&1 </dev/null &
    server=$!
    for _ in $(seq 200); do [ -s "$1/port" ] && break; sleep 0.025; done
    cd "$1"
    status=0
    timeout 60 wine "$3" image.txt -COM "socket://127.0.0.1:$(cat "$1/port")" </dev/null >"$1/stdout" 2>"$1/stderr" || status=$?
    kill "$server"; wait "$server"
    timeout 20 wineserver -k
    exit "$status"' bash "$dir" "$script_server" "$cur" || status=$?
  local ms=$(( $(now_ms) - start )) actual head tail
  if [ "$status" = 3 ]; then
    rm -rf "$dir/prefix"
    script_skip $name "the network namespace could not be set up (loopback, net.ipv4.tcp_wmem)"
    return
  fi
  actual=$(cat "$dir/stdout" 2>/dev/null; printf .)
  actual=${actual%.}
  head=$(crlf "$banner"; printf .)
  head=${head%.}
  tail=$(crlf $'\nFailed: Target is not responding.\n'; printf .)
  tail=${tail%.}
  if [ "$status" != 255 ]; then why="exit status $status, expected 255"
  elif [ "${actual:0:${#head}}" != "$head" ]; then why="no banner"
  elif [[ "$actual" != *"2B 1: +"$'\r'* ]]; then why="no greeting"
  # The pause prompt, Wine's own, follows (checked by the other cases).
  elif [[ "$actual" != *"$tail" && "$actual" != *"${tail}Press any key"* ]]; then
    why="the run did not end as a target that does not answer"
  elif [[ "$actual" == *"Target updated successfully."* ]]; then why="a success that did not happen"
  elif [ "$ms" -gt 45000 ]; then why="the blocked write outlasted its bound"
  fi
  [ -n "$why" ] && verdict=FAIL
  printf '%s %-24s %6d ms%s\n' "$verdict" "$name" "$ms" "${why:+  ($why)}" >"$dir/verdict"
  if [ "$verdict" = FAIL ]; then
    { printf -- '--- actual\n'; od -An -c "$dir/stdout" 2>/dev/null | tail -20
      [ -s "$dir/stderr" ] && { printf -- '--- stderr\n'; head -20 "$dir/stderr"; }; } >>"$dir/verdict"
  fi
  rm -rf "$dir/prefix"
}

# ---- update-many ---------------------------------------------------------------------------

# many_batch_case NAME UPDATE_MANY_EXE LABEL_PREFIX PORT_UPDATED PORT_REJECTED PORT_MISSING
# One batch of update-many.exe under Wine: a target that takes the image, one that rejects its
# second record, and a port that leads nowhere. Checks the exit status, the closing lines (CR
# LF), the report (one JSON line per port, in order) and the logs, and what the first target
# received. LABEL_PREFIX is how update prints a port number: "\\.\COM" or "COM".
many_batch_case() {
  local name=$1 exe=$2 label=$3 ok=$4 rejected=$5 missing=$6
  local dir=$case_root/case-$name start why= verdict=PASS status=0
  start=$(now_ms)
  local headers
  headers=$("${triple[$arch]}-objdump" -p "$exe")
  [[ "$headers" == *"(Windows CUI)"* ]] || why="$exe is no console program"
  [ -f "$(dirname "$exe")/update.exe" ] || why="no update.exe beside $exe"
  local sims=() p flags
  for p in "$ok" "$rejected"; do
    flags=()
    [ "$p" = "$rejected" ] && flags=(--status-error 2:200)
    timeout 90 "$simtarget" --link "$work/link$p" --received "$dir/received$p.bin" --max-seconds 80 "${flags[@]}" \
      >"$dir/sim$p.out" 2>"$dir/sim$p.err" </dev/null &
    sims+=($!)
  done
  for p in "$ok" "$rejected"; do
    for _ in $(seq 200); do grep -qs '^ready' "$dir/sim$p.out" && break; sleep 0.025; done
    grep -qs '^ready' "$dir/sim$p.out" || why="simulated target $p not ready"
  done
  if [ -z "$why" ]; then
    (cd "$dir" && timeout 90 wine "$exe" --report report.jsonl --logs logs image.txt "$ok" "$rejected" "$missing" \
      </dev/null >"$dir/stdout" 2>"$dir/stderr") || status=$?
  fi
  for p in "${sims[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  local want_tail
  want_tail=$(crlf "$ok: updated
$rejected: failed: Error. Error code 200.
$missing: failed: Error: $label$missing in use or does not exist.
1 of 3 targets updated.
"; printf .)
  want_tail=${want_tail%.}
  local actual
  actual=$(cat "$dir/stdout" 2>/dev/null; printf .)
  actual=${actual%.}
  if [ -z "$why" ] && [ "$status" != 1 ]; then why="exit status $status, expected 1"; fi
  if [ -z "$why" ] && [ "${actual: -${#want_tail}}" != "$want_tail" ]; then why="other closing lines"; fi
  if [ -z "$why" ] && [[ "$actual" == *$'\e'* ]]; then why="escape sequences in redirected output"; fi
  if [ -z "$why" ] && [ -s "$dir/stderr" ]; then why="something was written to standard error"; fi
  if [ -z "$why" ]; then
    local lines
    mapfile -t lines <"$dir/report.jsonl"
    if [ "${#lines[@]}" != 3 ]; then why="the report holds ${#lines[@]} lines";
    elif [[ "${lines[0]}" != "{\"port\":\"$ok\",\"updated\":true,\"exit_status\":0,\"message\":\"Target updated successfully.\",\"percent\":100,"* ]]; then
      why="report line 1: ${lines[0]}"
    elif [[ "${lines[1]}" != "{\"port\":\"$rejected\",\"updated\":false,\"exit_status\":4294967295,\"message\":\"Error. Error code 200.\",\"percent\":44,"* ]]; then
      why="report line 2: ${lines[1]}"
    elif [[ "${lines[2]}" != "{\"port\":\"$missing\",\"updated\":false,"* || "${lines[2]}" != *'"log":"logs/'"$missing"'.log","image_sha256":"'"$(sha256sum <"$dir/image.txt" | cut -c1-64)"'"}' ]]; then
      why="report line 3: ${lines[2]}"
    fi
  fi
  if [ -z "$why" ] && ! grep -q 'Target updated successfully.' "$dir/logs/$ok.log"; then why="log of $ok"; fi
  if [ -z "$why" ] && ! grep -q 'Error. Error code 200.' "$dir/logs/$rejected.log"; then why="log of $rejected"; fi
  if [ -z "$why" ]; then
    hex_to_bin "$small_image_hex" >"$dir/expected.bin"
    cmp -s "$dir/expected.bin" "$dir/received$ok.bin" || why="the target received other bytes"
  fi
  [ -n "$why" ] && verdict=FAIL
  printf '%s %-24s %6d ms%s\n' "$verdict" "$name" "$(( $(now_ms) - start ))" "${why:+  ($why)}" >"$dir/verdict"
  if [ "$verdict" = FAIL ]; then
    { printf -- '--- stdout\n'; cat "$dir/stdout" 2>/dev/null; printf -- '--- stderr\n'; head -20 "$dir/stderr" 2>/dev/null
      printf -- '--- report\n'; cat "$dir/report.jsonl" 2>/dev/null; } >>"$dir/verdict"
  fi
}

define many-batch
printf '%s\n' "$small_image_hex" >"$work/case-many-batch/image.txt"
many_batch() { many_batch_case many-batch "$build_dir/update-many.exe" '\\.\COM' 15 16 17; }

define many-batch-first-release
printf '%s\n' "$small_image_hex" >"$work/case-many-batch-first-release/image.txt"
many_batch_first_release() {
  many_batch_case many-batch-first-release "$build_dir/first-release/update-many.exe" COM 18 19 20
}

# ---- --help, /? and --version (a block of its own: the program alone, no target, no port) ----

# run_info_case NAME EXE WORD EXPECTED: WORD as the one argument prints EXPECTED (written with
# plain line feeds) on standard output and nothing else, no pause prompt, nothing on standard
# error, exit status 0.
run_info_case() {
  local name=$1 exe=$2 word=$3 dir=$case_root/case-$1 status=0 why= verdict=PASS start want actual
  start=$(now_ms)
  (cd "$dir" && timeout 60 wine "$exe" "$word" </dev/null >"$dir/stdout" 2>"$dir/stderr") || status=$?
  want=$(crlf "$4"; printf .)
  want=${want%.}
  actual=$(cat "$dir/stdout"; printf .)
  actual=${actual%.}
  if [ "$status" != 0 ]; then why="exit status $status, expected 0"
  elif [ "$actual" != "$want" ]; then why="standard output differs"
  elif [ -s "$dir/stderr" ]; then why="something was written to standard error"; fi
  [ -n "$why" ] && verdict=FAIL
  printf '%s %-24s %6d ms%s\n' "$verdict" "$name" "$(( $(now_ms) - start ))" "${why:+  ($why)}" >"$dir/verdict"
  if [ "$verdict" = FAIL ]; then
    { printf -- '--- expected\n%s\n--- actual\n' "$want"; cat "$dir/stdout"; } >>"$dir/verdict"
  fi
}

info_usage='usage: update <filename.ext> [-COMx] 

  filename.ext    File containing flash upgrade buffer.
  -COM x          Communications port number, default 1 (COM1)

'
info_tail='  -COM rfc2217://HOST:PORT    a network serial server (RFC 2217, such as ser2net)
  -COM socket://HOST:PORT     a serial server'"'"'s raw TCP port

  --help, /?                  this text
  --version                   the program'"'"'s name and version
'
info_help_current="${info_usage}The port after -COM (without -COM the program asks: Serial port number/name?):
  -COM 3                      COM3, opened as \\\\.\\COM3
  -COM COM10                  a name that holds COM, as it is: \\\\.\\COM10
  -COM CNCA0                  any other device name: \\\\.\\CNCA0
$info_tail"
info_help_first_release="${info_usage}The port after -COM (without -COM the port is COM1):
  -COM 3                      COM3 (so are 03 and 3x), opened as \\\\.\\COM3
  -COM COM10                  a name that holds COM, as it is: \\\\.\\COM10
$info_tail"
for info in help:--help slash:/? version:--version; do
  define "info-${info%%:*}"
  define "info-${info%%:*}-first-release"
done
info_help() { run_info_case info-help "$cur" --help "$info_help_current"; }
info_slash() { run_info_case info-slash "$cur" '/?' "$info_help_current"; }
info_version() { run_info_case info-version "$cur" --version $'update 1.0\n'; }
info_help_first_release() { run_info_case info-help-first-release "$fr" --help "$info_help_first_release"; }
info_slash_first_release() { run_info_case info-slash-first-release "$fr" '/?' "$info_help_first_release"; }
info_version_first_release() { run_info_case info-version-first-release "$fr" --version $'update 1.0\n'; }

# many-table: update-many.exe in a terminal (a tmux pane of its own) draws its table with the
# console functions, so the table is redrawn in place: its heading stands once on the screen,
# no escape sequence shows as text, and the summary follows it.
define many-table
printf '%s\n' "$small_image_hex" >"$work/case-many-table/image.txt"
many_table() {
  local dir=$case_root/case-many-table start why= verdict=PASS sim socket=many-table-$$-$arch
  start=$(now_ms)
  timeout 90 "$simtarget" --link "$work/link21" --max-seconds 80 >"$dir/sim.out" 2>"$dir/sim.err" </dev/null &
  sim=$!
  for _ in $(seq 200); do grep -qs '^ready' "$dir/sim.out" && break; sleep 0.025; done
  grep -qs '^ready' "$dir/sim.out" || why="simulated target not ready"
  if [ -z "$why" ]; then
    tmux -L "$socket" -f /dev/null new-session -d -x 100 -y 30 \
      "cd '$dir' && timeout 90 wine '$build_dir/update-many.exe' image.txt 21 </dev/null; echo \$? >'$dir/status'; sleep 60"
    for _ in $(seq 900); do [ -s "$dir/status" ] && break; sleep 0.1; done
    tmux -L "$socket" capture-pane -p -S - >"$dir/screen" 2>/dev/null || true
    tmux -L "$socket" kill-server 2>/dev/null || true
    local status heading
    status=$(cat "$dir/status" 2>/dev/null || echo none)
    heading=$(grep -c '^PORT ' "$dir/screen" || true)
    if [ "$status" != 0 ]; then why="exit status $status, expected 0"
    elif [ "$heading" != 1 ]; then why="the heading shows $heading times"
    elif grep -q '\[[0-9]*[AK]' "$dir/screen"; then why="escape sequences shown as text"
    elif ! grep -q '^21 .*updated' "$dir/screen"; then why="no table row for the port"
    elif ! grep -q '^1 of 1 targets updated\.' "$dir/screen"; then why="no summary"
    fi
  fi
  kill "$sim" 2>/dev/null || true
  wait "$sim" 2>/dev/null || true
  [ -n "$why" ] && verdict=FAIL
  printf '%s %-24s %6d ms%s\n' "$verdict" many-table "$(( $(now_ms) - start ))" "${why:+  ($why)}" >"$dir/verdict"
  [ "$verdict" = FAIL ] && { printf -- '--- screen\n'; cat "$dir/screen" 2>/dev/null; } >>"$dir/verdict"
  return 0
}

# many-windows-names: update-many.exe and Windows names. --logs on a \\?\ path creates its
# folders from after the root; a report named like a device (NUL, COM9.jsonl) and port texts
# that name one device (7, COM7, com7) are usage errors, before any port.
define many-windows-names
printf '%s\n' "$small_image_hex" >"$work/case-many-windows-names/image.txt"
many_windows_names() {
  local dir=$case_root/case-many-windows-names start why= verdict=PASS status winpath
  start=$(now_ms)
  winpath="\\\\?\\Z:${dir//\//\\}\\logs\\a\\b"
  status=0
  (cd "$dir" && timeout 60 wine "$build_dir/update-many.exe" --logs "$winpath" image.txt 1 </dev/null \
    >"$dir/logs.out" 2>"$dir/logs.err") || status=$?
  if [ "$status" != 1 ]; then why="--logs on a \\?\ path: exit status $status, expected 1"
  elif [ ! -f "$dir/logs/a/b/1.log" ]; then why="--logs on a \\?\ path: no log"
  fi
  local args
  for args in "--report NUL image.txt 1" "--report COM9.jsonl image.txt 1" "image.txt 7 COM7 com7"; do
    [ -n "$why" ] && break
    status=0
    # shellcheck disable=SC2086 # a word list by design
    (cd "$dir" && timeout 60 wine "$build_dir/update-many.exe" $args </dev/null >"$dir/out" 2>"$dir/err") || status=$?
    if [ "$status" != 2 ]; then why="$args: exit status $status, expected 2"
    elif [ -s "$dir/out" ]; then why="$args: something on standard output"
    elif ! grep -q 'names a device\|name the same port' "$dir/err"; then why="$args: $(head -1 "$dir/err")"
    fi
  done
  [ -n "$why" ] && verdict=FAIL
  printf '%s %-24s %6d ms%s\n' "$verdict" many-windows-names "$(( $(now_ms) - start ))" "${why:+  ($why)}" \
    >"$dir/verdict"
  return 0
}

# many-handles: a run inherits its standard handles and nothing else. A stand-in update.exe
# beside a copy of update-many.exe lists the handles it holds: files by name, pipes by count.
# Neither a log, nor the report, nor the image copy may be among them, and the one pipe is its
# own output (another run's pipe would make two).
define many-handles
printf '%s\n' "$small_image_hex" >"$work/case-many-handles/image.txt"
cat >"$work/case-many-handles/standin.cpp" <<'STANDIN'
#include <windows.h>
#include <cstdio>
int main() {
    int pipes = 0;
    for (ULONG_PTR v = 4; v < 65536; v += 4) {
        HANDLE h = reinterpret_cast<HANDLE>(v);
        DWORD flags = 0;
        if (!GetHandleInformation(h, &flags)) continue;
        const DWORD type = GetFileType(h);
        if (type == FILE_TYPE_PIPE) ++pipes;
        char name[1024];
        if (type == FILE_TYPE_DISK && GetFinalPathNameByHandleA(h, name, sizeof name, 0) != 0) std::printf("file %s\n", name);
    }
    std::printf("pipes %d\n", pipes);
    return 0;
}
STANDIN
many_handles() {
  local dir=$case_root/case-many-handles start why= verdict=PASS status=0 port
  start=$(now_ms)
  mkdir -p "$dir/bin"
  cp "$build_dir/update-many.exe" "$dir/bin/"
  "${triple[$arch]}-g++" -O2 -static -o "$dir/bin/update.exe" "$dir/standin.cpp" 2>"$dir/build.err" ||
    why="the stand-in does not build"
  if [ -z "$why" ]; then
    (cd "$dir" && timeout 60 wine bin/update-many.exe --report r.jsonl --logs logs image.txt A B C </dev/null \
      >"$dir/stdout" 2>"$dir/stderr") || status=$?
    [ "$status" = 1 ] || why="exit status $status, expected 1"
  fi
  for port in A B C; do
    [ -n "$why" ] && break
    if ! grep -q '^pipes 1' "$dir/logs/$port.log" 2>/dev/null; then why="$port: $(grep pipes "$dir/logs/$port.log" 2>/dev/null || echo no log)"
    elif grep -qi '^file .*\(\.log\|r\.jsonl\|update-many\.\)' "$dir/logs/$port.log"; then
      why="$port inherited $(grep -i '^file' "$dir/logs/$port.log" | tr '\n' ' ')"
    fi
  done
  [ -n "$why" ] && verdict=FAIL
  printf '%s %-24s %6d ms%s\n' "$verdict" many-handles "$(( $(now_ms) - start ))" "${why:+  ($why)}" >"$dir/verdict"
  return 0
}

total_failures=0
total_cases=0
for arch in $arches; do
  cur=${exe_dir[$arch]}/update.exe
  fr=${exe_dir[$arch]}/first-release/update.exe
  # The folder of this build's programs, under the names the cases used before there were two.
  build_dir=${exe_dir[$arch]} current_exe=$cur first_release_exe=$fr
  case_root=$work/$arch
  mkdir -p "$case_root"
  for name in "${case_names[@]}"; do cp -a "$work/case-$name" "$case_root/"; done

  echo "-- $arch cases under Wine ($([ "$serial" = 1 ] && echo 'one after the other' || echo 'side by side'))"
  t0=$(now_ms)
  case_pids=()
  for name in "${case_names[@]}"; do
    fn=${name//-/_}
    if [ "$serial" = 1 ]; then "$fn" "$cur" "$fr" || true; else "$fn" "$cur" "$fr" & case_pids+=($!); fi
  done
  for pid in "${case_pids[@]}"; do wait "$pid" || true; done

  failures=0
  for name in "${case_names[@]}"; do
    if [ -f "$case_root/case-$name/verdict" ]; then
      sed "1s/^\(PASS\|FAIL\) /\1 $arch /" "$case_root/case-$name/verdict"
      head -c4 "$case_root/case-$name/verdict" | grep -q PASS || failures=$((failures + 1))
    else
      echo "FAIL $arch $name  (no verdict)"; failures=$((failures + 1))
    fi
  done
  echo "$arch cases took $(( $(now_ms) - t0 )) ms"
  total_failures=$((total_failures + failures))
  total_cases=$((total_cases + ${#case_names[@]}))
done
echo "this stage took $(( $(now_ms) - stage_start )) ms"
if [ "$total_failures" -ne 0 ]; then
  echo "FAIL: $total_failures of $total_cases Windows cases"
  exit 1
fi
echo "PASS: all $total_cases Windows cases ($arches)"
