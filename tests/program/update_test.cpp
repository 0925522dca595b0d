// Whole runs of the current build against the simulated target that need more than a row of
// tests/e2e/case_table.cpp holds (where every build's cases are): the pause prompt answered by a
// key, and the files the program holds while it waits.
#include <gtest/gtest.h>

#include "console.h"
#include "harness.h"

namespace {

using namespace console;

const std::string kSuccess = "Target updated successfully.\n";
const std::string kGreetingPlus = "2B 1: +";

// The console from the first "opened" to the end of the greeting summary.
std::string HandOver(const std::string& label, const std::string& reply, const std::string& greeting) {
    return label + " opened.\n" + reply + label + " closed.\n" + label + " opened.\n" + greeting;
}

std::string Records(const std::initializer_list<std::pair<int, int>>& records) {
    std::string image;
    for (const auto& r : records) image += e2e::Record(static_cast<std::uint8_t>(r.first), static_cast<std::uint8_t>(r.second));
    return image;
}

TEST(Update, WholeUpdateOfThreeRecords) {
    e2e::Simulator sim({"--boot-reply", "4F 4B 0D 0A"});
    ASSERT_TRUE(sim.ok()) << sim.error();
    const std::string imageText = e2e::ImageText(Records({{5, 0x10}, {5, 0x80}, {5, 0xF0}}));
    const std::string image = sim.WriteFile("image.txt", imageText);

    // The pause prompt waits with the upgrade file closed and the port still held.
    e2e::Process p(e2e::UpdatePath(), {image, "-COM", sim.link()}, e2e::Process::Stdin::Pipe);
    ASSERT_TRUE(p.WaitForOutput("Press any key", 60000)) << p.Output();
    EXPECT_FALSE(p.HoldsOpen(image));
    EXPECT_TRUE(p.HoldsOpen(sim.link()));
    p.Write("k");
    const e2e::RunResult r = p.Wait(10000);

    const std::string label = DevicePath(sim.link());
    EXPECT_EQ(r.out, kBanner + HandOver(label, Capture("OK\r\n", 4, "OK\r\n"), kGreetingPlus) +
                         Progress('-', 0) + Progress('-', 33) + Progress('\\', 66) + kFinal + kSuccess + kPause);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(sim.WaitExit(5000), 0);
    EXPECT_EQ(e2e::Hex(sim.Received()), e2e::Hex(e2e::ExpectedTransfer(imageText)));
}

// The 1025th byte ends the run: no message, the upgrade file left open, the pause prompt.
TEST(Update, BootReplyOf1025BytesEndsTheRun) {
    e2e::Simulator sim({"--boot-reply-count", "1025"});
    ASSERT_TRUE(sim.ok()) << sim.error();
    const std::string image = sim.WriteFile("image.txt", e2e::ImageText(e2e::Record(0)));
    e2e::Process p(e2e::UpdatePath(), {image, "-COM", sim.link()}, e2e::Process::Stdin::Pipe);
    ASSERT_TRUE(p.WaitForOutput("Press any key", 30000)) << p.Output();
    EXPECT_TRUE(p.HoldsOpen(image));
    EXPECT_TRUE(p.HoldsOpen(sim.link()));
    p.Write("k");
    const e2e::RunResult r = p.Wait(10000);
    EXPECT_EQ(r.out, kBanner + DevicePath(sim.link()) + " opened.\n" + Dump(Pattern(1025)) + kPause);
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_EQ(sim.Received(), "");
}

}  // namespace
