// Whole runs of the current build against the simulated target: the console output byte for
// byte, the exit status, and what the target received.
#include <gtest/gtest.h>

#include "console.h"
#include "harness.h"

namespace {

using namespace console;

const std::string kSuccess = "Target updated successfully.\n";
const std::string kLoaderFailed = "\nLoader start failed.\n";
const std::string kGreetingPlus = "2B 1: +";

// One record of L = 0, for the runs that are about the hand-over.
const std::string kOneRecord = "00 00 00 00 00\n";
std::string OneRecordEnd() { return Progress('-', 0) + kFinal + kSuccess + kPause; }

// The console from the first "opened" to the end of the greeting summary.
std::string HandOver(const std::string& label, const std::string& reply, const std::string& greeting,
                     const std::string& dots = "") {
    return label + " opened.\n" + reply + label + " closed.\n" + dots + label + " opened.\n" + greeting;
}

std::string Records(const std::initializer_list<std::pair<int, int>>& records) {
    std::string image;
    for (const auto& r : records) image += e2e::Record(static_cast<std::uint8_t>(r.first), static_cast<std::uint8_t>(r.second));
    return image;
}

// Bytes as simtarget's HEX arguments take them.
std::string HexText(const std::string& bytes) {
    std::string hex = Dump(bytes);
    return hex.substr(0, hex.size() - 1);
}

struct Outcome {
    e2e::RunResult result;
    std::string label;
    std::string image;  // the upgrade file's text
};

// Runs the current build on an upgrade file of `imageText` against `sim`.
Outcome RunUpdate(e2e::Simulator& sim, const std::string& imageText, const std::optional<std::string>& input = std::nullopt) {
    const std::string path = sim.WriteFile("image.txt", imageText);
    e2e::RunOptions options;
    options.input = input;
    options.timeoutMs = 90000;
    std::vector<std::string> args{path};
    if (!input) args.insert(args.end(), {"-COM", sim.link()});
    return {e2e::Run(e2e::UpdatePath(), args, options), DevicePath(sim.link()), imageText};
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

TEST(Update, PortFromThePromptNoBootReply) {
    e2e::Simulator sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    const Outcome run = RunUpdate(sim, " \r\n\t" + kOneRecord, "  " + sim.link() + "  trailing words\n");
    EXPECT_EQ(run.result.out, kBanner + kPrompt + HandOver(run.label, "", kGreetingPlus) + OneRecordEnd());
    EXPECT_EQ(run.result.exitCode, 0);
    EXPECT_EQ(e2e::Hex(sim.Received()), "00 00 00 00 00");
}

// A boot reply that holds a zero byte: every byte counts, the text stops before the zero.
TEST(Update, BootReplyWithAZeroByte) {
    e2e::Simulator sim({"--boot-reply", "41 00 42 0D 0A"});
    ASSERT_TRUE(sim.ok()) << sim.error();
    const Outcome run = RunUpdate(sim, kOneRecord);
    EXPECT_EQ(run.result.out, kBanner + HandOver(run.label, Capture(std::string("A\0B\r\n", 5), 5, "A"), kGreetingPlus) +
                                  OneRecordEnd());
    EXPECT_EQ(run.result.exitCode, 0);
}

TEST(Update, BootReplyOf1024BytesIsShownWhole) {
    e2e::Simulator sim({"--boot-reply-count", "1024"});
    ASSERT_TRUE(sim.ok()) << sim.error();
    const Outcome run = RunUpdate(sim, kOneRecord);
    EXPECT_EQ(run.result.out, kBanner + HandOver(run.label, Capture(Pattern(1024), 1024, Pattern(1024)), kGreetingPlus) +
                                  OneRecordEnd());
    EXPECT_EQ(run.result.exitCode, 0);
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

struct GreetingCase {
    const char* name;
    std::string greeting;  // bytes; empty: no greeting at all
    std::string shown;     // the dump and summary on the console
    bool accepted;
};

void PrintTo(const GreetingCase& c, std::ostream* os) { *os << c.name; }

std::vector<GreetingCase> GreetingCases() {
    std::string g256 = Pattern(256);
    g256.back() = '+';
    std::string g257 = Pattern(257);
    g257.back() = '+';
    return {
        {"PlusAlone", "+", kGreetingPlus, true},
        {"PlusThenLineEnd", "+\r\n", Capture("+\r\n", 3, "+\r\n"), false},
        {"None", "", "", false},
        // 256 bytes wrap the count to 0: rejected although the last byte is "+".
        {"Of256Bytes", g256, Dump(g256), false},
        // 257 bytes: count 1, the "+" at position 0, then the greeting's bytes 2 to 256.
        {"Of257Bytes", g257, Capture(g257, 1, "+" + g257.substr(1, 255)), true},
    };
}

class Greeting : public testing::TestWithParam<GreetingCase> {};

TEST_P(Greeting, IsJudgedByItsLastByte) {
    const GreetingCase& c = GetParam();
    e2e::Simulator sim(c.greeting.empty() ? std::vector<std::string>{"--no-greeting"}
                                          : std::vector<std::string>{"--greeting", HexText(c.greeting)});
    ASSERT_TRUE(sim.ok()) << sim.error();
    const Outcome run = RunUpdate(sim, e2e::ImageText(e2e::Record(0, 7)));
    const std::string start = kBanner + HandOver(run.label, "", c.shown);
    if (c.accepted) {
        EXPECT_EQ(run.result.out, start + Progress('-', 0) + kFinal + kSuccess + kPause);
        EXPECT_EQ(run.result.exitCode, 0);
        EXPECT_EQ(sim.Received(), e2e::Record(0, 7));
    } else {
        EXPECT_EQ(run.result.out, start + kLoaderFailed + kPause);
        EXPECT_EQ(run.result.exitCode, 255);
        EXPECT_EQ(sim.Received(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Update, Greeting, testing::ValuesIn(GreetingCases()),
                         [](const testing::TestParamInfo<GreetingCase>& info) { return std::string(info.param.name); });

// Status 255 is an error code, shown unsigned; nothing more is sent.
TEST(Update, RejectedRecord) {
    e2e::Simulator sim({"--status-error", "2:255"});
    ASSERT_TRUE(sim.ok()) << sim.error();
    const std::string records = Records({{1, 0}, {1, 0x40}, {1, 0x80}});
    const Outcome run = RunUpdate(sim, e2e::ImageText(records));
    EXPECT_EQ(run.result.out, kBanner + HandOver(run.label, "", kGreetingPlus) + Progress('-', 0) + Progress('-', 33) +
                                  "\nError. Error code 255.\n" + kPause);
    EXPECT_EQ(run.result.exitCode, 255);
    EXPECT_EQ(e2e::Hex(sim.Received()), e2e::Hex(records.substr(0, 42)));
}

TEST(Update, TargetSilentAfterTheFirstRecord) {
    e2e::Simulator sim({"--silent-from", "1"});
    ASSERT_TRUE(sim.ok()) << sim.error();
    const std::string records = Records({{0, 1}, {0, 2}});
    const Outcome run = RunUpdate(sim, e2e::ImageText(records));
    EXPECT_EQ(run.result.out, kBanner + HandOver(run.label, "", kGreetingPlus) + Progress('-', 0) +
                                  "\nFailed: Target is not responding.\n" + kPause);
    EXPECT_EQ(run.result.exitCode, 255);
    EXPECT_EQ(e2e::Hex(sim.Received()), e2e::Hex(records.substr(0, 5)));
}

// Nine records of 5 bytes: two records per spinner character, then the cycle starts again.
TEST(Update, NineRecordsTurnTheSpinnerOnce) {
    e2e::Simulator sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    std::string records;
    for (int i = 0; i < 9; ++i) records += e2e::Record(0, static_cast<std::uint8_t>(i * 16));
    const Outcome run = RunUpdate(sim, e2e::ImageText(records));
    std::string progress;
    const char spinner[] = "--\\\\||//-";
    for (int i = 0; i < 9; ++i) progress += Progress(spinner[i], i * 5 * 100 / 45);
    EXPECT_EQ(run.result.out, kBanner + HandOver(run.label, "", kGreetingPlus) + progress + kFinal + kSuccess + kPause);
    EXPECT_EQ(run.result.exitCode, 0);
    EXPECT_EQ(sim.Received(), records);
}

// The port gone for a while after the boot reply: one dot per failed reopening.
TEST(Update, PortGoneForAWhileShowsDots) {
    e2e::Simulator sim({"--restart-gone", "1500"});
    ASSERT_TRUE(sim.ok()) << sim.error();
    const Outcome run = RunUpdate(sim, kOneRecord);
    const std::string closed = run.label + " closed.\n";
    const std::string reopened = run.label + " opened.\n";
    const std::size_t c = run.result.out.find(closed);
    const std::size_t o = run.result.out.find(reopened, c);
    ASSERT_NE(c, std::string::npos) << run.result.out;
    ASSERT_NE(o, std::string::npos) << run.result.out;
    const std::string dots = run.result.out.substr(c + closed.size(), o - c - closed.size());
    EXPECT_GE(dots.size(), 2u);
    EXPECT_LE(dots.size(), 12u);
    EXPECT_EQ(dots, std::string(dots.size(), '.'));
    EXPECT_EQ(run.result.out, kBanner + HandOver(run.label, "", kGreetingPlus, dots) + OneRecordEnd());
    EXPECT_EQ(run.result.exitCode, 0);
}

// More values than the image buffer holds: refused before any record goes out.
TEST(Update, ImageBeyondTheBufferIsRefused) {
    e2e::Simulator sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    std::string text;
    for (int i = 0; i < 131073; ++i) text += "00\n";
    const Outcome run = RunUpdate(sim, text);
    EXPECT_EQ(run.result.out, kBanner + HandOver(run.label, "", kGreetingPlus) +
                                  "\nError: Upgrade image exceeds 131072 bytes.\n" + kPause);
    EXPECT_EQ(run.result.exitCode, 255);
    EXPECT_EQ(sim.Received(), "");
}

}  // namespace
