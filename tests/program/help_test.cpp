// --help and --version of both builds: the text on standard output, exit status 0, nothing
// opened and no pause prompt; every other command line with these words keeps its meaning.
#include <gtest/gtest.h>

#include "console.h"
#include "harness.h"

namespace {

using namespace console;

const std::string kNetworkForms =
    "  -COM rfc2217://HOST:PORT    a network serial server (RFC 2217, such as ser2net)\n"
    "  -COM socket://HOST:PORT     a serial server's raw TCP port\n"
    "  -COM usb:serial=A10KZ3XY    a USB port by its identity, followed when its number changes\n"
    "\n"
    "  --help                      this text\n"
    "  --list                      the serial ports, with the usb: text of each USB port\n"
    "  --version                   the program's name and version\n";

// kUsage ends with the line end that puts adds; here the usage text is followed by one empty line.
const std::string kHelpCurrent =
    kUsage +
    "The port after -COM (without -COM the program asks: Serial port number/name?):\n"
    "  -COM 1                      COM1, the device /dev/ttyS0 (COM n is /dev/ttyS<n-1>)\n"
    "  -COM ttyUSB0                a device under /dev: /dev/ttyUSB0\n"
    "  -COM /dev/serial/by-id/...  a device path, as it is\n" +
    kNetworkForms;

const std::string kHelpFirstRelease =
    kUsage +
    "The port after -COM (without -COM the port is COM1):\n"
    "  -COM 1                      COM1 (so are 01 and 1x), the device /dev/ttyS0\n"
    "                              (COM n is /dev/ttyS<n-1>)\n"
    "  -COM /tmp/COM-usb0          a path that holds COM, as it is (a link to a device)\n" +
    kNetworkForms;

// The request ends by itself with its input still open: no pause prompt waits for a key, and
// the run opens no file beyond what it was started with.
e2e::RunResult RunRequest(const std::string& program, const std::string& word) {
    e2e::Process p(program, {word}, e2e::Process::Stdin::Pipe);
    if (!p.ok()) return {};
    return p.Wait(10000);
}

TEST(Help, HelpAndVersionOfBothBuilds) {
    const struct {
        std::string program;
        std::string help;
    } builds[] = {{e2e::UpdatePath(), kHelpCurrent}, {e2e::UpdateFirstReleasePath(), kHelpFirstRelease}};
    for (const auto& build : builds) {
        SCOPED_TRACE(build.program);
        const e2e::RunResult help = RunRequest(build.program, "--help");
        EXPECT_EQ(help.out, build.help);
        EXPECT_EQ(help.err, "");
        EXPECT_EQ(help.exitCode, 0);
        EXPECT_FALSE(help.timedOut) << "no pause prompt";

        const e2e::RunResult version = RunRequest(build.program, "--version");
        EXPECT_EQ(version.out, "update 1.0\n");
        EXPECT_EQ(version.err, "");
        EXPECT_EQ(version.exitCode, 0);
        EXPECT_FALSE(version.timedOut) << "no pause prompt";
    }
}

// A file named --help is reached as ./--help; the words among other arguments, or "/?" on a
// POSIX system, are file names as before.
TEST(Help, OtherCommandLinesKeepTheirMeaning) {
    e2e::TempDir dir;
    ASSERT_TRUE(dir.ok());
    dir.WriteFile("--help", "00 00 00 00 00\n");
    // A path that holds COM names the same port in both builds; the first release shows it as it is.
    const std::string noPort = dir.File("COM-none");
    e2e::RunOptions options;
    options.cwd = dir.File("");
    options.timeoutMs = 20000;
    struct Row {
        std::vector<std::string> args;
        std::string expected;  // after the banner; PORT: the port as the build shows it
    };
    const Row rows[] = {
        {{"./--help", "-COM", noPort}, "Error: PORT in use or does not exist.\n" + kPause},
        {{"--version", "-COM", noPort}, "Error: File '--version' not found.\n" + kPause},
        {{"--help", "--version"}, kUsage + kPause},
        {{"/?", "-COM", noPort}, "Error: File '/?' not found.\n" + kPause},
    };
    for (const std::string& program : {e2e::UpdatePath(), e2e::UpdateFirstReleasePath()}) {
        const std::string label = program == e2e::UpdatePath() ? DevicePath(noPort) : noPort;
        for (const Row& row : rows) {
            SCOPED_TRACE(program + " " + row.args[0] + " " + row.args[1]);
            const e2e::RunResult r = e2e::Run(program, row.args, options);
            std::string expected = row.expected;
            if (expected.find("PORT") != std::string::npos) expected.replace(expected.find("PORT"), 4, label);
            EXPECT_EQ(r.out, kBanner + expected);
            EXPECT_EQ(r.exitCode, 255);
        }
    }
}

}  // namespace
