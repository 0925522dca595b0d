#!/usr/bin/env bash
# update-many against many simulated targets at line rate: the wall time of a batch of 1, 8, 32
# and 128 targets and the CPU time that update-many and its runs of update cost, beside one
# update alone; then a batch of 1024 targets under `ulimit -n 1024`, where the open files
# decide how many runs go at once. Each target gets 32 records of L = 255 (130720 bytes, the
# most whole records of that length that fit the 131072-byte image buffer). Beside each run:
# the CPU seconds its simulated targets used over their whole life (start-up and wait
# included), and how busy the machine's cores were during the run (every process on the
# machine, other work too). Prints the figures; asserts nothing.
#
#   bash bench/many.sh [BUILD_DIR] [COUNTS...]      (default: build-bench, 1 8 32 128)
#   UPDATE_BENCH_LIMITED=N   the targets of the batch under `ulimit -n 1024` (default 1024; 0: none)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1 8 32 128)
limited=${UPDATE_BENCH_LIMITED:-1024}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target update update_many simtarget >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/many-bench.XXXXXX")
sims=()
stop_sims() {
  for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${sims[@]}"; do wait "$pid" 2>/dev/null || true; done
  sims=()
}
trap 'stop_sims; rm -rf "$work"' EXIT

awk 'BEGIN { for (r = 0; r < 32; r++) { printf "FF"; for (i = 0; i < 4084; i++) printf " %02X", (r * 7 + i) % 256; printf "\n" } }' \
  >"$work/image.txt"

# start_sims N: N simulated targets at line rate, t1..tN, all ready.
start_sims() {
  local i
  for ((i = 1; i <= $1; i++)); do
    "$build/tools/simtarget" --link "$work/t$i" --line-rate --max-seconds 600 >"$work/sim$i.out" 2>/dev/null </dev/null &
    sims+=($!)
  done
  for ((i = 1; i <= $1; i++)); do
    for _ in $(seq 400); do grep -q '^ready' "$work/sim$i.out" && break; sleep 0.025; done
  done
}

# children_cpu: the CPU seconds of this shell's children reaped so far (the simulated targets,
# once stop_sims has waited for them, and each measured command).
children_cpu() {
  local f
  f=$(cut -d')' -f2- "/proc/$$/stat")
  read -r -a f <<<"$f"
  echo "(${f[13]} + ${f[14]}) / $(getconf CLK_TCK)" | bc -l  # cutime and cstime, fields 16 and 17
}

# machine_ticks: "busy total" jiffies of all the machine's cores so far (every process, also
# those of other work on the machine).
machine_ticks() {
  local cpu user nice system idle iowait rest
  read -r cpu user nice system idle iowait rest </proc/stat
  local total=$((user + nice + system + idle + iowait)) r
  for r in $rest; do total=$((total + r)); done
  echo "$((total - idle - iowait)) $total"
}

# measure LABEL COMMAND...: "wall user sys" of the command and its children, into $result.
measure() {
  /usr/bin/time -f '%e %U %S' -o "$work/time" "$@" </dev/null >"$work/out" 2>&1 || true
  result=$(tail -1 "$work/time")
}

printf '%-22s %8s %9s %9s %13s %12s %8s\n' "run" "wall s" "x alone" "CPU s" "CPU/target ms" "targets CPU" "busy %"
cpu0=$(children_cpu)
start_sims 1
read -r busy0 total0 <<<"$(machine_ticks)"
measure "$build/update" "$work/image.txt" -COM "$work/t1"
read -r busy1 total1 <<<"$(machine_ticks)"
stop_sims
cpu1=$(children_cpu)
grep -q 'Target updated successfully.' "$work/out" || { echo "the run alone failed:"; tail -5 "$work/out"; exit 1; }
read -r alone_wall user sys <<<"$result"
printf '%-22s %8.2f %9s %9.2f %13.0f %12.2f %8.0f\n' "update alone" "$alone_wall" "1.00" "$(echo "$user + $sys" | bc)" \
  "$(echo "($user + $sys) * 1000" | bc)" "$(echo "$cpu1 - $cpu0 - $user - $sys" | bc -l)" \
  "$(echo "($busy1 - $busy0) * 100 / ($total1 - $total0)" | bc -l)"

# batch LABEL N [PREFIX...]: update-many on N fresh targets, started through PREFIX.
batch() {
  local label=$1 n=$2 i ports=() last wall user sys cpu0 cpu1 busy0 total0 busy1 total1
  shift 2
  cpu0=$(children_cpu)
  start_sims "$n"
  for ((i = 1; i <= n; i++)); do ports+=("$work/t$i"); done
  read -r busy0 total0 <<<"$(machine_ticks)"
  measure "$@" "$build/update-many" "$work/image.txt" "${ports[@]}"
  read -r busy1 total1 <<<"$(machine_ticks)"
  stop_sims
  cpu1=$(children_cpu)
  last=$(tail -1 "$work/out")
  read -r wall user sys <<<"$result"
  printf '%-22s %8.2f %9.3f %9.2f %13.0f %12.2f %8.0f%s\n' "$label" "$wall" "$(echo "$wall / $alone_wall" | bc -l)" \
    "$(echo "$user + $sys" | bc)" "$(echo "($user + $sys) * 1000 / $n" | bc -l)" \
    "$(echo "$cpu1 - $cpu0 - $user - $sys" | bc -l)" "$(echo "($busy1 - $busy0) * 100 / ($total1 - $total0)" | bc -l)" \
    "$([ "$last" = "$n of $n targets updated." ] || echo "  ($last)")"
}

for n in "${counts[@]}"; do batch "update-many, $n" "$n"; done
# The simulated targets run outside the limit; update-many and its runs inside it.
[ "$limited" -gt 0 ] && batch "$limited, ulimit -n 1024" "$limited" bash -c 'ulimit -n 1024 && exec "$@"' limited
echo "goal: 32 targets within 1.15 x the wall time of one alone, 128 within 1.5 x, $limited under" \
  "ulimit -n 1024 within 1.10 x ($(nproc) cores)"
