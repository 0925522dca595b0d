// Whole runs of the first-release build against the simulated target, for what it does
// differently: port names, one-second read timeouts, the unbounded boot reply, and progress
// lines on lines of their own.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "console.h"
#include "harness.h"

namespace {

using namespace console;

const std::string kSuccess = "Target updated successfully.\n";

// One record of L = 0, for the runs that are about the hand-over.
const std::string kOneRecord = "00 00 00 00 00\n";
std::string OneRecordEnd() { return ProgressOnNewLine('-', 0) + kFinal + kSuccess + kPause; }

// The link's name holds "COM", so the port name is the port text itself, without any prefix.
constexpr char kLinkName[] = "COM-sim";

struct Outcome {
    e2e::RunResult result;
    std::string label;
};

Outcome RunFirstRelease(e2e::Simulator& sim, const std::string& imageText) {
    const std::string path = sim.WriteFile("image.txt", imageText);
    e2e::RunOptions options;
    options.timeoutMs = 60000;
    return {e2e::Run(e2e::UpdateFirstReleasePath(), {path, "-COM", sim.link()}, options), sim.link()};
}

std::string HandOver(const std::string& label, const std::string& reply, const std::string& greeting) {
    return label + " opened.\n" + reply + label + " closed.\n" + label + " opened.\n" + greeting;
}

TEST(FirstRelease, WholeUpdateShowsPortNameAndProgressLines) {
    e2e::Simulator sim({"--boot-reply", "4F 4B"}, kLinkName);
    ASSERT_TRUE(sim.ok()) << sim.error();
    std::string records;
    for (int i = 0; i < 3; ++i) records += e2e::Record(5, static_cast<std::uint8_t>(i * 0x40));
    const std::string imageText = e2e::ImageText(records);
    const Outcome run = RunFirstRelease(sim, imageText);
    EXPECT_EQ(run.result.out, kBanner + HandOver(run.label, Capture("OK", 2, "OK"), "2B 1: +") +
                                  ProgressOnNewLine('-', 0) + ProgressOnNewLine('-', 33) +
                                  ProgressOnNewLine('\\', 66) + kFinal + kSuccess + kPause);
    EXPECT_EQ(run.result.exitCode, 0);
    EXPECT_EQ(e2e::Hex(sim.Received()), e2e::Hex(records));
}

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

// The reply count is 8 bits: 300 bytes leave 44, and positions 0 to 43 hold bytes 257 to 300.
TEST(FirstRelease, BootReplyOf300Bytes) {
    e2e::Simulator sim({"--boot-reply-count", "300"}, kLinkName);
    ASSERT_TRUE(sim.ok()) << sim.error();
    const std::string reply = Pattern(300);
    const std::string area = reply.substr(256, 44) + reply.substr(44, 212);
    const Outcome run = RunFirstRelease(sim, kOneRecord);
    EXPECT_EQ(run.result.out, kBanner + HandOver(run.label, Capture(reply, 44, area), "2B 1: +") + OneRecordEnd());
    EXPECT_EQ(run.result.exitCode, 0);
}

// A count that wraps to 0 prints no summary; more than 1024 bytes do not end the run.
TEST(FirstRelease, BootReplyOf256And1100Bytes) {
    for (const int count : {256, 1100}) {
        SCOPED_TRACE(count);
        e2e::Simulator sim({"--boot-reply-count", std::to_string(count)}, kLinkName);
        ASSERT_TRUE(sim.ok()) << sim.error();
        const std::string reply = Pattern(count);
        std::string shown = Dump(reply);
        if (count % 256 != 0) {
            const int k = count % 256;
            // Positions below k hold the last wrap's bytes, the rest the wrap before it.
            const int lastWrap = count - k;
            shown += std::to_string(k) + ": " + reply.substr(lastWrap, k) + reply.substr(lastWrap - 256 + k, 256 - k);
        }
        const Outcome run = RunFirstRelease(sim, kOneRecord);
        EXPECT_EQ(run.result.out, kBanner + HandOver(run.label, shown, "2B 1: +") + OneRecordEnd());
        EXPECT_EQ(run.result.exitCode, 0);
    }
}

// The first reply byte 800 ms after the boot command still comes within the 1000 ms read.
TEST(FirstRelease, LateBootReplyIsCaptured) {
    e2e::Simulator sim({"--boot-reply", "4F 4B", "--boot-reply-delay", "800"}, kLinkName);
    ASSERT_TRUE(sim.ok()) << sim.error();
    const Outcome run = RunFirstRelease(sim, kOneRecord);
    EXPECT_EQ(run.result.out, kBanner + HandOver(run.label, Capture("OK", 2, "OK"), "2B 1: +") + OneRecordEnd());
    EXPECT_EQ(run.result.exitCode, 0);
}

TEST(FirstRelease, GreetingTwoSecondsLateFailsTheLoaderStart) {
    e2e::Simulator sim({"--greeting-delay", "2000"}, kLinkName);
    ASSERT_TRUE(sim.ok()) << sim.error();
    const Outcome run = RunFirstRelease(sim, e2e::ImageText(e2e::Record(0)));
    EXPECT_EQ(run.result.out, kBanner + HandOver(run.label, "", "") + "\nLoader start failed.\n" + kPause);
    EXPECT_EQ(run.result.exitCode, 255);
    EXPECT_EQ(sim.Received(), "");
}

TEST(FirstRelease, StatusAfterOneAndAHalfSecondsIsTooLate) {
    e2e::Simulator sim({"--status-delay", "1500"}, kLinkName);
    ASSERT_TRUE(sim.ok()) << sim.error();
    const Outcome run = RunFirstRelease(sim, e2e::ImageText(e2e::Record(0) + e2e::Record(0)));
    EXPECT_EQ(run.result.out, kBanner + HandOver(run.label, "", "2B 1: +") + ProgressOnNewLine('-', 0) +
                                  "\nFailed: Target is not responding.\n" + kPause);
    EXPECT_EQ(run.result.exitCode, 255);
}

}  // namespace
