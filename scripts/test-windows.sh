#!/usr/bin/env bash
# Builds update.exe in both profiles with mingw-w64, for 64-bit and for 32-bit Windows, checks that
# each is a console program that imports only the system's DLLs, prepares a Wine prefix whose COM
# ports lead into a folder of links, and runs the end-to-end cases of the Windows builds through
# ctest (label "wine"): the rows of tests/e2e/case_table.cpp, under 64-bit and 32-bit Wine (the
# 32-bit programs under 32-bit Wine). update-many's batches and the pause prompt's command
# processor (a planted cmd.exe) are cases of this script's own, in bash.
#
# One case on one build, by hand (after this script has run with UPDATE_WINE_KEEP=1, in the
# environment it prints):
#   ctest --test-dir build-test -R '^Cases.target_silent_win32$' --output-on-failure
#
# Environment:
#   UPDATE_WINDOWS_ARCHES     the builds to test: win64, win32 or both (default "win64 win32")
#   UPDATE_WINDOWS_BUILD_DIR  build tree of the 64-bit programs (default build-windows)
#   UPDATE_WINDOWS32_BUILD_DIR  build tree of the 32-bit programs (default build-windows32)
#   UPDATE_WINDOWS_ZIP_DIR    test the programs of the release zips in this folder
#                             (update-*-win64.zip, update-*-win32.zip) instead of building
#   UPDATE_SIM_BUILD_DIR      the POSIX build tree whose ctest runs the cases (default
#                             build-test, as scripts/test.sh uses; configured here if missing)
#   UPDATE_SIMTARGET          the simulated target of update-many's cases (default: that tree's)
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

# The cases run from the POSIX test build's ctest; its simulated target serves them (and
# update-many's cases, unless UPDATE_SIMTARGET names another).
echo "-- POSIX test build (the cases' runner and the simulated target)"
if [ ! -f "$sim_build_dir/CMakeCache.txt" ]; then
  cmake -S . -B "$sim_build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"${TMPDIR:-/tmp}/update-cases-configure.log" 2>&1 ||
    { cat "${TMPDIR:-/tmp}/update-cases-configure.log"; exit 1; }
fi
cmake --build "$sim_build_dir" --target simtarget cases_wine_test -j "$(nproc)" >/dev/null
[ -n "$simtarget" ] || simtarget=$sim_build_dir/tools/simtarget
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

# COM ports, each reserved in the registry so that Wine's own port scan cannot point it
# elsewhere: COM14 to COM21 for update-many's cases and two runs on one port, each onto a link that only its case's
# simulated target publishes; COM22 to COM85 for the table's cases, onto links in $links that a
# case claims and points at its target (tests/e2e/cases.cpp). COM1 to COM4, and any other port
# that the scan found on this machine, lead nowhere: no run can reach a real serial port, not even
# one that names no port.
links=$work/links
mkdir -p "$links"
reg_file=$work/ports.reg
many_ports=(14 15 16 17 18 19 20 21)
case_ports=($(seq 22 85))
{
  printf 'REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n'
  for n in 1 2 3 4; do printf '"COM%d"="%s"\r\n' "$n" "$work/none"; done
  for n in "${many_ports[@]}"; do printf '"COM%d"="%s"\r\n' "$n" "$work/link$n"; done
  for n in "${case_ports[@]}"; do printf '"COM%d"="%s"\r\n' "$n" "$links/com$n"; done
} >"$reg_file"
timeout 60 wine regedit /S "$reg_file" >>"$work/wine.log" 2>&1 </dev/null ||
  { echo "FAIL: regedit"; cat "$work/wine.log"; exit 1; }
for n in "${many_ports[@]}"; do ln -sfn "$work/link$n" "$WINEPREFIX/dosdevices/com$n"; done
for n in "${case_ports[@]}"; do ln -sfn "$links/com$n" "$WINEPREFIX/dosdevices/com$n"; done
for dev in "$WINEPREFIX"/dosdevices/com*; do
  case "$(readlink "$dev")" in "$work"/link* | "$links"/com*) ;; *) ln -sfn "$work/none" "$dev" ;; esac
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
        kernel32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-*.dll | advapi32.dll | ntdll.dll | ws2_32.dll | setupapi.dll) ;;
        *) echo "FAIL: $exe imports $dll, which Windows does not provide"; exit 1 ;;
      esac
    done
    echo "${exe#"$root"/}: $format, imports" $dlls
  done
done

# ---- the script's own cases: what needs more than a row of the case table ----------------

# crlf TEXT: TEXT as a Windows console program writes it, every line feed as CR LF.
# hex_to_bin HEX: the bytes that HEX (two digits a byte, blanks ignored) stands for.
crlf() { local text=$1; printf '%s' "${text//$'\n'/$'\r\n'}"; }
hex_to_bin() { local hex=${1//[[:space:]]/} out= i; for ((i = 0; i < ${#hex}; i += 2)); do
  out+="\\x${hex:i:2}"; done; printf "$out"; }

# Two records of 21 bytes and one of 5, on one line.
small_image_hex="01 $(seq -s ' ' 10 29) 01 $(seq -s ' ' 30 49) 00 A0 B0 C0 D0"

# A case is a folder $work/case-NAME made by `define NAME` and a function NAME (dashes as
# underscores); the loop at the end runs each once for each Windows build in a copy of its folder.
declare -a case_names=()
define() { case_names+=("$1"); mkdir -p "$work/case-$1"; }

# wine_case NAME DIR WANT_STATUS WANT_TEXT WINE_ARGS...: runs `wine WINE_ARGS...` in DIR with an
# empty standard input and writes DIR/verdict: the exit status, the output up to the pause prompt
# as a Windows console writes it (WANT_TEXT with plain line feeds), the prompt in the console's
# own words at the end, nothing on standard error.
wine_case() {
  local name=$1 dir=$2 want_status=$3 want_text=$4 start status=0 why= verdict=PASS want actual prompt
  shift 4
  start=$(now_ms)
  (cd "$dir" && timeout 60 wine "$@" </dev/null >"$dir/stdout" 2>"$dir/stderr") || status=$?
  want=$(crlf "$want_text"; printf .)
  want=${want%.}
  actual=$(cat "$dir/stdout"; printf .)
  actual=${actual%.}
  prompt=${actual:${#want}}
  if [ "$status" != "$want_status" ]; then why="exit status $status, expected $want_status"
  elif [ "${actual:0:${#want}}" != "$want" ]; then why="standard output differs before the pause prompt"
  elif [[ "$prompt" != "Press any key"* ]]; then why="no pause prompt where expected"
  elif [[ "$prompt" == *$'\n'?* || "$prompt" == *$'\r'?* ]]; then why="output goes on after the pause prompt"
  elif [ -s "$dir/stderr" ]; then why="something was written to standard error"
  fi
  [ -n "$why" ] && verdict=FAIL
  printf '%s %-24s %6d ms%s\n' "$verdict" "$name" "$(( $(now_ms) - start ))" "${why:+  ($why)}" >"$dir/verdict"
  if [ "$verdict" = FAIL ]; then { printf -- '--- stdout\n'; od -An -c "$dir/stdout" | head -40; } >>"$dir/verdict"; fi
}

banner=$'update v1.0 - Copyright (C) 2026 The update authors\n\n'
progress() { printf '\r%26s\rTransferring.. %s %s%% done.' '' "$1" "$2"; }
done_line=$'\rTransferring.. 100% done.  \n'

# Three records, 21 + 4085 + 5 bytes: the middle one is as long as a record gets and carries
# every byte value. Written one value to a line with CR LF line ends; the last value has no line
# end. (The same image as the case table's whole-update.)
record1="01 $(for i in $(seq 0 19); do printf '%02X ' $(( (i * 37 + 5) & 255 )); done)"
record2="FF $(for i in $(seq 0 4083); do printf '%02X ' $(( i & 255 )); done)"
record3='00 11 13 00 FF'
big_image_hex="$record1 $record2 $record3"
big_image_text() { local v out=; for v in $big_image_hex; do out+="$v"$'\r\n'; done
  printf '%s' "${out%$'\r\n'}"; }


# ---- the pause prompt's command processor ----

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
  local dir=$case_root/case-pause-system-cmd exe=$build_dir/update.exe
  cp "$work/planted-cmd-$arch.exe" "$dir/cmd.exe"
  wine_case pause-system-cmd "$dir" 255 "${banner}Error: File 'missing.txt' not found.
" 'C:\windows\system32\cmd.exe' /c set 'COMSPEC=&' "Z:${exe//\//\\}" missing.txt
  if [ -e "$dir/planted-cmd-ran" ]; then
    sed -i '1s/^PASS /FAIL /; 1s/$/  (the cmd.exe of the current folder ran)/' "$dir/verdict"
  fi
}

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
  wine_case $name "$dir" 0 "$banner$label opened.
$label closed.
$label opened.
2B 1: +$(progress - 0)$(progress - 0)$(progress '\' 99)${done_line}\
Target updated successfully.
" "$cur" image.txt -COM "rfc2217://127.0.0.1:$script_port"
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
    timeout 60 wine "$3" image.txt -COM "socket://127.0.0.1:$(cat "$1/port")" </dev/null >"$1/stdout" 2>"$1/stderr" &
    run=$!
    # From the first record to the message: the time the server was not reading.
    first=
    while kill -0 "$run" 2>/dev/null; do
      [ -z "$first" ] && grep -qs Transferring "$1/stdout" && first=$(date +%s%3N)
      [ -n "$first" ] && grep -qs "not responding" "$1/stdout" && { echo $(( $(date +%s%3N) - first )) >"$1/stall_ms"; break; }
      sleep 0.05
    done
    wait "$run" || status=$?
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
  # The status byte's wait (5 s) after the write blocked, once, not for a second record.
  elif [ "$(cat "$dir/stall_ms" 2>/dev/null || echo 99999)" -gt 8000 ]; then
    why="$(cat "$dir/stall_ms" 2>/dev/null) ms from the first record to the message, more than one wait of 5 s"
  fi
  [ -n "$why" ] && verdict=FAIL
  printf '%s %-24s %6d ms%s\n' "$verdict" "$name" "$ms" "${why:+  ($why)}" >"$dir/verdict"
  if [ "$verdict" = FAIL ]; then
    { printf -- '--- actual\n'; od -An -c "$dir/stdout" 2>/dev/null | tail -20
      [ -s "$dir/stderr" ] && { printf -- '--- stderr\n'; head -20 "$dir/stderr"; }; } >>"$dir/verdict"
  fi
  rm -rf "$dir/prefix"
}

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
    elif [[ "${lines[2]}" != "{\"port\":\"$missing\",\"updated\":false,"* || "${lines[2]}" != *'"log":"logs/'"$missing"'.log","image_sha256":"'"$(hex_to_bin "$small_image_hex" | sha256sum | cut -c1-64)"'","file_sha256":"'"$(sha256sum <"$dir/image.txt" | cut -c1-64)"'"}' ]]; then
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

# two-runs-one-port: a second update.exe on the port of a run that holds it in the gap of its
# hand-over (stopped there, after its close) is refused, as a port in use, and the first run
# then updates the target.
define two-runs-one-port
printf '%s\n' "$small_image_hex" >"$work/case-two-runs-one-port/image.txt"
two_runs_one_port() {
  local dir=$case_root/case-two-runs-one-port start why= verdict=PASS sim first status=0
  start=$(now_ms)
  timeout 90 "$simtarget" --link "$work/link14" --received "$dir/received.bin" --boot-reply 4F4B --max-seconds 80 \
    >"$dir/sim.out" 2>"$dir/sim.err" </dev/null &
  sim=$!
  for _ in $(seq 200); do grep -qs '^ready' "$dir/sim.out" && break; sleep 0.025; done
  grep -qs '^ready' "$dir/sim.out" || why="simulated target not ready"
  if [ -z "$why" ]; then
    (cd "$dir" && exec timeout 90 wine "$cur" image.txt -COM 14 </dev/null >"$dir/first.out" 2>"$dir/first.err") &
    first=$!
    for _ in $(seq 600); do grep -qs 'closed\.' "$dir/first.out" && break; sleep 0.05; done
    pkill -STOP -f "update.exe image.txt -COM 14" || why="no first run to stop"
    mkdir -p "$dir/second"
    cp "$dir/image.txt" "$dir/second/"
    wine_case second "$dir/second" 255 "${banner}Error: \\\\.\\COM14 in use or does not exist."$'\n' "$cur" image.txt -COM 14
    pkill -CONT -f "update.exe image.txt -COM 14" || true
    wait "$first" || status=$?
    [ -z "$why" ] && [[ "$(cat "$dir/second/verdict")" != PASS* ]] && why="the second run: $(head -1 "$dir/second/verdict")"
    [ -z "$why" ] && [ "$status" != 0 ] && why="the first run's exit status $status"
    [ -z "$why" ] && ! grep -q 'Target updated successfully.' "$dir/first.out" && why="the first run did not update the target"
    hex_to_bin "$small_image_hex" >"$dir/expected.bin"
    [ -z "$why" ] && ! cmp -s "$dir/expected.bin" "$dir/received.bin" && why="the target received other bytes"
  fi
  kill "$sim" 2>/dev/null || true
  wait "$sim" 2>/dev/null || true
  [ -n "$why" ] && verdict=FAIL
  printf '%s %-24s %6d ms%s\n' "$verdict" two-runs-one-port "$(( $(now_ms) - start ))" "${why:+  ($why)}" >"$dir/verdict"
  if [ "$verdict" = FAIL ]; then
    { printf -- '--- first\n'; cat "$dir/first.out" 2>/dev/null; cat "$dir/second/verdict" 2>/dev/null; } >>"$dir/verdict"
  fi
  return 0
}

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
# that name one device (7, COM7, com7, and the spellings that Windows turns into one name) are
# usage errors, before any port.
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
  for args in "--report NUL image.txt 1" "--report COM9.jsonl image.txt 1" "image.txt 7 COM7 com7" \
      "image.txt COM7 COM7." 'image.txt COM7 \\.\COM7' "image.txt COM7 //./COM7" "image.txt COM7 com7.."; do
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

# many-thousand: a thousand runs at once of a stand-in update.exe (it waits 3 s and prints
# nothing), with the 32-bit build, whose address space is smallest: every run starts and ends,
# none is left "not started", and the batch ends with its own status.
define many-thousand
printf '00 01 02 03 04\n' >"$work/case-many-thousand/image.txt"
cat >"$work/case-many-thousand/standin.cpp" <<'STANDIN'
#include <windows.h>
int main() {
    Sleep(3000);
    return 0;
}
STANDIN
many_thousand() {
  local dir=$case_root/case-many-thousand start why= verdict=PASS status=0 lines
  start=$(now_ms)
  if [ "$arch" != win32 ]; then
    printf '%s %-24s %6d ms  (%s)\n' PASS many-thousand 0 "the 32-bit build's case" >"$dir/verdict"
    return 0
  fi
  mkdir -p "$dir/bin"
  cp "$build_dir/update-many.exe" "$dir/bin/"
  "${triple[$arch]}-g++" -O2 -static -o "$dir/bin/update.exe" "$dir/standin.cpp" 2>"$dir/build.err" ||
    why="the stand-in does not build"
  if [ -z "$why" ]; then
    # shellcheck disable=SC2046 # a thousand port texts
    (cd "$dir" && timeout 240 wine bin/update-many.exe --report r.jsonl image.txt $(seq -f 'P%g' 1 1000) </dev/null \
      >"$dir/stdout" 2>"$dir/stderr") || status=$?
    lines=$(wc -l <"$dir/r.jsonl" 2>/dev/null || echo 0)
    if [ "$status" != 1 ]; then why="exit status $status, expected 1"
    elif [ "$lines" != 1000 ]; then why="the report holds $lines lines"
    elif grep -q 'not started' "$dir/r.jsonl"; then why="$(grep -c 'not started' "$dir/r.jsonl") runs not started"
    elif [ -s "$dir/stderr" ]; then why="standard error: $(head -1 "$dir/stderr")"
    elif ! tail -1 "$dir/stdout" | grep -q '^0 of 1000 targets updated'; then why="other closing line"
    fi
  fi
  [ -n "$why" ] && verdict=FAIL
  printf '%s %-24s %6d ms%s\n' "$verdict" many-thousand "$(( $(now_ms) - start ))" "${why:+  ($why)}" >"$dir/verdict"
  return 0
}

# The script's own cases start in the background, side by side with the table's cases: those on
# no COM port of every build at once, those on COM14 to COM21 (update-many's batches and table,
# two runs on one port)
# each build's together, one build after the other. With UPDATE_WINE_SERIAL=1 everything runs
# one case after the other.
port_cases=" many-batch many-batch-first-release many-table two-runs-one-port "
# for_build ARCH: the folders and programs of the build ARCH, for its cases.
for_build() {
  arch=$1 build_dir=${exe_dir[$1]} case_root=$work/$1
  cur=$build_dir/update.exe fr=$build_dir/first-release/update.exe
}
# start_case NAME: runs the case of the current build, in the background unless serial.
start_case() {
  if [ "$serial" = 1 ]; then "${1//-/_}" || true; else "${1//-/_}" & case_pids+=($!); fi
}
run_many_cases() {
  local name arch_name
  case_pids=()
  for arch_name in $arches; do
    for_build "$arch_name"
    mkdir -p "$case_root"
    for name in "${case_names[@]}"; do cp -a "$work/case-$name" "$case_root/"; done
    for name in "${case_names[@]}"; do
      [[ "$port_cases" == *" $name "* ]] || start_case "$name"
    done
  done
  local others=("${case_pids[@]}")
  for arch_name in $arches; do
    for_build "$arch_name"
    case_pids=()
    for name in "${case_names[@]}"; do
      [[ "$port_cases" != *" $name "* ]] || start_case "$name"
    done
    for pid in "${case_pids[@]}"; do wait "$pid" || true; done
  done
  for pid in "${others[@]}"; do wait "$pid" || true; done
}
many_pids=()
t0=$(now_ms)
if [ "$serial" = 1 ]; then run_many_cases; else run_many_cases & many_pids+=($!); fi

# The table's cases, through ctest: the programs of each build and the prefix by the environment.
echo "-- the table's cases under Wine (ctest -L wine), the script's own beside them"
export WINEPREFIX UPDATE_WINE_LINKS=$links
for arch in $arches; do
  if [ "$arch" = win64 ]; then export UPDATE_WINE_WIN64=${exe_dir[$arch]}; else export UPDATE_WINE_WIN32=${exe_dir[$arch]}; fi
done
jobs=$(( $(nproc) * 24 ))
[ "$jobs" -gt 48 ] && jobs=48
[ "$serial" = 1 ] && jobs=1
if [ "${UPDATE_WINE_KEEP:-0}" = 1 ]; then
  echo "environment: WINEPREFIX=$WINEPREFIX WINEDEBUG=$WINEDEBUG WINEDLLOVERRIDES='$WINEDLLOVERRIDES'" \
    "UPDATE_WINE_LINKS=$links UPDATE_WINE_WIN64=${UPDATE_WINE_WIN64:-} UPDATE_WINE_WIN32=${UPDATE_WINE_WIN32:-}"
fi
ctest_status=0
ctest --test-dir "$sim_build_dir" -L wine -j "$jobs" --output-on-failure --timeout 300 --no-tests=error || ctest_status=$?
for pid in "${many_pids[@]}"; do wait "$pid" || true; done

echo "-- the script's own cases under Wine"
total_failures=0
total_cases=0
for arch in $arches; do
  for name in "${case_names[@]}"; do
    total_cases=$((total_cases + 1))
    if [ -f "$work/$arch/case-$name/verdict" ]; then
      sed "1s/^\(PASS\|FAIL\) /\1 $arch /" "$work/$arch/case-$name/verdict"
      head -c4 "$work/$arch/case-$name/verdict" | grep -q PASS || total_failures=$((total_failures + 1))
    else
      echo "FAIL $arch $name  (no verdict)"; total_failures=$((total_failures + 1))
    fi
  done
done
echo "the cases took $(( $(now_ms) - t0 )) ms"
echo "this stage took $(( $(now_ms) - stage_start )) ms"
if [ "$total_failures" -ne 0 ] || [ "$ctest_status" -ne 0 ]; then
  echo "FAIL: $total_failures of the script's $total_cases cases; the table's cases under Wine: ctest status $ctest_status"
  exit 1
fi
echo "PASS: the script's $total_cases cases and the table's cases ($arches)"
