// Faults end to end: both programs against the simulated target when the target or the
// machine misbehaves. For each: the row the run ends through (its console output byte for
// byte), the exit status, what the target received, and that the upgrade file is unchanged.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "builds.h"
#include "console.h"
#include "harness.h"

namespace {

using namespace console;

const std::string kSuccess = "Target updated successfully.\n";
const std::string kNotResponding = "\nFailed: Target is not responding.\n";
const std::string kPausePrompt = "Press any key to continue . . . ";

struct Build : e2e::Build {
    std::string Line(char spinner, int percent) const {
        return firstRelease ? ProgressOnNewLine(spinner, percent) : Progress(spinner, percent);
    }
    // The console from the first "opened" to the end of the greeting summary.
    std::string HandOver(const e2e::Simulator& sim, const std::string& reply, const std::string& greeting = "2B 1: +") const {
        const std::string label = Label(sim);
        return label + " opened.\n" + reply + label + " closed.\n" + label + " opened.\n" + greeting;
    }
};

class Faults : public ::testing::TestWithParam<Build> {};

// The upgrade file as it lies on disk: bytes, size, modification time and inode.
struct FileState {
    bool exists = false;
    std::string bytes;
    struct stat st {};
};

FileState StateOf(const std::string& path) {
    FileState s;
    s.exists = stat(path.c_str(), &s.st) == 0;
    if (s.exists) {
        if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
            char chunk[4096];
            std::size_t n;
            while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) s.bytes.append(chunk, n);
            std::fclose(f);
        }
    }
    return s;
}

void ExpectUnchanged(const FileState& before, const std::string& path) {
    const FileState after = StateOf(path);
    ASSERT_EQ(after.exists, before.exists) << path;
    if (!before.exists) return;
    EXPECT_EQ(after.bytes, before.bytes) << path;
    EXPECT_EQ(after.st.st_size, before.st.st_size) << path;
    EXPECT_EQ(after.st.st_ino, before.st.st_ino) << path;
    EXPECT_EQ(after.st.st_mtim.tv_sec, before.st.st_mtim.tv_sec) << path;
    EXPECT_EQ(after.st.st_mtim.tv_nsec, before.st.st_mtim.tv_nsec) << path;
}

// Three records of L = 1 (21 bytes each): progress 0, 33 and 66.
std::string ThreeRecords() { return e2e::Record(1, 0x10) + e2e::Record(1, 0x20) + e2e::Record(1, 0x30); }

std::vector<std::string> Args(const std::string& image, const e2e::Simulator& sim) {
    return {image, "-COM", sim.link()};
}

e2e::RunOptions Bounded() {
    e2e::RunOptions options;
    options.timeoutMs = 90000;
    return options;
}

// The target vanishes in the middle of the transfer: at record 2 the link and the
// pseudo-terminal are gone. The read fails at once (a hang-up is not waited out), and the run
// ends with "Target is not responding" after the two progress lines.
TEST_P(Faults, TargetVanishesMidTransfer) {
    const Build& b = GetParam();
    e2e::Simulator sim({"--vanish-at", "2"}, b.LinkName());
    ASSERT_TRUE(sim.ok()) << sim.error();
    const std::string image = sim.WriteFile("image.txt", e2e::ImageText(ThreeRecords()));
    const FileState before = StateOf(image);

    e2e::Process p(b.Program(), Args(image, sim));
    ASSERT_EQ(sim.WaitExit(60000), 0) << sim.Log();  // it exits as it vanishes
    const double gone = e2e::NowMs();
    ASSERT_TRUE(p.WaitForOutput("Target is not responding", 20000)) << p.Output();
    const double noticed = e2e::NowMs() - gone;
    const e2e::RunResult r = p.Wait(20000);

    EXPECT_EQ(r.out, kBanner + b.HandOver(sim, "") + b.Line('-', 0) + b.Line('-', 33) + kNotResponding + kPause);
    EXPECT_EQ(r.exitCode, e2e::kExitFailure);
    EXPECT_EQ(e2e::Hex(sim.Received()), e2e::Hex(e2e::Record(1, 0x10) + e2e::Record(1, 0x20)));
    // Waiting out the read timeout would take 5000 ms in the current build.
    if (!b.firstRelease) {
        EXPECT_LT(noticed, 2500);
    }
    ExpectUnchanged(before, image);
}

// The port is held by another program (a process holding flock on the device the link names):
// row 4, nothing is sent. Once the holder has let go, the same command updates the target.
TEST_P(Faults, PortHeldByAnotherProgram) {
    const Build& b = GetParam();
    e2e::Simulator sim({}, b.LinkName());
    ASSERT_TRUE(sim.ok()) << sim.error();
    const std::string imageText = e2e::ImageText(e2e::Record(0, 0x40));
    const std::string image = sim.WriteFile("image.txt", imageText);
    const FileState before = StateOf(image);

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // Only async-signal-safe calls between fork and _exit.
        const int fd = open(sim.link().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        const char ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &ok, 1);
        for (;;) pause();
    }
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    auto release = [&] {
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
    };
    if (ok != 'y') {
        release();
        FAIL() << "the holder could not lock " << sim.link();
    }

    const e2e::RunResult held = e2e::Run(b.Program(), Args(image, sim), Bounded());
    release();
    EXPECT_EQ(held.out, kBanner + "Error: " + b.Label(sim) + " in use or does not exist.\n" + kPause);
    EXPECT_EQ(held.exitCode, e2e::kExitFailure);
    EXPECT_EQ(sim.Received(), "");
    ExpectUnchanged(before, image);

    const e2e::RunResult freed = e2e::Run(b.Program(), Args(image, sim), Bounded());
    EXPECT_EQ(freed.exitCode, 0) << freed.out;
    EXPECT_EQ(e2e::Hex(sim.Received()), e2e::Hex(e2e::ExpectedTransfer(imageText)));
    ExpectUnchanged(before, image);
}

// The target answers a record with two bytes. One byte is read per record and nothing is
// discarded, so the second byte is taken as the next record's status and every later answer
// shifts by one record: an error is then reported one record late, and an error on the last
// record goes unread (the run reports success). The same holds in both builds.
TEST_P(Faults, RecordAnsweredWithTwoBytes) {
    const Build& b = GetParam();
    const std::string progress3 = b.Line('-', 0) + b.Line('-', 33) + b.Line('\\', 66);
    const struct {
        const char* what;
        std::vector<std::string> flags;
        std::string ending;  // after the progress lines of all three records
        int exitCode;
    } cases[] = {
        {"extra 00 after record 1", {"--double-status", "1"}, kFinal + kSuccess, 0},
        // Record 2's error 7 is read as the status of record 3.
        {"extra 00 after record 1, record 2 rejected", {"--double-status", "1", "--status-error", "2:7"},
         "\nError. Error code 7.\n", e2e::kExitFailure},
        // Record 3's error 9 is never read.
        {"extra 00 after record 1, record 3 rejected", {"--double-status", "1", "--status-error", "3:9"},
         kFinal + kSuccess, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Simulator sim(c.flags, b.LinkName());
        ASSERT_TRUE(sim.ok()) << sim.error();
        const std::string image = sim.WriteFile("image.txt", e2e::ImageText(ThreeRecords()));
        const FileState before = StateOf(image);
        const e2e::RunResult r = e2e::Run(b.Program(), Args(image, sim), Bounded());
        EXPECT_EQ(r.out, kBanner + b.HandOver(sim, "") + progress3 + c.ending + kPause);
        EXPECT_EQ(r.exitCode, c.exitCode);
        // Every record went out whole, each right after the byte taken as its predecessor's status.
        // The last one may not have been answered: the target has taken it in once it has ended.
        EXPECT_EQ(sim.WaitExit(10000), 0) << sim.Log();
        EXPECT_EQ(e2e::Hex(sim.Received()), e2e::Hex(ThreeRecords()));
        ExpectUnchanged(before, image);
    }
}

// The upgrade file is replaced (a new file renamed over it) or deleted after the program has
// opened it and before it reads it: the program reads the file it opened, so the target gets
// the original bytes, and the program neither touches the new file nor brings the old name back.
TEST_P(Faults, UpgradeFileReplacedOrDeletedAfterOpening) {
    const Build& b = GetParam();
    for (const bool replace : {true, false}) {
        SCOPED_TRACE(replace ? "replaced" : "deleted");
        e2e::Simulator sim({}, b.LinkName());
        ASSERT_TRUE(sim.ok()) << sim.error();
        const std::string original = e2e::Record(1, 0x11) + e2e::Record(0, 0x22);
        const std::string image = sim.WriteFile("image.txt", e2e::ImageText(original));

        e2e::Process p(b.Program(), Args(image, sim));
        // The file is opened before the port and read only once the greeting has come.
        ASSERT_TRUE(p.WaitForOutput(" closed.\n", 30000)) << p.Output();
        if (replace) {
            const std::string fresh = sim.WriteFile("image.new", e2e::ImageText(e2e::Record(2, 0xEE)));
            ASSERT_EQ(std::rename(fresh.c_str(), image.c_str()), 0);
        } else {
            ASSERT_EQ(unlink(image.c_str()), 0);
        }
        const FileState now = StateOf(image);
        const e2e::RunResult r = p.Wait(60000);

        EXPECT_EQ(r.out, kBanner + b.HandOver(sim, "") + b.Line('-', 0) + b.Line('-', 80) + kFinal + kSuccess + kPause);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(e2e::Hex(sim.Received()), e2e::Hex(original));
        ExpectUnchanged(now, image);
    }
}

// The current build: a boot reply that floods without a pause ends the run at its 1025th byte
// (row 5): no message of its own, the upgrade file left open and the port held at the pause
// prompt.
TEST(CurrentFaults, BootReplyFloodEndsAtTheLimit) {
    e2e::Simulator sim({"--boot-reply-flood"});
    ASSERT_TRUE(sim.ok()) << sim.error();
    const std::string image = sim.WriteFile("image.txt", e2e::ImageText(e2e::Record(0)));
    const FileState before = StateOf(image);

    e2e::Process p(e2e::UpdatePath(), Args(image, sim), e2e::Process::Stdin::Pipe);
    ASSERT_TRUE(p.WaitForOutput(kPausePrompt, 30000)) << p.Output();
    const std::string atPause = kBanner + DevicePath(sim.link()) + " opened.\n" + Dump(Pattern(1025)) + kPausePrompt;
    EXPECT_EQ(p.Output(), atPause);
    EXPECT_TRUE(p.HoldsOpen(image));
    EXPECT_TRUE(p.HoldsOpen(sim.link()));
    p.Write("k");
    const e2e::RunResult r = p.Wait(10000);
    EXPECT_EQ(r.out, atPause + "\n");
    EXPECT_EQ(r.exitCode, e2e::kExitFailure);
    ExpectUnchanged(before, image);
}

// The first release counts the boot reply in 8 bits and has no limit: a flood is captured for
// as long as it lasts. Here the target sends 3000 bytes at the line's full rate; the capture
// ends with the silence after them, and the update goes on.
TEST(FirstReleaseFaults, BootReplyFloodIsCapturedUntilItStops) {
    const Build b{{"FirstRelease", true}};
    e2e::Simulator sim({"--line-rate", "--boot-reply-count", "3000"}, b.LinkName());
    ASSERT_TRUE(sim.ok()) << sim.error();
    const std::string imageText = e2e::ImageText(e2e::Record(0, 0x55));
    const std::string image = sim.WriteFile("image.txt", imageText);
    const FileState before = StateOf(image);

    const e2e::RunResult r = e2e::Run(b.Program(), Args(image, sim), Bounded());
    // 3000 mod 256 = 184: positions 0 to 183 hold bytes 2817 to 3000, 184 to 255 bytes 2745 to 2816.
    const std::string reply = Pattern(3000);
    const std::string area = reply.substr(2816, 184) + reply.substr(2744, 72);
    EXPECT_EQ(r.out, kBanner + b.HandOver(sim, Capture(reply, 184, area)) + b.Line('-', 0) + kFinal + kSuccess + kPause);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(e2e::Hex(sim.Received()), e2e::Hex(e2e::ExpectedTransfer(imageText)));
    ExpectUnchanged(before, image);
}

// ... and a flood that does not stop keeps the capture going: seconds and thousands of bytes
// later the program is still dumping, with no outcome of its own.
TEST(FirstReleaseFaults, EndlessBootReplyFloodKeepsTheCaptureGoing) {
    const Build b{{"FirstRelease", true}};
    e2e::Simulator sim({"--boot-reply-flood"}, b.LinkName());
    ASSERT_TRUE(sim.ok()) << sim.error();
    const std::string image = sim.WriteFile("image.txt", e2e::ImageText(e2e::Record(0)));
    const FileState before = StateOf(image);

    e2e::Process p(b.Program(), Args(image, sim));
    const std::string opened = kBanner + b.Label(sim) + " opened.\n";
    // 3000 bytes dumped, then 2 s more.
    ASSERT_TRUE(p.WaitForOutput(opened + Dump(Pattern(3000)), 30000)) << p.Output().substr(0, 400);
    e2e::SleepMs(2000);
    EXPECT_TRUE(p.Running());
    const std::string out = p.Output();
    EXPECT_EQ(out.find(" closed.\n"), std::string::npos);
    EXPECT_EQ(out.find(kPausePrompt), std::string::npos);
    EXPECT_GT(out.size(), opened.size() + 3 * 3000);
    const std::string dump = out.substr(opened.size());
    const std::size_t whole = dump.size() / 3 * 3;  // the last "%02X " may be half written
    EXPECT_EQ(dump.substr(0, whole), Dump(Pattern(static_cast<int>(whole / 3))));
    p.Signal(SIGKILL);
    p.Wait(5000);
    ExpectUnchanged(before, image);
}

INSTANTIATE_TEST_SUITE_P(Builds, Faults, ::testing::Values(Build{{"Current", false}}, Build{{"FirstRelease", true}}),
                         [](const ::testing::TestParamInfo<Build>& info) { return std::string(info.param.name); });

}  // namespace
