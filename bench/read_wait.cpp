// The ways of waiting for the timed one-byte read that follows every record, measured side by
// side over a pseudo-terminal, with the timeout behaviour that each keeps.
//
//   read first  a non-blocking read, then poll with the time left (ms, rounded up), then read:
//               a copy of ReadFile in platform/platform_posix.cpp as it is
//   poll first  the same function, but it waits with poll before its first read
//   VTIME       the line discipline's own timer: a blocking read with VMIN 0 and VTIME set to
//               the total timeout in tenths of a second, where the timeout allows it (a one-byte
//               read, a multiple of 100 ms up to 25.5 s); otherwise as poll first. A read that
//               ends with 0 bytes is told from a hang-up by poll's flags.
//   VTIME+poll  a blocking read under the terminal's timer for at most half the total timeout
//               (whole tenths of a second), then, if no byte came, poll for exactly the time left
//               from the start of the read: one system call when the byte comes in time, and the
//               end of the wait set by poll's precise timer, not the terminal's coarse one
//   blocking    a blocking read with VMIN 1 and no timeout at all, for reference
//
// Hot path: a responder on another CPU answers every 5-byte record with one byte, as a target
// that answers at once; the host writes a record and waits for the byte, in slices of 1000
// round trips that rotate through the variants. Timeouts: silent lines, a hang-up during the
// wait, and the total timeout of a longer read, each variant on a pseudo-terminal of its own.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "cpus.h"

namespace {

struct Timeouts {
    std::uint32_t interval;
    std::uint32_t multiplier;
    std::uint32_t constant;
};

constexpr std::uint32_t kMaxDword = 0xFFFFFFFFu;

std::int64_t NowMicros() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::int64_t NowNanos() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::int64_t ThreadCpuNanos() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

short WaitFor(int fd, short events, int timeoutMs) {
    pollfd entry{fd, events, 0};
    for (;;) {
        const int ready = poll(&entry, 1, timeoutMs);
        if (ready > 0) return entry.revents;
        if (ready == 0) return 0;
        if (errno != EINTR) return POLLERR;
    }
}

enum class Way { kReadFirst, kPollFirst, kHybrid, kVtime, kBlocking };
const char* const kWayNames[] = {"read first (earlier)", "poll first", "VTIME+poll", "VTIME alone", "blocking VMIN 1"};

// The port as the read sees it: its descriptor, the stored timeouts and, for VTIME, the timer
// the terminal was given when the timeouts were set (0: none applies).
struct Port {
    int fd;
    Timeouts t;
    unsigned vtime;
};

// ReadFile of platform_posix.cpp, with the wait order as a parameter: tryFirst true is the
// function as it is; false waits with poll before every read, which a blocking descriptor
// needs. start, got and lastByte let a caller that has already read hand over to it.
bool ReadLoop(Port& port, unsigned char* bytes, std::uint32_t toRead, std::uint32_t* read, bool tryFirst,
              std::int64_t start, std::uint32_t got, std::int64_t lastByte) {
    *read = got;
    if (got == toRead) return true;
    const Timeouts& t = port.t;
    const bool immediate = t.interval == kMaxDword && t.multiplier == 0 && t.constant == 0;
    const bool anyByte = t.interval == kMaxDword && t.multiplier == kMaxDword && t.constant != 0 &&
                         t.constant != kMaxDword;
    const bool interval = t.interval != 0 && t.interval != kMaxDword;
    const bool total = !anyByte && (t.multiplier != 0 || t.constant != 0);

    std::int64_t deadline = -1;
    if (anyByte) {
        deadline = start + static_cast<std::int64_t>(t.constant) * 1000;
    } else if (total) {
        deadline = start + (static_cast<std::int64_t>(t.multiplier) * toRead + t.constant) * 1000;
    }

    bool hungUp = false;
    bool readNow = tryFirst || immediate;
    for (;;) {
        if (readNow) {
            const ssize_t n = ::read(port.fd, bytes + got, toRead - got);
            if (n > 0) {
                got += static_cast<std::uint32_t>(n);
                *read = got;
                if (got == toRead || anyByte) return true;
                lastByte = NowMicros();
                readNow = tryFirst;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if ((n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || hungUp) return got > 0;
            if (immediate) return true;
        }
        readNow = true;

        std::int64_t until = deadline;
        if (interval && got > 0) {
            const std::int64_t intervalEnd = lastByte + static_cast<std::int64_t>(t.interval) * 1000;
            if (until < 0 || intervalEnd < until) until = intervalEnd;
        }
        int waitMs = -1;
        if (until >= 0) {
            const std::int64_t left = until - NowMicros();
            if (left <= 0) return true;
            waitMs = static_cast<int>((left + 999) / 1000);
        }
        const short events = WaitFor(port.fd, POLLIN, waitMs);
        hungUp = (events & (POLLHUP | POLLERR | POLLNVAL)) != 0;
        // With the wait first, a poll that timed out goes back to the deadline test, not to a
        // read (which on a descriptor with a terminal timer would wait once more).
        if (events == 0 && !tryFirst) readNow = false;
    }
}

bool ReadTimed(Port& port, unsigned char* bytes, std::uint32_t toRead, std::uint32_t* read, bool tryFirst) {
    *read = 0;
    if (toRead == 0) return true;
    return ReadLoop(port, bytes, toRead, read, tryFirst, NowMicros(), 0, 0);
}

// The VTIME setting for timeouts where the terminal's own timer can serve a one-byte read:
// no interval special case, and a total for one byte that is a whole number of tenths of a
// second up to 25.5 s. 0 where it cannot.
unsigned VtimeFor(const Timeouts& t) {
    if (t.interval == kMaxDword || t.multiplier == kMaxDword) return 0;
    const std::uint64_t totalMs = static_cast<std::uint64_t>(t.multiplier) + t.constant;
    if (totalMs == 0 || totalMs % 100 != 0 || totalMs > 25500) return 0;
    return static_cast<unsigned>(totalMs / 100);
}

bool SetTerminalTimer(int fd, unsigned vmin, unsigned vtime) {
    termios tio;
    if (tcgetattr(fd, &tio) != 0) return false;
    tio.c_cc[VMIN] = static_cast<cc_t>(vmin);
    tio.c_cc[VTIME] = static_cast<cc_t>(vtime);
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

// The VTIME way: one blocking read where the terminal's timer applies, else poll first (which
// also works on a blocking descriptor: it reads only what poll has shown to be there).
bool ReadVtime(Port& port, unsigned char* bytes, std::uint32_t toRead, std::uint32_t* read) {
    if (toRead != 1 || port.vtime == 0) return ReadTimed(port, bytes, toRead, read, false);
    *read = 0;
    for (;;) {
        const ssize_t n = ::read(port.fd, bytes, 1);
        if (n == 1) {
            *read = 1;
            return true;
        }
        if (n < 0 && errno == EINTR) return ReadTimed(port, bytes, toRead, read, false);  // time left unknown
        if (n < 0) return false;
        // 0 bytes: the timer ran out, or the terminal was hung up. poll's flags tell which.
        return (WaitFor(port.fd, POLLIN, 0) & (POLLHUP | POLLERR | POLLNVAL)) == 0;
    }
}

// The terminal timer for the first part of a wait: half the total timeout of a one-byte read,
// in whole tenths of a second (1 to 255), so that even a timer that ends late by an eighth of
// its length plus a tick (the kernel's timer wheel) ends well before the deadline. 0: none,
// the timeout is too short or has no total part.
unsigned HalfVtimeFor(const Timeouts& t) {
    if (t.interval == kMaxDword || t.multiplier == kMaxDword) return 0;
    const std::uint64_t totalMs = static_cast<std::uint64_t>(t.multiplier) + t.constant;
    const std::uint64_t tenths = totalMs / 2 / 100;
    if (tenths == 0) return 0;
    return static_cast<unsigned>(tenths > 255 ? 255 : tenths);
}

// VTIME+poll: one blocking read under the terminal's timer, then the exact rest with poll.
bool ReadHybrid(Port& port, unsigned char* bytes, std::uint32_t toRead, std::uint32_t* read) {
    *read = 0;
    if (toRead == 0) return true;
    const std::int64_t start = NowMicros();
    if (port.vtime == 0) return ReadLoop(port, bytes, toRead, read, false, start, 0, 0);
    const ssize_t n = ::read(port.fd, bytes, toRead);
    if (n > 0) {
        const auto got = static_cast<std::uint32_t>(n);
        *read = got;
        if (got == toRead) return true;
        return ReadLoop(port, bytes, toRead, read, false, start, got, NowMicros());
    }
    if (n < 0 && errno != EINTR) return false;  // the device has gone away
    // The terminal's timer ran out (or a signal came, or a hang-up, which poll will show at
    // once): poll for the time left from the start of the read.
    return ReadLoop(port, bytes, toRead, read, false, start, 0, 0);
}

bool Read(Way way, Port& port, unsigned char* bytes, std::uint32_t toRead, std::uint32_t* read) {
    switch (way) {
        case Way::kReadFirst: return ReadTimed(port, bytes, toRead, read, true);
        case Way::kPollFirst: return ReadTimed(port, bytes, toRead, read, false);
        case Way::kHybrid: return ReadHybrid(port, bytes, toRead, read);
        case Way::kVtime: return ReadVtime(port, bytes, toRead, read);
        case Way::kBlocking: {
            *read = 0;
            const ssize_t n = ::read(port.fd, bytes, toRead);
            if (n <= 0) return false;
            *read = static_cast<std::uint32_t>(n);
            return true;
        }
    }
    return false;
}

// A pseudo-terminal: the master, and the slave opened raw, non-blocking and blocking.
struct Pty {
    int master = -1;
    int slaveNonBlocking = -1;
    int slaveBlocking = -1;
};

Pty OpenPty() {
    Pty pty;
    pty.master = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (pty.master < 0 || grantpt(pty.master) != 0 || unlockpt(pty.master) != 0) {
        std::perror("ptmx");
        std::exit(1);
    }
    char name[128];
    if (ptsname_r(pty.master, name, sizeof name) != 0) {
        std::perror("ptsname_r");
        std::exit(1);
    }
    pty.slaveNonBlocking = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    pty.slaveBlocking = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio;
    tcgetattr(pty.slaveBlocking, &tio);
    cfmakeraw(&tio);
    tio.c_cflag |= CREAD | CLOCAL;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    tcsetattr(pty.slaveBlocking, TCSANOW, &tio);
    return pty;
}

// Port for a way, with the terminal's timer set as SetCommTimeouts would set it.
Port PortFor(Way way, const Pty& pty, const Timeouts& t) {
    Port port{way == Way::kReadFirst || way == Way::kPollFirst ? pty.slaveNonBlocking : pty.slaveBlocking, t, 0};
    if (way == Way::kVtime) port.vtime = VtimeFor(t);
    if (way == Way::kHybrid) port.vtime = HalfVtimeFor(t);
    SetTerminalTimer(port.fd, way == Way::kBlocking ? 1 : 0, port.vtime);
    return port;
}

void Pin(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    (void)sched_setaffinity(0, sizeof set, &set);
}

double Percentile(std::vector<std::int64_t> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)]);
}

// ---------------------------------------------------------------------------------------------

void HotPath(int targetCpu, int hostCpu, int rounds) {
    Pty pty = OpenPty();
    const pid_t responder = fork();
    if (responder == 0) {
        Pin(targetCpu);
        unsigned char buffer[256];
        std::size_t have = 0;
        const unsigned char zero = 0;
        for (;;) {
            const ssize_t n = read(pty.master, buffer + have, sizeof buffer - have);
            if (n > 0) {
                have += static_cast<std::size_t>(n);
                while (have >= 5) {
                    (void)!write(pty.master, &zero, 1);
                    have -= 5;
                }
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                _exit(0);
            }
        }
    }
    Pin(hostCpu);
    const Timeouts t{5000, 0, 5000};
    const Way ways[] = {Way::kReadFirst, Way::kPollFirst, Way::kHybrid, Way::kVtime, Way::kBlocking};
    constexpr int kWays = 5;
    constexpr int kSlice = 1000;
    std::vector<std::int64_t> samples[kWays];
    std::int64_t cpu[kWays] = {};
    std::int64_t wall[kWays] = {};
    const unsigned char record[5] = {0, 1, 2, 3, 4};
    int order[kWays] = {0, 1, 2, 3, 4};
    for (int round = -2; round < rounds; ++round) {  // two rounds of warm-up
        std::rotate(order, order + 1, order + kWays);
        if (round % 2 == 0) std::swap(order[1], order[2]);
        for (int w : order) {
            Port port = PortFor(ways[w], pty, t);
            const std::int64_t cpu0 = ThreadCpuNanos();
            const std::int64_t wall0 = NowNanos();
            for (int i = 0; i < kSlice; ++i) {
                const std::int64_t t0 = NowNanos();
                if (write(port.fd, record, sizeof record) != 5) {
                    std::fprintf(stderr, "write failed\n");
                    std::exit(1);
                }
                unsigned char status = 1;
                std::uint32_t got = 0;
                if (!Read(ways[w], port, &status, 1, &got) || got != 1) {
                    std::fprintf(stderr, "no status byte (%s)\n", kWayNames[w]);
                    std::exit(1);
                }
                if (round >= 0) samples[w].push_back(NowNanos() - t0);
            }
            if (round >= 0) {
                cpu[w] += ThreadCpuNanos() - cpu0;
                wall[w] += NowNanos() - wall0;
            }
        }
    }
    kill(responder, SIGKILL);
    waitpid(responder, nullptr, 0);

    std::printf("Round trip of a 5-byte record and its status byte, target answering at once\n"
                "(%d x %d round trips a way, interleaved; host CPU time a round trip):\n", rounds, kSlice);
    std::printf("  %-22s %10s %10s %10s %10s %12s\n", "way", "median us", "mean us", "p99 us", "vs first", "host CPU us");
    const double base = Percentile(samples[0], 0.5);
    for (int w = 0; w < kWays; ++w) {
        const double n = static_cast<double>(samples[w].size());
        std::printf("  %-22s %10.2f %10.2f %10.2f %10.3f %12.2f\n", kWayNames[w], Percentile(samples[w], 0.5) / 1e3,
                    static_cast<double>(wall[w]) / n / 1e3, Percentile(samples[w], 0.99) / 1e3,
                    Percentile(samples[w], 0.5) / base, static_cast<double>(cpu[w]) / n / 1e3);
    }
    close(pty.master);
    close(pty.slaveBlocking);
    close(pty.slaveNonBlocking);
}

// One timeout case for one way, on a pseudo-terminal of its own. feedMs > 0: one byte every
// feedMs from the target; hangUpMs > 0: the target goes away after that long.
struct Case {
    const char* name;
    Timeouts t;
    std::uint32_t toRead;
    int feedMs;
    int feedCount;
    int hangUpMs;
    double expectMs;
    bool expectOk;
};

void RunCase(const Case& c, Way way, double* elapsedMs, bool* ok, std::uint32_t* got) {
    Pty pty = OpenPty();
    Port port = PortFor(way, pty, c.t);
    std::thread target([&] {
        const unsigned char byte = 0x55;
        for (int i = 0; i < c.feedCount; ++i) {
            usleep(static_cast<useconds_t>(c.feedMs) * 1000);
            (void)!write(pty.master, &byte, 1);
        }
        if (c.hangUpMs > 0) {
            usleep(static_cast<useconds_t>(c.hangUpMs) * 1000);
            close(pty.master);
        }
    });
    unsigned char buffer[64];
    const std::int64_t start = NowNanos();
    *ok = Read(way, port, buffer, c.toRead, got);
    *elapsedMs = static_cast<double>(NowNanos() - start) / 1e6;
    target.join();
    if (c.hangUpMs <= 0) close(pty.master);
    close(pty.slaveBlocking);
    close(pty.slaveNonBlocking);
}

void TimeoutCases(std::FILE* out) {
    const Case cases[] = {
        {"silent, 1 byte, 500 ms", {500, 0, 500}, 1, 0, 0, 0, 500, true},
        {"silent, 1 byte, 5000 ms", {5000, 0, 5000}, 1, 0, 0, 0, 5000, true},
        {"silent, 1 byte, 250 ms", {250, 0, 250}, 1, 0, 0, 0, 250, true},
        {"1 byte at 2000 ms, 5000 ms", {5000, 0, 5000}, 1, 2000, 1, 0, 2000, true},
        {"1 byte at 4900 ms, 5000 ms", {5000, 0, 5000}, 1, 4900, 1, 0, 4900, true},
        {"hang-up at 200 ms, 5000 ms", {5000, 0, 5000}, 1, 0, 0, 200, 200, false},
        {"hang-up at 3000 ms, 5000 ms", {5000, 0, 5000}, 1, 0, 0, 3000, 3000, false},
        {"10 bytes, total 20 x 10 + 100", {0, 20, 100}, 10, 0, 0, 0, 300, true},
        {"3 of 10 bytes 50 ms apart, interval 120", {120, 0, 5000}, 10, 50, 3, 0, 270, true},
    };
    const Way ways[] = {Way::kReadFirst, Way::kPollFirst, Way::kHybrid, Way::kVtime};
    constexpr int kCases = sizeof cases / sizeof cases[0];
    constexpr int kTimed = 4;
    struct Result {
        double ms;
        bool ok;
        std::uint32_t got;
    };
    Result results[kCases][kTimed];
    std::vector<std::thread> threads;
    for (int c = 0; c < kCases; ++c) {
        for (int w = 0; w < kTimed; ++w) {
            threads.emplace_back([&, c, w] {
                RunCase(cases[c], ways[w], &results[c][w].ms, &results[c][w].ok, &results[c][w].got);
            });
        }
    }
    for (std::thread& t : threads) t.join();

    std::fprintf(out, "\nTimeouts (ms the read took, against what the serial channel promises; "
                "ok = success, fail = failure):\n");
    std::fprintf(out, "  %-40s %8s", "case", "promised");
    for (int w = 0; w < kTimed; ++w) std::fprintf(out, " %19s", kWayNames[w]);
    std::fprintf(out, "\n");
    for (int c = 0; c < kCases; ++c) {
        std::fprintf(out, "  %-40s %8.0f", cases[c].name, cases[c].expectMs);
        for (int w = 0; w < kTimed; ++w) {
            const Result& r = results[c][w];
            char cell[64];
            std::snprintf(cell, sizeof cell, "%.1f %s %u B", r.ms, r.ok ? "ok" : "fail", r.got);
            std::fprintf(out, " %19s", cell);
        }
        std::fprintf(out, "\n");
    }
}

// The terminal timer alone, over several timeouts: how late it ends.
void VtimeLateness(std::FILE* out) {
    const unsigned settings[] = {1, 2, 3, 5, 10, 50};
    double late[6][3];
    std::vector<std::thread> threads;
    for (int s = 0; s < 6; ++s) {
        for (int k = 0; k < 3; ++k) {
            threads.emplace_back([&, s, k] {
                usleep(static_cast<useconds_t>(k) * 37000);  // different phases of the timer tick
                Pty pty = OpenPty();
                SetTerminalTimer(pty.slaveBlocking, 0, settings[s]);
                unsigned char byte;
                const std::int64_t start = NowNanos();
                (void)!read(pty.slaveBlocking, &byte, 1);
                late[s][k] = static_cast<double>(NowNanos() - start) / 1e6 - settings[s] * 100.0;
                close(pty.master);
                close(pty.slaveBlocking);
                close(pty.slaveNonBlocking);
            });
        }
    }
    for (std::thread& t : threads) t.join();
    std::fprintf(out, "\nThe terminal's timer alone (VMIN 0, silent line): ms past the VTIME, 3 reads each:\n ");
    for (int s = 0; s < 6; ++s) {
        std::fprintf(out, "  VTIME %u: %.1f %.1f %.1f;", settings[s], late[s][0], late[s][1], late[s][2]);
        if (s == 2) std::fprintf(out, "\n ");
    }
    std::fprintf(out, "\n");
}

}  // namespace

int main(int argc, char** argv) {
    int targetCpu = -1;
    int hostCpu = -1;
    int rounds = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--target-cpu") == 0) targetCpu = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--host-cpu") == 0) hostCpu = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    }
    bench::PickCpus(&targetCpu, &hostCpu);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The timeout cases mostly wait; they run meanwhile, unpinned, and report after.
    std::FILE* later = std::tmpfile();
    if (later == nullptr) return 1;
    std::thread timeouts([later] {
        TimeoutCases(later);
        VtimeLateness(later);
    });
    HotPath(targetCpu, hostCpu, rounds);
    timeouts.join();
    std::rewind(later);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, later)) > 0) std::fwrite(buffer, 1, n, stdout);
    std::fclose(later);
    return 0;
}
