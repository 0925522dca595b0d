// A scripted network serial server on 127.0.0.1 that plays the target through a whole run, with
// one of two faults, for the tests of network ports (POSIX, and update.exe under Wine):
//   flood         sends Telnet NOP without end while the program waits for the boot reply and
//                 for the loader's greeting (neither of them data), then takes the records and
//                 answers each with status 0: the run succeeds, in about the time of the waits.
//   stop-reading  once the first record comes, sends every status byte at once and reads
//                 nothing more: the program's writes block, and the run must end as a target
//                 that does not answer (with a small send buffer, see the tests).
// Connection 1 is the boot command and its reply, connection 2 and later the loader. On
// rfc2217:// each connection first negotiates as ser2net does and answers the line settings.
//
//   script_server --port-file FILE --scheme rfc2217|socket --mode flood|stop-reading
//                 --status N [--max-seconds S]
//
// The TCP port goes to FILE once the server listens. It ends after S seconds (default 60).
//
//   script_server --loopback-up
//
// brings the loopback interface up and ends: the first step in a network namespace of its own
// (root), where the interface starts down, for machines without ip(8).
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s += static_cast<char>(v);
    return s;
}

const std::string kOpening = Bytes({0xFF, 0xFB, 0x03, 0xFF, 0xFD, 0x03, 0xFF, 0xFB, 0x01, 0xFF, 0xFE, 0x01, 0xFF, 0xFD,
                                    0x00, 0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x2C});
const std::string kRtsOn = Bytes({0xFF, 0xFA, 0x2C, 0x05, 0x0B, 0xFF, 0xF0});
const std::string kAnswers = Bytes({0xFF, 0xFA, 0x2C, 0x65, 0x00, 0x01, 0xC2, 0x00, 0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 0x66, 0x08,
                                    0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 0x67, 0x01, 0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 0x68, 0x01,
                                    0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 0x69, 0x01, 0xFF, 0xF0});
const std::string kNop = Bytes({0xFF, 0xF1});
constexpr int kFloodMs = 20000;  // a flood ends after this, so that a run that it holds still ends

bool SendAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads into seen until it holds text (true), the client closes, or timeoutMs pass.
bool WaitFor(int fd, std::string& seen, const std::string& text, int timeoutMs) {
    const auto start = Clock::now();
    while (seen.find(text) == std::string::npos) {
        const auto left = timeoutMs - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// Sends NOP without end, reading (and keeping) what the client sends, until `until` holds for
// what came, the client closes, or kFloodMs pass. Whether the client is still there.
template <typename Until>
bool Flood(int fd, std::string& seen, Until until) {
    std::string block;
    while (block.size() < 16384) block += kNop;
    const auto start = Clock::now();
    std::size_t at = 0;
    while (!until(seen) &&
           std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() < kFloodMs) {
        pollfd p{fd, POLLIN | POLLOUT, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        if ((p.revents & POLLIN) != 0) {
            char buffer[4096];
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) return false;
            seen.append(buffer, static_cast<std::size_t>(n));
        } else if ((p.revents & (POLLERR | POLLHUP)) != 0) {
            return false;
        }
        if ((p.revents & POLLOUT) != 0) {
            const ssize_t n = send(fd, block.data() + at, block.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) at = (at + static_cast<std::size_t>(n)) % kNop.size();
        }
    }
    return true;
}

void Drain(int fd) {
    char buffer[4096];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--loopback-up") {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &request) != 0) return 1;
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        return ioctl(fd, SIOCSIFFLAGS, &request) == 0 ? 0 : 1;
    }
    std::string portFile, scheme = "rfc2217", mode;
    int status = 0;
    int maxSeconds = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--port-file") portFile = argv[i + 1];
        else if (option == "--scheme") scheme = argv[i + 1];
        else if (option == "--mode") mode = argv[i + 1];
        else if (option == "--status") status = std::atoi(argv[i + 1]);
        else if (option == "--max-seconds") maxSeconds = std::atoi(argv[i + 1]);
    }
    if (portFile.empty() || (scheme != "rfc2217" && scheme != "socket") || (mode != "flood" && mode != "stop-reading")) {
        std::fprintf(stderr, "usage: script_server --port-file FILE --scheme rfc2217|socket --mode flood|stop-reading "
                             "--status N [--max-seconds S]\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    alarm(static_cast<unsigned>(maxSeconds));

    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    // A small receive buffer: a server that stops reading soon stops the client's writes.
    const int small = 4096;
    (void)setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 || listen(listener, 4) != 0) {
        std::perror("script_server: listen");
        return 1;
    }
    const std::string temporary = portFile + ".new";
    FILE* file = std::fopen(temporary.c_str(), "w");
    if (file == nullptr) return 1;
    std::fprintf(file, "%d\n", ntohs(address.sin_port));
    std::fclose(file);
    if (std::rename(temporary.c_str(), portFile.c_str()) != 0) return 1;

    const bool comPort = scheme == "rfc2217";
    const bool flood = mode == "flood";
    for (int connection = 1;; ++connection) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        std::string seen;
        if (comPort && (!SendAll(fd, kOpening) || !WaitFor(fd, seen, kRtsOn, 5000) || !SendAll(fd, kAnswers))) {
            close(fd);
            continue;
        }
        const std::size_t settled = seen.size();
        if (connection == 1) {
            // The boot command, then a reply of no data at all.
            if (flood) (void)Flood(fd, seen, [](const std::string&) { return false; });
            Drain(fd);
        } else {
            // The greeting, then the records: the first of them lets the status bytes go.
            const auto recordCame = [settled](const std::string& s) { return s.size() > settled; };
            if (!SendAll(fd, "+")) {
                close(fd);
                continue;
            }
            if (flood) {
                if (!Flood(fd, seen, recordCame)) {
                    close(fd);
                    continue;
                }
            } else {
                pollfd p{fd, POLLIN, 0};
                (void)poll(&p, 1, 20000);  // the first bytes of the first record, left unread
            }
            (void)SendAll(fd, std::string(static_cast<std::size_t>(status), '\0'));
            if (!flood) {
                for (;;) pause();  // reads nothing more, until the test ends it
            }
            Drain(fd);
        }
        close(fd);
    }
}
