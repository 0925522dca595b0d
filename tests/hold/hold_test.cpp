// A run touches its target and nothing else, end to end against the simulated target on a
// pseudo-terminal: closed standard descriptors, a second run for a held device (by the same
// name or by a link, as root and as the unprivileged user 65534), UUCP lock files, the
// program's own terminal refused, and the pause prompt after a stop and fg.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "builds.h"
#include "console.h"
#include "harness.h"
#include "user_sim.h"

namespace {

using namespace console;
using e2e::Build;

const Build kCurrent{"Current", false};
const Build kFirstRelease{"FirstRelease", true};
const std::string kSuccess = "Target updated successfully.\n";
const std::string kPausePrompt = "Press any key to continue . . . ";

std::string RealPath(const std::string& path) {
    char real[PATH_MAX];
    return realpath(path.c_str(), real) != nullptr ? real : path;
}

// The run's UUCP lock file of the simulator's port, as minicom names it: LCK..pts_N.
std::string LockFileOf(const e2e::Simulator& sim) {
    std::string name = RealPath(sim.link()).substr(std::strlen("/dev/"));
    for (char& c : name) c = c == '/' ? '_' : c;
    return "/run/lock/LCK.." + name;
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Who runs the programs: root, or the unprivileged user 65534 (root passes a terminal's
// exclusive flag, so only the run's own hold keeps a second run of root out).
enum class User { kRoot, kNobody };

struct Runner {
    Build build;
    User user;

    std::string Program() const { return user == User::kNobody ? E2E_AS_USER : build.Program(); }
    std::vector<std::string> Args(const std::vector<std::string>& args) const {
        std::vector<std::string> all;
        if (user == User::kNobody) all = {"--", build.Program()};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    e2e::RunResult Run(const std::vector<std::string>& args) const {
        e2e::RunOptions options;
        options.timeoutMs = 90000;
        return e2e::Run(Program(), Args(args), options);
    }
};

void PrintTo(const Runner& r, std::ostream* os) { *os << r.build.name << (r.user == User::kNobody ? "_nobody" : "_root"); }

std::string RunnerName(const ::testing::TestParamInfo<Runner>& info) {
    return std::string(info.param.build.name) + (info.param.user == User::kNobody ? "AsNobody" : "AsRoot");
}

std::string Image(const e2e::Simulator& sim) {
    return sim.WriteFile("image.txt", e2e::ImageText(e2e::Record(1, 0x30) + e2e::Record(1, 0x60)));
}

std::string Refusal(const Build& b, const std::string& portText) {
    return kBanner + "Error: " + (b.firstRelease ? portText : DevicePath(portText)) + " in use or does not exist.\n" + kPause;
}

// The first run ends as it would have alone: success, the whole image received.
void ExpectUnharmed(e2e::Process& first, const e2e::Simulator& sim, const std::string& image) {
    const e2e::RunResult r = first.Wait(60000);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(kSuccess + kPause), std::string::npos) << r.out;
    EXPECT_EQ(e2e::Hex(sim.Received()), e2e::Hex(e2e::ExpectedTransfer(sim.ReadFile(image.substr(image.rfind('/') + 1)))));
}

class SecondRun : public ::testing::TestWithParam<Runner> {};

// While the first run waits for the greeting (held there, stopped), a second one by the same
// name ends at once.
TEST_P(SecondRun, AtTheGreetingIsRefused) {
    const Runner& run = GetParam();
    UserSim sim({"--greeting-delay", "300"}, run.build, run.user == User::kNobody);
    ASSERT_TRUE(sim.ok()) << sim.error();
    const std::string image = Image(sim);
    e2e::Process first(run.Program(), run.Args({image, "-COM", sim.link()}));
    ASSERT_TRUE(first.WaitForOutput(" closed.\n" + run.build.Label(sim) + " opened.\n", 30000)) << first.Output();
    first.Signal(SIGSTOP);

    const e2e::RunResult second = run.Run({image, "-COM", sim.link()});
    EXPECT_EQ(second.out, Refusal(run.build, sim.link()));
    EXPECT_EQ(second.exitCode, e2e::kExitFailure);
    first.Signal(SIGCONT);
    ExpectUnharmed(first, sim, image);
}

// In the gap of the hand-over (the first run held there, stopped, after its close), a second
// run by the device's own path is refused without opening the port, whose target would take
// it for the reopening and greet it. A first run killed there leaves nothing that blocks the
// next run: its lock is gone with it, its lock file names a process that is gone.
TEST_P(SecondRun, InTheGapIsRefusedAndAKilledHolderBlocksNothing) {
    const Runner& run = GetParam();
    UserSim sim({"--boot-reply", "4F 4B"}, run.build, run.user == User::kNobody);
    ASSERT_TRUE(sim.ok()) << sim.error();
    const std::string image = Image(sim);
    const std::string device = RealPath(sim.link());
    e2e::Process first(run.Program(), run.Args({image, "-COM", sim.link()}));
    ASSERT_TRUE(first.WaitForOutput(" closed.\n", 30000)) << first.Output();
    first.Signal(SIGSTOP);

    // The device itself, not the link (the first release takes a text without COM as a number:
    // a link of its own that leads straight to the device).
    std::string port = device;
    if (run.build.firstRelease) {
        port = sim.dir() + "/COM-device";
        ASSERT_EQ(symlink(device.c_str(), port.c_str()), 0);
    }
    const e2e::RunResult second = run.Run({image, "-COM", port});
    EXPECT_EQ(second.out, Refusal(run.build, port));
    EXPECT_EQ(second.exitCode, e2e::kExitFailure);
    first.Signal(SIGCONT);
    ExpectUnharmed(first, sim, image);

    // Again, and this time the first run is killed in the gap.
    ASSERT_TRUE(sim.StartOver()) << sim.Log();
    e2e::Process killed(run.Program(), run.Args({image, "-COM", sim.link()}));
    ASSERT_TRUE(killed.WaitForOutput(" closed.\n", 30000)) << killed.Output();
    killed.Signal(SIGSTOP);
    killed.Signal(SIGKILL);
    EXPECT_EQ(killed.Wait(10000).signal, SIGKILL);
    ASSERT_TRUE(sim.StartOver()) << sim.Log();
    const e2e::RunResult next = run.Run({image, "-COM", sim.link()});
    EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
    EXPECT_NE(next.out.find(kSuccess), std::string::npos) << next.out;
}

// During the transfer, a second run by another link to the same device is refused.
TEST_P(SecondRun, DuringTheTransferByAnotherLinkIsRefused) {
    const Runner& run = GetParam();
    UserSim sim({"--status-delay", "700"}, run.build, run.user == User::kNobody);
    ASSERT_TRUE(sim.ok()) << sim.error();
    const std::string image = Image(sim);
    const std::string byId = sim.dir() + "/COM-by-id-link";
    ASSERT_EQ(symlink(sim.link().c_str(), byId.c_str()), 0);
    e2e::Process first(run.Program(), run.Args({image, "-COM", sim.link()}));
    ASSERT_TRUE(first.WaitForOutput("Transferring", 30000)) << first.Output();

    const e2e::RunResult second = run.Run({image, "-COM", byId});
    EXPECT_EQ(second.out, Refusal(run.build, byId));
    EXPECT_EQ(second.exitCode, e2e::kExitFailure);
    ExpectUnharmed(first, sim, image);
}

INSTANTIATE_TEST_SUITE_P(Runs, SecondRun,
                         ::testing::Values(Runner{kCurrent, User::kRoot}, Runner{kCurrent, User::kNobody},
                                           Runner{kFirstRelease, User::kRoot}, Runner{kFirstRelease, User::kNobody}),
                         RunnerName);

class Descriptors : public ::testing::TestWithParam<Build> {};

// Started with standard input and output (and error) closed, the run opens nothing onto them:
// the target gets the boot command and the records, and no text of the program's.
TEST_P(Descriptors, ClosedStandardDescriptorsKeepTheTextOffThePort) {
    const Build& b = GetParam();
    for (const std::string closing : {"<&- >&-", "<&- >&- 2>&-"}) {
        e2e::TempDir files;
        e2e::Simulator sim({"--line-settings", files.File("settings.txt")}, b.LinkName());
        ASSERT_TRUE(sim.ok()) << sim.error();
        const std::string image = Image(sim);
        e2e::RunOptions options;
        options.timeoutMs = 90000;
        const e2e::RunResult r =
            e2e::Run("/bin/bash", {"-c", "\"$@\" " + closing, "bash", b.Program(), image, "-COM", sim.link()}, options);
        EXPECT_EQ(r.exitCode, 0) << closing << "\n" << r.out << r.err;
        EXPECT_EQ(r.out, "") << closing;
        EXPECT_EQ(sim.WaitExit(10000), 0) << closing << "\n" << sim.Log();
        EXPECT_EQ(e2e::Hex(sim.Received()), e2e::Hex(e2e::ExpectedTransfer(sim.ReadFile("image.txt")))) << closing;
        EXPECT_EQ(files.ReadFile("settings.txt"), "boot 115200 8N1\nloader 115200 8N1\n") << closing;
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, Descriptors, ::testing::Values(kCurrent, kFirstRelease),
                         [](const ::testing::TestParamInfo<Build>& info) { return std::string(info.param.name); });

// Standard input closed at the port prompt reads as input at its end.
TEST(Descriptors, ClosedStandardInputAtThePortPromptNamesNoPort) {
    e2e::TempDir dir;
    const std::string image = dir.WriteFile("image.txt", "00 00 00 00 00\n");
    const e2e::RunResult r = e2e::Run("/bin/bash", {"-c", "\"$@\" <&-", "bash", e2e::UpdatePath(), image});
    EXPECT_EQ(r.out, kBanner + kPrompt + "No ports specified, exiting...\n");
    EXPECT_EQ(r.exitCode, 0);
}

// UUCP lock files: one that names a living process refuses the port, in ASCII as minicom
// writes it or as a 4-byte PID; one whose process is gone is replaced.
TEST(LockFiles, LiveLockRefusesAndStaleLockIsReplaced) {
    if (!Exists("/run/lock")) GTEST_SKIP() << "no /run/lock";
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    const auto ascii = [](pid_t pid) {
        char text[16];
        std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
        return std::string(text);
    };
    const auto binary = [](pid_t pid) {
        const std::int32_t value = pid;
        return std::string(reinterpret_cast<const char*>(&value), sizeof value);
    };
    const struct {
        const char* what;
        std::string content;
        bool refused;
    } locks[] = {
        {"ascii, living", ascii(getpid()), true},
        {"minicom's, living", ascii(getpid()).insert(10, " minicom root"), true},
        {"binary, living", binary(getpid()), true},
        {"ascii, gone", ascii(gone), false},
        {"binary, gone", binary(gone), false},
    };
    for (const auto& lock : locks) {
        e2e::TempDir files;
        e2e::Simulator sim({"--events", files.File("events.txt")});
        ASSERT_TRUE(sim.ok()) << sim.error();
        const std::string image = Image(sim);
        const std::string lockFile = LockFileOf(sim);
        // Written whole under another name in the lock folder, then put in place.
        const std::string written = lockFile + ".test";
        FILE* f = std::fopen(written.c_str(), "wb");
        ASSERT_NE(f, nullptr) << written;
        ASSERT_EQ(std::fwrite(lock.content.data(), 1, lock.content.size(), f), lock.content.size());
        ASSERT_EQ(std::fclose(f), 0);
        ASSERT_EQ(std::rename(written.c_str(), lockFile.c_str()), 0) << lockFile;
        const e2e::RunResult r = e2e::Run(e2e::UpdatePath(), {image, "-COM", sim.link()});
        if (lock.refused) {
            EXPECT_EQ(r.out, Refusal(kCurrent, sim.link())) << lock.what;
            EXPECT_EQ(files.ReadFile("events.txt"), "") << lock.what << ": the port was opened";
            EXPECT_TRUE(Exists(lockFile)) << lock.what;
        } else {
            EXPECT_EQ(r.exitCode, 0) << lock.what << "\n" << r.out;
            EXPECT_FALSE(Exists(lockFile)) << lock.what << ": the run's own lock file is left";
        }
        (void)unlink(lockFile.c_str());
    }
}

// The run's own lock file holds its PID while it runs and is gone after it, however it ends.
TEST(LockFiles, RunsOwnLockFileLastsAsLongAsTheRun) {
    if (!Exists("/run/lock")) GTEST_SKIP() << "no /run/lock";
    const struct {
        const char* what;
        std::vector<std::string> target;
        const char* waitFor;
        int signal;  // 0: a key at the pause prompt
    } endings[] = {
        {"success", {}, "Press any key", 0},
        {"failure", {"--no-greeting"}, "Press any key", 0},
        {"SIGINT", {"--status-delay", "3000"}, "Transferring", SIGINT},
        {"SIGTERM", {"--greeting-delay", "3000"}, " closed.\n", SIGTERM},
        // The loader's port is a new pseudo-terminal behind the same link: the run's lock file
        // is that device's now.
        {"SIGINT after a restart", {"--restart-gone", "300", "--status-delay", "3000"}, "Transferring", SIGINT},
    };
    for (const auto& ending : endings) {
        e2e::Simulator sim(ending.target);
        ASSERT_TRUE(sim.ok()) << sim.error();
        const std::string image = Image(sim);
        e2e::Process p(e2e::UpdatePath(), {image, "-COM", sim.link()}, e2e::Process::Stdin::Pipe);
        ASSERT_TRUE(p.WaitForOutput(ending.waitFor, 30000)) << ending.what << "\n" << p.Output();
        const std::string lockFile = LockFileOf(sim);
        char own[16];
        std::snprintf(own, sizeof own, "%10d\n", static_cast<int>(p.pid()));
        std::string content;
        if (FILE* f = std::fopen(lockFile.c_str(), "rb")) {
            char buffer[64];
            content.assign(buffer, std::fread(buffer, 1, sizeof buffer, f));
            std::fclose(f);
        }
        EXPECT_EQ(content, own) << ending.what;
        if (ending.signal != 0) {
            p.Signal(ending.signal);
        } else {
            ASSERT_TRUE(p.Write("k"));
        }
        const e2e::RunResult r = p.Wait(10000);
        EXPECT_EQ(r.signal, ending.signal) << ending.what;
        EXPECT_FALSE(Exists(lockFile)) << ending.what;
    }
}

// A program on a pseudo-terminal that is its controlling terminal and its standard input,
// output and error, as in an operator's console. Output is read from the master side.
class Console {
public:
    Console(const std::string& program, const std::vector<std::string>& args) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        slave_ = ptsname(master_);
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            const int fd = open(slave_.c_str(), O_RDWR);  // the controlling terminal now
            if (fd < 0) _exit(126);
            dup2(fd, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            if (fd > 2) close(fd);
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Console() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }
    bool ok() const { return pid_ > 0; }
    const std::string& slave() const { return slave_; }
    int master() const { return master_; }
    // Reads until the output from position `from` on holds text; false after timeoutMs.
    bool WaitFor(const std::string& text, int timeoutMs, std::size_t from = 0) {
        const double deadline = e2e::NowMs() + timeoutMs;
        while (out_.find(text, from) == std::string::npos) {
            if (e2e::NowMs() >= deadline) return false;
            char buffer[4096];
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n > 0) out_.append(buffer, static_cast<std::size_t>(n));
            if (n <= 0) e2e::SleepMs(10);
        }
        return true;
    }
    bool Type(const std::string& keys) { return e2e::WriteAll(master_, keys); }
    const std::string& Output() const { return out_; }
    int Wait(int timeoutMs) {
        const double deadline = e2e::NowMs() + timeoutMs;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (e2e::NowMs() >= deadline) return -1;
            char buffer[4096];
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n > 0) out_.append(buffer, static_cast<std::size_t>(n));
            e2e::SleepMs(10);
        }
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    int master_ = -1;
    std::string slave_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string out_;
};

bool SameSettings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           cfgetospeed(&a) == cfgetospeed(&b) && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// The program's own terminal is never a port: /dev/tty and the console's own device are
// refused, also when every standard stream is redirected away from it (the device is then
// known only through the controlling terminal); nothing is written to the terminal but the
// program's messages, its settings stay.
TEST(OwnTerminal, IsRefused) {
    e2e::TempDir dir;
    const std::string image = dir.WriteFile("image.txt", "00 00 00 00 00\n");
    const std::string redirected = dir.File("redirected.out");
    enum class Port { kByName, kByDevice, kByDeviceStreamsElsewhere };
    for (const Port how : {Port::kByName, Port::kByDevice, Port::kByDeviceStreamsElsewhere}) {
        // The console's own device is known once it exists: the program is started by a shell
        // that names it.
        const char* command = how == Port::kByName     ? "exec \"$0\" \"$1\" -COM /dev/tty"
                              : how == Port::kByDevice ? "exec \"$0\" \"$1\" -COM \"$(tty)\""
                                                       : "t=$(tty); exec \"$0\" \"$1\" -COM \"$t\" </dev/null >\"$2\" 2>&1";
        Console console("/bin/sh", {"-c", command, e2e::UpdatePath(), image, redirected});
        ASSERT_TRUE(console.ok());
        termios before{};
        ASSERT_EQ(tcgetattr(console.master(), &before), 0);
        const std::string shown = how == Port::kByName ? "/dev/tty" : console.slave();
        const std::string refusal = "Error: \\\\.\\" + shown + " in use or does not exist.\n";
        if (how == Port::kByDeviceStreamsElsewhere) {
            EXPECT_EQ(console.Wait(20000), 255) << console.Output();
            std::FILE* file = std::fopen(redirected.c_str(), "rb");
            ASSERT_NE(file, nullptr);
            std::string out;
            char buffer[4096];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) out.append(buffer, n);
            std::fclose(file);
            EXPECT_NE(out.find(refusal), std::string::npos) << out;
            EXPECT_EQ(console.Output().find("BOOT"), std::string::npos) << console.Output();
        } else {
            ASSERT_TRUE(console.WaitFor(kPausePrompt, 20000)) << console.Output();
            EXPECT_NE(console.Output().find(refusal.substr(0, refusal.size() - 1) + "\r\n"), std::string::npos)
                << console.Output();
            EXPECT_EQ(console.Output().find("BOOT"), std::string::npos) << console.Output();
            ASSERT_TRUE(console.Type("k"));
            EXPECT_EQ(console.Wait(10000), 255) << console.Output();
        }
        termios after{};
        ASSERT_EQ(tcgetattr(console.master(), &after), 0);
        EXPECT_TRUE(SameSettings(before, after)) << shown;
    }
}

// Ctrl-Z at the pause prompt and fg in an interactive shell: the prompt takes a single key
// again (the shell had put its own mode back while the job was stopped).
TEST(PausePrompt, TakesOneKeyAfterAStopAndFg) {
    e2e::Simulator sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    const std::string image = Image(sim);
    Console console("/bin/bash", {"--norc", "--noprofile", "--noediting", "-i"});
    ASSERT_TRUE(console.ok());
    ASSERT_TRUE(console.Type("PS1='ready> '\n"));
    ASSERT_TRUE(console.WaitFor("ready> ", 10000)) << console.Output();
    ASSERT_TRUE(console.Type(e2e::UpdatePath() + " " + image + " -COM " + sim.link() + "\n"));
    ASSERT_TRUE(console.WaitFor(kPausePrompt, 30000)) << console.Output();
    e2e::SleepMs(200);  // the prompt has set its mode
    ASSERT_TRUE(console.Type("\x1a"));
    ASSERT_TRUE(console.WaitFor("Stopped", 10000)) << console.Output();
    ASSERT_TRUE(console.WaitFor("ready> ", 10000)) << console.Output();
    ASSERT_TRUE(console.Type("fg\n"));
    ASSERT_TRUE(console.WaitFor("fg\r\n", 10000)) << console.Output();
    e2e::SleepMs(500);  // continued, and the key mode set again
    const std::size_t before = console.Output().size();
    ASSERT_TRUE(console.Type("k"));
    // The run ends at that key: its line end, then the shell's prompt.
    EXPECT_TRUE(console.WaitFor("\r\nready> ", 10000, before)) << console.Output();
    ASSERT_TRUE(console.Type("exit\n"));
    EXPECT_GE(console.Wait(10000), 0);
}

}  // namespace
