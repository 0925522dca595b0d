// The machine's serial ports on POSIX: the sysfs walk over /sys (Linux; elsewhere there is no
// sysfs and the list is empty).
//
// UPDATE_TEST_SYSFS_ROOT and UPDATE_TEST_DEV_ROOT, both set, put a tree of a test's own in
// place of /sys and /dev (docs/testing.md), so that end-to-end tests name the simulated target
// by a USB identity.
#include "platform/usb_ports.h"

#include <cstdlib>

std::vector<UsbPort> ListPorts() {
    const char* sysfsRoot = std::getenv("UPDATE_TEST_SYSFS_ROOT");
    const char* devRoot = std::getenv("UPDATE_TEST_DEV_ROOT");
    if (sysfsRoot != nullptr && devRoot != nullptr) return ListPortsSysfs(sysfsRoot, devRoot);
    return ListPortsSysfs("/sys", "/dev");
}
