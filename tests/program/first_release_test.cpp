// The first-release build's cases are rows of tests/e2e/case_table.cpp; here the one that must
// look at the machine first: a numbered port is a device of the machine.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "console.h"
#include "harness.h"

namespace {

using namespace console;

// COM99 is /dev/ttyS98 here, which these machines do not have; never touch one that exists.
TEST(FirstRelease, MissingNumberedPortIsNamedByItsPortName) {
    struct stat st;
    if (stat("/dev/ttyS98", &st) == 0) GTEST_SKIP() << "/dev/ttyS98 exists: a real port is never opened";
    e2e::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string image = dir.WriteFile("image.txt", "00\n");
    const e2e::RunResult r = e2e::Run(e2e::UpdateFirstReleasePath(), {image, "-COM", "99"});
    EXPECT_EQ(r.out, kBanner + "Error: COM99 in use or does not exist.\n" + kPause);
    EXPECT_EQ(r.exitCode, 255);
}

}  // namespace
