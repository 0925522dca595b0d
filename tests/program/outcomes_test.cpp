// The runs that end before the loader hand-over: usage, file, port prompt and port outcomes.
// Cases that the Windows builds run too are rows of tests/e2e/case_table.cpp; these are the
// ones that need more than a row holds or run on the native builds only.
#include <gtest/gtest.h>

#include "console.h"
#include "harness.h"

namespace {

using namespace console;

struct Row {
    const char* name;
    std::vector<std::string> args;  // "IMAGE" is the existing upgrade file, "MISSING" a missing one
    std::optional<std::string> input;
    std::string expected;  // after the banner
    int exitCode;
};

std::vector<std::string> Substitute(const std::vector<std::string>& args, const e2e::TempDir& dir) {
    std::vector<std::string> out;
    for (const std::string& a : args) {
        if (a == "IMAGE") {
            out.push_back(dir.File("image.txt"));
        } else if (a == "MISSING") {
            out.push_back(dir.File("missing.txt"));
        } else if (a == "NOPORT") {
            out.push_back(dir.File("noport"));
        } else {
            out.push_back(a);
        }
    }
    return out;
}

// Both builds share the usage and file rows.
TEST(Outcomes, EarlyRowsOfBothBuilds) {
    e2e::TempDir dir;
    ASSERT_TRUE(dir.ok());
    dir.WriteFile("image.txt", "00 00 00 00 00\n");
    const std::string missing = dir.File("missing.txt");

    const Row rows[] = {
        {"no arguments", {}, std::nullopt, kUsage + kPause, 255},
        {"two file names", {"IMAGE", "MISSING"}, std::nullopt, kUsage + kPause, 255},
        {"-COM in last place", {"IMAGE", "-COM"}, std::nullopt, kUsage + kPause, 255},
        {"joined option", {"-COM3", "IMAGE"}, std::nullopt, kUsage + kPause, 255},
        {"lower-case option", {"-com", "3", "IMAGE"}, std::nullopt, kUsage + kPause, 255},
        {"missing file", {"MISSING", "-COM", "NOPORT"}, std::nullopt,
         "Error: File '" + missing + "' not found.\n" + kPause, 255},
        {"-COM alone", {"-COM"}, std::nullopt, "Error: File '-COM' not found.\n" + kPause, 255},
        {"no file name", {"-COM", "NOPORT"}, std::nullopt, "Error: File '(null)' not found.\n" + kPause, 255},
    };
    for (const std::string& program : {e2e::UpdatePath(), e2e::UpdateFirstReleasePath()}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(program + ": " + row.name);
            e2e::RunOptions options;
            options.input = row.input;
            options.timeoutMs = 20000;
            const e2e::RunResult r = e2e::Run(program, Substitute(row.args, dir), options);
            EXPECT_EQ(r.out, kBanner + row.expected);
            EXPECT_EQ(r.exitCode, row.exitCode);
            EXPECT_EQ(r.err, "");
        }
    }
}

// The port rows of the current build, with its port prompt.
TEST(Outcomes, PortRows) {
    e2e::TempDir dir;
    ASSERT_TRUE(dir.ok());
    dir.WriteFile("image.txt", "00 00 00 00 00\n");
    const std::string noPortText = dir.File("noport");
    const std::string noPort = DevicePath(noPortText);

    const Row rows[] = {
        {"end of input", {"IMAGE"}, std::string(), kPrompt + "No ports specified, exiting...\n", 0},
        {"empty line", {"IMAGE"}, std::string("\n"), kPrompt + "No ports specified, exiting...\n", 0},
        {"carriage return", {"IMAGE"}, std::string("\r\n"), kPrompt + "No ports specified, exiting...\n", 0},
        {"zero byte", {"IMAGE"}, std::string("\0x\n", 3), kPrompt + "No ports specified, exiting...\n", 0},
        {"word with blanks", {"IMAGE"}, "  " + noPortText + "  other words\n",
         kPrompt + "Error: " + DevicePath(noPortText) + " in use or does not exist.\n" + kPause, 255},
        {"blanks only", {"IMAGE"}, std::string(" \t \n"),
         kPrompt + "Error: \\\\.\\COM \t \n in use or does not exist.\n" + kPause, 255},
        {"port first, last pair wins", {"-COM", "elsewhere", "-COM", "NOPORT", "IMAGE"}, std::nullopt,
         "Error: " + noPort + " in use or does not exist.\n" + kPause, 255},
        {"empty -COM text", {"IMAGE", "-COM", ""}, std::nullopt,
         "Error: \\\\.\\COM in use or does not exist.\n" + kPause, 255},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        e2e::RunOptions options;
        options.input = row.input;
        options.timeoutMs = 20000;
        const e2e::RunResult r = e2e::Run(e2e::UpdatePath(), Substitute(row.args, dir), options);
        EXPECT_EQ(r.out, kBanner + row.expected);
        EXPECT_EQ(r.exitCode, row.exitCode);
    }
}

// Row 4: the upgrade file is closed before the pause prompt, which waits for a key.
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
