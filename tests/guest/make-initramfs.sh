#!/usr/bin/env bash
# Builds the test guest's initramfs from the machine's own packages: the kernel modules of the
# USB serial stack (linux-image-amd64), a static busybox (busybox-static), the program under
# test (a static build, with its update-many when given) and tests/guest/init.
#   make-initramfs.sh KERNEL_RELEASE UPDATE_BINARY OUTPUT [UPDATE_MANY_BINARY]
set -euo pipefail
release=$1 update=$2 output=$3 many=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"  # the guest's root directory: uid 65534 runs programs there too
mkdir -p "$work"/{bin,dev,proc,sys,tmp,etc,lib/modules}
cp /bin/busybox "$work/bin/busybox"
cp "$update" "$work/bin/update"
[ -z "$many" ] || cp "$many" "$work/bin/update-many"  # runs the update beside it
cp "$here/init" "$work/init"
echo 'root:x:0:0::/:/bin/sh' > "$work/etc/passwd"
echo 'nobody:x:65534:65534::/tmp:/bin/sh' >> "$work/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' > "$work/etc/group"
moddir=/lib/modules/$release/kernel/drivers/usb
for m in common/usb-common core/usbcore host/xhci-hcd host/xhci-pci serial/usbserial serial/ftdi_sio; do
  src=$moddir/$m.ko
  if [ -f "$src" ]; then cp "$src" "$work/lib/modules/"
  elif [ -f "$src.xz" ]; then xz -dc "$src.xz" > "$work/lib/modules/$(basename "$m").ko"
  else echo "make-initramfs: no module $src" >&2; exit 1
  fi
done
mknod -m 600 "$work/dev/console" c 5 1 2>/dev/null || true  # root only; init needs no console
(cd "$work" && find . | cpio -o -H newc --quiet) | gzip -1 > "$output"
