#!/usr/bin/env bash
# The guest stage: the Linux build of update inside a small QEMU guest, on /dev/ttyUSB0 of the
# kernel's ftdi_sio driver behind QEMU's emulated FT232 adapter, with the simulated target on
# the host at the adapter's far end (tests/guest). Installs what it needs when root, builds the
# static program and the initramfs from the machine's own packages, probes KVM once (a guest
# may hang under it) and falls back to TCG, then runs the cases side by side.
#   scripts/test-guest.sh [BUILD_DIR]   (default build-test; its guest_test and simtarget are used)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build-test}

. scripts/packages.sh
ensure_packages qemu-system-x86 linux-image-amd64 busybox-static cpio

# The newest kernel that has its modules.
kernel= release=
for k in $(ls -v /boot/vmlinuz-* 2>/dev/null); do
  r=${k#/boot/vmlinuz-}
  [ -d "/lib/modules/$r/kernel/drivers/usb" ] && kernel=$k release=$r
done
[ -n "$kernel" ] || { echo "test-guest: no kernel with modules under /boot" >&2; exit 1; }

# The guest has no C library: the program in it is a static build of its own.
cmake -S . -B build-guest -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXE_LINKER_FLAGS=-static >/dev/null
cmake --build build-guest -j "$(nproc)" --target update update_many 2>&1 | grep -v "statically linked applications requires" || true
[ -x build-guest/update ] && [ -x build-guest/update-many ] || { echo "test-guest: the static build failed" >&2; exit 1; }
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target guest_test simtarget update >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash tests/guest/make-initramfs.sh "$release" build-guest/update "$work/initrd.gz" build-guest/update-many
export UPDATE_GUEST_KERNEL=$kernel UPDATE_GUEST_INITRD=$work/initrd.gz
test_program=$root/$build/tests/guest/guest_test

# Under KVM a guest boots in a second or two; one that has not answered in 15 s hangs.
accel=tcg
if [ -w /dev/kvm ]; then
  accel=$(timeout 60 "$test_program" --probe-kvm || echo tcg)
fi
export UPDATE_GUEST_ACCEL=$accel
echo "== guests under $accel (kernel $release)"

# One guest per case, as many side by side as there are cores (a TCG guest keeps one busy
# while it boots).
cases=$("$test_program" --gtest_list_tests | awk '/^[^ ]/ {suite=$1} /^  / {print suite $1}')
jobs=$(nproc)
failed=0
printf '%s\n' $cases | xargs -P "$jobs" -I{} sh -c \
  'timeout 240 "$1" --gtest_filter="$2" > "$3/$(echo "$2" | tr / _).log" 2>&1 && echo "passed: $2" || { echo "FAILED: $2"; exit 1; }' \
  _ "$test_program" {} "$work" || failed=1
if [ $failed -ne 0 ]; then
  for log in "$work"/*.log; do
    grep -q "\[  PASSED  \] 1 test" "$log" || { echo "---- $log"; cat "$log"; }
  done
  exit 1
fi
