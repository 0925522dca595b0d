// The pure steps of the run's hold on its device: the UUCP lock file's name for a device node,
// and the process that a lock file's bytes name.
#include "platform/posix_hold.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

TEST(UucpLock, NameIsThePathAfterDevWithSlashesAsUnderscores) {
    const struct {
        const char* path;
        const char* name;  // nullptr: none
    } cases[] = {
        {"/dev/ttyUSB0", "LCK..ttyUSB0"},
        {"/dev/pts/3", "LCK..pts_3"},
        {"/dev/serial/by-id/usb-x", "LCK..serial_by-id_usb-x"},
        {"/srv/ports/tty1", "LCK..srv_ports_tty1"},
        {"/dev/", nullptr},
        {"/", nullptr},
    };
    for (const auto& c : cases) {
        char name[64];
        const bool ok = posix_hold::UucpLockName(c.path, name, sizeof name);
        EXPECT_EQ(ok, c.name != nullptr) << c.path;
        if (ok && c.name != nullptr) {
            EXPECT_STREQ(name, c.name) << c.path;
        }
    }
    char small[8];
    EXPECT_FALSE(posix_hold::UucpLockName("/dev/ttyUSB0", small, sizeof small));
}

TEST(UucpLock, OwnerInAsciiOrAsABinaryPid) {
    const std::int32_t binary = 12345;
    const struct {
        std::string bytes;
        pid_t owner;
    } cases[] = {
        {"      4242\n", 4242},  // as minicom writes it
        {"4242\n", 4242},
        {"4242", 4242},
        {"123\n", 123},  // four bytes of text, not a binary PID
        {std::string(reinterpret_cast<const char*>(&binary), 4), 12345},
        {"", 0},
        {"\n", 0},
        {"  x42\n", 0},
        {"      4242 minicom alice\n", 4242},  // minicom's own lock files: its name and user after
        {"4242 cu\n", 4242},
        {"4242x\n", 0},
        {"99999999999\n", 0},  // more than ten digits
        {std::string("\0\0\0\0", 4), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(posix_hold::UucpLockOwner(c.bytes.data(), c.bytes.size()), c.owner) << "'" << c.bytes << "'";
    }
}

}  // namespace
