// Benchmark of update against the least loops that do the same work, in one run.
//
// This program is the target: it creates one pseudo-terminal per host, starts the hosts (the
// built update and the two baselines of bench_host) and plays the device for all of them from
// one thread. Each update goes through the loader hand-over; then the target serves the hosts
// in alternating slices of records, so that update and the baselines share the machine's state
// of the moment, and it timestamps every record on its own clock:
//
//   turnaround  from the status byte written to the next record received (at once mode: the
//               whole record; line mode: its first byte, the record then takes its line time)
//   line mode   both directions paced at 115200 baud 8N1 (10 bits a byte), on a schedule
//               computed from an anchor time, so that it never drifts
//
// Over a network serial server (phases "rfc2217" and "socket"), each host's pseudo-terminal is
// served by a ser2net of its own on 127.0.0.1 (chardelay off), and every host connects to it:
// update with an rfc2217:// or socket:// port, the baselines with the same connection.
//
// The baseline same-work #2 is the same program as same-work, so their ratio is the error of
// the measurement itself. A second build of update (--candidate) can join the run as one more
// host, to compare a change with the program as it is under the same conditions.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cpus.h"
#include "tools/loopback.h"

extern char** environ;

namespace {

// ---------------------------------------------------------------------------------------------
// Time and the line

std::int64_t Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Time on the line for `bytes` bytes at 115200 baud, 10 bits a byte: 1e10 / 115200 ns a byte,
// which is 781250 / 9 ns exactly. Computed from a count, never summed, so it does not drift.
std::int64_t LineNs(std::int64_t bytes) { return bytes * 781250 / 9; }

void SpinUntil(std::int64_t when) {
    while (Now() < when) {
    }
}

// What a failed run leaves to clean up: the hosts it started and its directory.
std::vector<pid_t> g_children;
std::string g_dir;

void RemoveDir() {
    if (g_dir.empty()) return;
    const std::string command = "rm -rf '" + g_dir + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "update_bench: could not remove %s\n", g_dir.c_str());
    g_dir.clear();
}

[[noreturn]] void Die(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fprintf(stderr, "update_bench: ");
    std::vfprintf(stderr, format, args);
    std::fprintf(stderr, "\n");
    va_end(args);
    for (pid_t pid : g_children) {
        if (kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
    RemoveDir();
    std::exit(1);
}

// ---------------------------------------------------------------------------------------------
// Images

struct Image {
    int lengthByte = 0;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint32_t> offsets;  // where each record begins
    std::string file;                     // upgrade file text
    std::uint32_t RecordLength() const { return static_cast<std::uint32_t>(lengthByte) * 16 + 5; }
};

// As many whole records of length byte L as the 131072-byte image buffer holds (a record that
// would run past the buffer is refused by update), with pseudo-random contents; with ffHeavy,
// every second byte of a record is 0xFF, which a Telnet connection sends doubled.
Image MakeImage(int lengthByte, std::size_t maxRecords, const std::string& dir, bool ffHeavy = false) {
    Image image;
    image.lengthByte = lengthByte;
    const std::uint32_t length = image.RecordLength();
    std::size_t records = 131072 / length;
    if (maxRecords != 0 && maxRecords < records) records = maxRecords;
    std::uint32_t state = 0x2545F491u ^ static_cast<std::uint32_t>(lengthByte);
    for (std::size_t r = 0; r < records; ++r) {
        image.offsets.push_back(static_cast<std::uint32_t>(image.bytes.size()));
        image.bytes.push_back(static_cast<std::uint8_t>(lengthByte));
        for (std::uint32_t i = 1; i < length; ++i) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            image.bytes.push_back(ffHeavy && i % 2 == 0 ? 0xFF : static_cast<std::uint8_t>(state));
        }
    }
    image.file = dir + "/image-L" + std::to_string(lengthByte) + "-" + std::to_string(records) +
                 (ffHeavy ? "-ff" : "") + ".txt";
    std::FILE* out = std::fopen(image.file.c_str(), "w");
    if (out == nullptr) Die("cannot write %s", image.file.c_str());
    for (std::size_t i = 0; i < image.bytes.size(); ++i) {
        std::fprintf(out, "%02X%c", image.bytes[i], (i % 16 == 15) ? '\n' : ' ');
    }
    std::fputc('\n', out);
    std::fclose(out);
    return image;
}

// ---------------------------------------------------------------------------------------------
// Hosts and their links

enum Group { kUpdate, kCandidate, kSameWork, kSameWork2, kBare, kGroups };
const char* const kGroupNames[kGroups] = {"update", "candidate", "same-work", "same-work #2", "bare"};
bool IsUpdate(int group) { return group == kUpdate || group == kCandidate; }

enum class Stage { kWaitBoot, kWaitClose, kWaitOpen, kWaitFirst, kReady, kFailed };

struct Link {
    Group group = kUpdate;
    int master = -1;
    std::string slave;
    std::string port;    // what the host is given: the slave, or the server's address
    pid_t server = -1;   // the ser2net in front of the slave, if any
    pid_t pid = -1;
    bool reaped = false;
    int waitStatus = 0;
    long maxRssKb = 0;
    const Image* image = nullptr;
    std::size_t next = 0;      // the record expected next
    std::size_t answered = 0;  // status bytes sent
    bool done = false;

    unsigned char rx[8192];
    std::size_t have = 0;
    // Line schedule of the bytes coming in: `count` bytes since `anchor` are on the line.
    std::int64_t anchor = 0;
    std::int64_t count = 0;

    // Loader hand-over, update only.
    Stage stage = Stage::kWaitBoot;
    std::string bootText;
    std::int64_t tSpawn = 0, tBoot = 0, tClose = 0, tOpen = 0, tGreet = 0, tFirst = 0, tEnd = 0;
    std::int64_t spawnAt = 0;
    std::string probeLog;
    std::int64_t tLoadStart = 0, tLoadEnd = 0;  // first and last fscanf, from the probe
};

struct Stats {
    std::vector<std::int64_t> samples;  // turnaround, ns
    std::int64_t ns = 0;                // time of the slices
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;            // record bytes and status bytes
};

int OpenMaster(std::string* slave) {
    const int fd = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) Die("cannot create a pseudo-terminal");
    char name[128];
    if (ptsname_r(fd, name, sizeof name) != 0) Die("ptsname_r failed");
    *slave = name;
    return fd;
}

struct Config {
    std::string update;
    std::string candidate;  // empty: none
    std::string host;
    std::string probeLib;
    std::string ser2net = "/usr/sbin/ser2net";  // empty: no network phases
    int targetCpu = -1;
    int hostCpu = -1;
    bool quick = false;
};

pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv, int cpu) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) envStore.emplace_back(*e);
    }
    for (const std::string& e : extraEnv) envStore.push_back(e);
    std::vector<char*> envp;
    for (const std::string& e : envStore) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    cpu_set_t set;
    CPU_ZERO(&set);
    if (cpu >= 0) CPU_SET(cpu, &set);

    const pid_t pid = fork();
    if (pid < 0) Die("fork failed");
    if (pid == 0) {
        if (cpu >= 0) (void)sched_setaffinity(0, sizeof set, &set);
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            if (null > STDERR_FILENO) close(null);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    g_children.push_back(pid);
    return pid;
}

// ---------------------------------------------------------------------------------------------
// Serving records

constexpr std::int64_t kSecond = 1000000000;
constexpr unsigned char kStop = 0xEE;

void Fail(const Link& link, const char* what) {
    Die("%s on %s: %s", kGroupNames[link.group], link.slave.c_str(), what);
}

std::size_t RecordLengthOf(unsigned char lengthByte) { return static_cast<std::size_t>(lengthByte) * 16 + 5; }

enum class Until { kWhole, kFirstByte };

// Reads from the link until it holds one whole record (or, kFirstByte, at least one byte).
// *first: when the first byte read by this call came; *done: when the record was complete,
// which in line mode is when its last byte has gone over the line (waited out here).
void Receive(Link& link, bool line, Until until, std::int64_t* first, std::int64_t* done) {
    std::int64_t firstAt = -1;
    std::int64_t lastAt = -1;
    const std::int64_t deadline = Now() + 10 * kSecond;
    for (;;) {
        if (link.have > 0) {
            if (until == Until::kFirstByte) break;
            if (link.have >= RecordLengthOf(link.rx[0])) break;
        }
        const ssize_t n = read(link.master, link.rx + link.have, sizeof link.rx - link.have);
        if (n > 0) {
            const std::int64_t t = Now();
            if (firstAt < 0) firstAt = t;
            lastAt = t;
            if (line) {
                if (t > link.anchor + LineNs(link.count)) {
                    link.anchor = t;
                    link.count = 0;
                }
                link.count += n;
            }
            link.have += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (Now() > deadline) Fail(link, "no record within 10 s");
            continue;
        }
        Fail(link, "the host went away");
    }
    if (firstAt < 0) firstAt = lastAt = Now();
    *first = firstAt;
    if (until == Until::kWhole && line) {
        const std::int64_t end = link.anchor + LineNs(link.count);
        SpinUntil(end);
        *done = end;
    } else {
        *done = lastAt;
    }
}

// Checks the record in hand against the image and takes it out of the buffer.
void Consume(Link& link, Stats& stats) {
    const std::size_t length = RecordLengthOf(link.rx[0]);
    if (link.have != length) Fail(link, "more bytes than one record");
    const Image& image = *link.image;
    if (link.next >= image.offsets.size() ||
        std::memcmp(link.rx, image.bytes.data() + image.offsets[link.next], length) != 0) {
        Fail(link, "a record differs from the image");
    }
    link.have = 0;
    link.next = (link.next + 1) % image.offsets.size();
    stats.records += 1;
    stats.bytes += length + 1;
}

void SendStatus(Link& link, unsigned char status) {
    for (;;) {
        const ssize_t n = write(link.master, &status, 1);
        if (n == 1) return;
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        Fail(link, "cannot write the status byte");
    }
}

// One slice: answers up to `records` records of the link (the one waiting first), timing each
// turnaround, and leaves the next record waiting.
void Slice(Link& link, Stats& stats, bool line, std::size_t records) {
    const std::int64_t resume = Now();
    if (line && link.have > 0) {
        // The bytes waiting since the last slice go over the line from now on.
        link.anchor = resume;
        link.count = static_cast<std::int64_t>(link.have);
    }
    std::int64_t first = 0;
    std::int64_t done = 0;
    Receive(link, line, Until::kWhole, &first, &done);
    std::int64_t end = 0;
    for (std::size_t k = 0;;) {
        Consume(link, stats);
        if (line) SpinUntil(done + LineNs(1));  // the status byte's own time on the line
        SendStatus(link, 0);
        const std::int64_t sent = Now();
        ++link.answered;
        if (IsUpdate(link.group) && link.answered == link.image->offsets.size()) {
            link.done = true;
            link.tEnd = sent;
            end = sent;
            break;
        }
        const bool last = ++k == records;
        Receive(link, line, line && last ? Until::kFirstByte : Until::kWhole, &first, &done);
        stats.samples.push_back((line ? first : done) - sent);
        if (last) {
            end = line ? first : done;
            break;
        }
    }
    stats.ns += end - resume;
}

// ---------------------------------------------------------------------------------------------
// The loader hand-over of the update hosts, served together

constexpr char kBootCommand[] = "BOOT\r\n";
constexpr char kBootReply[] = "OK\r\n";
constexpr char kGreeting[] = "LOADER+";

void WriteText(Link& link, const char* text) {
    const std::size_t length = std::strlen(text);
    if (write(link.master, text, length) != static_cast<ssize_t>(length)) Fail(link, "cannot write");
}

void HandOver(std::vector<Link*>& updates, const Config& config, bool preload, const std::string& dir) {
    const std::int64_t start = Now();
    const std::int64_t deadline = start + 30 * kSecond;
    for (Link* link : updates) link->spawnAt += start;
    for (;;) {
        bool pending = false;
        bool opening = false;
        std::int64_t nextSpawn = -1;
        std::vector<pollfd> fds;
        std::vector<Link*> polled;
        const std::int64_t now = Now();
        for (Link* link : updates) {
            if (link->pid < 0) {
                if (now >= link->spawnAt) {
                    std::vector<std::string> env;
                    if (preload && !config.probeLib.empty()) {
                        link->probeLog = dir + "/probe-" + std::to_string(link->master) + ".log";
                        env.push_back("LD_PRELOAD=" + config.probeLib);
                        env.push_back("UPDATE_BENCH_PROBE_LOG=" + link->probeLog);
                    }
                    link->tSpawn = Now();
                    const std::string& program = link->group == kCandidate ? config.candidate : config.update;
                    link->pid = Spawn({program, link->image->file, "-COM", link->port}, env, config.hostCpu);
                } else if (nextSpawn < 0 || link->spawnAt < nextSpawn) {
                    nextSpawn = link->spawnAt;
                }
            }
            switch (link->stage) {
                case Stage::kWaitBoot:
                case Stage::kWaitClose:
                case Stage::kWaitFirst:
                    pending = true;
                    fds.push_back(pollfd{link->master, POLLIN, 0});
                    polled.push_back(link);
                    break;
                case Stage::kWaitOpen: {
                    pending = true;
                    opening = true;
                    pollfd probe{link->master, POLLIN, 0};
                    (void)poll(&probe, 1, 0);
                    if ((probe.revents & POLLHUP) == 0) {
                        // The host has the port again: the loader greets it.
                        link->tOpen = Now();
                        WriteText(*link, kGreeting);
                        link->tGreet = Now();
                        link->stage = Stage::kWaitFirst;
                    }
                    break;
                }
                default:
                    break;
            }
        }
        if (!pending) return;
        if (Now() > deadline) Die("the loader hand-over did not end within 30 s");
        int waitMs = 50;
        if (opening) waitMs = 0;
        if (nextSpawn >= 0) {
            const std::int64_t left = (nextSpawn - Now()) / 1000000;
            if (left < waitMs) waitMs = static_cast<int>(left < 0 ? 0 : left);
        }
        const int ready = poll(fds.data(), fds.size(), waitMs);
        if (opening) usleep(100);
        if (ready <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            Link& link = *polled[i];
            const short events = fds[i].revents;
            if (events == 0) continue;
            if (link.stage == Stage::kWaitClose) {
                if (events & POLLHUP) {
                    link.tClose = Now();
                    link.stage = Stage::kWaitOpen;
                } else {
                    char junk[256];
                    (void)!read(link.master, junk, sizeof junk);
                }
                continue;
            }
            if (events & POLLIN) {
                const std::int64_t t = Now();
                if (link.stage == Stage::kWaitFirst) {
                    const ssize_t n = read(link.master, link.rx, sizeof link.rx);
                    if (n <= 0) Fail(link, "no first record");
                    link.have = static_cast<std::size_t>(n);
                    link.tFirst = t;
                    link.stage = Stage::kReady;
                    continue;
                }
                char text[64];
                const ssize_t n = read(link.master, text, sizeof text);
                if (n > 0) link.bootText.append(text, static_cast<std::size_t>(n));
                if (link.bootText.size() >= 6 &&
                    link.bootText.compare(link.bootText.size() - 6, 6, kBootCommand) == 0) {
                    link.tBoot = t;
                    WriteText(link, kBootReply);
                    link.stage = Stage::kWaitClose;
                }
            } else if (events & (POLLHUP | POLLERR)) {
                if (link.stage == Stage::kWaitBoot && link.tSpawn != 0 && Now() - link.tSpawn > 2 * kSecond) {
                    Fail(link, "update did not send the boot command");
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Phases

struct Phase {
    const char* name;
    int lengthByte;
    bool line;
    int updates;           // update hosts (shared with the candidate's, if there is one)
    std::size_t slice;     // records per slice of a baseline, and of update when it has one host
    bool preload;          // update under the counting allocator
    std::int64_t stagger;  // between the starts of the update hosts
    const char* scheme = nullptr;  // "rfc2217" or "socket": through ser2net; none: the pseudo-terminal
    bool ffHeavy = false;          // the image's records half 0xFF
};

struct HandOverTimes {
    Group group;
    double total, bootToClose, closeToOpen, greetToFirst, startUp;
    double bootToLoad, loading;  // with the probe only (else -1)
};

struct PhaseResult {
    const Phase* phase = nullptr;
    const Image* image = nullptr;
    Stats stats[kGroups];
    std::vector<HandOverTimes> handOvers;
    std::vector<long> updateRssKb;
    std::vector<long> candidateRssKb;
    long sameWorkRssKb = 0;
    long bareRssKb = 0;
    struct Alloc {
        Group group;
        std::string phase, kind, symbol;
        std::size_t size;
    };
    std::vector<Alloc> allocs;
    long allocCalls[kGroups] = {};  // heap calls from main on, by the probe's count
    bool probed = false;
};

void Reap(std::vector<std::unique_ptr<Link>>& links) {
    const std::int64_t deadline = Now() + 15 * kSecond;
    for (;;) {
        bool waiting = false;
        for (auto& link : links) {
            if (link->pid < 0 || link->reaped) continue;
            rusage usage;
            int status = 0;
            const pid_t r = wait4(link->pid, &status, WNOHANG, &usage);
            if (r == link->pid) {
                g_children.erase(std::remove(g_children.begin(), g_children.end(), link->pid), g_children.end());
                link->reaped = true;
                link->waitStatus = status;
                link->maxRssKb = usage.ru_maxrss;
            } else {
                waiting = true;
            }
        }
        if (!waiting) return;
        if (Now() > deadline) {
            for (auto& link : links) {
                if (link->pid > 0 && !link->reaped) kill(link->pid, SIGKILL);
            }
        }
        usleep(2000);
    }
}

void ReadProbeLog(Link& link, PhaseResult& result) {
    std::ifstream in(link.probeLog);
    if (!in) return;
    std::string line;
    long total = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (first == "total") {
            fields >> total;
            continue;
        }
        if (first == "fscanf") {
            fields >> link.tLoadStart >> link.tLoadEnd;
            continue;
        }
        PhaseResult::Alloc alloc;
        alloc.group = link.group;
        std::int64_t t = std::strtoll(first.c_str(), nullptr, 10);
        std::string object;
        fields >> alloc.kind >> alloc.size >> alloc.symbol >> object;
        if (alloc.symbol == "?") alloc.symbol = "(" + object.substr(object.rfind('/') + 1) + ")";
        alloc.phase = t < link.tBoot                                      ? "start-up"
                      : link.tLoadStart != 0 && t < link.tLoadStart       ? "hand-over"
                      : t < link.tFirst                                   ? "loading"
                      : t <= link.tEnd                                    ? "transfer"
                                                                          : "end";
        result.allocs.push_back(alloc);
    }
    result.allocCalls[link.group] += total;
    result.probed = true;
}


// Starts a ser2net in front of the link's slave and points the link's port at it.
void Serve(Link& link, const char* scheme, const Config& config, const std::string& dir) {
    static int nextPort = 0;
    if (nextPort == 0) nextPort = 30000 + static_cast<int>(getpid() % 20000);
    int port = nextPort++;
    while (ListeningOnLoopback(port)) port = nextPort++;
    const std::string name = dir + "/ser2net-" + std::to_string(port);
    std::ofstream(name + ".yaml") << "%YAML 1.1\n---\nconnection: &bench\n  accepter: "
                                  << (std::strcmp(scheme, "rfc2217") == 0 ? "telnet(rfc2217),tcp" : "tcp")
                                  << ",127.0.0.1," << port << "\n  connector: serialdev," << link.slave
                                  << ",115200n81,local\n  options:\n    chardelay: false\n";
    // Its notes on standard error (no mDNS here) are no business of the table.
    link.server = Spawn({"/bin/sh", "-c", "exec \"$0\" -n -c \"$1\" -P \"$2\" 2>/dev/null", config.ser2net,
                         name + ".yaml", name + ".pid"},
                        {}, -1);
    const std::int64_t deadline = Now() + 10 * kSecond;
    while (!ListeningOnLoopback(port)) {
        if (Now() > deadline) Fail(link, "ser2net does not listen");
        usleep(5000);
    }
    link.port = std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
}

void StopServers(std::vector<std::unique_ptr<Link>>& links) {
    for (auto& link : links) {
        if (link->server > 0) kill(link->server, SIGTERM);
    }
    for (auto& link : links) {
        if (link->server <= 0) continue;
        const std::int64_t deadline = Now() + 3 * kSecond;
        while (waitpid(link->server, nullptr, WNOHANG) == 0) {
            if (Now() > deadline) kill(link->server, SIGKILL);
            usleep(2000);
        }
        g_children.erase(std::remove(g_children.begin(), g_children.end(), link->server), g_children.end());
        link->server = -1;
    }
}

PhaseResult RunPhase(const Phase& phase, const Image& image, const Config& config, const std::string& dir) {
    PhaseResult result;
    result.phase = &phase;
    result.image = &image;
    std::vector<std::unique_ptr<Link>> links;
    auto add = [&](Group group) {
        links.push_back(std::make_unique<Link>());
        Link& link = *links.back();
        link.group = group;
        link.image = &image;
        link.master = OpenMaster(&link.slave);
        link.port = link.slave;
        if (phase.scheme != nullptr) Serve(link, phase.scheme, config, dir);
        return &link;
    };

    // Baselines first: they load their image and report ready before update starts, so that
    // nothing of theirs runs during a hand-over.
    std::vector<Link*> baselines;  // by group - kSameWork
    for (Group group : {kSameWork, kSameWork2, kBare}) {
        Link* link = add(group);
        link->pid = Spawn({config.host, group == kBare ? "bare" : "same-work", link->port, image.file}, {},
                          config.hostCpu);
        baselines.push_back(link);
    }
    for (Link* link : baselines) {
        const std::int64_t deadline = Now() + 10 * kSecond;
        for (;;) {
            unsigned char byte;
            const ssize_t n = read(link->master, &byte, 1);
            if (n == 1 && byte == 'R') break;
            if (Now() > deadline) Fail(*link, "the baseline did not start");
            usleep(1000);
        }
    }

    // The update hosts, taking turns with the candidate's if there is one, each started a
    // stagger after the one before, so that no two load their upgrade file at the same time.
    std::vector<Link*> updates;
    std::vector<Link*> byGroup[kGroups];
    const int programs = config.candidate.empty() ? 1 : 2;
    for (int i = 0; i < std::max(phase.updates, programs); ++i) {
        Link* link = add(i % programs == 0 ? kUpdate : kCandidate);
        link->spawnAt = phase.stagger * i;
        updates.push_back(link);
        byGroup[link->group].push_back(link);
    }
    HandOver(updates, config, phase.preload, dir);

    for (Link* link : baselines) SendStatus(*link, 0);  // go

    // Rounds: each host gets one slice per round, in an order shuffled anew every round.
    std::mt19937 order(12345u + static_cast<unsigned>(phase.lengthByte) + (phase.line ? 7u : 0u));
    std::vector<Group> groups = {kUpdate, kSameWork, kSameWork2, kBare};
    if (programs == 2) groups.push_back(kCandidate);
    std::size_t current[kGroups] = {};
    for (;;) {
        if (current[kUpdate] >= byGroup[kUpdate].size() && current[kCandidate] >= byGroup[kCandidate].size()) break;
        std::shuffle(groups.begin(), groups.end(), order);
        for (Group group : groups) {
            if (IsUpdate(group)) {
                if (current[group] >= byGroup[group].size()) continue;
                Link& link = *byGroup[group][current[group]];
                const std::size_t records = phase.updates > 1 ? link.image->offsets.size() : phase.slice;
                Slice(link, result.stats[group], phase.line, records);
                if (link.done) ++current[group];
            } else {
                Link& link = *baselines[static_cast<std::size_t>(group - kSameWork)];
                Slice(link, result.stats[group], phase.line, phase.slice);
            }
        }
    }
    for (Link* link : baselines) SendStatus(*link, kStop);
    Reap(links);
    StopServers(links);

    for (Link* link : updates) {
        if (!WIFEXITED(link->waitStatus) || WEXITSTATUS(link->waitStatus) != 0) {
            Fail(*link, "update did not end with exit status 0");
        }
        if (!link->probeLog.empty()) ReadProbeLog(*link, result);
        const double ms = 1e-6;
        const bool probed = link->tLoadStart != 0;
        result.handOvers.push_back(HandOverTimes{
            link->group, (link->tFirst - link->tBoot) * ms, (link->tClose - link->tBoot) * ms, (link->tOpen - link->tClose) * ms,
            (link->tFirst - link->tGreet) * ms, (link->tBoot - link->tSpawn) * ms,
            probed ? (link->tLoadStart - link->tBoot) * ms : -1, probed ? (link->tFirst - link->tLoadStart) * ms : -1});
        (link->group == kUpdate ? result.updateRssKb : result.candidateRssKb).push_back(link->maxRssKb);
    }
    for (Link* link : baselines) {
        if (!WIFEXITED(link->waitStatus) || WEXITSTATUS(link->waitStatus) != 0) {
            Fail(*link, "the baseline did not end with exit status 0");
        }
        if (link->group == kSameWork) result.sameWorkRssKb = link->maxRssKb;
        if (link->group == kBare) result.bareRssKb = link->maxRssKb;
    }
    for (auto& link : links) close(link->master);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Report

double Percentile(std::vector<std::int64_t> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return static_cast<double>(values[index]);
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double PerRecordUs(const Stats& s) { return s.records == 0 ? 0 : s.ns / 1e3 / static_cast<double>(s.records); }

std::string CpuModel() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0) {
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos) return line.substr(colon + 2);
        }
    }
    return "unknown CPU";
}

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

bool Present(const Stats& s) { return s.records != 0; }

void PrintTurnaround(const PhaseResult& r) {
    const Stats* s = r.stats;
    std::printf("L=%-3d %5zu records x %4u bytes\n", r.image->lengthByte, r.image->offsets.size(),
                r.image->RecordLength());
    auto ratios = [&](int g, int base) {
        return std::make_pair(PerRecordUs(s[g]) / PerRecordUs(s[base]),
                              Percentile(s[g].samples, 0.5) / Percentile(s[base].samples, 0.5));
    };
    for (int g = 0; g < kGroups; ++g) {
        if (!Present(s[g])) continue;
        const double perRecord = PerRecordUs(s[g]);
        std::printf("  %-13s %7" PRIu64 " %10.0f %9.1f %9.1f", kGroupNames[g], s[g].records,
                    perRecord > 0 ? 1e6 / perRecord : 0.0, Percentile(s[g].samples, 0.5) / 1e3,
                    Percentile(s[g].samples, 0.99) / 1e3);
        if (IsUpdate(g)) {
            const auto work = ratios(g, kSameWork);
            const auto bare = ratios(g, kBare);
            std::printf("   %5.3f / %5.3f   %5.3f / %5.3f", work.first, work.second, bare.first, bare.second);
            if (g == kCandidate) {
                const auto update = ratios(g, kUpdate);
                std::printf("   candidate / update %5.3f / %5.3f", update.first, update.second);
            }
            std::printf("\n");
        } else if (g == kSameWork2) {
            const auto work = ratios(g, kSameWork);
            std::printf("   %5.3f / %5.3f   (against same-work: the error of the measurement)\n", work.first,
                        work.second);
        } else {
            std::printf("\n");
        }
    }
}

void PrintLine(const PhaseResult& r) {
    const Stats* s = r.stats;
    const double records = static_cast<double>(r.image->offsets.size());
    const double wirePerRecordUs = LineNs(r.image->RecordLength() + 1) / 1e3;
    std::printf("L=%-3d %5zu records, wire time %.3f s (%.1f us a record)\n", r.image->lengthByte,
                r.image->offsets.size(), wirePerRecordUs * records / 1e6, wirePerRecordUs);
    for (int g = 0; g < kGroups; ++g) {
        if (!Present(s[g])) continue;
        const double perRecord = PerRecordUs(s[g]);
        std::printf("  %-13s %7" PRIu64 " %11.3f %+9.2f%% %9.1f", kGroupNames[g], s[g].records,
                    perRecord * records / 1e6, (perRecord / wirePerRecordUs - 1) * 100,
                    Percentile(s[g].samples, 0.5) / 1e3);
        if (IsUpdate(g) || g == kSameWork2) {
            std::printf(" %+11.3f%%%s\n", (perRecord / PerRecordUs(s[kSameWork]) - 1) * 100,
                        g == kSameWork2 ? "   (the error of the measurement)" : "");
        } else {
            std::printf("\n");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Config config;
    std::string self = argv[0];
    const std::string binDir = self.find('/') == std::string::npos ? "." : self.substr(0, self.rfind('/'));
    config.host = binDir + "/bench_host";
    config.probeLib = binDir + "/librun_probe.so";
    config.update = binDir + "/../update";
    bool pin = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) Die("%s needs a value", arg.c_str());
            return argv[++i];
        };
        if (arg == "--update") {
            config.update = value();
        } else if (arg == "--candidate") {
            config.candidate = value();
        } else if (arg == "--host") {
            config.host = value();
        } else if (arg == "--probe") {
            config.probeLib = value();
        } else if (arg == "--target-cpu") {
            config.targetCpu = std::atoi(value().c_str());
        } else if (arg == "--host-cpu") {
            config.hostCpu = std::atoi(value().c_str());
        } else if (arg == "--no-pin") {
            pin = false;
        } else if (arg == "--ser2net") {
            config.ser2net = value();
        } else if (arg == "--no-network") {
            config.ser2net.clear();
        } else if (arg == "--quick") {
            config.quick = true;
        } else {
            std::fprintf(stderr,
                         "usage: update_bench [--update PATH] [--candidate PATH] [--host PATH] [--probe PATH]\n"
                         "                    [--target-cpu N] [--host-cpu N] [--no-pin] [--quick]\n"
                         "                    [--ser2net PATH | --no-network]\n"
                         "  --candidate PATH  a second build of update, run as one more host in the same run\n");
            return 2;
        }
    }
    for (const std::string* path : {&config.update, &config.host}) {
        if (access(path->c_str(), X_OK) != 0) Die("cannot run %s", path->c_str());
    }
    if (!config.candidate.empty() && access(config.candidate.c_str(), X_OK) != 0) {
        Die("cannot run %s", config.candidate.c_str());
    }
    if (access(config.probeLib.c_str(), R_OK) != 0) config.probeLib.clear();
    if (access(config.ser2net.c_str(), X_OK) != 0) config.ser2net.clear();

    // Target and hosts on two CPUs of their own (the two highest the process may use), unless
    // told otherwise.
    if (pin) {
        bench::PickCpus(&config.targetCpu, &config.hostCpu);
        if (config.targetCpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(config.targetCpu, &set);
            if (sched_setaffinity(0, sizeof set, &set) != 0) config.targetCpu = -1;
        }
    } else {
        config.targetCpu = config.hostCpu = -1;
    }

    char dirTemplate[] = "/tmp/update-bench.XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) Die("mkdtemp failed");
    const std::string dir = dirTemplate;
    g_dir = dir;

    const bool q = config.quick;
    const Image l0 = MakeImage(0, q ? 3000 : 0, dir);
    const Image l255 = MakeImage(255, 0, dir);
    const Image l0Line = MakeImage(0, q ? 600 : 0, dir);
    const Image l255Line = MakeImage(255, q ? 4 : 0, dir);

    // With the order of a round shuffled, a host may wait for two rounds of the others' slices:
    // at most 2 x 4 x 256 x 0.52 ms = 1.1 s at line rate with L=0, 2 x 4 x 355 ms = 2.8 s with
    // L=255, within the 5 s that every host waits for a status byte.
    const Phase phases[] = {
        {"at once", 0, false, 1, 256, false, 0},
        {"at once", 255, false, q ? 4 : 48, 32, false, 30000000},
        {"line rate", 0, true, 1, 256, true, 0},
        {"line rate", 255, true, 1, 1, true, 0},
    };
    const Image* images[] = {&l0, &l255, &l0Line, &l255Line};
    // Through ser2net on loopback, at once: one update host for L=0; for L=255, whose image
    // holds 32 records, several one after the other, as in the second phase above.
    const Image l0Net = MakeImage(0, q ? 2000 : 8000, dir);
    const Image l255Net = MakeImage(255, 0, dir);
    const Image l255NetFf = MakeImage(255, 0, dir, true);
    const int netHosts = q ? 2 : 12;
    const Phase networkPhases[] = {
        {"rfc2217", 0, false, 1, 256, false, 0, "rfc2217"},
        {"rfc2217", 255, false, netHosts, 32, false, 30000000, "rfc2217"},
        {"rfc2217", 255, false, netHosts, 32, false, 30000000, "rfc2217", true},
        {"socket", 0, false, 1, 256, false, 0, "socket"},
        {"socket", 255, false, netHosts, 32, false, 30000000, "socket"},
    };
    const Image* networkImages[] = {&l0Net, &l255Net, &l255NetFf, &l0Net, &l255Net};

    utsname host;
    uname(&host);
    const std::string loadBefore = LoadAverage();
    const std::int64_t started = Now();
    std::vector<PhaseResult> results;
    for (std::size_t i = 0; i < sizeof phases / sizeof phases[0]; ++i) {
        std::fprintf(stderr, "update_bench: %s, L=%d ...\n", phases[i].name, phases[i].lengthByte);
        results.push_back(RunPhase(phases[i], *images[i], config, dir));
    }
    std::vector<PhaseResult> networkResults;
    for (std::size_t i = 0; !config.ser2net.empty() && i < sizeof networkPhases / sizeof networkPhases[0]; ++i) {
        std::fprintf(stderr, "update_bench: %s, L=%d%s ...\n", networkPhases[i].name, networkPhases[i].lengthByte,
                     networkPhases[i].ffHeavy ? " (0xFF-heavy)" : "");
        networkResults.push_back(RunPhase(networkPhases[i], *networkImages[i], config, dir));
    }
    const double elapsed = (Now() - started) / 1e9;

    std::printf("\nupdate benchmark: %s, %ld CPUs, %s %s; target on CPU %d, hosts on CPU %d;\n", CpuModel().c_str(),
                sysconf(_SC_NPROCESSORS_ONLN), host.sysname, host.release, config.targetCpu, config.hostCpu);
    std::printf("load average %s before, %s after; one run of %.0f s, hosts interleaved in slices.\n",
                loadBefore.c_str(), LoadAverage().c_str(), elapsed);

    std::printf("\n1. Host turnaround per record: the target answers at once; from its status byte written to\n"
                "   the next record received whole. Ratios: mean time a record / median turnaround.\n");
    std::printf("  %-13s %7s %10s %9s %9s   %-13s   %s\n", "host", "records", "records/s", "median us", "p99 us",
                "vs same-work", "vs bare");
    PrintTurnaround(results[0]);
    PrintTurnaround(results[1]);

    std::printf("\n2. Line rate: 115200 baud 8N1 (86.8 us a byte) both ways; time for one image's records and\n"
                "   status bytes, against the wire time; host gap = status byte written to next record's first byte.\n");
    std::printf("  %-13s %7s %11s %10s %9s %12s\n", "host", "records", "one image s", "over wire", "gap us",
                "vs same-work");
    PrintLine(results[2]);
    PrintLine(results[3]);

    auto maxOf = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
    const int programs = config.candidate.empty() ? 1 : 2;
    for (int g = kUpdate; g < kUpdate + programs; ++g) {
        std::vector<double> excess, bootClose, closeOpen, greetFirst, startUp, handOver, loading;
        for (const PhaseResult& r : results) {
            for (const HandOverTimes& h : r.handOvers) {
                if (h.group != g) continue;
                excess.push_back(h.total - 6100);
                bootClose.push_back(h.bootToClose - 600);
                closeOpen.push_back(h.closeToOpen - 500);
                greetFirst.push_back(h.greetToFirst - 5000);
                startUp.push_back(h.startUp);
                if (h.bootToLoad >= 0) {
                    handOver.push_back(h.bootToLoad - 6100);
                    loading.push_back(h.loading);
                }
            }
        }
        auto row = [&](const char* what, const std::vector<double>& v) {
            std::printf("  %-54s %8.2f %8.2f\n", what, Median(v), maxOf(v));
        };
        std::printf("\n3%s. Loader hand-over of %s, %zu runs: time beyond the fixed waits and timeouts of\n"
                    "   100 + 500 (reply silence) + 500 + 5000 (greeting silence) = 6100 ms.\n",
                    g == kCandidate ? "b" : "", kGroupNames[g], excess.size());
        std::printf("  %-54s %8s %8s\n", "ms", "median", "max");
        row("BOOT received to first record, beyond 6100", excess);
        row("  BOOT received to port closed, beyond 600 (*)", bootClose);
        row("  port closed to opened again, beyond 500 (*)", closeOpen);
        row("  greeting sent to first record, beyond 5000", greetFirst);
        if (!handOver.empty()) {
            std::printf("  parted by the probe's first and last fscanf (%zu runs):\n", handOver.size());
            row("  BOOT received to loading, beyond 6100: the hand-over", handOver);
            row("  loading the upgrade file, to the first record", loading);
        }
        row("(before it: process start to BOOT received)", startUp);
        std::printf("  (*) as the target sees the port close and open again, to about 0.2 ms\n");
    }

    std::printf("\n4. Memory\n");
    for (int g = kUpdate; g < kUpdate + programs; ++g) {
        long rss = 0;
        for (std::size_t i = 0; i < 2; ++i) {
            for (long kb : g == kUpdate ? results[i].updateRssKb : results[i].candidateRssKb) rss = std::max(rss, kb);
        }
        std::printf("  peak resident size of a whole %s run: %ld KiB", kGroupNames[g], rss);
        if (g == kUpdate) {
            std::printf(" (same-work loop %ld KiB, bare loop %ld KiB)", results[0].sameWorkRssKb, results[0].bareRssKb);
        }
        std::printf("\n");
    }
    bool counted = false;
    for (std::size_t i = 2; i < results.size(); ++i) {
        const PhaseResult& r = results[i];
        if (!r.probed) continue;
        counted = true;
        for (int g = kUpdate; g < kUpdate + programs; ++g) {
            const char* names[5] = {"start-up", "hand-over", "loading", "transfer", "end"};
            int byPhase[5] = {0, 0, 0, 0, 0};
            const long calls = r.allocCalls[g];
            for (const auto& a : r.allocs) {
                if (a.group != g || a.kind == "free") continue;
                for (int k = 0; k < 5; ++k) {
                    if (a.phase == names[k]) ++byPhase[k];
                }
            }
            std::printf("  heap calls of %s from main on, L=%d run (LD_PRELOAD counting allocator): %ld;\n"
                        "    allocations in start-up %d, hand-over %d, loading %d, transfer %d, end %d:\n",
                        kGroupNames[g], r.image->lengthByte, calls, byPhase[0], byPhase[1], byPhase[2], byPhase[3],
                        byPhase[4]);
            for (const auto& a : r.allocs) {
                if (a.group != g) continue;
                std::printf("      %-9s %-7s %6zu bytes  from %s\n", a.phase.c_str(), a.kind.c_str(), a.size,
                            a.symbol.c_str());
            }
        }
    }
    if (!counted) std::printf("  heap calls: not counted (librun_probe.so not built)\n");

    std::printf("\n5. Host turnaround per record through ser2net on 127.0.0.1 (chardelay off), one server a\n"
                "   host; as in 1., with the server's two hops in every turnaround.\n");
    if (networkResults.empty()) std::printf("  not measured (no ser2net)\n");
    for (const PhaseResult& r : networkResults) {
        std::printf("%s%s, ", r.phase->scheme, r.phase->ffHeavy ? " (records half 0xFF)" : "");
        PrintTurnaround(r);
    }

    RemoveDir();  // leave nothing behind
    return 0;
}
