#!/usr/bin/env bash
# Builds update and the benchmarks in Release and runs the benchmark, which prints one table.
#
#   bash bench/run.sh                 the benchmark (about 3.5 minutes)
#   bash bench/run.sh --quick         a shorter run, smaller images (about 1 minute)
#   bash bench/run.sh --read-wait     the ways of waiting for the timed one-byte read
#   bash bench/run.sh --many          update-many over 1, 8, 32 and 128 targets (about 2 minutes)
#
# Further options go to the program (update_bench --help, read_wait --rounds N). The build
# directory is build-bench, or $UPDATE_BENCH_BUILD.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${UPDATE_BENCH_BUILD:-build-bench}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release &&
       cmake --build "$build" -j "$(nproc)" --target update update_bench bench_host run_probe read_wait; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "bench/run.sh: the build failed" >&2
  exit 1
fi
if [ "${1:-}" = "--many" ]; then
  shift
  exec bash bench/many.sh "$build" "$@"
fi
if [ "${1:-}" = "--read-wait" ]; then
  shift
  "$build/bench/read_wait" "$@"
else
  "$build/bench/update_bench" --update "$build/update" "$@"
fi
