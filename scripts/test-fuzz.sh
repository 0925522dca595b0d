#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer in
# every object) and runs each for a bounded time, starting from its committed seed corpus.
# Any finding (a crash, a failed check, a leak, a timeout) fails the run; its input is kept
# under <build>/fuzz-artifacts/. At the end a table gives the executions of each target.
#
#   FUZZ_SECONDS    seconds per target (default 40)
#   FUZZ_JOBS       targets run side by side (default: one per two cores, at least 1)
#   FUZZ_BUILD_DIR  build tree (default build-fuzz)
#   FUZZ_TARGETS    names of the targets to run, space-separated (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-40}
build=${FUZZ_BUILD_DIR:-build-fuzz}
jobs=${FUZZ_JOBS:-$(( $(nproc) / 2 ))}
[ "$jobs" -ge 1 ] || jobs=1

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATE_FUZZ=ON >/dev/null
list="$build/tests/fuzz/fuzz-targets.txt"
mapfile -t entries < "$list"
names=()
for entry in "${entries[@]}"; do
  name=${entry%% *}
  if [ -n "${FUZZ_TARGETS:-}" ] && ! [[ " $FUZZ_TARGETS " == *" $name "* ]]; then continue; fi
  names+=("$name")
done
[ ${#names[@]} -gt 0 ] || { echo "no fuzz targets selected" >&2; exit 1; }
cmake --build "$build" -j "$(nproc)" --target $(printf 'fuzz_%s ' "${names[@]}")

logs="$build/fuzz-logs"
mkdir -p "$logs"

# run_one <name> <seed corpus> [options]: new inputs go to the build tree, never into the seed
# corpus. The options are the target's own, from its entry.
run_one() {
  local name=$1 seeds=$2 options=${3:-}
  local work="$build/fuzz-corpus/$name" artifacts="$build/fuzz-artifacts/$name/"
  mkdir -p "$work" "$artifacts"
  local status=0
  # shellcheck disable=SC2086  # the options are words
  "$build/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 $options \
    -print_final_stats=1 -artifact_prefix="$artifacts" "$work" "$seeds" > "$logs/$name.log" 2>&1 || status=$?
  echo "$status" > "$logs/$name.status"
}

start=$(date +%s)
running=0
for name in "${names[@]}"; do
  seeds="" options=""
  for entry in "${entries[@]}"; do
    [ "${entry%% *}" = "$name" ] || continue
    seeds=${entry#* }
    if [[ $seeds == *$'\t'* ]]; then options=${seeds#*$'\t'}; seeds=${seeds%%$'\t'*}; fi
  done
  echo "fuzzing $name for ${seconds}s"
  run_one "$name" "$seeds" "$options" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true
elapsed=$(( $(date +%s) - start ))

failed=0
printf '\n%-22s %14s %10s  %s\n' target executions exec/s result
for name in "${names[@]}"; do
  log="$logs/$name.log"
  status=$(cat "$logs/$name.status" 2>/dev/null || echo 1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  if [ "$status" = 0 ]; then
    result=ok
  else
    result="FAILED (exit $status; input kept in $build/fuzz-artifacts/$name/)"
    failed=1
  fi
  printf '%-22s %14s %10s  %s\n' "$name" "${runs:-?}" "${rate:-?}" "$result"
done
echo "fuzzing took ${elapsed}s (${seconds}s per target, $jobs side by side)"

if [ "$failed" != 0 ]; then
  for name in "${names[@]}"; do
    if [ "$(cat "$logs/$name.status" 2>/dev/null || echo 1)" != 0 ]; then
      echo; echo "== $name: end of its log"
      grep -v '^#[0-9]' "$logs/$name.log" | tail -n 60
    fi
  done
  exit 1
fi
