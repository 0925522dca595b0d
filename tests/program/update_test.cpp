// Whole runs of the current build against the simulated target: the console output byte for
// byte, the exit status, and what the target received.
// Cases that the Windows builds run too are rows of tests/e2e/case_table.cpp; these are the
// ones that need more than a row holds or run on the native builds only.
#include <gtest/gtest.h>

#include "console.h"
#include "harness.h"

namespace {

using namespace console;

const std::string kSuccess = "Target updated successfully.\n";
const std::string kLoaderFailed = "\nLoader start failed.\n";
const std::string kGreetingPlus = "2B 1: +";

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

TEST(Update, PortFromThePromptNoBootReplyEmptyImage) {
    e2e::Simulator sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    const Outcome run = RunUpdate(sim, " \r\n\t\r\n", "  " + sim.link() + "  trailing words\n");
    EXPECT_EQ(run.result.out, kBanner + kPrompt + HandOver(run.label, "", kGreetingPlus) + kFinal + kSuccess + kPause);
    EXPECT_EQ(run.result.exitCode, 0);
    EXPECT_EQ(sim.Received(), "");
}

// A boot reply that holds a zero byte: every byte counts, the text stops before the zero.
TEST(Update, BootReplyWithAZeroByte) {
    e2e::Simulator sim({"--boot-reply", "41 00 42 0D 0A"});
    ASSERT_TRUE(sim.ok()) << sim.error();
    const Outcome run = RunUpdate(sim, "");
    EXPECT_EQ(run.result.out, kBanner + HandOver(run.label, Capture(std::string("A\0B\r\n", 5), 5, "A"), kGreetingPlus) +
                                  kFinal + kSuccess + kPause);
    EXPECT_EQ(run.result.exitCode, 0);
}

TEST(Update, BootReplyOf1024BytesIsShownWhole) {
    e2e::Simulator sim({"--boot-reply-count", "1024"});
    ASSERT_TRUE(sim.ok()) << sim.error();
    const Outcome run = RunUpdate(sim, "");
    EXPECT_EQ(run.result.out, kBanner + HandOver(run.label, Capture(Pattern(1024), 1024, Pattern(1024)), kGreetingPlus) +
                                  kFinal + kSuccess + kPause);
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

// A last record that the file does not complete goes out whole, filled up with zeros: the
// greeting that the buffer held there before never leaks into it.
TEST(Update, ShortLastRecordIsFilledWithZeros) {
    const std::string greeting = Pattern(59) + "+";
    e2e::Simulator sim({"--greeting", HexText(greeting)});
    ASSERT_TRUE(sim.ok()) << sim.error();
    const std::string full = e2e::Record(1, 0x30);
    const std::string imageText = e2e::ImageText(full) + "02 A1 A2 A3\n";
    const Outcome run = RunUpdate(sim, imageText);
    EXPECT_EQ(run.result.out, kBanner + HandOver(run.label, "", Capture(greeting, 60, greeting)) + Progress('-', 0) +
                                  Progress('-', 21 * 100 / 25) + kFinal + kSuccess + kPause);
    EXPECT_EQ(run.result.exitCode, 0);
    EXPECT_EQ(e2e::Hex(sim.Received()), e2e::Hex(full + std::string("\x02\xA1\xA2\xA3", 4) + std::string(33, '\0')));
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
