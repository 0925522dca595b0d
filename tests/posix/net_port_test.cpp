// The network port of the POSIX layer against a scripted server on 127.0.0.1: what goes over
// the connection at the opening, the line settings, 0xFF both ways, the read timeouts, the
// purge, the close, and the server's ways of refusing a client.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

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

    void Send(const std::string& bytes) const { (void)!write(fd, bytes.data(), bytes.size()); }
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
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(listener_, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
        ASSERT_EQ(listen(listener_, 4), 0);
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
    Serve([](Peer& peer) {
        peer.Send("Port already in use\r\n");
        shutdown(peer.fd, SHUT_RDWR);
    });
    EXPECT_EQ(Open("socket"), INVALID_HANDLE_VALUE);
    Join();
    close(peer_.fd);
    peer_ = Peer();

    Serve([](Peer& peer) {
        peer.Send("+");
        (void)peer.ClientClosed(3000);
    });
    handle_ = Open("socket");
    ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
    SetTimeouts(0, 0, 500);
    EXPECT_EQ(Read(5), "+");
}

}  // namespace
