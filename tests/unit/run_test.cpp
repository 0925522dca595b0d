// Whole runs of update::RunUpdate against the fake platform, in the profile this executable is
// built for: the waits of the loader hand-over on the virtual clock, what each profile accepts
// late, and the order of actions of every way a run ends. The byte-exact console output of
// whole runs is the end-to-end tests' business; these look at timing and order.
#include "updater/run.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "profiles/profile.h"
#include "tests/fake/console.h"
#include "tests/fake/fake_platform.h"

namespace {

using fake::Call;
using fake::Event;

constexpr bool kFirstRelease = update::profile::kFirstRelease;
const std::string kCom3 = "\\\\.\\COM3";
// What the port messages show for -COM 3.
const std::string kLabel3 = kFirstRelease ? "COM3" : kCom3;

fake::Platform& Fake() { return fake::Platform::Get(); }

struct RunResult {
    int status = 1234;
    bool stuck = false;
    std::string out;
    long long stdinOffset = -1;  // how far standard input was read: 0 if not at all
    // The world as the pause prompt saw it.
    int pauses = 0;
    bool fileOpenAtPause = false;
    int portsOpenAtPause = 0;
};

// Runs the program with args after its name, standard input from input and standard output
// captured. upgradePath is watched at the pause prompt.
RunResult RunProgram(const std::vector<std::string>& args, const std::string& upgradePath,
                     const std::string& input = "") {
    RunResult r;
    Fake().onPause = [&] {
        ++r.pauses;
        r.fileOpenAtPause = fake::FileOpenInProcess(upgradePath);
        r.portsOpenAtPause = Fake().OpenHandles();
    };
    std::vector<std::string> words = {"update"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    const fake::ConsoleRun run = fake::RunWithConsole(
        input, [&] { return update::RunUpdate(static_cast<int>(words.size()), argv.data()); });
    Fake().onPause = nullptr;
    r.status = run.status;
    r.stuck = run.stuck;
    r.out = run.output;
    r.stdinOffset = run.stdinOffset;
    return r;
}

// One event per line: start time, call, what matters of its arguments and result.
std::string Timeline(const std::vector<Event>& events) {
    std::ostringstream s;
    for (const Event& e : events) {
        s << "@" << e.at << " ";
        switch (e.call) {
            case Call::kCreateFile: s << (e.ok ? "open" : "open-fail"); break;
            case Call::kSetupComm: s << "setup"; break;
            case Call::kSetCommState: s << "state"; break;
            case Call::kSetCommTimeouts:
                s << "timeouts " << e.timeouts.ReadIntervalTimeout << "/" << e.timeouts.ReadTotalTimeoutMultiplier
                  << "/" << e.timeouts.ReadTotalTimeoutConstant;
                break;
            case Call::kReadFile: s << "read " << e.bytes.size() << " until " << e.end; break;
            case Call::kWriteFile: s << "write " << e.count; break;
            case Call::kSleep: s << "sleep " << e.count; break;
            case Call::kCloseHandle: s << "close"; break;
            case Call::kPausePrompt: s << "pause"; break;
            case Call::kPurgeComm: s << "purge"; break;
        }
        s << "\n";
    }
    return s.str();
}

class RunTest : public ::testing::Test {
protected:
    void SetUp() override {
        Fake().Reset();
        upgradePath = fake::TempFile("00 11 22 33 44\n");  // one record, L = 0
    }
    void TearDown() override {
        unlink(upgradePath.c_str());
        for (const std::string& f : Fake().faults) ADD_FAILURE() << "fake platform: " << f;
    }
    // A run with the upgrade file first on the command line, then args.
    RunResult RunWith(const std::vector<std::string>& args, const std::string& input = "") {
        std::vector<std::string> all = {upgradePath};
        all.insert(all.end(), args.begin(), args.end());
        return RunProgram(all, upgradePath, input);
    }
    fake::Device& Com3() { return Fake().AddDevice(kCom3); }

    std::string upgradePath;
};

// The whole hand-over on the clock: 100 ms after the boot command, the boot reply ended by its
// silence, 500 ms after the closing, reopen attempts 200 ms apart with a dot each, the
// greeting ended by its silence, and the first record at once after that.
TEST_F(RunTest, HandOverTimeline) {
    fake::TargetScript script;
    script.bootReply = fake::ToBytes("OK\r\n");  // has come by the time the first read begins
    script.restartMs = 1150;                      // four reopen attempts fail
    script.greeting = fake::ToBytes("LOADER+");
    script.greetingDelayMs = 5;
    script.greetingGapMs = 1;
    fake::Target target(Com3(), script);
    const RunResult r = RunWith({"-COM", "3"});
    ASSERT_FALSE(r.stuck);
    EXPECT_EQ(r.status, 0) << r.out;

    const int bootSilence = kFirstRelease ? 1000 : 500;
    const std::string reopenTimeouts = kFirstRelease ? "500/500/500" : "5000/0/5000";
    const int greetingSilence = kFirstRelease ? 1000 : 5000;

    std::ostringstream want;
    const int closing = 100 + bootSilence;
    want << "@0 open\n@0 setup\n@0 state\n@0 timeouts 500/" << (kFirstRelease ? 500 : 0) << "/500\n"
         << "@0 write 6\n@0 sleep 100\n";
    for (int i = 0; i < 4; ++i) want << "@100 read 1 until 100\n";
    want << "@100 read 0 until " << closing << "\n";
    want << "@" << closing << " close\n@" << closing << " sleep 500\n";
    int attempt = closing + 500;
    for (int i = 0; i < 4; ++i, attempt += 200)
        want << "@" << attempt << " open-fail\n@" << attempt << " sleep 200\n";
    want << "@" << attempt << " open\n@" << attempt << " setup\n@" << attempt << " state\n@" << attempt
         << " timeouts " << reopenTimeouts << "\n";
    want << "@" << attempt << " read 1 until " << attempt + 5 << "\n";
    for (int i = 1; i < 7; ++i)
        want << "@" << attempt + 4 + i << " read 1 until " << attempt + 5 + i << "\n";
    const int lastGreetingByte = attempt + 11;
    const int record = lastGreetingByte + greetingSilence;
    want << "@" << lastGreetingByte << " read 0 until " << record << "\n";
    want << "@" << record << " write 5\n@" << record << " read 1 until " << record + 1 << "\n";
    want << "@" << record + 1 << " pause\n@" << record + 1 << " close\n";
    EXPECT_EQ(Timeline(Fake().events), want.str());

    // One dot per failed attempt, each printed after its 200 ms and before the next attempt.
    EXPECT_NE(r.out.find(kLabel3 + " closed.\n...." + kLabel3 + " opened.\n"), std::string::npos) << r.out;
    const auto opens = Fake().CallsOf(Call::kCreateFile);
    ASSERT_EQ(opens.size(), 6u);
    for (std::size_t i = 2; i < opens.size(); ++i)
        EXPECT_EQ(opens[i].outputSize, opens[i - 1].outputSize + 1) << "attempt " << i;
    const auto& ev = Fake().events;
    for (std::size_t i = 1; i < ev.size(); ++i) {
        if (ev[i].call == Call::kSleep && ev[i].count == 200) {
            EXPECT_EQ(ev[i - 1].call, Call::kCreateFile);
            EXPECT_EQ(ev[i].outputSize, ev[i - 1].outputSize) << "the dot follows the wait";
        }
    }

    // Every opening names the same device; the record arrived whole.
    for (const Event& e : opens) EXPECT_EQ(e.name, kCom3);
    ASSERT_EQ(target.records().size(), 1u);
    EXPECT_EQ(target.records()[0], (fake::Bytes{0x00, 0x11, 0x22, 0x33, 0x44}));
}

// What each profile still takes when the target answers late.
TEST_F(RunTest, LateAnswers) {
    const std::string loaderFailed = "\nLoader start failed.\n";
    const std::string notResponding = "\nFailed: Target is not responding.\n";
    const std::string updated = "Target updated successfully.\n";
    const struct {
        const char* what;
        std::function<void(fake::TargetScript&)> script;
        int status[2];            // current, first release
        std::string ending[2];    // how the output ends before the pause prompt
    } cases[] = {
        {"greeting begins 2 s after the reopening", [](fake::TargetScript& s) { s.greetingDelayMs = 2000; },
         {0, -1}, {updated, loaderFailed}},
        {"greeting begins 4.9 s after the reopening", [](fake::TargetScript& s) { s.greetingDelayMs = 4900; },
         {0, -1}, {updated, loaderFailed}},
        {"greeting begins 5.1 s after the reopening", [](fake::TargetScript& s) { s.greetingDelayMs = 5100; },
         {-1, -1}, {loaderFailed, loaderFailed}},
        {"greeting bytes 1.5 s apart", [](fake::TargetScript& s) {
             s.greeting = fake::ToBytes("L+");
             s.greetingGapMs = 1500;
         },
         {0, -1}, {updated, loaderFailed}},
        {"status byte 1.5 s after the record", [](fake::TargetScript& s) { s.statuses = {{0, 1500}}; },
         {0, -1}, {updated, notResponding}},
        {"status byte 4.9 s after the record", [](fake::TargetScript& s) { s.statuses = {{0, 4900}}; },
         {0, -1}, {updated, notResponding}},
        {"status byte 5.1 s after the record", [](fake::TargetScript& s) { s.statuses = {{0, 5100}}; },
         {-1, -1}, {notResponding, notResponding}},
    };
    const int p = kFirstRelease ? 1 : 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fake().Reset();
        fake::TargetScript script;
        c.script(script);
        fake::Target target(Com3(), script);
        const RunResult r = RunWith({"-COM", "3"});
        ASSERT_FALSE(r.stuck);
        EXPECT_EQ(r.status, c.status[p]);
        const std::string& ending = c.ending[p];
        EXPECT_TRUE(r.out.size() >= ending.size() && r.out.compare(r.out.size() - ending.size(), ending.size(), ending) == 0)
            << r.out;
        EXPECT_EQ(r.pauses, 1);
    }
}

// A boot reply whose first byte comes 800 ms after the first read began: the current profile
// has stopped listening (and the byte is lost with the closing), the first release shows it.
TEST_F(RunTest, LateBootReply) {
    fake::TargetScript script;
    script.bootReply = fake::ToBytes("X");
    script.bootReplyDelayMs = 100 + 800;
    fake::Target target(Com3(), script);
    const RunResult r = RunWith({"-COM", "3"});
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string dump = kFirstRelease ? "58 1: X" : "";
    EXPECT_NE(r.out.find(kLabel3 + " opened.\n" + dump + kLabel3 + " closed.\n"), std::string::npos) << r.out;
}

std::string Dump(const fake::Bytes& bytes) {
    std::string out;
    char hex[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(hex, sizeof hex, "%02X ", b);
        out += hex;
    }
    return out;
}

// The boot reply's summary by length: the whole reply in the current profile; in the first
// release an 8-bit count and the text of the first 256 positions, which later bytes overwrite.
TEST_F(RunTest, BootReplySummaryByLength) {
    auto reply = [](std::size_t n) {
        fake::Bytes bytes(n);
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>('A' + i % 26);
        return bytes;
    };
    auto text = [](const fake::Bytes& b, std::size_t from, std::size_t to) {
        return std::string(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
    };
    for (std::size_t n : {255u, 256u, 300u, 1024u}) {
        SCOPED_TRACE(n);
        Fake().Reset();
        fake::TargetScript script;
        script.bootReply = reply(n);
        fake::Target target(Com3(), script);
        const RunResult r = RunWith({"-COM", "3"});
        EXPECT_EQ(r.status, 0);

        const fake::Bytes& b = script.bootReply;
        std::string summary;
        if (!kFirstRelease) {
            summary = std::to_string(n) + ": " + text(b, 0, n);
        } else if (n == 300) {
            // Positions 0 to 43 hold bytes 257 to 300, positions 44 to 255 bytes 45 to 256.
            summary = "44: " + text(b, 256, 300) + text(b, 44, 256);
        } else if (n % 256 != 0) {
            summary = std::to_string(n % 256) + ": " + text(b, 0, n);
        }
        const std::string expected = kLabel3 + " opened.\n" + Dump(b) + summary + kLabel3 + " closed.\n";
        EXPECT_NE(r.out.find(expected), std::string::npos) << r.out.substr(0, 400);
    }
}

// Without -COM: the first release opens COM1 and reads nothing; the current profile asks.
TEST_F(RunTest, PortWithoutOption) {
    Fake().AddDevice("\\\\.\\COM1");
    Com3();
    const RunResult r = RunWith({}, "3\n");
    const auto opens = Fake().CallsOf(Call::kCreateFile);
    ASSERT_GE(opens.size(), 1u);
    if (kFirstRelease) {
        EXPECT_EQ(opens[0].name, "\\\\.\\COM1");
        EXPECT_EQ(r.stdinOffset, 0) << "standard input was read";
        EXPECT_EQ(r.out.find("Serial port number/name? "), std::string::npos);
        EXPECT_NE(r.out.find("COM1 opened.\n"), std::string::npos) << r.out;
    } else {
        EXPECT_EQ(opens[0].name, kCom3);
        EXPECT_NE(r.out.find("Serial port number/name? " + kCom3 + " opened.\n"), std::string::npos) << r.out;
    }
}

// Every way a run ends: its message, whether the upgrade file is still open at the pause
// prompt, the pause prompt, the port closed after it, and the exit status.
TEST_F(RunTest, OutcomeRows) {
    enum class Port { kNone, kNeverOpened, kClosedAfterPause };
    const std::string usageEnd = "  -COM x          Communications port number, default 1 (COM1)\n\n";
    const std::string longReplyEnd = "41 41 41 ";
    const struct {
        int row;
        bool bothProfiles;
        std::vector<std::string> args;  // "FILE" stands for the upgrade file
        std::function<void(fake::TargetScript&)> script;
        std::string message;            // how the output ends
        bool fileOpenAtPause;
        bool pause;
        Port port;
        int status;
        const char* text = "00 11 22 33 44\n";  // the upgrade file
    } rows[] = {
        {1, true, {}, nullptr, usageEnd, false, true, Port::kNone, -1},
        {1, true, {"FILE", "other.hex"}, nullptr, usageEnd, false, true, Port::kNone, -1},
        {2, true, {"/nonexistent/none.hex"}, nullptr, "Error: File '/nonexistent/none.hex' not found.\n", false,
         true, Port::kNone, -1},
        {2, true, {"-COM", "3"}, nullptr, "Error: File '(null)' not found.\n", false, true, Port::kNone, -1},
        {3, false, {"FILE"}, nullptr, "Serial port number/name? No ports specified, exiting...\n", true, false,
         Port::kNone, 0},
        {4, true, {"FILE", "-COM", "4"}, nullptr,
         "Error: " + std::string(kFirstRelease ? "COM4" : "\\\\.\\COM4") + " in use or does not exist.\n", false,
         true, Port::kNeverOpened, -1},
        {5, false, {"FILE", "-COM", "3"}, [](fake::TargetScript& s) { s.bootReply = fake::Bytes(1025, 'A'); },
         longReplyEnd, true, true, Port::kClosedAfterPause, -1},
        {6, true, {"FILE", "-COM", "3"}, [](fake::TargetScript& s) { s.greeting = fake::ToBytes("LOADER+\r\n"); },
         "\nLoader start failed.\n", false, true, Port::kClosedAfterPause, -1},
        {6, true, {"FILE", "-COM", "3"}, [](fake::TargetScript& s) { s.greeting.clear(); },
         kLabel3 + " opened.\n\nLoader start failed.\n", false, true, Port::kClosedAfterPause, -1},
        {7, true, {"FILE", "-COM", "3"}, [](fake::TargetScript& s) { s.statuses = {{-1, 0}}; },
         "\nFailed: Target is not responding.\n", false, true, Port::kClosedAfterPause, -1},
        {8, true, {"FILE", "-COM", "3"}, [](fake::TargetScript& s) { s.statuses = {{255, 1}}; },
         "\nError. Error code 255.\n", false, true, Port::kClosedAfterPause, -1},
        {9, true, {"FILE", "-COM", "3"}, [](fake::TargetScript&) {},
         "\rTransferring.. 100% done.  \nTarget updated successfully.\n", false, true, Port::kClosedAfterPause, 0},
        // Images refused after the greeting, before any record.
        {10, true, {"FILE", "-COM", "3"}, [](fake::TargetScript&) {}, ": LOADER+\nError: Upgrade image is empty.\n",
         false, true, Port::kClosedAfterPause, -1, "\xEF\xBB\xBF" "00 11 22 33 44\n"},
        {11, true, {"FILE", "-COM", "3"}, [](fake::TargetScript&) {},
         ": LOADER+\nError: Upgrade image ends inside a record.\n", false, true, Port::kClosedAfterPause, -1,
         "00 11 22 33 44 01 11 22 G3\n"},
        // A port text that the device path cannot hold whole: not even its cut form is opened.
        {4, true, {"FILE", "-COM", "COM" + std::string(297, '3')}, nullptr,
         "Error: " + (kFirstRelease ? "COM" + std::string(297, '3') : "\\\\.\\COM" + std::string(248, '3')) +
             " in use or does not exist.\n",
         false, true, Port::kNone, -1},
    };
    for (const auto& row : rows) {
        if (kFirstRelease && !row.bothProfiles) continue;
        SCOPED_TRACE("row " + std::to_string(row.row));
        Fake().Reset();
        // A fresh file each time: rows 3 and 5 leave theirs open to the end of the program.
        const std::string file = fake::TempFile(row.text);
        std::vector<std::string> args = row.args;
        for (std::string& a : args)
            if (a == "FILE") a = file;
        fake::TargetScript script;
        if (row.script) row.script(script);
        fake::Target target(Com3(), script);

        const RunResult r = RunProgram(args, file);
        ASSERT_FALSE(r.stuck);
        EXPECT_EQ(r.status, row.status);
        EXPECT_GE(r.out.size(), row.message.size());
        EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), row.message.size())), row.message);
        EXPECT_EQ(r.pauses, row.pause ? 1 : 0);
        if (row.pause) {
            const auto pause = Fake().CallsOf(Call::kPausePrompt);
            ASSERT_EQ(pause.size(), 1u);
            EXPECT_EQ(pause[0].outputSize, static_cast<long long>(r.out.size()))
                << "the message comes before the pause prompt, nothing after it";
            EXPECT_EQ(r.fileOpenAtPause, row.fileOpenAtPause);
        }
        EXPECT_EQ(Fake().OpenHandles(), 0);
        const auto& ev = Fake().events;
        switch (row.port) {
            case Port::kNone:
                EXPECT_EQ(Fake().Count(Call::kCreateFile), 0u);
                break;
            case Port::kNeverOpened:
                EXPECT_EQ(Fake().Count(Call::kCloseHandle), 0u);
                EXPECT_EQ(r.portsOpenAtPause, 0);
                break;
            case Port::kClosedAfterPause:
                ASSERT_GE(ev.size(), 2u);
                EXPECT_EQ(ev[ev.size() - 2].call, Call::kPausePrompt);
                EXPECT_EQ(ev.back().call, Call::kCloseHandle);
                EXPECT_EQ(r.portsOpenAtPause, 1) << "the port is held while the pause prompt waits";
                break;
        }
        if (row.row == 3 || row.row == 5) {
            EXPECT_TRUE(fake::FileOpenInProcess(file)) << "left open until the program ends";
        }
        if (row.row == 7 || row.row == 8 || row.row == 9) {
            EXPECT_EQ(target.Received(), (fake::Bytes{0x00, 0x11, 0x22, 0x33, 0x44}));
        } else {
            EXPECT_EQ(target.Received(), fake::Bytes{}) << "nothing after the greeting";
        }
        unlink(file.c_str());
    }
}

}  // namespace
