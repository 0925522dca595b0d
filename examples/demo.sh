#!/bin/sh
# Demonstration run without hardware: builds `update`, starts the simulated target on a
# pseudo-terminal, flashes examples/sample-image.txt into it and checks that the target
# received exactly what the upgrade file means.
#
#   examples/demo.sh            (BUILD_DIR=... to build elsewhere than ./build)
#
# On a fresh Debian machine run it as root once: it installs the missing build packages.
set -eu

cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
IMAGE=examples/sample-image.txt

say() { printf '\n== %s\n' "$*"; }

# --- Build tools --------------------------------------------------------------------------
have_gtest() {
    [ -f /usr/include/gtest/gtest.h ] || [ -f /usr/local/include/gtest/gtest.h ]
}

missing=""
command -v cmake >/dev/null 2>&1 || missing="$missing cmake"
{ command -v c++ >/dev/null 2>&1 && command -v make >/dev/null 2>&1; } || missing="$missing build-essential"
have_gtest || missing="$missing libgtest-dev"
if [ -n "$missing" ]; then
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
        say "Installing:$missing"
        apt-get update -q
        # shellcheck disable=SC2086
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
    fi
fi
command -v cmake >/dev/null 2>&1 || { echo "demo: cmake is missing (apt-get install cmake)" >&2; exit 1; }
command -v c++ >/dev/null 2>&1 || { echo "demo: no C++ compiler (apt-get install build-essential)" >&2; exit 1; }

# --- Build --------------------------------------------------------------------------------
say "Building into $BUILD_DIR"
# Without GoogleTest the tests cannot be configured: build the program and the simulator alone.
tests=ON
have_gtest || tests=OFF
cmake -S . -B "$BUILD_DIR" -DUPDATE_BUILD_TESTS=$tests
cmake --build "$BUILD_DIR" -j "$(nproc 2>/dev/null || echo 2)" --target update simtarget
SIM="$BUILD_DIR/tools/simtarget"
UPDATE="$BUILD_DIR/update"

# --- Simulated target ---------------------------------------------------------------------
WORK=$(mktemp -d "${TMPDIR:-/tmp}/update-demo.XXXXXX")
LINK="$WORK/ttysim"
SIM_PID=""
cleanup() {
    if [ -n "$SIM_PID" ]; then kill "$SIM_PID" 2>/dev/null || true; wait "$SIM_PID" 2>/dev/null || true; fi
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

say "Starting the simulated target: boot reply \"OK\\r\\n\", greeting \"+\", port $LINK"
"$SIM" --link "$LINK" --boot-reply "4F 4B 0D 0A" --received "$WORK/received.bin" --max-seconds 120 \
    >"$WORK/sim.out" 2>"$WORK/sim.err" &
SIM_PID=$!
tries=0
until grep -q '^ready$' "$WORK/sim.out" 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || ! kill -0 "$SIM_PID" 2>/dev/null; then
        echo "demo: the simulated target did not start:" >&2
        cat "$WORK/sim.err" >&2
        exit 1
    fi
    sleep 0.1
done

# --- The run ------------------------------------------------------------------------------
say "$UPDATE $IMAGE -COM $LINK   (about 6 s: the loader greeting ends after 5 s of silence)"
status=0
"$UPDATE" "$IMAGE" -COM "$LINK" </dev/null || status=$?
say "update exited with status $status"

# The target exits by itself once the program has closed the port after the transfer.
tries=0
while kill -0 "$SIM_PID" 2>/dev/null && [ "$tries" -lt 50 ]; do
    sleep 0.1
    tries=$((tries + 1))
done

say "What the target received, against what $IMAGE means"
verdict=0
"$SIM" --compare "$IMAGE" "$WORK/received.bin" || verdict=$?
if [ "$status" -eq 0 ] && [ "$verdict" -eq 0 ]; then
    say "Demo passed: the target holds the image."
    exit 0
fi
say "Demo FAILED (update status $status, comparison status $verdict)"
exit 1
