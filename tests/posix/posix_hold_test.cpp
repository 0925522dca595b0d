// The pure steps of the run's hold on its device: the UUCP lock file's name for a device node,
// and the process that a lock file's bytes name.
#include "platform/posix_hold.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A port that comes back as a new device node of the same name (a board's USB port after its
// restart, a pseudo-terminal of the same number): the hold moves to the new node, and the run's
// UUCP lock file of that name stays, its PID in it, until the run ends.
TEST(UucpLock, StaysWhenThePortComesBackAsANewNodeOfTheSameName) {
    struct stat folder;
    if (stat("/run/lock", &folder) != 0 || !S_ISDIR(folder.st_mode)) GTEST_SKIP() << "no /run/lock";
    const auto open_pty = [](std::string* name) {
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master >= 0 && (grantpt(master) != 0 || unlockpt(master) != 0)) {
            close(master);
            return -1;
        }
        if (master >= 0) *name = ptsname(master);
        return master;
    };
    std::string name;
    int master = open_pty(&name);
    ASSERT_GE(master, 0);
    ASSERT_TRUE(posix_hold::Take(name.c_str()));
    char lock[64];
    ASSERT_TRUE(posix_hold::UucpLockName(name.c_str(), lock, sizeof lock));
    const std::string lockFile = std::string("/run/lock/") + lock;
    char own[16];
    std::snprintf(own, sizeof own, "%10d\n", static_cast<int>(getpid()));
    const auto content = [&lockFile] {
        std::string text;
        if (FILE* f = std::fopen(lockFile.c_str(), "rb")) {
            char buffer[64];
            text.assign(buffer, std::fread(buffer, 1, sizeof buffer, f));
            std::fclose(f);
        }
        return text;
    };
    ASSERT_EQ(content(), own);

    // The same number again, on a node made anew (other tests may take the number meanwhile).
    std::string again;
    for (int attempt = 0; attempt < 20 && again != name; ++attempt) {
        close(master);
        master = open_pty(&again);
        ASSERT_GE(master, 0);
    }
    if (again != name) {
        close(master);
        GTEST_SKIP() << name << " went to another program";
    }
    EXPECT_TRUE(posix_hold::Take(name.c_str()));
    EXPECT_EQ(content(), own);
    close(master);
}

}  // namespace
