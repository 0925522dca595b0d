// Runs ended by a signal, end to end: both programs against the simulated target on a
// pseudo-terminal, as the unprivileged user 65534 when the tests run as root (root passes a
// terminal's exclusive flag, so it would never see one that a killed run left behind).
//
// The simulator plays with --start-over, so one pseudo-terminal outlives the killed run and
// serves the next one, as a board emulator's port does: the next run by the same user must open
// it and update the target.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "builds.h"
#include "console.h"
#include "harness.h"
#include "user_sim.h"

namespace {

using namespace console;

const std::string kSuccess = "Target updated successfully.\n";
const std::string kPausePrompt = "Press any key to continue . . . ";

using e2e::Build;

const Build kCurrent{"Current", false};
const Build kFirstRelease{"FirstRelease", true};

// The program as that user; `wrapper` are as_user's own options.
std::vector<std::string> AsUser(const Build& b, const std::string& image, const e2e::Simulator& sim,
                                std::vector<std::string> wrapper = {}) {
    wrapper.insert(wrapper.end(), {"--", b.Program(), image, "-COM", sim.link()});
    return wrapper;
}

std::string Image(const e2e::Simulator& sim) { return sim.WriteFile("image.txt", e2e::ImageText(e2e::Record(1, 0x30))); }

// Another run by the same user updates the target through the same port.
void ExpectNextRunUpdates(const Build& b, UserSim& sim, const std::string& image) {
    ASSERT_TRUE(sim.StartOver()) << sim.Log();
    e2e::RunOptions options;
    options.timeoutMs = 90000;
    const e2e::RunResult r = e2e::Run(E2E_AS_USER, AsUser(b, image, sim), options);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(kSuccess + kPause), std::string::npos) << r.out;
    EXPECT_EQ(e2e::Hex(sim.Received()), e2e::Hex(e2e::ExpectedTransfer(sim.ReadFile("image.txt"))));
}

// Waits until `text` has appeared `count` times in the output.
bool WaitForCount(const e2e::Process& p, const std::string& text, int count, int timeoutMs) {
    const double deadline = e2e::NowMs() + timeoutMs;
    for (;;) {
        const std::string out = p.Output();
        int seen = 0;
        for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++seen;
        if (seen >= count) return true;
        if (e2e::NowMs() >= deadline) return false;
        e2e::SleepMs(5);
    }
}

// Where a run is when the signal comes, with the target behaviour that holds it there.
enum class Point { kOpened, kBootReply, kReopenLoop, kGreeting, kTransfer, kPausePrompt };

struct Killed {
    Build build;
    Point point;
    int signal;
};

void PrintTo(const Killed& k, std::ostream* os) {
    *os << k.build.name << " at point " << static_cast<int>(k.point) << ", signal " << k.signal;
}

std::vector<std::string> FlagsFor(Point point) {
    switch (point) {
        case Point::kOpened: return {"--boot-reply", "4F 4B", "--boot-reply-delay", "300"};
        case Point::kBootReply: return {"--boot-reply", "4F 4B"};
        case Point::kReopenLoop: return {"--restart-gone", "3000"};
        case Point::kGreeting: return {"--greeting-delay", "400"};
        case Point::kTransfer: return {"--status-delay", "600"};
        case Point::kPausePrompt: return {};
    }
    return {};
}

// Until the run has reached the point: it is then waiting there.
bool WaitForPoint(const e2e::Process& p, Point point, const std::string& label) {
    switch (point) {
        case Point::kOpened: return p.WaitForOutput(label + " opened.\n", 30000);
        case Point::kBootReply: return p.WaitForOutput("4F 4B ", 30000);
        case Point::kReopenLoop: return p.WaitForOutput(label + " closed.\n.", 30000);
        case Point::kGreeting: return p.WaitForOutput(" closed.\n", 30000) && WaitForCount(p, " opened.\n", 2, 30000);
        case Point::kTransfer: return p.WaitForOutput("Transferring", 30000);
        case Point::kPausePrompt: return p.WaitForOutput(kPausePrompt, 30000);
    }
    return false;
}

class KilledRun : public ::testing::TestWithParam<Killed> {};

// The run ends by the signal itself (its parent's wait status says so), and it has let go of
// the port: the next run opens it and updates the target.
TEST_P(KilledRun, EndsByTheSignalAndLeavesThePortUsable) {
    const Killed& k = GetParam();
    UserSim sim(FlagsFor(k.point), k.build);
    ASSERT_TRUE(sim.ok()) << sim.error();
    const std::string image = Image(sim);

    e2e::Process p(E2E_AS_USER, AsUser(k.build, image, sim), e2e::Process::Stdin::Pipe);
    ASSERT_TRUE(WaitForPoint(p, k.point, k.build.Label(sim))) << p.Output() << p.Errors();
    p.Signal(k.signal);
    const e2e::RunResult r = p.Wait(10000);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, k.signal) << "exit " << r.exitCode << "\n" << r.out << r.err;

    ExpectNextRunUpdates(k.build, sim, image);
}

// Every signal, and every point in each build, at least once.
std::vector<Killed> KilledCases() {
    const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    const Point points[] = {Point::kOpened, Point::kBootReply, Point::kReopenLoop,
                            Point::kGreeting, Point::kTransfer, Point::kPausePrompt};
    std::vector<Killed> cases;
    for (const Build& b : {kCurrent, kFirstRelease}) {
        for (int i = 0; i < 6; ++i) cases.push_back({b, points[i], signals[(i + (b.firstRelease ? 2 : 0)) % 4]});
    }
    // Every other signal whose default action ends the program, each once, while the port is
    // held: the fault signals too, sent from outside as a fault would deliver them.
    const int others[] = {SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGABRT, SIGSEGV, SIGBUS};
    const Point held[] = {Point::kBootReply, Point::kGreeting, Point::kTransfer, Point::kPausePrompt};
    int n = 0;
    for (const int sig : others) {
        cases.push_back({n % 2 == 0 ? kCurrent : kFirstRelease, held[n % 4], sig});
        ++n;
    }
    return cases;
}

std::string SignalName(int sig) {
    static const std::pair<int, const char*> kNames[] = {
        {SIGINT, "SIGINT"},   {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"},   {SIGQUIT, "SIGQUIT"},
        {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"},
        {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"}, {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},
        {SIGABRT, "SIGABRT"}, {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}};
    for (const auto& [number, name] : kNames)
        if (number == sig) return name;
    return "signal" + std::to_string(sig);
}

std::string KilledName(const ::testing::TestParamInfo<Killed>& info) {
    static const char* const kPoints[] = {"Opened", "BootReply", "ReopenLoop", "Greeting", "Transfer", "PausePrompt"};
    return std::string(info.param.build.name) + "_" + kPoints[static_cast<int>(info.param.point)] + "_" +
           SignalName(info.param.signal);
}

INSTANTIATE_TEST_SUITE_P(Signals, KilledRun, ::testing::ValuesIn(KilledCases()), KilledName);

class Runs : public ::testing::TestWithParam<Build> {};

// A run that holds the port at its pause prompt keeps another run of the same user out; once
// it has ended normally, the port is free again.
TEST_P(Runs, HeldPortIsRefusedUntilTheHolderEnds) {
    const Build& b = GetParam();
    UserSim sim({}, b);
    ASSERT_TRUE(sim.ok()) << sim.error();
    const std::string image = Image(sim);

    e2e::Process holder(E2E_AS_USER, AsUser(b, image, sim), e2e::Process::Stdin::Pipe);
    ASSERT_TRUE(holder.WaitForOutput(kPausePrompt, 30000)) << holder.Output();
    const e2e::RunResult refused = e2e::Run(E2E_AS_USER, AsUser(b, image, sim));
    EXPECT_EQ(refused.out, kBanner + "Error: " + b.Label(sim) + " in use or does not exist.\n" + kPause);
    EXPECT_EQ(refused.exitCode, e2e::kExitFailure);

    ASSERT_TRUE(holder.Write("k"));
    const e2e::RunResult ended = holder.Wait(10000);
    EXPECT_EQ(ended.exitCode, 0) << ended.out;

    ExpectNextRunUpdates(b, sim, image);
}

// Output into a pipe whose reader has gone (`| head -n 3`): the next write raises SIGPIPE
// while the run holds the port, the run ends by it, and the port is free for the next run.
TEST_P(Runs, BrokenOutputPipeEndsTheRunAndLeavesThePortUsable) {
    const Build& b = GetParam();
    UserSim sim({"--boot-reply", "4F 4B", "--boot-reply-delay", "300"}, b);
    ASSERT_TRUE(sim.ok()) << sim.error();
    const std::string image = Image(sim);

    // head takes the banner's two lines and the opening's, then leaves; bash reports how the
    // program ended.
    std::vector<std::string> words = {"/bin/bash", "-c", "\"$@\" | head -n 3 >/dev/null; echo \"status ${PIPESTATUS[0]}\"",
                                      "bash", b.Program(), image, "-COM", sim.link()};
    std::vector<std::string> wrapper = {"--"};
    wrapper.insert(wrapper.end(), words.begin(), words.end());
    e2e::RunOptions options;
    options.timeoutMs = 30000;
    const e2e::RunResult r = e2e::Run(E2E_AS_USER, wrapper, options);
    EXPECT_EQ(r.out, "status " + std::to_string(128 + SIGPIPE) + "\n") << r.err;

    ExpectNextRunUpdates(b, sim, image);
}

// SIGHUP ignored when the run starts (as under nohup) stays ignored: the run goes on.
TEST_P(Runs, SignalIgnoredAtStartStaysIgnored) {
    const Build& b = GetParam();
    UserSim sim({}, b);
    ASSERT_TRUE(sim.ok()) << sim.error();
    const std::string image = Image(sim);

    const std::string hup = std::to_string(SIGHUP);
    e2e::Process p(E2E_AS_USER, AsUser(b, image, sim, {"--ignore", hup}), e2e::Process::Stdin::Pipe);
    ASSERT_TRUE(p.WaitForOutput(kPausePrompt, 30000)) << p.Output();
    p.Signal(SIGHUP);
    e2e::SleepMs(300);
    EXPECT_TRUE(p.Running());
    ASSERT_TRUE(p.Write("k"));
    const e2e::RunResult r = p.Wait(10000);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find(kSuccess + kPause), std::string::npos) << r.out;
}

// Ctrl-C at the pause prompt on a terminal: the prompt had turned echo and line editing off,
// and the killed run turns them back on.
TEST_P(Runs, InterruptAtThePausePromptRestoresTheConsole) {
    const Build& b = GetParam();
    UserSim sim({}, b);
    ASSERT_TRUE(sim.ok()) << sim.error();
    const std::string image = Image(sim);

    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string console = ptsname(master);
    const int slave = open(console.c_str(), O_RDWR | O_NOCTTY);  // to watch the console's mode
    ASSERT_GE(slave, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    ASSERT_EQ(before.c_lflag & (ECHO | ICANON), static_cast<tcflag_t>(ECHO | ICANON));

    e2e::Process p(E2E_AS_USER, AsUser(b, image, sim, {"--stdin", console}));
    ASSERT_TRUE(p.WaitForOutput(kPausePrompt, 30000)) << p.Output() << p.Errors();
    termios now{};
    const double deadline = e2e::NowMs() + 5000;
    do {
        ASSERT_EQ(tcgetattr(slave, &now), 0);
    } while ((now.c_lflag & ECHO) != 0 && e2e::NowMs() < deadline && (e2e::SleepMs(5), true));
    EXPECT_EQ(now.c_lflag & (ECHO | ICANON), 0u) << "the pause prompt waits for one key, unechoed";

    p.Signal(SIGINT);
    const e2e::RunResult r = p.Wait(10000);
    EXPECT_EQ(r.signal, SIGINT);
    ASSERT_EQ(tcgetattr(slave, &now), 0);
    EXPECT_EQ(now.c_lflag & (ECHO | ICANON), static_cast<tcflag_t>(ECHO | ICANON));
    EXPECT_EQ(now.c_lflag, before.c_lflag);
    close(slave);
    close(master);
}

INSTANTIATE_TEST_SUITE_P(Builds, Runs, ::testing::Values(kCurrent, kFirstRelease),
                         [](const ::testing::TestParamInfo<Build>& info) { return std::string(info.param.name); });

}  // namespace
