// The Linux build of update inside a QEMU guest, on /dev/ttyUSB0 of the kernel's ftdi_sio driver
// behind QEMU's emulated FT232, with the simulated target on the host at the adapter's far end.
// Run by scripts/test-guest.sh, which builds the guest and sets UPDATE_GUEST_*.
//
// Each test boots a guest of its own; the script runs the tests side by side. Expected output
// comes from the same run of the host build against the simulator on a pseudo-terminal named
// ttyUSB0, with that name's path put in place of /dev/ttyUSB0.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <sstream>

#include "guest.h"
#include "harness.h"

namespace {

const char kBootReply[] = "4F 4B 0D 0A";
const char kPort[] = "/dev/ttyUSB0";

// Shell functions for the scripts in the guest.
const char kPrelude[] = R"sh(
lat() { cat /sys/bus/usb-serial/devices/ttyUSB0/latency_timer 2>/dev/null || echo none; }
# what udev names /dev/serial/by-id/ after: the USB device's vendor, product, names, serial number
usbid() { d=$(readlink -f /sys/bus/usb-serial/devices/ttyUSB0)/../..
          echo "$(cat $d/idVendor):$(cat $d/idProduct) $(cat $d/manufacturer)_$(cat $d/product)_$(cat $d/serial)"; }
opened() { grep -o 'opened\.' "$1" 2>/dev/null | wc -l; }
# waitfor FILE COUNT: until the output FILE holds COUNT lines "... opened." (at most 20 s)
waitfor() { n=0; while [ "$(opened "$1")" -lt "$2" ] && [ $n -lt 400 ]; do sleep 0.05; n=$((n + 1)); done; }
# upd OUT COMMAND...: runs it with its output in OUT; "STATUS REAL USER SYS" in OUT.status
upd() { out=$1; shift; time -f '%e %U %S' -o "$out.time" "$@" > "$out" 2>&1 < /dev/null
        echo "$? $(tail -n 1 "$out.time")" > "$out.status"; }
# report OUT: the status line, any further lines given, then the output as it is
report() { f=$1; shift; echo "status $(cat "$f.status")"; for l in "$@"; do echo "$l"; done; echo "@@output"; cat "$f"; }
)sh";

struct Result {
    int status = -1;
    double real = -1, user = -1, sys = -1;
    std::vector<std::string> fields;  // further lines of the report
    std::string output;
    std::string raw;
};

// Parses what `report` printed.
Result Parse(const guest::Reply& reply) {
    Result r;
    r.raw = reply.out;
    const std::size_t mark = reply.out.find("@@output\n");
    if (!reply.ok || mark == std::string::npos) return r;
    r.output = reply.out.substr(mark + 9);
    std::istringstream head(reply.out.substr(0, mark));
    std::string line;
    while (std::getline(head, line)) {
        if (line.rfind("status ", 0) == 0)
            std::sscanf(line.c_str(), "status %d %lf %lf %lf", &r.status, &r.real, &r.user, &r.sys);
        else
            r.fields.push_back(line);
    }
    return r;
}

std::string WriteImage(const std::string& text) {
    return "echo " + guest::Base64(text) + " | base64 -d > /tmp/image.txt\n";
}

std::string UpdateCommand(bool asNobody) {
    const std::string run = std::string("update /tmp/image.txt -COM ") + kPort;
    return asNobody ? "su nobody -c 'exec " + run + "'" : run;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// The output of the host build for the same image and target, on a pseudo-terminal, with the
// port text `port` in place of the pseudo-terminal's link.
std::string Reference(const std::vector<std::string>& flags, const std::string& imageText, const std::string& port) {
    e2e::Simulator sim(flags, "ttyUSB0");
    if (!sim.ok()) return "reference simulator: " + sim.error();
    const std::string image = sim.WriteFile("image.txt", imageText);
    const e2e::RunResult r = e2e::Run(e2e::UpdatePath(), {image, "-COM", sim.link()});
    return ReplaceAll(r.out, sim.link(), port);
}

std::shared_future<std::string> ReferenceLater(const std::vector<std::string>& flags, const std::string& text,
                                               const std::string& port = kPort) {
    return std::async(std::launch::async, Reference, flags, text, port).share();
}

// The adapter as the driver set it at an opening: 115200 within the FT232's divisor, 8N1, no
// flow control, DTR and RTS on, latency timer 1.
// Whether the target's line settings (written to tmp's "settings" file) show the boot command
// within 30 s.
bool BootCommandCame(const e2e::TempDir& tmp) {
    const double deadline = e2e::NowMs() + 30000;
    while (tmp.ReadFile("settings").find("boot ") == std::string::npos && e2e::NowMs() < deadline) e2e::SleepMs(10);
    return tmp.ReadFile("settings").find("boot ") != std::string::npos;
}

void ExpectLine(const guest::Line& l, int opening) {
    SCOPED_TRACE("opening " + std::to_string(opening));
    EXPECT_NEAR(static_cast<double>(l.baud), 115200.0, 115200.0 * 0.03);
    EXPECT_EQ(l.data, "parity N, data bits 8, stop bits 1");
    EXPECT_EQ(l.flow, 0);
    EXPECT_EQ(l.dtr, 1);
    EXPECT_EQ(l.rts, 1);
    EXPECT_EQ(l.latency, 1);
}

// "... closed.\n" then dots then "... opened.\n": the dots removed, their count returned.
std::string WithoutDots(const std::string& output, int* dots, const std::string& port = kPort) {
    *dots = 0;
    const std::string closed = port + " closed.\n";
    std::size_t at = output.find(closed);
    if (at == std::string::npos) return output;
    at += closed.size();
    std::size_t end = at;
    while (end < output.size() && output[end] == '.') ++end;
    *dots = static_cast<int>(end - at);
    return output.substr(0, at) + output.substr(end);
}

class GuestTest : public ::testing::Test {
protected:
    guest::Setup setup_ = guest::Setup::FromEnvironment();
};

// A whole update through the adapter: records of L = 0 and L = 255 (every byte value, 00 FF 11
// 13 0D 0A among them) and one more; the line and the latency timer at both openings.
TEST_F(GuestTest, WholeUpdate) {
    const std::vector<std::string> flags = {"--boot-reply", kBootReply};
    const std::string text = e2e::ImageText(e2e::Record(0, 0x0A) + e2e::Record(255, 0) + e2e::Record(1, 0x0D));
    auto expected = ReferenceLater(flags, text);
    guest::Guest g(setup_, flags);
    ASSERT_TRUE(g.ok()) << g.error();
    const Result r = Parse(g.Run(std::string(kPrelude) + WriteImage(text) +
                                 "upd /tmp/o " + UpdateCommand(false) + " &\n"
                                 "waitfor /tmp/o 1; a=$(lat); waitfor /tmp/o 2; b=$(lat); wait\n"
                                 "report /tmp/o \"latency $a $b\"\n"));
    EXPECT_EQ(r.status, 0) << r.raw;
    EXPECT_EQ(r.output, expected.get());
    EXPECT_EQ(e2e::Hex(g.sim().Received()), e2e::Hex(e2e::ExpectedTransfer(text)));
    EXPECT_EQ(r.fields, std::vector<std::string>{"latency 1 1"});
    const std::vector<guest::Line> lines = g.Lines();
    ASSERT_EQ(lines.size(), 2u) << g.Trace();
    for (std::size_t i = 0; i < lines.size(); ++i) ExpectLine(lines[i], static_cast<int>(i + 1));
}

// Unplugged after the boot reply and plugged in again 1.5 s later: the reopen loop shows dots
// while /dev/ttyUSB0 is away, finds the new adapter and the update completes; the replugged
// adapter has forgotten everything, so low latency must be asked for again.
TEST_F(GuestTest, ReplugAfterBootReply) {
    e2e::TempDir tmp;
    const std::string settings = tmp.File("settings");
    const std::string text = e2e::ImageText(e2e::Record(2, 0x0D) + e2e::Record(0, 0x0A));
    auto expected = ReferenceLater({"--boot-reply", kBootReply}, text);
    guest::Guest g(setup_, {"--boot-reply", kBootReply, "--line-settings", settings});
    ASSERT_TRUE(g.ok()) << g.error();
    ASSERT_TRUE(g.Send(std::string(kPrelude) + WriteImage(text) + "upd /tmp/o " + UpdateCommand(false) + " &\n" +
                       "waitfor /tmp/o 1; a=$(lat); ia=$(usbid); waitfor /tmp/o 2; b=$(lat); ib=$(usbid); wait\n"
                       "report /tmp/o \"latency $a $b\" \"$ia\" \"$ib\"\n"));
    ASSERT_TRUE(BootCommandCame(tmp)) << "no boot command";
    e2e::SleepMs(300);  // the reply has gone out
    std::string why;
    ASSERT_TRUE(g.Unplug(&why)) << why;
    e2e::SleepMs(1500);
    ASSERT_TRUE(g.Plug(&why)) << why;
    const Result r = Parse(g.Wait(60000));
    EXPECT_EQ(r.status, 0) << r.raw;
    int dots = 0;
    EXPECT_EQ(WithoutDots(r.output, &dots), expected.get());
    EXPECT_GE(dots, 3) << r.output;
    EXPECT_EQ(e2e::Hex(g.sim().Received()), e2e::Hex(e2e::ExpectedTransfer(text)));
    ASSERT_EQ(r.fields.size(), 3u) << r.raw;
    EXPECT_EQ(r.fields[0], "latency 1 1");
    // The same by-id name for the new adapter.
    EXPECT_EQ(r.fields[1], r.fields[2]);
    EXPECT_EQ(r.fields[1], "0403:6001 QEMU_QEMU USB SERIAL_FT1GUEST");
    const std::vector<guest::Line> lines = g.Lines();
    ASSERT_EQ(lines.size(), 2u) << g.Trace();
    for (std::size_t i = 0; i < lines.size(); ++i) ExpectLine(lines[i], static_cast<int>(i + 1));
}

// A loader that greets while the host has the port closed, before it opens it again: the
// driver's opening resets the adapter, which loses the greeting, and the loader start fails.
TEST_F(GuestTest, GreetingBeforeReopenIsLost) {
    const std::string text = e2e::ImageText(e2e::Record(1, 0x0D));
    auto expected = ReferenceLater({"--boot-reply", kBootReply, "--no-greeting"}, text);
    // --start-over: the target stays when the real reopening comes, so the port stays too.
    guest::Guest g(setup_, {"--boot-reply", kBootReply, "--start-over"});
    ASSERT_TRUE(g.ok()) << g.error();
    ASSERT_TRUE(g.Send(std::string(kPrelude) + WriteImage(text) + "upd /tmp/o " + UpdateCommand(false) + " &\n" +
                       "n=0; while ! grep -q 'closed\\.' /tmp/o && [ $n -lt 400 ]; do sleep 0.02; n=$((n + 1)); done\n"
                       "echo '@@note closed' > /dev/ttyS1; wait\nreport /tmp/o\n"));
    ASSERT_TRUE(g.WaitNote("closed", 30000));
    g.TellOpening();  // the target takes the closing for a reopening and greets at once
    const Result r = Parse(g.Wait(30000));
    EXPECT_NE(r.status, 0) << r.raw;
    EXPECT_EQ(r.output, expected.get());
    EXPECT_GE(r.real, 5.0) << "not the 5 s wait for a greeting";
    EXPECT_EQ(g.Openings(), 2);
}

// Unplugged for good, in the middle of the transfer (waiting for the status of record 3) and
// while waiting for the greeting: the run ends at once with its message, as when the target's
// port vanishes on a pseudo-terminal, and spends little CPU time meanwhile.
struct Vanish {
    const char* name;
    std::vector<std::string> flags;   // the target in the guest's run
    std::vector<std::string> refFlags;  // the same moment on a pseudo-terminal
    bool midTransfer;
};

void PrintTo(const Vanish& v, std::ostream* os) { *os << v.name; }

class GuestVanish : public GuestTest, public ::testing::WithParamInterface<Vanish> {};

TEST_P(GuestVanish, RunEndsAtOnce) {
    const Vanish& v = GetParam();
    std::string bytes;
    for (int i = 0; i < 6; ++i) bytes += e2e::Record(255, static_cast<std::uint8_t>(i));
    const std::string text = e2e::ImageText(bytes);
    auto expected = ReferenceLater(v.refFlags, text);
    guest::Guest g(setup_, v.flags);
    ASSERT_TRUE(g.ok()) << g.error();
    ASSERT_TRUE(g.Send(std::string(kPrelude) + WriteImage(text) + "upd /tmp/o " + UpdateCommand(false) + "\n" +
                       "report /tmp/o\n"));
    const double deadline = e2e::NowMs() + 30000;
    if (v.midTransfer) {
        while (g.sim().Received().size() < 3 * 4085 && e2e::NowMs() < deadline) e2e::SleepMs(5);
        ASSERT_EQ(g.sim().Received().size(), 3u * 4085) << "record 3 did not come";
    } else {
        ASSERT_TRUE(g.WaitOpenings(2, 30000)) << "no reopening";
        e2e::SleepMs(300);
    }
    std::string why;
    ASSERT_TRUE(g.Unplug(&why)) << why;
    const double unplugged = e2e::NowMs();
    const Result r = Parse(g.Wait(30000));
    const double after = e2e::NowMs() - unplugged;
    EXPECT_NE(r.status, 0) << r.raw;
    EXPECT_EQ(r.output, expected.get());
    // A read timeout would end it 5 s on, a busy loop would burn the CPU meanwhile.
    EXPECT_LT(after, 2500) << r.raw;
    EXPECT_LT(r.user + r.sys, 0.5) << r.raw;
}

INSTANTIATE_TEST_SUITE_P(
    Unplugged, GuestVanish,
    ::testing::Values(Vanish{"MidTransfer",
                             {"--boot-reply", kBootReply, "--status-delay", "3000", "--status-delay-from", "3"},
                             {"--boot-reply", kBootReply, "--vanish-at", "3"},
                             true},
                      Vanish{"WaitingForGreeting",
                             {"--boot-reply", kBootReply, "--no-greeting"},
                             {"--boot-reply", kBootReply, "--no-greeting"},
                             false}),
    [](const ::testing::TestParamInfo<Vanish>& info) { return std::string(info.param.name); });

// As uid 65534, where the exclusive use of the port is enforced: a second run is refused while
// the first holds the port; a run killed by SIGINT, and one by SIGKILL, leave the port such
// that the next run updates the target.
TEST_F(GuestTest, AsNobody) {
    const std::vector<std::string> common = {"--boot-reply", kBootReply};
    std::vector<std::string> flags = common;
    flags.insert(flags.end(), {"--start-over", "--status-delay", "600", "--status-delay-from", "2"});
    std::string bytes;
    for (int i = 0; i < 4; ++i) bytes += e2e::Record(16, static_cast<std::uint8_t>(0x0A + i));
    const std::string text = e2e::ImageText(bytes);
    auto expectedLater = ReferenceLater(common, text);
    guest::Guest g(setup_, flags);
    ASSERT_TRUE(g.ok()) << g.error();
    const std::string prelude = std::string(kPrelude) + WriteImage(text) + "chmod 666 /dev/ttyUSB0\n";
    const std::string expected = expectedLater.get();
    int again = 0;
    auto startOver = [&]() {
        g.sim().Signal(SIGUSR1);
        ++again;
        std::string want = "ready\n";
        for (int i = 0; i < again; ++i) want += "again\n";
        return g.sim().WaitForOutput(want, 10000);
    };

    // The second run, while the first holds the port (from its reopening on, for 5 s at least).
    const Result first = Parse(g.Run(prelude + "upd /tmp/a " + UpdateCommand(true) + " &\n" +
                                     "waitfor /tmp/a 2; upd /tmp/b " + UpdateCommand(true) + "; wait\n"
                                     "report /tmp/a \"second $(cat /tmp/b.status)\" && cat /tmp/b\n"));
    EXPECT_EQ(first.status, 0) << first.raw;
    EXPECT_EQ(first.output.substr(0, expected.size()), expected);
    const std::string banner = expected.substr(0, expected.find("\n\n") + 2);
    EXPECT_EQ(first.output.substr(expected.size()),
              banner + "Error: \\\\.\\" + kPort + " in use or does not exist.\nPress any key to continue . . . \n");
    ASSERT_EQ(first.fields.size(), 1u);
    EXPECT_EQ(first.fields[0].rfind("second 255 ", 0), 0u) << first.fields[0];
    EXPECT_EQ(e2e::Hex(g.sim().Received()), e2e::Hex(e2e::ExpectedTransfer(text)));

    for (const char* sig : {"INT", "KILL"}) {
        SCOPED_TRACE(std::string("SIG") + sig);
        ASSERT_TRUE(startOver());
        // The run in the foreground: a job in the background of a script would ignore SIGINT.
        const Result killed = Parse(g.Run(prelude +
                                          "( n=0; while ! grep -q Transferring /tmp/k 2>/dev/null && [ $n -lt 400 ]; do\n"
                                          "    sleep 0.05; n=$((n + 1)); done\n"
                                          "  sleep 0.2; kill -" + sig + " $(pidof update) ) &\n" +
                                          UpdateCommand(true) + " > /tmp/k 2>&1 < /dev/null\n"
                                          "echo \"$? 0 0 0\" > /tmp/k.status; wait\n"
                                          "report /tmp/k\n"));
        EXPECT_EQ(killed.status, 128 + (std::string(sig) == "INT" ? SIGINT : SIGKILL)) << killed.raw;
        EXPECT_NE(killed.output.find("Transferring"), std::string::npos) << killed.raw;
        ASSERT_TRUE(startOver());
        const Result next = Parse(g.Run(prelude + "upd /tmp/n " + UpdateCommand(true) + "\nreport /tmp/n\n"));
        EXPECT_EQ(next.status, 0) << next.raw;
        EXPECT_EQ(next.output, expected);
        EXPECT_EQ(e2e::Hex(g.sim().Received()), e2e::Hex(e2e::ExpectedTransfer(text)));
    }
}

// Three FTDI adapters with serial numbers of their own, the simulator's behind a hub: --list
// names each by its usb: text; -COM usb:serial=... flashes that board alone; a text that
// matches all three, and one that matches none, end with row 4 before any opening.
TEST_F(GuestTest, UsbTextsNameOneAdapterOfThree) {
    const std::vector<std::string> flags = {"--boot-reply", kBootReply};
    const std::string text = e2e::ImageText(e2e::Record(3, 0x0D));
    const std::string board = "usb:serial=FT1BOARD";
    auto expected = ReferenceLater(flags, text, board);
    guest::Options options;
    options.serial = "FT1BOARD";
    options.hubs = {"4"};
    options.port = "4.2";
    guest::Guest g(setup_, flags, 60000, options);
    ASSERT_TRUE(g.ok()) << g.error();
    guest::PtyEnd second, third;
    ASSERT_TRUE(second.ok() && third.ok());
    std::string why;
    ASSERT_TRUE(g.AddAdapter("second", "FT2OTHER", "2", second.path(), &why)) << why;
    ASSERT_TRUE(g.AddAdapter("third", "FT3OTHER", "3", third.path(), &why)) << why;
    EXPECT_EQ(g.WaitTty("FT1BOARD"), "ttyUSB0");
    const std::string secondTty = g.WaitTty("FT2OTHER");
    const std::string thirdTty = g.WaitTty("FT3OTHER");
    ASSERT_FALSE(secondTty.empty() || thirdTty.empty());

    const guest::Reply list = g.Run("update --list\n");
    EXPECT_EQ(list.status, 0) << list.out;
    for (const auto& [tty, line] : {std::pair<std::string, std::string>{"ttyUSB0", "serial=FT1BOARD"},
                                    {secondTty, "serial=FT2OTHER"}, {thirdTty, "serial=FT3OTHER"}}) {
        EXPECT_NE(list.out.find("/dev/" + tty + "  usb:vid=0403,pid=6001," + line + "  QEMU USB SERIAL\n"), std::string::npos)
            << list.out;
    }
    // ttyS0 and ttyS1 are the guest's two UARTs; ttyS2 and ttyS3 have no hardware.
    EXPECT_NE(list.out.find("/dev/ttyS1\n"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("/dev/ttyS2"), std::string::npos) << list.out;

    const Result r = Parse(g.Run(std::string(kPrelude) + WriteImage(text) + "upd /tmp/o update /tmp/image.txt -COM " +
                                 board + "\nreport /tmp/o\n"));
    EXPECT_EQ(r.status, 0) << r.raw;
    EXPECT_EQ(r.output, expected.get());
    EXPECT_EQ(e2e::Hex(g.sim().Received()), e2e::Hex(e2e::ExpectedTransfer(text)));
    const int openings = g.Openings();
    EXPECT_EQ(openings, 2) << g.Trace();

    for (const std::string port : {"usb:vid=0403,pid=6001", "usb:serial=NOSUCH"}) {
        const Result refused = Parse(g.Run(std::string(kPrelude) + "upd /tmp/r update /tmp/image.txt -COM " + port +
                                           "\nreport /tmp/r\n"));
        EXPECT_EQ(refused.status, 255) << refused.raw;
        const std::string banner = r.output.substr(0, r.output.find("\n\n") + 2);
        EXPECT_EQ(refused.output, banner + "Error: \\\\.\\" + port +
                                      " in use or does not exist.\nPress any key to continue . . . \n");
    }
    EXPECT_EQ(g.Openings(), openings) << g.Trace();
    EXPECT_EQ(second.Received(), "");
    EXPECT_EQ(third.Received(), "");
}

// The board's adapter unplugged after the boot reply, another adapter plugged that takes its
// tty number, then the board's adapter plugged again under the next number: the run follows
// the board by its serial number and succeeds, and the other adapter sees no byte.
TEST_F(GuestTest, UsbTextFollowsTheBoardToAnotherNumber) {
    e2e::TempDir tmp;
    const std::string settings = tmp.File("settings");
    const std::string text = e2e::ImageText(e2e::Record(2, 0x0D) + e2e::Record(0, 0x0A));
    const std::string board = "usb:serial=FT1GUEST";
    auto expected = ReferenceLater({"--boot-reply", kBootReply}, text, board);
    guest::Guest g(setup_, {"--boot-reply", kBootReply, "--line-settings", settings});
    ASSERT_TRUE(g.ok()) << g.error();
    guest::PtyEnd other;
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(g.Send(std::string(kPrelude) + guest::kUsbPrelude + WriteImage(text) +
                       "upd /tmp/o update /tmp/image.txt -COM " + board + "\n"
                       "report /tmp/o \"board $(ttyof FT1GUEST)\" \"other $(ttyof FT2OTHER)\"\n"));
    ASSERT_TRUE(BootCommandCame(tmp)) << "no boot command";
    e2e::SleepMs(300);  // the reply has gone out
    std::string why;
    ASSERT_TRUE(g.Unplug(&why)) << why;
    ASSERT_TRUE(g.AddAdapter("other", "FT2OTHER", "2", other.path(), &why)) << why;
    e2e::SleepMs(1500);  // its tty is there meanwhile, under the board's old number
    ASSERT_TRUE(g.Plug(&why)) << why;
    const Result r = Parse(g.Wait(60000));
    EXPECT_EQ(r.status, 0) << r.raw;
    int dots = 0;
    EXPECT_EQ(WithoutDots(r.output, &dots, "\\\\.\\" + board), expected.get());
    EXPECT_GE(dots, 3) << r.output;
    EXPECT_EQ(e2e::Hex(g.sim().Received()), e2e::Hex(e2e::ExpectedTransfer(text)));
    EXPECT_EQ(r.fields, (std::vector<std::string>{"board ttyUSB1", "other ttyUSB0"}));
    EXPECT_EQ(other.Received(), "");
}

// update-many --watch as a flashing station for the boards at port 1, started with none there:
// the board plugged in is flashed once (the image whole and once), and seen within 0.5 s of its
// tty's appearance when it is unplugged and plugged again after its run, which is skipped; an
// adapter plugged meanwhile at another port is never opened; SIGTERM ends the session with
// exit status 0 and one report line that names the board.
TEST_F(GuestTest, StationFlashesEachBoardOnce) {
    const std::string text = e2e::ImageText(e2e::Record(2, 0x0D) + e2e::Record(0, 0x0A));
    guest::Guest g(setup_, {"--boot-reply", kBootReply});
    ASSERT_TRUE(g.ok()) << g.error();
    std::string why;
    ASSERT_TRUE(g.Unplug(&why)) << why;
    guest::PtyEnd other;
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(g.Send(std::string(kPrelude) + guest::kUsbPrelude + WriteImage(text) + R"sh(
update-many --watch --report /tmp/r.jsonl /tmp/image.txt usb:location=1-1 > /tmp/o 2>&1 < /dev/null &
pid=$!
now() { cut -d' ' -f1 /proc/uptime; }
# until the output has the line LINE (at most 40 s)
waitline() { n=0; while ! grep -q "$1" /tmp/o && [ $n -lt 2000 ]; do sleep 0.02; n=$((n + 1)); done; }
sleep 1
echo "@@note watching" > /dev/ttyS1
waitline ': updated$'
echo "@@note flashed" > /dev/ttyS1
gonetty FT1GUEST
waittty FT1GUEST > /dev/null; a=$(now)
waitline ': skipped: '; b=$(now)
sleep 1
kill -TERM $pid; wait $pid
echo "status $? 0 0 0"
echo "seen $a $b"
echo "other $(ttyof FT2OTHER)"
cat /tmp/r.jsonl
echo "@@output"
cat /tmp/o
)sh"));
    ASSERT_TRUE(g.WaitNote("watching", 30000));
    ASSERT_TRUE(g.AddAdapter("other", "FT2OTHER", "2", other.path(), &why)) << why;
    ASSERT_TRUE(g.Plug(&why)) << why;
    ASSERT_TRUE(g.WaitNote("flashed", 60000));
    ASSERT_TRUE(g.Unplug(&why)) << why;
    e2e::SleepMs(1000);
    ASSERT_TRUE(g.Plug(&why)) << why;
    const Result r = Parse(g.Wait(60000));
    EXPECT_EQ(r.status, 0) << r.raw;
    EXPECT_EQ(e2e::Hex(g.sim().Received()), e2e::Hex(e2e::ExpectedTransfer(text)));
    EXPECT_EQ(other.Received(), "");
    ASSERT_EQ(r.fields.size(), 3u) << r.raw;
    double seen = -1, shown = -1;
    ASSERT_EQ(std::sscanf(r.fields[0].c_str(), "seen %lf %lf", &seen, &shown), 2) << r.raw;
    EXPECT_LT(shown - seen, 0.5) << r.raw;
    EXPECT_NE(r.fields[1], "other ") << r.raw;  // it was there all the time
    const std::string& line = r.fields[2];
    EXPECT_EQ(line.rfind("{\"port\":\"usb:serial=FT1GUEST\",\"serial\":\"FT1GUEST\",\"vid\":\"0403\",\"pid\":\"6001\","
                         "\"location\":\"1-1\",\"updated\":true,",
                         0),
              0u)
        << line;
    EXPECT_NE(line.find("\"updated\":true,\"exit_status\":0,"), std::string::npos) << line;
    EXPECT_NE(r.output.find("usb:serial=FT1GUEST: skipped: already updated in this session\n"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("1 of 1 targets updated.\n"), std::string::npos) << r.output;
}

// A batch on a usb: port text: its report line names the board it found, as a station's does.
TEST_F(GuestTest, BatchReportNamesTheBoardOfAUsbText) {
    const std::string text = e2e::ImageText(e2e::Record(1, 0x0D));
    guest::Guest g(setup_, {"--boot-reply", kBootReply});
    ASSERT_TRUE(g.ok()) << g.error();
    const Result r = Parse(g.Run(std::string(kPrelude) + WriteImage(text) +
                                 "upd /tmp/o update-many --report /tmp/r.jsonl /tmp/image.txt usb:serial=FT1GUEST\n"
                                 "report /tmp/o \"$(cat /tmp/r.jsonl)\"\n"));
    EXPECT_EQ(r.status, 0) << r.raw;
    EXPECT_EQ(e2e::Hex(g.sim().Received()), e2e::Hex(e2e::ExpectedTransfer(text)));
    ASSERT_EQ(r.fields.size(), 1u) << r.raw;
    EXPECT_EQ(r.fields[0].rfind("{\"port\":\"usb:serial=FT1GUEST\",\"serial\":\"FT1GUEST\",\"vid\":\"0403\","
                                "\"pid\":\"6001\",\"location\":\"1-1\",\"updated\":true,",
                                0),
              0u)
        << r.fields[0];
    EXPECT_NE(r.fields[0].find("\"updated\":true,"), std::string::npos) << r.fields[0];
}

// Whether a guest comes up under KVM: "kvm" or "tcg" on stdout.
int ProbeKvm() {
    guest::Setup setup = guest::Setup::FromEnvironment();
    setup.accel = "kvm";
    guest::Guest g(setup, {}, 15000);
    const bool works = g.ok() && g.Run("echo ok", 10000).out == "ok\n";
    std::puts(works ? "kvm" : "tcg");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--probe-kvm") return ProbeKvm();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
