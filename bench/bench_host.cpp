// The two baseline hosts of the benchmark, in plain C++ over a pseudo-terminal:
//
//   bare       write one record, read one status byte with a blocking read; nothing else.
//   same-work  what update must do per record anyway: the progress line printed with the same
//              format to an unbuffered standard output and flushed, the record written, and the
//              wait for the status byte bounded by a 5000 ms timeout, in the cheapest way there
//              is: one read under the terminal's own timer (VMIN 0, VTIME 50).
//
// Usage: bench_host bare|same-work PORT UPGRADE-FILE
//
// PORT may also be rfc2217://127.0.0.1:N or socket://127.0.0.1:N, a connection through a
// network serial server: then the record goes out with every 0xFF doubled (rfc2217), the bytes
// that come in go through the Telnet decoder of the program's own network port, and the
// same-work wait is a poll bounded by the 5000 ms timeout before the read.
//
// The host opens PORT in raw 8N1, reads the upgrade file as update does, sends 'R' when ready
// and waits for a go byte (0). It then sends the image's records over and over, stop-and-wait,
// until a status byte other than 0 comes: 0xEE ends it with status 0, any other with 1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/telnet.h"

namespace {

constexpr std::uint32_t kBufferSize = 131072;
constexpr unsigned char kStop = 0xEE;
constexpr int kTimeoutMs = 5000;
constexpr char kSpinner[] = "--\\\\||//";
// The current profile's progress line, as update prints it.
constexpr char kProgressFormat[] = "\r                          \rTransferring.. %c %d%% done.";

unsigned char g_image[kBufferSize];

// The connection, when PORT names one.
bool g_network = false;
bool g_telnet = false;
telnet::Session g_session(false);
unsigned char g_encoded[2 * kBufferSize];
unsigned char g_data[4096];
std::size_t g_dataHave = 0, g_dataNext = 0;

bool WriteAll(int fd, const unsigned char* data, std::uint32_t count) {
    std::uint32_t done = 0;
    while (done < count) {
        const ssize_t n = write(fd, data + done, count - done);
        if (n > 0) {
            done += static_cast<std::uint32_t>(n);
        } else if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

// One data byte from the connection: -1 on a failure, its end, or (bounded) a timeout.
int ReadNetworkByte(int fd, bool bounded) {
    while (g_dataNext == g_dataHave) {
        if (bounded) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, kTimeoutMs) <= 0) return -1;
        }
        unsigned char raw[sizeof g_data];
        const ssize_t n = recv(fd, raw, sizeof raw, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        g_dataNext = 0;
        g_dataHave = static_cast<std::size_t>(n);
        if (g_telnet) {
            unsigned char reply[sizeof raw + 2];
            std::size_t replies = 0;
            g_session.Receive(raw, g_dataHave, g_data, &g_dataHave, reply, &replies);
            if (replies != 0 && send(fd, reply, replies, MSG_NOSIGNAL) < 0) return -1;
        } else {
            std::memcpy(g_data, raw, g_dataHave);
        }
    }
    return g_data[g_dataNext++];
}

// A connection to 127.0.0.1:N for rfc2217://127.0.0.1:N or socket://127.0.0.1:N; -1 if PORT
// names none.
int Connect(const char* port) {
    const char* rest = nullptr;
    if (std::strncmp(port, "rfc2217://127.0.0.1:", 20) == 0) {
        rest = port + 20;
        g_telnet = true;
    } else if (std::strncmp(port, "socket://127.0.0.1:", 19) == 0) {
        rest = port + 19;
    } else {
        return -1;
    }
    g_network = true;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(rest)));
    const int one = 1;
    if (fd < 0 || setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return -1;
    }
    if (g_telnet) {
        g_session = telnet::Session(false);
        unsigned char start[16];
        const std::size_t n = g_session.Start(start);
        if (send(fd, start, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return -1;
    }
    return fd;
}

// One read of one byte: -1 on a failure, end of file, or (under VMIN 0 and VTIME, as Open sets
// it for the same-work loop) a timeout or a hang-up. Under VMIN 1 it blocks until the byte comes.
int ReadByte(int fd, bool bounded) {
    if (g_network) return ReadNetworkByte(fd, bounded);
    unsigned char byte;
    for (;;) {
        const ssize_t n = read(fd, &byte, 1);
        if (n == 1) return byte;
        if (n < 0 && errno == EINTR) continue;
        return -1;
    }
}

// Raw 8N1; VMIN 1 for the blocking read, or VMIN 0 and VTIME in tenths of a second for the
// bounded one.
int Open(const char* path, bool bounded) {
    const int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        close(fd);
        return -1;
    }
    cfmakeraw(&tio);
    tio.c_cflag |= CREAD | CLOCAL;
    tio.c_cc[VMIN] = bounded ? 0 : 1;
    tio.c_cc[VTIME] = bounded ? kTimeoutMs / 100 : 0;
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || (std::strcmp(argv[1], "bare") != 0 && std::strcmp(argv[1], "same-work") != 0)) {
        std::fprintf(stderr, "usage: bench_host bare|same-work PORT UPGRADE-FILE\n");
        return 2;
    }
    const bool sameWork = std::strcmp(argv[1], "same-work") == 0;
    std::setvbuf(stdout, nullptr, _IONBF, 0);

    std::FILE* file = std::fopen(argv[3], "rb");
    if (file == nullptr) return 2;
    std::uint32_t length = 0;
    unsigned int value = 0;
    while (length < kBufferSize && std::fscanf(file, "%2X", &value) == 1) {
        g_image[length++] = static_cast<unsigned char>(value);
    }
    std::fclose(file);
    if (length == 0) return 2;

    int fd = Connect(argv[2]);
    if (!g_network) fd = Open(argv[2], sameWork);
    if (fd < 0) return 2;
    const unsigned char ready = 'R';
    if (!WriteAll(fd, &ready, 1)) return 1;
    // The go byte may be a while coming (the target serves update's hand-over first): up to
    // six of the 5 s waits.
    for (int attempt = 0;; ++attempt) {
        const int go = ReadByte(fd, sameWork);
        if (go == 0) break;
        if (go > 0 || !sameWork || attempt == 5) return 1;
    }

    int spinner = 0;
    for (;;) {
        std::uint32_t offset = 0;
        while (offset < length) {
            const std::uint32_t recordLength = static_cast<std::uint32_t>(g_image[offset]) * 16 + 5;
            if (sameWork) {
                const auto percentage = static_cast<int>(static_cast<std::uint64_t>(offset) * 100u / length);
                std::printf(kProgressFormat, kSpinner[spinner], percentage);
                spinner = (spinner + 1) % 8;
                std::fflush(stdout);
            }
            if (g_telnet) {
                (void)WriteAll(fd, g_encoded,
                               static_cast<std::uint32_t>(telnet::EncodeData(g_image + offset, recordLength, g_encoded)));
            } else {
                (void)WriteAll(fd, g_image + offset, recordLength);
            }
            const int status = ReadByte(fd, sameWork);
            if (status != 0) return status == kStop ? 0 : 1;
            offset += recordLength;
        }
    }
}
