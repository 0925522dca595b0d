#!/usr/bin/env bash
# Builds update.exe in both profiles with mingw-w64 and runs it under Wine against the simulated
# target: a whole update in each profile, and the ways a run ends at the port, the loader and the
# transfer, and network ports (rfc2217://, socket://) through ser2net. Each case compares the
# program's whole standard output, byte for byte as a Windows console program writes it (every
# line feed as CR LF, the progress line's own CRs kept), and its exit status; the updates also
# compare what the target received with the upgrade image.
#
# Environment:
#   UPDATE_WINDOWS_BUILD_DIR  build tree of the Windows programs (default build-windows)
#   UPDATE_SIMTARGET          the simulated target to use; by default the one of the POSIX
#   UPDATE_SIM_BUILD_DIR      build tree here (default build-test, as scripts/test.sh uses),
#                             or, without that tree, tools/ built on their own
#   UPDATE_WINE_SERIAL=1      runs the cases one after the other instead of side by side
#   UPDATE_WINE_KEEP=1        keeps the temporary folder (Wine prefix, each case's files)
set -euo pipefail
shopt -s extglob
cd "$(dirname "$0")/.."
root=$(pwd)

build_dir=${UPDATE_WINDOWS_BUILD_DIR:-$root/build-windows}
sim_build_dir=${UPDATE_SIM_BUILD_DIR:-$root/build-test}
simtarget=${UPDATE_SIMTARGET:-}
serial=${UPDATE_WINE_SERIAL:-0}

for tool in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-objdump wine wineserver; do
  command -v "$tool" >/dev/null ||
    { echo "FAIL: $tool is missing (Debian: g++-mingw-w64-x86-64, wine, wine64)"; exit 1; }
done

now_ms() { date +%s%3N; }
stage_start=$(now_ms)

echo "-- cross build (mingw-w64, warnings are errors)"
mkdir -p "$build_dir"
cmake -S . -B "$build_dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-Werror >"$build_dir/configure.log" 2>&1 ||
  { cat "$build_dir/configure.log"; exit 1; }
cmake --build "$build_dir" -j "$(nproc)"
current_exe=$build_dir/update.exe
first_release_exe=$build_dir/first-release/update.exe

# A Windows program that runs anywhere: a PE executable for the console that imports nothing
# but the system's own DLLs (no libstdc++, libgcc or winpthread DLLs beside it).
echo "-- executables"
for exe in "$current_exe" "$first_release_exe"; do
  format=$(x86_64-w64-mingw32-objdump -f "$exe" | sed -n 's/.*file format //p')
  [ "$format" = pei-x86-64 ] || { echo "FAIL: $exe is no x86-64 PE executable ($format)"; exit 1; }
  headers=$(x86_64-w64-mingw32-objdump -p "$exe")
  [[ "$headers" == *"(Windows CUI)"* ]] || { echo "FAIL: $exe is no console program"; exit 1; }
  dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers")
  for dll in $dlls; do
    case "${dll,,}" in
      kernel32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-*.dll | advapi32.dll | ntdll.dll | ws2_32.dll) ;;
      *) echo "FAIL: $exe imports $dll, which Windows does not provide"; exit 1 ;;
    esac
  done
  echo "${exe#"$root"/}: $format, imports" $dlls
done

# The simulated target is a POSIX program: the one of the POSIX test build when there is one
# (scripts/test.sh has just built it), else the tools built on their own.
if [ -z "$simtarget" ]; then
  echo "-- simulated target"
  if [ -f "$sim_build_dir/CMakeCache.txt" ]; then
    cmake --build "$sim_build_dir" --target simtarget -j "$(nproc)"
    simtarget=$sim_build_dir/tools/simtarget
  else
    tools_dir=$build_dir-sim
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
  local dir=$work/case-$name start status=0 link=$work/link$port verdict=PASS why=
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

cur=$current_exe
fr=$first_release_exe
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
  local dir=$work/case-$name accepter="tcp,127.0.0.1,$tcp_port" settings=57600n81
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
  local prefix=$1 exe=$2 p
  next_port; p=$net_port; next_port; p="$p $net_port"; define "$prefix-rfc2217-update"
  big_image_text >"$work/case-$prefix-rfc2217-update/image.txt"
  eval "${prefix//-/_}_rfc2217_update() { run_net_update $prefix-rfc2217-update '$exe' rfc2217 $p; }"
  next_port; p=$net_port; next_port; p="$p $net_port"; define "$prefix-socket-update"
  big_image_text >"$work/case-$prefix-socket-update/image.txt"
  eval "${prefix//-/_}_socket_update() { run_net_update $prefix-socket-update '$exe' socket $p; }"
  next_port; p=$net_port; next_port; p="$p $net_port"; define "$prefix-status-255"
  printf 'FF %.0s' $(seq 4085) >"$work/case-$prefix-status-255/image.txt"
  eval "${prefix//-/_}_status_255() { run_net_status_255 $prefix-status-255 '$exe' $p; }"
  next_port; p=$net_port
  local -a bad_texts=("rfc2217://127.0.0.1:$p" "socket://127.0.0.1:$p" rfc2217://no-such-host.invalid:4000
                      rfc2217://127.0.0.1 rfc2217://127.0.0.1:0 socket://127.0.0.1:65536 socket://:4000)
  local i
  for i in "${!bad_texts[@]}"; do
    define "$prefix-bad-address-$i"
    printf '%s\n' "$small_image_hex" >"$work/case-$prefix-bad-address-$i/image.txt"
    eval "${prefix//-/_}_bad_address_$i() { run_net_bad_address $prefix-bad-address-$i '$exe' '${bad_texts[$i]}'; }"
  done
}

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

net_cases net "$cur"

echo "-- cases under Wine ($([ "$serial" = 1 ] && echo 'one after the other' || echo 'side by side'))"
t0=$(now_ms)
case_pids=()
for name in "${case_names[@]}"; do
  fn=${name//-/_}
  if [ "$serial" = 1 ]; then "$fn" || true; else "$fn" & case_pids+=($!); fi
done
for pid in "${case_pids[@]}"; do wait "$pid" || true; done

failures=0
for name in "${case_names[@]}"; do
  if [ -f "$work/case-$name/verdict" ]; then
    cat "$work/case-$name/verdict"
    head -c4 "$work/case-$name/verdict" | grep -q PASS || failures=$((failures + 1))
  else
    echo "FAIL $name  (no verdict)"; failures=$((failures + 1))
  fi
done
echo "cases took $(( $(now_ms) - t0 )) ms; this stage $(( $(now_ms) - stage_start )) ms"
if [ "$failures" -ne 0 ]; then
  echo "FAIL: $failures of ${#case_names[@]} Windows cases"
  exit 1
fi
echo "PASS: all ${#case_names[@]} Windows cases"
