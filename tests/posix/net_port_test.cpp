// The network port of the POSIX layer against a scripted server on 127.0.0.1: what goes over
// the connection at the opening, the line settings, 0xFF both ways, the read timeouts, the
// purge, the close, the server's ways of refusing a client, servers that send without end or
// stop reading, and the walk over the addresses of a name.
#include "platform/platform.h"
#include "platform/net_socket.h"
#include "tools/loopback.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long MillisSince(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string Hex(const std::string& bytes) {
    std::string text;
    char digits[4];
    for (unsigned char b : bytes) {
        std::snprintf(digits, sizeof digits, "%02X ", b);
        text += digits;
    }
    return text;
}

std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s += static_cast<char>(v);
    return s;
}

// The server's side of one connection, run on a thread of its own by the script.
struct Peer {
    int fd = -1;
    std::string seen;     // everything the client sent so far
    bool closed = false;  // the client has closed the connection

    void Send(const std::string& bytes) const { (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Reads until `text` has been seen (true) or timeoutMs has passed, or the client closed.
    bool WaitFor(const std::string& text, int timeoutMs = 3000) {
        const auto start = Clock::now();
        while (seen.find(text) == std::string::npos) {
            const long left = timeoutMs - MillisSince(start);
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
            char buffer[4096];
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                closed = true;
                return false;
            }
            seen.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    // Reads until the client closes the connection or timeoutMs has passed; whether it closed.
    bool ClientClosed(int timeoutMs) {
        (void)WaitFor(std::string("\0never sent", 11), timeoutMs);
        return closed;
    }
};

// A listening socket on 127.0.0.1 and a script that plays the server for one connection.
class NetPortTest : public testing::Test {
protected:
    void SetUp() override {
        sockaddr_in address{};
        listener_ = ListenOnLoopback(SOCK_STREAM, 4, &address);
        ASSERT_GE(listener_, 0);
        port_ = ntohs(address.sin_port);
    }
    void TearDown() override {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        if (server_.joinable()) server_.join();
        if (peer_.fd >= 0) close(peer_.fd);
        close(listener_);
    }

    // Accepts one connection on a thread and runs `script` on it.
    void Serve(std::function<void(Peer&)> script) {
        server_ = std::thread([this, script] {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) return;
            peer_.fd = accept(listener_, nullptr, nullptr);
            if (peer_.fd >= 0) script(peer_);
        });
    }
    void Join() {
        if (server_.joinable()) server_.join();
    }
    // Ends the script's connection and port for the next case of a table.
    void NextCase() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        Join();
        if (peer_.fd >= 0) close(peer_.fd);
        peer_ = Peer();
    }

    std::string Name(const char* scheme) const { return std::string("\\\\.\\") + scheme + "://127.0.0.1:" + std::to_string(port_); }
    HANDLE Open(const char* scheme) {
        return CreateFileA(Name(scheme).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    static DCB LineSettings() {
        DCB dcb;
        std::memset(&dcb, 0, sizeof dcb);
        dcb.DCBlength = sizeof dcb;
        dcb.BaudRate = 115200;
        dcb.fBinary = 1;
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        return dcb;
    }
    void SetTimeouts(DWORD interval, DWORD multiplier, DWORD constant) {
        COMMTIMEOUTS t{interval, multiplier, constant, 0, 0};
        ASSERT_TRUE(SetCommTimeouts(handle_, &t));
    }
    std::string Read(DWORD count, BOOL* ok = nullptr) {
        std::string buffer(count, '\0');
        DWORD got = 0;
        const BOOL result = ReadFile(handle_, buffer.data(), count, &got, nullptr);
        if (ok != nullptr) *ok = result;
        buffer.resize(got);
        return buffer;
    }

    int listener_ = -1;
    int port_ = 0;
    std::thread server_;
    Peer peer_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

const std::string kSer2netOpening = Bytes({0xFF, 0xFB, 0x03, 0xFF, 0xFD, 0x03, 0xFF, 0xFB, 0x01, 0xFF, 0xFE, 0x01,
                                           0xFF, 0xFD, 0x00, 0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x2C});
const std::string kClientStart = Bytes({0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x00, 0xFF, 0xFB, 0x2C});
const std::string kClientReplies = Bytes({0xFF, 0xFD, 0x03, 0xFF, 0xFB, 0x03, 0xFF, 0xFE, 0x01});
const std::string kLineSettings =
    Bytes({0xFF, 0xFA, 0x2C, 0x01, 0x00, 0x01, 0xC2, 0x00, 0xFF, 0xF0,    // 115200 baud
           0xFF, 0xFA, 0x2C, 0x02, 0x08, 0xFF, 0xF0,                      // 8 data bits
           0xFF, 0xFA, 0x2C, 0x03, 0x01, 0xFF, 0xF0,                      // no parity
           0xFF, 0xFA, 0x2C, 0x04, 0x01, 0xFF, 0xF0,                      // 1 stop bit
           0xFF, 0xFA, 0x2C, 0x05, 0x01, 0xFF, 0xF0,                      // no flow control
           0xFF, 0xFA, 0x2C, 0x05, 0x08, 0xFF, 0xF0,                      // DTR on
           0xFF, 0xFA, 0x2C, 0x05, 0x0B, 0xFF, 0xF0});                    // RTS on
// ser2net's answers: the settings and the flow control, not the modem lines of a pseudo-terminal.
const std::string kAnswers = Bytes({0xFF, 0xFA, 0x2C, 0x65, 0x00, 0x01, 0xC2, 0x00, 0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 0x66, 0x08,
                                    0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 0x67, 0x01, 0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 0x68, 0x01,
                                    0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 0x69, 0x01, 0xFF, 0xF0});
const std::string kModemState = Bytes({0xFF, 0xFA, 0x2C, 0x6B, 0x30, 0xFF, 0xF0});
const std::string kRtsOn = Bytes({0xFF, 0xFA, 0x2C, 0x05, 0x0B, 0xFF, 0xF0});

// The whole life of an rfc2217:// port against a server that behaves as ser2net does.
TEST_F(NetPortTest, ComPortConnection) {
    Serve([](Peer& peer) {
        // The target greets while the client still negotiates: data, to be kept.
        peer.Send(kSer2netOpening + kModemState + "HI");
        if (!peer.WaitFor(kRtsOn)) return;
        peer.Send(kAnswers);
        if (!peer.WaitFor(Bytes({0x41, 0xFF, 0xFF, 0x42}))) return;
        peer.Send("X" + kModemState + Bytes({0xFF, 0xFF}) + Bytes({0xFF, 0xF1}) + "Y");
        if (!peer.WaitFor("sync")) return;
        peer.Send("stale");
        if (!peer.WaitFor(Bytes({0xFF, 0xFA, 0x2C, 0x0C, 0x03, 0xFF, 0xF0}))) return;
        (void)peer.ClientClosed(3000);
    });
    const auto start = Clock::now();
    handle_ = Open("rfc2217");
    ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetupComm(handle_, 1024, 1024));
    DCB dcb = LineSettings();
    ASSERT_TRUE(SetCommState(handle_, &dcb));
    EXPECT_LT(MillisSince(start), 1000);

    SetTimeouts(500, 0, 500);
    EXPECT_EQ(Read(2), "HI");
    const std::string data = Bytes({0x41, 0xFF, 0x42});
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(handle_, data.data(), 3, &written, nullptr));
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(Hex(Read(3)), Hex("X" + Bytes({0xFF}) + "Y"));

    ASSERT_TRUE(WriteFile(handle_, "sync", 4, &written, nullptr));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // "stale" has come
    ASSERT_TRUE(PurgeComm(handle_, PURGE_TXCLEAR | PURGE_RXCLEAR));
    SetTimeouts(0, 0, 200);
    EXPECT_EQ(Read(1), "") << "purged data was handed over";

    ASSERT_TRUE(CloseHandle(handle_));
    handle_ = INVALID_HANDLE_VALUE;
    Join();
    EXPECT_TRUE(peer_.closed) << "the close did not end the connection";
    // The client's requests, the replies to the server's own, then the line settings.
    EXPECT_EQ(Hex(peer_.seen.substr(0, kClientStart.size() + kClientReplies.size() + kLineSettings.size())),
              Hex(kClientStart + kClientReplies + kLineSettings));
}

// A 4085-byte record of 0xFF goes out as 8170 bytes, every one of them.
TEST_F(NetPortTest, ComPortWriteDoublesEvery0xFF) {
    const std::string record(4085, '\xFF');
    Serve([&](Peer& peer) {
        peer.Send(kSer2netOpening);
        if (!peer.WaitFor(kRtsOn)) return;
        peer.Send(kAnswers);
        (void)peer.WaitFor(kRtsOn + std::string(8170, '\xFF') + "end", 5000);
    });
    handle_ = Open("rfc2217");
    ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
    DCB dcb = LineSettings();
    ASSERT_TRUE(SetCommState(handle_, &dcb));
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(handle_, record.data(), 4085, &written, nullptr));
    EXPECT_EQ(written, 4085u);
    ASSERT_TRUE(WriteFile(handle_, "end", 3, &written, nullptr));
    Join();
    EXPECT_NE(peer_.seen.find(kRtsOn + std::string(8170, '\xFF') + "end"), std::string::npos);
}

// The ways a server turns a client away: the settings fail, at once.
TEST_F(NetPortTest, ComPortOpeningFailsWhenTheServerClosesOrRefuses) {
    const struct {
        const char* name;
        std::string send;
    } cases[] = {
        {"closes after its negotiation (device open failure)", kSer2netOpening + "Device open failure\r\n"},
        {"closes at once", ""},
        {"refuses COM-PORT", Bytes({0xFF, 0xFE, 0x2C})},
    };
    for (const auto& c : cases) {
        Serve([&](Peer& peer) {
            peer.Send(c.send);
            if (c.send.size() != 3) {
                shutdown(peer.fd, SHUT_RDWR);
                return;
            }
            (void)peer.ClientClosed(5000);
        });
        const auto start = Clock::now();
        handle_ = Open("rfc2217");
        ASSERT_NE(handle_, INVALID_HANDLE_VALUE) << c.name;
        DCB dcb = LineSettings();
        EXPECT_FALSE(SetCommState(handle_, &dcb)) << c.name;
        EXPECT_LT(MillisSince(start), 1000) << c.name;
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        Join();
        close(peer_.fd);
        peer_ = Peer();
    }
}

// A server that never answers the settings: the opening fails at its bound, 3 s.
TEST_F(NetPortTest, ComPortSettingsUnansweredFailAtTheBound) {
    Serve([](Peer& peer) {
        peer.Send(kSer2netOpening);
        (void)peer.ClientClosed(6000);
    });
    handle_ = Open("rfc2217");
    ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
    const auto start = Clock::now();
    DCB dcb = LineSettings();
    EXPECT_FALSE(SetCommState(handle_, &dcb));
    EXPECT_GE(MillisSince(start), 2900);
    EXPECT_LT(MillisSince(start), 4500);
}

// socket://: the bytes as they are, the read timeouts of a serial port, and a close that
// fails the read at once after the data before it.
TEST_F(NetPortTest, SocketReadsUnderTheTimeoutsAndFailAtTheClose) {
    Serve([](Peer& peer) {
        if (!peer.WaitFor("go")) return;
        peer.Send(Bytes({0xFF, 0xFA, 'a'}));
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        peer.Send("b");
        if (!peer.WaitFor("close")) return;
        peer.Send("c");
        shutdown(peer.fd, SHUT_RDWR);
    });
    handle_ = Open("socket");
    ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
    DCB dcb = LineSettings();
    ASSERT_TRUE(SetCommState(handle_, &dcb));

    SetTimeouts(0, 0, 300);
    auto start = Clock::now();
    EXPECT_EQ(Read(1), "");
    EXPECT_GE(MillisSince(start), 290);
    EXPECT_LT(MillisSince(start), 800);

    // Interval 100 ms: the read ends after the first three bytes, before the fourth comes.
    SetTimeouts(100, 0, 5000);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(handle_, "go", 2, &written, nullptr));
    start = Clock::now();
    EXPECT_EQ(Hex(Read(10)), Hex(Bytes({0xFF, 0xFA, 'a'})));
    EXPECT_LT(MillisSince(start), 380);
    EXPECT_EQ(Read(1), "b");

    ASSERT_TRUE(WriteFile(handle_, "close", 5, &written, nullptr));
    Join();
    start = Clock::now();
    BOOL ok = FALSE;
    EXPECT_EQ(Read(10, &ok), "c");
    EXPECT_TRUE(ok);
    EXPECT_EQ(Read(10, &ok), "");
    EXPECT_FALSE(ok) << "a closed connection must fail the read";
    EXPECT_LT(MillisSince(start), 1000);
    EXPECT_FALSE(WriteFile(handle_, "x", 1, &written, nullptr)) << "a write after the end";
}

// socket://: a server that closes within the grace period refused the client; one that keeps
// the connection has its first bytes kept as data.
TEST_F(NetPortTest, SocketOpeningClosedWithinTheGraceFails) {
    // At once, and as ser2net may for a second client: its line, then the close a while later.
    for (const int closeAfterMs : {0, 80}) {
        SCOPED_TRACE("closed " + std::to_string(closeAfterMs) + " ms after the accept");
        Serve([closeAfterMs](Peer& peer) {
            peer.Send("Port already in use\r\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(closeAfterMs));
            shutdown(peer.fd, SHUT_RDWR);
        });
        handle_ = Open("socket");
        EXPECT_EQ(handle_, INVALID_HANDLE_VALUE);
        NextCase();
    }

    Serve([](Peer& peer) {
        peer.Send("+");
        (void)peer.ClientClosed(3000);
    });
    handle_ = Open("socket");
    ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
    SetTimeouts(0, 0, 500);
    EXPECT_EQ(Read(5), "+");
}

// The server side of an rfc2217:// opening that ser2net would give: true once the client has
// sent its settings and has the answers.
bool GrantLine(Peer& peer) {
    peer.Send(kSer2netOpening);
    if (!peer.WaitFor(kRtsOn)) return false;
    peer.Send(kAnswers);
    return true;
}

// Sends `head`, then `pattern` over and over until stop is set, the client closes, or 20 s
// have passed; takes in (and drops) what the client sends meanwhile.
void Flood(Peer& peer, const std::string& head, const std::string& pattern, const std::atomic<bool>& stop) {
    std::string block;
    while (block.size() < 65536) block += pattern;
    peer.Send(head);
    const auto start = Clock::now();
    std::size_t at = 0;
    while (!stop && MillisSince(start) < 20000) {
        pollfd p{peer.fd, POLLIN | POLLOUT, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        if ((p.revents & POLLIN) != 0) {
            char buffer[4096];
            if (read(peer.fd, buffer, sizeof buffer) <= 0) return;
        }
        if ((p.revents & POLLOUT) != 0) {
            const ssize_t n = send(peer.fd, block.data() + at, block.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN) return;
            if (n > 0) at = (at + static_cast<std::size_t>(n)) % pattern.size();
        }
        if ((p.revents & (POLLERR | POLLHUP)) != 0) return;
    }
}

// A server that sends Telnet commands without end holds no read past its timeout: each read
// ends at its bound, with nothing, and the connection stays.
TEST_F(NetPortTest, CommandFloodsHoldNoReadPastItsTimeout) {
    const struct {
        const char* name;
        std::string head;
        std::string pattern;
    } cases[] = {
        {"NOP", "", Bytes({0xFF, 0xF1})},
        {"negotiations answered each time (WILL ECHO)", "", Bytes({0xFF, 0xFB, 0x01})},
        {"negotiations that change nothing (DO BINARY)", "", Bytes({0xFF, 0xFD, 0x00})},
        {"a subnegotiation that never ends", Bytes({0xFF, 0xFA, 0x2C, 0x6A}), "U"},
    };
    for (const auto& c : cases) {
        std::atomic<bool> stop{false};
        Serve([&](Peer& peer) {
            if (GrantLine(peer)) Flood(peer, c.head, c.pattern, stop);
        });
        handle_ = Open("rfc2217");
        ASSERT_NE(handle_, INVALID_HANDLE_VALUE) << c.name;
        DCB dcb = LineSettings();
        ASSERT_TRUE(SetCommState(handle_, &dcb)) << c.name;
        for (DWORD timeout : {500u, 200u}) {
            SetTimeouts(timeout, 0, timeout);
            const auto start = Clock::now();
            BOOL ok = FALSE;
            EXPECT_EQ(Read(1, &ok), "") << c.name;
            EXPECT_TRUE(ok) << c.name;
            EXPECT_GE(MillisSince(start), static_cast<long>(timeout) - 10) << c.name;
            EXPECT_LT(MillisSince(start), static_cast<long>(timeout) + 1000) << c.name << ": the read outlasted its timeout";
        }
        stop = true;
        NextCase();
    }
}

// The opening holds only with binary transmission both ways and every setting answered with
// the value asked for: another value or a refusal fails it at once, not at the 3 s bound.
TEST_F(NetPortTest, ComPortOpeningFailsOnAnotherValueOrNoBinary) {
    // kAnswers with one byte changed.
    const auto answersWith = [](std::size_t at, int value) {
        std::string a = kAnswers;
        a[at] = static_cast<char>(value);
        return a;
    };
    const std::string binaryRefused = Bytes({0xFF, 0xFE, 0x00, 0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x2C});
    const std::string binaryNotOffered = Bytes({0xFF, 0xFD, 0x00, 0xFF, 0xFC, 0x00, 0xFF, 0xFD, 0x2C});
    const struct {
        const char* name;
        std::string opening;
        std::string answers;
    } cases[] = {
        {"9600 baud", kSer2netOpening, answersWith(6, 0x00)},
        {"7 data bits", kSer2netOpening, answersWith(14, 0x07)},
        {"even parity", kSer2netOpening, answersWith(21, 0x03)},
        {"2 stop bits", kSer2netOpening, answersWith(28, 0x02)},
        {"XON/XOFF", kSer2netOpening, answersWith(35, 0x02)},
        {"binary refused to the client (DONT BINARY)", binaryRefused, kAnswers},
        {"binary refused by the server (WONT BINARY)", binaryNotOffered, kAnswers},
    };
    for (const auto& c : cases) {
        Serve([&](Peer& peer) {
            peer.Send(c.opening);
            if (!peer.WaitFor(kRtsOn)) return;
            peer.Send(c.answers);
            (void)peer.ClientClosed(5000);
        });
        handle_ = Open("rfc2217");
        ASSERT_NE(handle_, INVALID_HANDLE_VALUE) << c.name;
        const auto start = Clock::now();
        DCB dcb = LineSettings();
        EXPECT_FALSE(SetCommState(handle_, &dcb)) << c.name;
        EXPECT_LT(MillisSince(start), 1500) << c.name;
        NextCase();
    }
}

// The client's socket of the connection that peer serves (found by its address), its send
// buffer made small: the kernel otherwise lets it grow to megabytes, more than any image.
bool ShrinkClientSendBuffer(const Peer& peer) {
    sockaddr_in client{};
    socklen_t length = sizeof client;
    if (getpeername(peer.fd, reinterpret_cast<sockaddr*>(&client), &length) != 0) return false;
    for (int fd = 3; fd < 1024; ++fd) {
        sockaddr_in local{};
        length = sizeof local;
        if (fd == peer.fd || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
            length != sizeof local || local.sin_family != AF_INET || local.sin_port != client.sin_port) {
            continue;
        }
        const int size = 4096;
        return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0;
    }
    return false;
}

// A server that keeps the connection but stops reading (it sent every status byte first):
// the write that it does not take fails at the status byte's wait, and so does every read
// after it, whatever status bytes wait, so that the run ends as a target that does not answer.
TEST_F(NetPortTest, ServerThatStopsReadingFailsTheWriteInItsBound) {
    const int small = 4096;
    ASSERT_EQ(setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    for (const char* scheme : {"rfc2217", "socket"}) {
        std::atomic<bool> stop{false};
        std::atomic<bool> ready{false};
        const bool comPort = std::string(scheme) == "rfc2217";
        Serve([&](Peer& peer) {
            if (comPort && !GrantLine(peer)) return;
            peer.Send(std::string(200, '\0'));
            ready = true;
            const auto start = Clock::now();
            while (!stop && MillisSince(start) < 20000) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        });
        handle_ = Open(scheme);
        ASSERT_NE(handle_, INVALID_HANDLE_VALUE) << scheme;
        DCB dcb = LineSettings();
        ASSERT_TRUE(SetCommState(handle_, &dcb)) << scheme;
        while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(ShrinkClientSendBuffer(peer_)) << scheme;
        SetTimeouts(500, 0, 500);

        const std::string record(4085, '\x5A');
        int records = 0;
        long failedAfter = -1;
        for (; records < 100; ++records) {
            const auto start = Clock::now();
            DWORD written = 0;
            if (!WriteFile(handle_, record.data(), static_cast<DWORD>(record.size()), &written, nullptr)) {
                failedAfter = MillisSince(start);
                break;
            }
            BOOL ok = FALSE;
            ASSERT_EQ(Hex(Read(1, &ok)), "00 ") << scheme << ", record " << records;
        }
        EXPECT_GT(records, 0) << scheme;
        ASSERT_GE(failedAfter, 0) << scheme << ": every write went through";
        EXPECT_GE(failedAfter, 490) << scheme;
        EXPECT_LT(failedAfter, 1500) << scheme;
        const auto start = Clock::now();
        BOOL ok = TRUE;
        EXPECT_EQ(Read(1, &ok), "") << scheme << ": a status byte after a failed write";
        EXPECT_FALSE(ok) << scheme;
        EXPECT_LT(MillisSince(start), 100) << scheme;
        stop = true;
        NextCase();
    }
}

// Replies to a server that does not read for a while wait, whole and in order, and the read
// keeps its bound meanwhile; replies that it never takes give the connection up.
TEST_F(NetPortTest, RepliesGoOutWholeOrTheConnectionIsGivenUp) {
    const int small = 4096;
    ASSERT_EQ(setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    const std::string willEcho = Bytes({0xFF, 0xFB, 0x01});
    const std::string dontEcho = Bytes({0xFF, 0xFE, 0x01});

    // 15000 bytes of replies: more than the connection holds, less than the port keeps.
    std::atomic<bool> resume{false};
    std::atomic<bool> shrunk{false};
    Serve([&](Peer& peer) {
        if (!GrantLine(peer)) return;
        while (!shrunk) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::string flood;
        for (int i = 0; i < 5000; ++i) flood += willEcho;
        peer.Send(flood);
        while (!resume) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        (void)peer.WaitFor("sync", 5000);
    });
    handle_ = Open("rfc2217");
    ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
    DCB dcb = LineSettings();
    ASSERT_TRUE(SetCommState(handle_, &dcb));
    ASSERT_TRUE(ShrinkClientSendBuffer(peer_));
    const std::size_t before = peer_.seen.size();
    shrunk = true;
    SetTimeouts(300, 0, 300);
    for (int i = 0; i < 2; ++i) {
        const auto start = Clock::now();
        BOOL ok = FALSE;
        EXPECT_EQ(Read(1, &ok), "");
        EXPECT_TRUE(ok);
        EXPECT_LT(MillisSince(start), 1300) << "the read waited for the server to take the replies";
    }
    resume = true;
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(handle_, "sync", 4, &written, nullptr));
    Join();
    std::string replies;
    for (int i = 0; i < 5000; ++i) replies += dontEcho;
    EXPECT_EQ(peer_.seen.substr(before) == replies + "sync", true) << "the replies came cut or out of order";
    NextCase();

    // 60000 bytes of replies that the server never takes: the read fails within its bound.
    std::atomic<bool> stop{false};
    shrunk = false;
    Serve([&](Peer& peer) {
        if (!GrantLine(peer)) return;
        while (!shrunk) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::string flood;
        for (int i = 0; i < 20000; ++i) flood += willEcho;
        peer.Send(flood);
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    handle_ = Open("rfc2217");
    ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetCommState(handle_, &dcb));
    ASSERT_TRUE(ShrinkClientSendBuffer(peer_));
    shrunk = true;
    SetTimeouts(1000, 0, 1000);
    const auto start = Clock::now();
    BOOL ok = TRUE;
    EXPECT_EQ(Read(1, &ok), "");
    EXPECT_FALSE(ok) << "the connection was kept with replies that never went out";
    EXPECT_LT(MillisSince(start), 2000);
    stop = true;
    NextCase();
}

// Every address of a name is tried: one that never answers holds the next back for its head
// start only; the first to connect wins; all of them together stay within the bound.
TEST_F(NetPortTest, AddressWalkTriesEveryAddress) {
    const DeafLoopbackListener deaf;
    sockaddr_in good{};
    good.sin_family = AF_INET;
    good.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    good.sin_port = htons(static_cast<std::uint16_t>(port_));
    sockaddr_in closed = good;
    {
        // A port that nobody listens on: refused at once.
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in any = good;
        any.sin_port = 0;
        socklen_t length = sizeof closed;
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&closed), &length), 0);
        close(fd);
    }
    const NetAddress deafAddress{&deaf.address(), sizeof(sockaddr_in)};
    const NetAddress goodAddress{&good, sizeof good};
    const NetAddress closedAddress{&closed, sizeof closed};
    const struct {
        const char* name;
        std::vector<NetAddress> addresses;
        bool connects;
        long atLeastMs;
        long belowMs;
    } cases[] = {
        {"deaf, then good", {deafAddress, goodAddress}, true, kNetAttemptHeadStartMs - 10, 1200},
        {"deaf, deaf, then good", {deafAddress, deafAddress, goodAddress}, true, 2 * kNetAttemptHeadStartMs - 10, 1500},
        {"refused, then good: no head start to wait out", {closedAddress, goodAddress}, true, 0, 240},
        {"good, then deaf", {goodAddress, deafAddress}, true, 0, 240},
        {"deaf only: the bound", {deafAddress, deafAddress}, false, 2900, 4500},
        {"refused only: at once", {closedAddress, closedAddress}, false, 0, 240},
    };
    for (const auto& c : cases) {
        const auto start = Clock::now();
        const NetSocket socket = NetConnectAddresses(c.addresses.data(), c.addresses.size(), 3000);
        const long took = MillisSince(start);
        EXPECT_EQ(socket != kNoSocket, c.connects) << c.name;
        EXPECT_GE(took, c.atLeastMs) << c.name;
        EXPECT_LT(took, c.belowMs) << c.name;
        if (socket == kNoSocket) continue;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        EXPECT_EQ(getpeername(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&peer), &length), 0) << c.name;
        EXPECT_EQ(peer.sin_port, good.sin_port) << c.name;
        NetClose(socket);
        // Take the connection off the listener's queue.
        const int accepted = accept(listener_, nullptr, nullptr);
        if (accepted >= 0) close(accepted);
    }
}

}  // namespace
