// The simulated target and the harness, proved without the program: a plain POSIX host side
// (HostPort) plays what `update` does on the line.
#include "harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using e2e::Hex;
using e2e::HostPort;
using e2e::Record;
using e2e::Simulator;

// Six bytes, which count in the line-rate arithmetic below.
const std::string kBoot = "BOOT\r\n";

// Boot command and reply, close, reopen; returns the greeting (read until 300 ms of silence).
std::string HandOver(Simulator& sim, HostPort& port, std::string* reply = nullptr) {
    // The bracketed texts cannot equal a greeting that a test expects, so a failed open shows in
    // the comparison that follows.
    if (!port.Open(sim.link())) return "<first open failed>";
    // The target has to find the command behind four other bytes.
    port.Write("junk" + kBoot);
    const std::string r = port.ReadUntilSilent(300);
    if (reply != nullptr) *reply = r;
    port.Close();
    e2e::SleepMs(50);  // the target notices a close only if the port stays closed a moment
    // An opening can fail while the target restarts, so it is tried again for up to five seconds.
    const double until = e2e::NowMs() + 5000;
    while (!port.Open(sim.link()) && e2e::NowMs() < until) e2e::SleepMs(20);
    if (!port.IsOpen()) return "<reopen failed>";
    return port.ReadUntilSilent(300);
}

TEST(SimTarget, HandOverRecordsAndReceivedFile) {
    // The reply contains a 0x00 byte, which must come through like the others, so the test
    // compares hex text.
    Simulator sim({"--boot-reply", "4F 4B 0D 00 0A"}, "COM-sim");
    ASSERT_TRUE(sim.ok()) << sim.error();
    EXPECT_NE(sim.link().find("COM-sim"), std::string::npos);

    HostPort port;
    std::string reply;
    // 2B is the "+" that the loader sends as its greeting.
    EXPECT_EQ(Hex(HandOver(sim, port, &reply)), "2B");
    EXPECT_EQ(Hex(reply), "4F 4B 0D 00 0A");

    const std::string records = Record(0, 0x10) + Record(1, 0x20) + Record(2, 0x30);
    // The records are 5, 21 and 37 bytes long, and the status byte of one is read before the next
    // is sent.
    for (const std::string& r : {Record(0, 0x10), Record(1, 0x20), Record(2, 0x30)}) {
        ASSERT_TRUE(port.Write(r));
        EXPECT_EQ(Hex(port.Read(1, 2000)), "00");
    }
    EXPECT_EQ(Hex(sim.Received()), Hex(records));  // written as they come, before any close
    // Closing the port after loading is what lets the simulator exit with 0 and take its link
    // away.
    port.Close();
    EXPECT_EQ(sim.WaitExit(5000), 0) << sim.Log();
    EXPECT_FALSE(sim.LinkExists());
}

TEST(SimTarget, StatusAnswers) {
    Simulator sim({"--status-error", "2:7", "--status-error", "4:255", "--double-status", "3", "--silent-from", "5"});
    ASSERT_TRUE(sim.ok()) << sim.error();
    HostPort port;
    ASSERT_EQ(HandOver(sim, port), "+");

    // The flags count records from 1 while k counts from 0: "2:7" gives the 07 at k = 1, "4:255"
    // the FF at k = 3, the doubled status is at k = 2, and k = 4 gets no answer.
    const std::vector<std::string> expected = {"00", "07", "00 00", "FF", ""};
    for (std::size_t k = 0; k < expected.size(); ++k) {
        ASSERT_TRUE(port.Write(Record(static_cast<std::uint8_t>(k))));
        EXPECT_EQ(Hex(port.ReadUntilSilent(500)), expected[k]) << "record " << k + 1;
    }
    // Record k has 16 * k + 5 bytes, 185 in all; the unanswered fifth record is still stored.
    EXPECT_EQ(sim.Received().size(), 5u + 21 + 37 + 53 + 69);
}

TEST(SimTarget, GreetingVariants) {
    struct Case {
        std::vector<std::string> flags;
        std::string greeting;
    };
    const std::vector<Case> cases = {
        {{"--greeting", "4C44522B0D0A"}, "4C 44 52 2B 0D 0A"},
        {{"--no-greeting"}, ""},
        {{"--boot-reply-count", "30"}, "2B"},
    };
    for (const Case& c : cases) {
        Simulator sim(c.flags);
        ASSERT_TRUE(sim.ok()) << sim.error();
        HostPort port;
        std::string reply;
        EXPECT_EQ(Hex(HandOver(sim, port, &reply)), c.greeting) << c.flags[0];
        if (c.flags[0] == "--boot-reply-count") {
            // The reply runs through the alphabet and starts again: 26 letters and then ABCD make
            // 30.
            EXPECT_EQ(reply, "ABCDEFGHIJKLMNOPQRSTUVWXYZABCD");
        }
    }
}

TEST(SimTarget, GreetingDelay) {
    Simulator sim({"--greeting-delay", "800"});
    ASSERT_TRUE(sim.ok()) << sim.error();
    HostPort port;
    ASSERT_TRUE(port.Open(sim.link()));
    port.Write(kBoot);
    EXPECT_EQ(port.ReadUntilSilent(200), "");  // no boot reply by default
    port.Close();
    e2e::SleepMs(100);
    ASSERT_TRUE(port.Open(sim.link()));
    const double opened = e2e::NowMs();
    // Silence at 400 ms shows that the greeting really waits; the next read then has ample time
    // for it.
    EXPECT_EQ(port.Read(1, 400), "");
    EXPECT_EQ(port.Read(1, 3000), "+");
    // If the delay ran from the close, 100 of its 800 ms would be over at this opening, so 700
    // holds for either starting point.
    EXPECT_GE(e2e::NowMs() - opened, 700);
}

TEST(SimTarget, RestartGoneRemovesTheLinkForAWhile) {
    Simulator sim({"--restart-gone", "700"});
    ASSERT_TRUE(sim.ok()) << sim.error();
    HostPort port;
    ASSERT_TRUE(port.Open(sim.link()));
    port.Write(kBoot);
    port.Close();
    const double closed = e2e::NowMs();

    // -1 stands for "not seen yet", and the assertions after the loop rely on it.
    double gone = -1;
    double back = -1;
    bool openFailedWhileGone = false;
    // Looks at the link about every 10 ms. The first absence sets gone and the first presence
    // after that sets back, which ends the loop; five seconds bound it if either does not happen.
    while (e2e::NowMs() - closed < 5000 && back < 0) {
        const bool exists = sim.LinkExists();
        if (!exists && gone < 0) {
            gone = e2e::NowMs();
            // A second HostPort makes the attempt, so the one used for the rest of the test is
            // left alone.
            HostPort attempt;
            openFailedWhileGone = !attempt.Open(sim.link());
        }
        if (exists && gone >= 0) back = e2e::NowMs();
        e2e::SleepMs(10);
    }
    ASSERT_GE(gone, 0) << "the link never went away";
    ASSERT_GE(back, 0) << "the link never came back";
    EXPECT_LT(gone - closed, 500);
    // The bound is well below the 700 ms asked for, because the polling can notice the absence
    // late.
    EXPECT_GE(back - gone, 400);
    EXPECT_TRUE(openFailedWhileGone);

    ASSERT_TRUE(port.Open(sim.link()));
    EXPECT_EQ(port.Read(1, 3000), "+");
    ASSERT_TRUE(port.Write(Record(1)));
    EXPECT_EQ(Hex(port.Read(1, 3000)), "00");
}

TEST(SimTarget, LineRatePacesBothDirections) {
    Simulator sim({"--line-rate", "--boot-reply-count", "1000"});
    ASSERT_TRUE(sim.ok()) << sim.error();
    HostPort port;
    ASSERT_TRUE(port.Open(sim.link()));
    const double sent = e2e::NowMs();
    port.Write(kBoot);
    // Reading an exact count returns with the last byte. Waiting for silence would add the silent
    // time to the measurement.
    const std::string firstPart = port.Read(1000, 2000);
    const double firstPartMs = e2e::NowMs() - sent;
    EXPECT_EQ(firstPart.size(), 1000u);
    // 6 + 1000 bytes at 86.8 us each: 87 ms on a wire.
    EXPECT_GE(firstPartMs, 70);
    EXPECT_LT(firstPartMs, 3000);
    port.Close();
    e2e::SleepMs(100);
    ASSERT_TRUE(port.Open(sim.link()));
    EXPECT_EQ(port.Read(1, 3000), "+");

    // A record of 4085 bytes and its status byte: 4086 bytes, 355 ms on a wire.
    const double start = e2e::NowMs();
    ASSERT_TRUE(port.Write(Record(255)));
    // Write returns once the terminal has taken the bytes, so the status byte is what marks the
    // end of the paced transfer.
    EXPECT_EQ(Hex(port.Read(1, 5000)), "00");
    const double answerMs = e2e::NowMs() - start;
    EXPECT_GE(answerMs, 300);
    EXPECT_LT(answerMs, 5000);
}

TEST(SimTarget, StatusDelayFromRecord) {
    Simulator sim({"--status-delay", "600", "--status-delay-from", "2"});
    ASSERT_TRUE(sim.ok()) << sim.error();
    HostPort port;
    ASSERT_EQ(HandOver(sim, port), "+");
    ASSERT_TRUE(port.Write(Record(0)));
    // The first record is answered without the delay, which starts with record 2.
    EXPECT_EQ(Hex(port.Read(1, 2000)), "00");
    ASSERT_TRUE(port.Write(Record(0)));
    const double start = e2e::NowMs();
    // Nothing may come in the first 300 ms; the second read then catches the late status.
    EXPECT_EQ(port.Read(1, 300), "");
    EXPECT_EQ(Hex(port.Read(1, 3000)), "00");
    // The clock starts after the write, when part of the 600 ms may already have passed, hence
    // 500.
    EXPECT_GE(e2e::NowMs() - start, 500);
}

TEST(SimTarget, BootReplyFloodUntilTheHostCloses) {
    Simulator sim({"--boot-reply-flood"});
    ASSERT_TRUE(sim.ok()) << sim.error();
    HostPort port;
    ASSERT_TRUE(port.Open(sim.link()));
    port.Write(kBoot);
    e2e::SleepMs(100);
    // Without a silence to wait for, the read is ended by its count of 200000 bytes.
    const std::string flood = port.Read(200000, 200);  // the flood has no pause of 200 ms
    EXPECT_GE(flood.size(), 10000u);
    // 28 characters reach past the Z, so the wrap to A and B is covered.
    EXPECT_EQ(flood.substr(0, 28), "ABCDEFGHIJKLMNOPQRSTUVWXYZAB");
    port.Close();
    // After the close it restarts into the loader as usual.
    e2e::SleepMs(100);
    ASSERT_TRUE(port.Open(sim.link()));
    EXPECT_EQ(port.Read(1, 3000), "+");
    port.Close();
    // Waiting for the exit first makes Log return the complete stderr, including the flood line.
    EXPECT_EQ(sim.WaitExit(5000), 0);
    const std::string log = sim.Log();
    const std::size_t at = log.find("boot reply flood: ");
    ASSERT_NE(at, std::string::npos) << log;
    // The label is 18 characters long, so the number starts right behind it. The simulator may
    // have sent more than the host read, so its count is at least as large.
    EXPECT_GE(std::stoull(log.substr(at + 18)), flood.size());
}

TEST(SimTarget, VanishAtRecord) {
    Simulator sim({"--vanish-at", "2"});
    ASSERT_TRUE(sim.ok()) << sim.error();
    HostPort port;
    ASSERT_EQ(HandOver(sim, port), "+");
    ASSERT_TRUE(port.Write(Record(1)));
    EXPECT_EQ(Hex(port.Read(1, 2000)), "00");
    ASSERT_TRUE(port.Write(Record(2)));
    EXPECT_EQ(port.Read(1, 3000), "");
    // An empty read could also be a timeout; this tells that the line was hung up.
    EXPECT_TRUE(port.HungUp());
    EXPECT_EQ(sim.WaitExit(5000), 0);
    EXPECT_FALSE(sim.LinkExists());
    // The second record is kept although no status was sent for it: 21 + 37 bytes.
    EXPECT_EQ(sim.Received(), Record(1) + Record(2));
}

// --openings: an emulator holds the slave open from start to end and turns OPOST on, as QEMU
// does; the host's openings and its DTR come through the pipe.
TEST(SimTarget, OpeningsToldThroughAPipe) {
    e2e::TempDir dir;
    const std::string pipe = dir.File("openings");
    // The pipe has to exist before the simulator is started with its path.
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    Simulator sim({"--boot-reply", "4F 4B", "--openings", pipe});
    ASSERT_TRUE(sim.ok()) << sim.error();
    // Opening a FIFO for writing blocks until some process has it open for reading.
    const int tell = open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
    const int fd = open(sim.link().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(tell, 0);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    // With output processing on, the terminal may turn 0x0A into 0x0D 0x0A, which would damage a
    // binary record.
    t.c_oflag |= OPOST;
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    auto say = [tell](const std::string& line) { return write(tell, line.data(), line.size()) == static_cast<ssize_t>(line.size()); };
    auto send = [fd](const std::string& bytes) { return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()); };
    // Reads for the whole time given, even after data has come, so unexpected extra bytes are
    // caught too. The descriptor is non-blocking, so an empty line gives an error and a short
    // sleep.
    auto readFor = [fd](int ms) {
        std::string got;
        const double until = e2e::NowMs() + ms;
        while (e2e::NowMs() < until) {
            char c[256];
            const ssize_t n = read(fd, c, sizeof c);
            if (n > 0) got.append(c, static_cast<std::size_t>(n));
            else e2e::SleepMs(5);
        }
        return got;
    };

    ASSERT_TRUE(say("open\n"));
    ASSERT_TRUE(send(kBoot));
    EXPECT_EQ(readFor(300), "OK");
    ASSERT_TRUE(say("open\n"));  // closed and opened again, unseen on the line
    EXPECT_EQ(readFor(300), "");  // the loader greets on DTR
    ASSERT_TRUE(say("dtr\n"));
    EXPECT_EQ(readFor(300), "+");
    // The fill starts at 3 and runs for 36 bytes up to 0x26, so 0x0A comes at i = 7 and 0x0D at i
    // = 10.
    const std::string record = Record(2, 0x0A - 7);  // 0x0A and 0x0D among its bytes
    ASSERT_TRUE(send(record));
    EXPECT_EQ(Hex(readFor(300)), "00");
    EXPECT_EQ(Hex(sim.Received()), Hex(record));  // no 0x0D put before the 0x0A
    close(fd);
    close(tell);
}

TEST(SimTarget, EndsOnSignalAndAtMaxSeconds) {
    {
        Simulator sim;
        ASSERT_TRUE(sim.ok()) << sim.error();
        // An exit status of 143 means that the simulator handled SIGTERM and exited by itself;
        // death by the signal would give -1.
        EXPECT_EQ(sim.Stop(), 128 + SIGTERM);
        EXPECT_FALSE(sim.LinkExists());
    }
    // This value comes after the harness's own 200 on the command line and replaces it; running
    // out of time gives exit status 3.
    Simulator sim({"--max-seconds", "1"});
    ASSERT_TRUE(sim.ok()) << sim.error();
    EXPECT_EQ(sim.WaitExit(5000), 3);
    EXPECT_FALSE(sim.LinkExists());
}

TEST(SimTarget, CompareModeReadsTheImageAsTheProgramDoes) {
    e2e::TempDir dir;
    const std::string sample = e2e::SourceDir() + "/examples/sample-image.txt";
    std::ifstream file(sample, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::string stream = e2e::ExpectedTransfer(text);
    EXPECT_EQ(stream.size(), 248u);  // the sample's records end with the image

    const std::string good = dir.WriteFile("good.bin", stream);
    std::string bad = stream;
    // One flipped bit leaves the length equal, so the comparison has to find the byte itself.
    bad[100] = static_cast<char>(bad[100] ^ 1);
    const std::string badPath = dir.WriteFile("bad.bin", bad);
    e2e::RunResult r = e2e::Run(e2e::SimTargetPath(), {"--compare", sample, good});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    // rfind from position 0 tests that the output begins with "match".
    EXPECT_EQ(r.out.rfind("match", 0), 0u) << r.out;
    r = e2e::Run(e2e::SimTargetPath(), {"--compare", sample, badPath});
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find("byte 100"), std::string::npos) << r.out;

    // The last record is filled up with zeros; values follow the "%2X" rules.
    std::string filled = "01 AA FF";
    for (int i = 0; i < 18; ++i) filled += " 00";
    // "-1" read as an unsigned hex value keeps FF in its low byte. Length 1 makes a record of 21
    // bytes, so the three given values are followed by 18 zeros.
    EXPECT_EQ(Hex(e2e::ExpectedTransfer("01 aa\r\n-1")), filled);
}

TEST(Harness, RunCapturesOutputStatusAndTimeout) {
    e2e::RunOptions withInput;
    // The explicit length keeps the NUL and what follows it; without it the string would end after
    // "abc".
    withInput.input = std::string("abc\0def", 7);
    // cat ends when its input does, so this also shows that stdin is closed after the last byte.
    e2e::RunResult r = e2e::Run("/bin/sh", {"-c", "cat; echo oops >&2; exit 3"}, withInput);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.out, std::string("abc\0def", 7));
    EXPECT_EQ(r.err, "oops\n");

    e2e::RunOptions shortBound;
    shortBound.timeoutMs = 300;
    r = e2e::Run("/bin/sleep", {"30"}, shortBound);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.signal, SIGKILL);
    // Far below the 30 seconds of the sleep, so the child was really cut short.
    EXPECT_LT(r.seconds, 10);
}

TEST(Harness, BackgroundProcessHeldFilesAndStdin) {
    e2e::TempDir dir;
    const std::string held = dir.WriteFile("held.txt", "x");
    const std::string other = dir.WriteFile("other.txt", "y");
    // With -c, the first word after the script becomes $0, here the file's path. The shell opens
    // it itself, so it appears among the descriptors of the pid that HoldsOpen looks at.
    e2e::Process p("/bin/sh", {"-c", "exec 3<\"$0\"; echo waiting; read line; echo \"got $line\"", held},
                   e2e::Process::Stdin::Pipe);
    ASSERT_TRUE(p.ok()) << p.error();
    // "waiting" is printed after the file is opened, so the checks that follow do not race with
    // the shell.
    ASSERT_TRUE(p.WaitForOutput("waiting", 10000)) << p.Output();
    EXPECT_TRUE(p.HoldsOpen(held));
    EXPECT_FALSE(p.HoldsOpen(other));
    // The newline ends the shell's read, so stdin need not be closed for the script to finish.
    EXPECT_TRUE(p.Write("key\n"));
    const e2e::RunResult r = p.Wait(10000);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "waiting\ngot key\n");
}

}  // namespace
