// Whole runs of the program against a simulated target behind the real ser2net, over
// rfc2217:// and socket:// port names: the console output byte for byte, the exit status, the
// bytes the target received, the line settings on the target's port; every way an opening of a
// network port fails; and whole runs against a scripted server that floods Telnet commands or
// stops reading.
// Cases that the Windows builds run too are rows of tests/e2e/case_table.cpp; these are the
// ones that need more than a row holds or run on the native builds only.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "console.h"
#include "harness.h"
#include "ser2net.h"
#include "tools/loopback.h"

namespace {

using namespace console;

const std::string kSuccess = "Target updated successfully.\n";
const std::string kNotResponding = "\nFailed: Target is not responding.\n";

// The simulated target behind ser2net: both ends in one temporary directory each.
struct Bench {
    explicit Bench(std::vector<std::string> flags, const std::string& linkName = "ttysim")
        : sim(WithLineSettings(flags, files), linkName), server(files.path(), sim.link()) {}

    static std::vector<std::string> WithLineSettings(std::vector<std::string> flags, const e2e::TempDir& files) {
        flags.insert(flags.end(), {"--line-settings", files.File("line-settings.txt")});
        return flags;
    }
    std::string LineSettings() const { return files.ReadFile("line-settings.txt"); }

    e2e::TempDir files;
    e2e::Simulator sim;
    network::Ser2net server;
};

enum class Scheme { kComPort, kSocket };

std::string UrlOf(const Bench& bench, Scheme scheme) {
    return scheme == Scheme::kComPort ? bench.server.ComPortUrl() : bench.server.SocketUrl();
}

std::string SchemeName(const testing::TestParamInfo<Scheme>& info) {
    return info.param == Scheme::kComPort ? "rfc2217" : "socket";
}

// Takes the dots of the reopen loop out of the output (after "<label> closed.\n"); their count.
int TakeDots(std::string* out, const std::string& label) {
    const std::string closed = label + " closed.\n";
    const std::size_t at = out->find(closed);
    if (at == std::string::npos) return -1;
    const std::size_t from = at + closed.size();
    std::size_t to = from;
    while (to < out->size() && (*out)[to] == '.') ++to;
    out->erase(from, to - from);
    return static_cast<int>(to - from);
}

std::string HandOver(const std::string& label, const std::string& reply, const std::string& greeting) {
    return label + " opened.\n" + reply + label + " closed.\n" + label + " opened.\n" + greeting;
}

e2e::RunResult RunUpdate(const std::string& program, const std::string& image, const std::string& port) {
    e2e::RunOptions options;
    options.timeoutMs = 90000;
    return e2e::Run(program, {image, "-COM", port}, options);
}

class OverServer : public testing::TestWithParam<Scheme> {};

// The whole update with the hand-over through the server: the close, the target's port gone
// for a while (ser2net cannot open it: a dot for each failed opening), the reconnection, the
// greeting. On rfc2217:// the program sets the line (ser2net starts each opening at 9600 7E2);
// on socket:// the server's own settings stand.
TEST_P(OverServer, WholeUpdateThroughTheHandOver) {
    Bench bench({"--boot-reply", "4F 4B 0D 0A", "--restart-gone", "1200"});
    ASSERT_TRUE(bench.sim.ok()) << bench.sim.error();
    ASSERT_TRUE(bench.server.ok()) << bench.server.error();
    std::string records;
    for (int i = 0; i < 3; ++i) records += e2e::Record(5, static_cast<std::uint8_t>(0x10 + i * 0x40));
    const std::string imageText = e2e::ImageText(records);
    const std::string url = UrlOf(bench, GetParam());

    e2e::RunResult r = RunUpdate(e2e::UpdatePath(), bench.sim.WriteFile("image.txt", imageText), url);
    const std::string label = DevicePath(url);
    EXPECT_GE(TakeDots(&r.out, label), 2) << r.out;
    EXPECT_EQ(r.out, kBanner + HandOver(label, Capture("OK\r\n", 4, "OK\r\n"), "2B 1: +") + Progress('-', 0) +
                         Progress('-', 33) + Progress('\\', 66) + kFinal + kSuccess + kPause);
    EXPECT_EQ(r.exitCode, 0);
    // The close ends the connection, so ser2net closes the device and the target sees it.
    EXPECT_EQ(bench.sim.WaitExit(5000), 0) << bench.sim.Log();
    EXPECT_EQ(e2e::Hex(bench.sim.Received()), e2e::Hex(records));
    EXPECT_EQ(bench.LineSettings(), GetParam() == Scheme::kComPort ? "boot 115200 8N1\nloader 115200 8N1\n"
                                                                   : "boot 57600 8N1\nloader 57600 8N1\n");
}

// 0xFF in every place: the boot reply, the greeting, records full of it (a whole L=255 record
// of 0xFF, length byte included), and a status byte 0xFF.
TEST_P(OverServer, RecordsOf0xFFAndStatus255) {
    Bench bench({"--boot-reply", "FF 0D FF", "--greeting", "FF 2B", "--status-error", "3:255"});
    ASSERT_TRUE(bench.sim.ok()) << bench.sim.error();
    ASSERT_TRUE(bench.server.ok()) << bench.server.error();
    const std::string records = std::string(1 + 16 * 255 + 4, '\xFF') + e2e::Record(1, 0xF8) + e2e::Record(0, 0xFF);
    const std::string imageText = e2e::ImageText(records);
    const std::string url = UrlOf(bench, GetParam());

    const e2e::RunResult r = RunUpdate(e2e::UpdatePath(), bench.sim.WriteFile("image.txt", imageText), url);
    const std::string label = DevicePath(url);
    EXPECT_EQ(r.out, kBanner + HandOver(label, Capture("\xFF\r\xFF", 3, "\xFF\r\xFF"), Capture("\xFF+", 2, "\xFF+")) +
                         Progress('-', 0) + Progress('-', 99) + Progress('\\', 99) + "\nError. Error code 255.\n" + kPause);
    EXPECT_EQ(r.exitCode, e2e::kExitFailure);
    EXPECT_EQ(bench.sim.WaitExit(5000), 0) << bench.sim.Log();
    EXPECT_EQ(e2e::Hex(bench.sim.Received()), e2e::Hex(records));
}

// ser2net stopped while the program waits for a status byte: the connection's end fails the
// read at once, well before the 5 s read timeout.
TEST_P(OverServer, ServerStoppedInTheTransfer) {
    Bench bench({"--silent-from", "2"});
    ASSERT_TRUE(bench.sim.ok()) << bench.sim.error();
    ASSERT_TRUE(bench.server.ok()) << bench.server.error();
    const std::string records = e2e::Record(2, 0x20) + e2e::Record(2, 0x40) + e2e::Record(2, 0x60);
    const std::string image = bench.sim.WriteFile("image.txt", e2e::ImageText(records));
    const std::string url = UrlOf(bench, GetParam());

    e2e::Process p(e2e::UpdatePath(), {image, "-COM", url});
    ASSERT_TRUE(p.WaitForOutput(Progress('-', 33), 30000)) << p.Output();
    e2e::SleepMs(300);  // the program waits for the second status byte
    (void)bench.server.Stop();  // SIGTERM (SIGKILL should it not end within 3 s)
    const double stopped = e2e::NowMs();
    const e2e::RunResult r = p.Wait(10000);
    EXPECT_LT(e2e::NowMs() - stopped, 1500) << "the read waited out its timeout";
    const std::string label = DevicePath(url);
    EXPECT_EQ(r.out, kBanner + HandOver(label, "", "2B 1: +") + Progress('-', 0) + Progress('-', 33) + kNotResponding + kPause);
    EXPECT_EQ(r.exitCode, e2e::kExitFailure);
}

// ser2net serves one client at a time: it accepts a second one, tells it "Port already in
// use" and closes, which is a failed opening.
TEST_P(OverServer, PortServedToAnotherClient) {
    Bench bench({});
    ASSERT_TRUE(bench.sim.ok()) << bench.sim.error();
    ASSERT_TRUE(bench.server.ok()) << bench.server.error();
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(GetParam() == Scheme::kComPort ? bench.server.comPortPort()
                                                                                     : bench.server.rawPort()));
    ASSERT_EQ(connect(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    e2e::SleepMs(200);  // ser2net has opened the device for the holder
    const std::string url = UrlOf(bench, GetParam());

    const e2e::RunResult r = RunUpdate(e2e::UpdatePath(), bench.sim.WriteFile("image.txt", "00 00 00 00 00\n"), url);
    close(holder);
    EXPECT_EQ(r.out, kBanner + "Error: " + DevicePath(url) + " in use or does not exist.\n" + kPause);
    EXPECT_EQ(r.exitCode, e2e::kExitFailure);
    EXPECT_LT(r.seconds, 3.0);
}

INSTANTIATE_TEST_SUITE_P(Network, OverServer, testing::Values(Scheme::kComPort, Scheme::kSocket), SchemeName);

// The first-release build takes a server's address as its own port name.
TEST(FirstReleaseOverServer, WholeUpdate) {
    Bench bench({"--boot-reply", "4F 4B"});
    ASSERT_TRUE(bench.sim.ok()) << bench.sim.error();
    ASSERT_TRUE(bench.server.ok()) << bench.server.error();
    const std::string records = e2e::Record(3, 0xF0) + e2e::Record(3, 0x00);
    const std::string url = bench.server.ComPortUrl();
    const e2e::RunResult r = RunUpdate(e2e::UpdateFirstReleasePath(), bench.sim.WriteFile("image.txt", e2e::ImageText(records)), url);
    EXPECT_EQ(r.out, kBanner + HandOver(url, Capture("OK", 2, "OK"), "2B 1: +") + ProgressOnNewLine('-', 0) +
                         ProgressOnNewLine('-', 50) + kFinal + kSuccess + kPause);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(e2e::Hex(bench.sim.Received()), e2e::Hex(records));
    EXPECT_EQ(bench.LineSettings(), "boot 115200 8N1\nloader 115200 8N1\n");
}

// A server that never answers the connection (its queue of pending connections full, so the
// system drops the request): the attempt ends at the program's own 3 s bound, not the
// system's two-minute timeout.
TEST(NetworkAddress, UnansweredConnectionIsBounded) {
    const DeafLoopbackListener deaf;
    ASSERT_TRUE(deaf.ok());
    e2e::TempDir dir;
    const std::string text = "rfc2217://127.0.0.1:" + std::to_string(deaf.port());
    const e2e::RunResult r = RunUpdate(e2e::UpdatePath(), dir.WriteFile("image.txt", "00\n"), text);
    EXPECT_EQ(r.out, kBanner + "Error: " + DevicePath(text) + " in use or does not exist.\n" + kPause);
    EXPECT_EQ(r.exitCode, e2e::kExitFailure);
    EXPECT_GT(r.seconds, 2.5);
    EXPECT_LT(r.seconds, 8.0);
}

// A network port text too long for the device path fails the opening like a missing port, and
// its cut form, which here names a server that listens, is never connected to. The long name
// comes from a hosts file of the run's own (bind-mounted over /etc/hosts in a mount namespace
// of its own: root).
TEST(NetworkAddress, CutNameNeverConnects) {
    const std::string unshareTool = "/usr/bin/unshare";
    if (geteuid() != 0 || access(unshareTool.c_str(), X_OK) != 0) GTEST_SKIP() << "needs root and unshare";
    sockaddr_in address{};
    const int listener = ListenOnLoopback(SOCK_STREAM | SOCK_NONBLOCK, 8, &address);
    ASSERT_GE(listener, 0);
    const std::string port = std::to_string(ntohs(address.sin_port));

    // "socket://HOST:PORT" of exactly the 251 characters that a port part may have, then one
    // digit more: cut, it would name the listener.
    const std::string head = "socket://";
    std::string host(head.size() + 1 + port.size() <= 251 ? 251 - head.size() - 1 - port.size() : 0, 'h');
    for (std::size_t dot = 60; dot < host.size() - 1; dot += 61) host[dot] = '.';  // labels of at most 63
    const std::string whole = head + host + ":" + port;
    ASSERT_EQ(whole.size(), 251u);
    const std::string text = whole + "7";

    e2e::TempDir dir;
    const std::string hosts = dir.WriteFile("hosts", "127.0.0.1 " + host + "\n");
    const std::string image = dir.WriteFile("image.txt", "00 00 00 00 00\n");
    const auto inMountNamespace = [&](const std::vector<std::string>& command) {
        std::vector<std::string> args = {"--mount", "sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts};
        args.insert(args.end(), command.begin(), command.end());
        e2e::RunOptions options;
        options.timeoutMs = 30000;
        return e2e::Run(unshareTool, args, options);
    };
    // The name resolves there (else the test proves nothing).
    const e2e::RunResult lookup = inMountNamespace({"getent", "ahostsv4", host});
    if (lookup.out.find("127.0.0.1") == std::string::npos) GTEST_SKIP() << "the hosts file does not hold: " << lookup.err;

    const e2e::RunResult r = inMountNamespace({e2e::UpdatePath(), image, "-COM", text});
    EXPECT_EQ(r.out.substr(0, kBanner.size() + 7), kBanner + "Error: ") << r.out;
    EXPECT_NE(r.out.find(" in use or does not exist.\n" + kPause), std::string::npos) << r.out;
    EXPECT_EQ(r.exitCode, e2e::kExitFailure) << r.err;
    int connections = 0;
    for (int fd; (fd = accept(listener, nullptr, nullptr)) >= 0; ++connections) close(fd);
    close(listener);
    EXPECT_EQ(connections, 0) << "the cut name was connected to";
}

// The scripted server (script_server.cpp) in a temporary directory of its own, stopped by its
// own PID at the end.
class ScriptServer {
public:
    ScriptServer(const std::string& scheme, const std::string& mode, int status) {
        const std::string portFile = dir_.File("port");
        process_ = std::make_unique<e2e::Process>(
            NETWORK_SCRIPT_SERVER, std::vector<std::string>{"--port-file", portFile, "--scheme", scheme, "--mode", mode,
                                                            "--status", std::to_string(status), "--max-seconds", "90"});
        for (int i = 0; i < 500 && port_ == 0 && process_->Running(); ++i) {
            std::ifstream in(portFile);
            if (!(in >> port_)) port_ = 0;
            if (port_ == 0) e2e::SleepMs(10);
        }
        url_ = scheme + "://127.0.0.1:" + std::to_string(port_);
    }
    bool ok() const { return port_ != 0; }
    std::string Errors() const { return process_->Errors(); }
    const std::string& url() const { return url_; }
    const e2e::TempDir& dir() const { return dir_; }

private:
    e2e::TempDir dir_;
    std::unique_ptr<e2e::Process> process_;
    int port_ = 0;
    std::string url_;
};

// A server that sends Telnet NOP without end while the program waits for the boot reply and
// for the greeting holds neither wait past its read timeout: the run succeeds in the time of
// its waits (about 6.5 s), where a flood used to hold each of them for as long as it lasted.
TEST(ScriptedServer, CommandFloodHoldsNoWaitOfTheHandOver) {
    const std::string records = e2e::Record(5, 0x10) + e2e::Record(5, 0x50) + e2e::Record(5, 0x90);
    ScriptServer server("rfc2217", "flood", 3);
    ASSERT_TRUE(server.ok()) << server.Errors();
    e2e::RunResult r = RunUpdate(e2e::UpdatePath(), server.dir().WriteFile("image.txt", e2e::ImageText(records)), server.url());
    const std::string label = DevicePath(server.url());
    (void)TakeDots(&r.out, label);
    EXPECT_EQ(r.out, kBanner + HandOver(label, "", "2B 1: +") + Progress('-', 0) + Progress('-', 33) + Progress('\\', 66) +
                         kFinal + kSuccess + kPause);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_LT(r.seconds, 15.0) << "the flood held a read past its timeout";
}

// This process in a network namespace of its own for the life of the object: loopback up and
// TCP send buffers capped at 16 KiB (the system lets them grow to megabytes, more than any
// image, so a server that stops reading would never block the program's writes). Needs root;
// why() tells what failed otherwise.
class SmallSendBuffers {
public:
    SmallSendBuffers() {
        original_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original_ < 0 || unshare(CLONE_NEWNET) != 0) {
            why_ = std::string("a network namespace of its own: ") + std::strerror(errno);
            return;
        }
        entered_ = true;
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &request) != 0 || (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request)) != 0) {
            why_ = std::string("loopback up: ") + std::strerror(errno);
        }
        if (fd >= 0) close(fd);
        std::ofstream wmem("/proc/sys/net/ipv4/tcp_wmem");
        if (!(wmem << "4096 8192 16384" << std::flush)) why_ = "net.ipv4.tcp_wmem of the namespace not set";
    }
    ~SmallSendBuffers() {
        if (entered_) (void)setns(original_, CLONE_NEWNET);
        if (original_ >= 0) close(original_);
    }
    bool ok() const { return entered_ && why_.empty(); }
    const std::string& why() const { return why_; }

private:
    int original_ = -1;
    bool entered_ = false;
    std::string why_;
};

// A server that keeps the connection but stops reading once the first record has come (it sent
// every status byte first, so the program keeps writing): the write that it does not take fails
// at the status byte's wait, 5 s, and the run ends as a target that does not answer.
TEST_P(OverServer, ServerThatStopsReadingEndsTheRun) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (a network namespace with small send buffers)";
    SmallSendBuffers network;
    if (!network.ok()) GTEST_SKIP() << network.why();
    constexpr int kRecords = 24;  // 98 KB, within the largest image
    std::string records;
    for (int i = 0; i < kRecords; ++i) records += e2e::Record(255, static_cast<std::uint8_t>(i));
    ScriptServer server(GetParam() == Scheme::kComPort ? "rfc2217" : "socket", "stop-reading", kRecords);
    ASSERT_TRUE(server.ok()) << server.Errors();
    e2e::Process p(e2e::UpdatePath(), {server.dir().WriteFile("image.txt", e2e::ImageText(records)), "-COM", server.url()});
    ASSERT_TRUE(p.WaitForOutput("Transferring", 30000)) << p.Output();
    const double firstRecord = e2e::NowMs();
    ASSERT_TRUE(p.WaitForOutput("not responding", 30000)) << p.Output();
    // The server stopped reading at the first record: one wait of 5 s, not one per record
    // that the socket's buffers took, nor a second one after a write that got through late.
    const double stalled = e2e::NowMs() - firstRecord;
    EXPECT_GT(stalled, 4500) << p.Output();
    EXPECT_LT(stalled, 8000) << p.Output();
    e2e::RunResult r = p.Wait(30000);
    const std::string label = DevicePath(server.url());
    (void)TakeDots(&r.out, label);
    const std::string start = kBanner + HandOver(label, "", "2B 1: +") + Progress('-', 0);
    const std::string end = kNotResponding + kPause;
    EXPECT_EQ(r.out.substr(0, start.size()), start) << r.out;
    ASSERT_GE(r.out.size(), end.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end) << r.out;
    EXPECT_EQ(r.out.find(kSuccess), std::string::npos) << r.out;
    EXPECT_EQ(r.exitCode, e2e::kExitFailure);
    // The waits of the hand-over, then one bound of 5 s; a write without a bound never ends.
    EXPECT_LT(r.seconds, 25.0) << r.out;
}

}  // namespace
