// The runs that end before the loader hand-over: usage, file, port prompt and port outcomes are
// rows of tests/e2e/case_table.cpp, run on every build; here what needs more than a row holds.
#include <gtest/gtest.h>

#include "console.h"
#include "harness.h"

namespace {

using namespace console;

// A port that leads nowhere: the upgrade file is closed before the pause prompt, which waits for a key.
TEST(Outcomes, PortUnavailableClosesTheFileBeforeThePause) {
    e2e::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string image = dir.WriteFile("image.txt", "00 00 00 00 00\n");
    e2e::Process p(e2e::UpdatePath(), {image, "-COM", dir.File("noport")}, e2e::Process::Stdin::Pipe);
    ASSERT_TRUE(p.ok()) << p.error();
    ASSERT_TRUE(p.WaitForOutput("Press any key", 20000)) << p.Output();
    EXPECT_FALSE(p.HoldsOpen(image));
    e2e::SleepMs(200);
    EXPECT_TRUE(p.Running()) << "the pause prompt waits for a key";
    p.Write("k");
    const e2e::RunResult r = p.Wait(10000);
    EXPECT_EQ(r.exitCode, 255);
}

}  // namespace
