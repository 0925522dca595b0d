// simtarget: a simulated target device on a pseudo-terminal.
//
// Plays the device that `update` flashes: the running firmware that answers the boot command,
// the restart into the loader (the port may vanish for a while, as a USB port re-enumerates),
// the loader greeting and a loader that takes image records and answers each with a status
// byte. The slave side of the pseudo-terminal is published under a symbolic link of the
// caller's choosing; the program under test opens that link as its serial port.
//
// One thread, one event loop: bytes from the host are queued with the instant at which they
// count as arrived, bytes to the host with the instant at which they are written. Without
// --line-rate both instants are "now"; with it they follow a 115200 baud 8N1 schedule.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "image_text.h"

namespace {

// Simulates a flashable serial device on a pseudo-terminal, or, in a separate mode, checks a
// captured upload against an image file. main turns the arguments into an Options, installs the
// signal handlers and hands control to Target::Run, whose loop does all the work. Each turn
// handles the input that is due, then timers and the closed state, then output that is due, and
// finally waits in a poll or a short sleep. A stage variable decides what bytes, openings and
// closings mean, and two queues of bytes with instants carry the traffic. The handlers only set
// flags, which the loop reads at the top of a turn, so cleanup stays in ordinary code.
const char kHelp[] =
    "Usage: simtarget --link PATH [options]\n"
    "       simtarget --compare UPGRADE_FILE RECEIVED_FILE\n"
    "\n"
    "Simulated target device for `update`, on a pseudo-terminal. The slave side is published\n"
    "as the symbolic link PATH; \"ready\" is printed on stdout once it exists. Nothing else is\n"
    "printed on stdout; diagnostics go to stderr (--verbose for a trace).\n"
    "\n"
    "The device, in order:\n"
    "  1. Firmware: waits for \"BOOT\\r\\n\" (anything before it is ignored), then sends the boot\n"
    "     reply. The host may close and reopen the port meanwhile.\n"
    "  2. Restart: waits until the host has closed the port (a close is noticed when the port\n"
    "     stays closed for a millisecond or more). Without --restart-gone the same\n"
    "     pseudo-terminal stays published (its queues are flushed, as a real port loses what was\n"
    "     not read); with it the link is removed and a new pseudo-terminal is published later.\n"
    "  3. Loader: waits until the host opens the port again (an opening counts once the port\n"
    "     has stayed open for a millisecond), then sends the greeting.\n"
    "  4. Records: reads image records (a length byte L and 16*L+4 more bytes) and answers each\n"
    "     with one status byte. When the host closes the port, simtarget exits 0.\n"
    "\n"
    "Options (HEX is byte values as hex text: \"48 69 0A\" or \"48690A\"; K counts records from 1):\n"
    "  --link PATH              where to publish the slave (required)\n"
    "  --boot-reply HEX         boot reply bytes (default: no reply)\n"
    "  --boot-reply-count N     boot reply of N bytes of the pattern A, B, ..., Z, A, B, ...\n"
    "                           (byte i is 'A' + i % 26; use --boot-reply for a zero byte)\n"
    "  --boot-reply-delay MS    wait MS after the boot command before the first reply byte\n"
    "  --boot-reply-flood       send the pattern above without pause until the host closes the\n"
    "                           port or the link is gone; the count is printed on stderr at exit\n"
    "  --restart-gone MS        on restart remove the link for MS, then publish a new\n"
    "                           pseudo-terminal under it (the host's opens fail meanwhile)\n"
    "  --greeting HEX           loader greeting (default \"2B\", a lone \"+\")\n"
    "  --no-greeting            send no greeting\n"
    "  --greeting-delay MS      wait MS after the host has reopened the port before the greeting\n"
    "  --received FILE          write every byte received in the record phase to FILE (created\n"
    "                           or truncated at start, written as bytes arrive)\n"
    "  --status-error K:CODE    answer record K with CODE (0..255); may be repeated\n"
    "  --silent-from K          no answer from record K on\n"
    "  --status-delay MS        delay each answer by MS after its record has arrived\n"
    "  --status-delay-from K    apply --status-delay from record K on only (default 1)\n"
    "  --double-status K        answer record K with two bytes 0 0; may be repeated\n"
    "  --vanish-at K            when record K has been received: remove the link, close the\n"
    "                           pseudo-terminal and exit 0\n"
    "  --line-rate              pace both directions at 115200 baud 8N1 (10 bits, 86.806 us a\n"
    "                           byte, on a fixed schedule that does not drift): a byte to the host\n"
    "                           is written when its last bit would have arrived, a byte from the\n"
    "                           host counts as arrived when its last bit would have\n"
    "  --max-seconds S          exit with status 3 after S seconds (default 300)\n"
    "  --events FILE            append \"opened NS\" or \"closed NS\" to FILE when the host opens or\n"
    "                           closes the port (NS: CLOCK_MONOTONIC in nanoseconds)\n"
    "  --start-over             for hosts that are stopped part-way: the host's closing in the\n"
    "                           loader phase does not end simtarget, and SIGUSR1 starts the\n"
    "                           device over as the firmware on the same pseudo-terminal (or, in\n"
    "                           the restart gap, on a new one at once), with --received emptied;\n"
    "                           each start over prints \"again\" on stdout\n"
    "  --verbose                trace on stderr\n"
    "  --help                   this text\n"
    "\n"
    "--compare reads UPGRADE_FILE with \"%2X\" conversions as `update` does, forms the bytes a\n"
    "loader receives for it (records back to back, the last one filled up with zeros) and\n"
    "compares them with RECEIVED_FILE; it prints the verdict on stdout and exits 0 on a match,\n"
    "1 on a difference, 2 when a file cannot be read.\n"
    "\n"
    "Exit status: 0 when the host closed the port after the loader phase or at --vanish-at;\n"
    "128+N on signal N (SIGTERM, SIGINT, SIGHUP; the link is removed); 1 on a usage or system\n"
    "error; 3 at --max-seconds.\n";

// 10 bits at 115200 baud, in nanoseconds.
constexpr std::int64_t kByteNs = 86806;
// Nanoseconds in a millisecond. Options are kept in milliseconds and multiplied by this before
// they are added to an instant from NowNs.
constexpr std::int64_t kMs = 1000000;

// Number of the last terminating signal, 0 for none. volatile sig_atomic_t is a type a handler may
// write while the main code reads it.
volatile sig_atomic_t gSignal = 0;

// Only stores the number. Removing the link and closing the pseudo-terminal are not safe to do
// inside a handler, so Run does them once it sees the flag.
void OnSignal(int sig) { gSignal = sig; }

// Set by SIGUSR1 and cleared by Run. Being a flag and not a count, it merges several signals that
// arrive before the loop looks into one start over.
volatile sig_atomic_t gStartOver = 0;

void OnStartOver(int) { gStartOver = 1; }

// The monotonic clock is used so that setting the system time cannot move a deadline. Every
// instant in the queues and timers comes from here, so they can be compared directly.
std::int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Sleeps for a duration, not until an instant; zero or less returns at once. nanosleep needs
// tv_nsec below one second, hence the split: 1,500,000,000 ns becomes 1 s and 500,000,000 ns.
void SleepNs(std::int64_t ns) {
    if (ns <= 0) return;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    nanosleep(&ts, nullptr);  // a signal cuts it short, which is what we want
}

// The parsed command line. Some values stand for "not asked for": restartGoneMs is -1 because 0 is
// a valid gap, while silentFrom and vanishAt use 0 because records count from 1.
struct Options {
    std::string link;
    std::vector<std::uint8_t> bootReply;
    bool bootReplyGiven = false;
    long bootReplyDelayMs = 0;
    bool bootReplyFlood = false;
    long restartGoneMs = -1;
    std::vector<std::uint8_t> greeting{0x2B};
    long greetingDelayMs = 0;
    std::string received;
    std::map<long, int> statusErrors;
    long silentFrom = 0;
    long statusDelayMs = 0;
    long statusDelayFrom = 1;
    std::set<long> doubleStatus;
    long vanishAt = 0;
    bool lineRate = false;
    long maxSeconds = 300;
    bool verbose = false;
    std::string events;
    bool startOver = false;
};

// Appends "<what> <CLOCK_MONOTONIC ns>" to the --events file, one write per line, so that
// several simulators may share one file.
void AppendEvent(const std::string& path, const char* what, std::int64_t ns) {
    // An empty path means that no event file was asked for.
    if (path.empty()) return;
    // Opened anew for each event. O_APPEND places each write at the current end of the file, so
    // lines from other processes are not overwritten.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%s %lld\n", what, static_cast<long long>(ns));
    if (n > 0 && write(fd, line, static_cast<std::size_t>(n)) < 0) {
        // nothing to do: the events are a test aid
    }
    close(fd);
}

// Index 0 gives 'A', 25 gives 'Z' and 26 gives 'A' again. No index yields a zero byte.
std::uint8_t PatternByte(std::uint64_t i) { return static_cast<std::uint8_t>('A' + i % 26); }

// Collects digits into a run and converts the run at each separator and at the end. Both "48 69
// 0A" and "48690A" give three bytes, while "4 8" fails because each run holds an odd digit. Empty
// text succeeds with no bytes. On failure the output may already hold the bytes of earlier runs.
bool ParseHex(const std::string& text, std::vector<std::uint8_t>* out) {
    out->clear();
    std::string digits;
    auto flush = [&]() {
        // Pairs must not straddle a separator, so a run of odd length is refused and not joined
        // with the next one.
        if (digits.size() % 2 != 0) return false;
        for (std::size_t i = 0; i < digits.size(); i += 2)
            out->push_back(static_cast<std::uint8_t>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
        digits.clear();
        return true;
    };
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            digits += c;
        } else if (c == ' ' || c == '\t' || c == ',' || c == ':' || c == '\n') {
            // Two separators in a row flush an empty run, which adds nothing and succeeds.
            if (!flush()) return false;
        } else {
            return false;
        }
    }
    // The last run has no separator after it and would be lost without this flush.
    return flush();
}

// Accepts a decimal number that fills the text up to its end and lies within min and max, both
// included. The target is left as it was on failure, so a default in Options survives.
bool ParseLong(const std::string& text, long min, long max, long* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtol reports overflow through errno but does not clear it on success, so an old error has
    // to be reset first.
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    // For "12x" the end pointer stops at the x and the text is refused.
    if (errno != 0 || *end != '\0' || v < min || v > max) return false;
    *value = v;
    return true;
}

// Returns the exit status for a usage error, so that main can report and leave in one statement.
int Usage(const std::string& message) {
    std::fprintf(stderr, "simtarget: %s (see --help)\n", message.c_str());
    return 1;
}

// Sets a terminal raw 8N1 at 115200 baud with the receiver on and modem lines ignored.
bool SetRaw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return false;
    // Turns off echo, line editing and newline translation; otherwise the binary records and
    // status bytes would be changed on their way through the terminal.
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    // With software flow control on, the data bytes 0x11 and 0x13 would be taken as start and stop
    // signals and not delivered.
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // A blocking read returns as soon as one byte is there, with no timeout between bytes.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

// Builds the byte stream expected for the image and compares it with the whole capture. The result
// is the exit status: 0 for equal, 1 for different, 2 when either file cannot be read.
int CompareMode(const std::string& imagePath, const std::string& receivedPath) {
    std::vector<std::uint8_t> image;
    if (!imagetext::ReadImageFile(imagePath, &image)) {
        std::printf("cannot read %s\n", imagePath.c_str());
        return 2;
    }
    std::FILE* file = std::fopen(receivedPath.c_str(), "rb");
    if (file == nullptr) {
        std::printf("cannot read %s\n", receivedPath.c_str());
        return 2;
    }
    std::vector<std::uint8_t> received;
    // An int and not a byte, so that the data byte 0xFF stays distinct from EOF.
    int c;
    while ((c = std::fgetc(file)) != EOF) received.push_back(static_cast<std::uint8_t>(c));
    std::fclose(file);

    std::size_t records = 0;
    const std::vector<std::uint8_t> expected = imagetext::RecordStream(image, &records);
    if (received == expected) {
        std::printf("match: %zu bytes received, the %zu records of the %zu-byte image\n", received.size(),
                    records, image.size());
        return 0;
    }
    // Ends at the first differing index, or at the end of the shorter sequence if that one is a
    // prefix of the other.
    std::size_t i = 0;
    while (i < received.size() && i < expected.size() && received[i] == expected[i]) ++i;
    // Both indexes must be valid before the bytes are printed. Otherwise only the lengths differ:
    // with 21 bytes received and 42 expected, all equal so far, i is 21 and the other message is
    // used.
    if (i < received.size() && i < expected.size())
        std::printf("MISMATCH: byte %zu is %02X, the image gives %02X (%zu bytes received, %zu expected)\n", i,
                    received[i], expected[i], received.size(), expected.size());
    else
        std::printf("MISMATCH: %zu bytes received, %zu expected (equal up to byte %zu)\n", received.size(),
                    expected.size(), i);
    return 1;
}

// The simulated device and its event loop. The handlers change the stage, the queues and the exit
// code but do not wait; waiting is left to Run. Callbacks that end the run record a code through
// Exit and return, and the loop then stops.
class Target {
public:
    // Keeps a reference and no copy, so the options must outlive the target.
    explicit Target(const Options& options) : o_(options) {}

    int Run();

private:
    // Ended: --start-over after the loader phase; the line is ignored until SIGUSR1.
    enum class Stage { Firmware, BootReply, WaitClose, Gone, WaitOpen, Loader, Ended };

    // A byte with the monotonic instant at which it counts as arrived or may be written.
    struct Timed {
        std::uint8_t byte;
        std::int64_t at;
    };

    // The format string is argument 2 because the implicit object pointer counts as argument 1.
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool CreatePty();
    void ClosePty();
    bool Publish();
    void Unpublish();
    bool LinkIsOurs() const;

    void Send(const std::vector<std::uint8_t>& bytes, std::int64_t notBefore, std::int64_t now);
    void Receive(const std::uint8_t* data, std::size_t n, std::int64_t now);
    void DrainInput(std::int64_t now);
    void WriteDue(std::int64_t now);
    void FlushReceived();

    void OnByte(std::uint8_t byte, std::int64_t at, std::int64_t now);
    void OnRecord(std::int64_t at, std::int64_t now);
    void OnHostOpened(std::int64_t now);
    void OnHostClosed(std::int64_t now);
    void OnTick(std::int64_t now);
    std::int64_t NextTimer() const;
    void Restart(std::int64_t now);
    void FlushSlave();
    void StartOver();
    void EndFlood(const char* why);
    void Exit(int code);

    const Options& o_;
    std::int64_t start_ = 0;
    // -1 while no pseudo-terminal exists, which is the normal state during the restart gap.
    int master_ = -1;
    std::string slave_;
    bool published_ = false;
    bool hungUp_ = true;        // the latest poll: nobody has the slave open
    bool hostOpen_ = false;     // the host's opening, confirmed (see Run)
    // When the poll first saw the slave open, while that opening still waits to be confirmed; -1
    // otherwise.
    std::int64_t openSince_ = -1;
    // Negative while running. A value of 0 or more ends the loop and becomes the exit status.
    int exitCode_ = -1;

    Stage stage_ = Stage::Firmware;
    std::string window_;  // last bytes seen by the firmware, to spot the boot command
    std::int64_t goneUntil_ = 0;
    bool flooding_ = false;
    // Counts generated bytes and doubles as the index into the pattern, so chunks join without a
    // seam. floodSent_ counts only bytes the master accepted, and is lower while bytes are queued
    // or after some were dropped.
    std::uint64_t floodQueued_ = 0;
    std::uint64_t floodSent_ = 0;
    std::int64_t floodStart_ = 0;
    // Starts at 0, so the first turn of a flood checks the link at once.
    std::int64_t nextLinkCheck_ = 0;

    // Instants never decrease from front to back, so looking at the front is enough to know
    // whether anything is due.
    std::deque<Timed> in_;
    // Written strictly in queue order. A greeting delayed by 1000 ms holds back the status of a
    // record that arrives after 10 ms, because that status is queued behind it.
    std::deque<Timed> out_;
    // Runs parallel to out_: entries must be added, removed and cleared in both together, or
    // WriteDue would count the wrong bytes as flood.
    std::deque<bool> outIsFlood_;
    std::int64_t inFree_ = 0;   // when the host-to-target line is free again
    std::int64_t outFree_ = 0;  // when the target-to-host line is free again
    // Set when the master takes less than it was offered. NextTimer then ignores the output queue
    // and the poll waits for POLLOUT; otherwise a byte that is due but cannot be written would
    // keep the loop spinning.
    bool outBlocked_ = false;

    int receivedFd_ = -1;
    std::vector<std::uint8_t> receivedPending_;
    // The record being assembled; its first byte is the length byte L.
    std::vector<std::uint8_t> record_;
    long records_ = 0;
};

// Silent without --verbose. Times are milliseconds since Run began.
void Target::Log(const char* format, ...) {
    if (!o_.verbose) return;
    std::fprintf(stderr, "simtarget %8.3f ms: ", static_cast<double>(NowNs() - start_) / 1e6);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

// Sets up a new pseudo-terminal in the state "nobody has it open". It overwrites master_, so it
// must be called only when no master is open. After a failure a master may remain open; the
// callers end the run, and ClosePty releases it.
bool Target::CreatePty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    // The slave cannot be opened before grantpt and unlockpt have succeeded on its master.
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        std::fprintf(stderr, "simtarget: cannot create a pseudo-terminal: %s\n", std::strerror(errno));
        return false;
    }
    const char* name = ptsname(master_);
    if (name == nullptr) {
        std::fprintf(stderr, "simtarget: ptsname: %s\n", std::strerror(errno));
        return false;
    }
    // ptsname returns a buffer that a later call may overwrite, so the name is copied at once.
    slave_ = name;
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    // DrainInput reads until nothing is left and WriteDue offers more than may fit. On a blocking
    // descriptor either would stop the whole loop.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    SetRaw(master_);
    // Open the slave once to set it raw; closing it leaves the master in its hung-up state
    // ("nobody has the port open"), which is how the loop tells the host's opens and closes.
    const int slave = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        std::fprintf(stderr, "simtarget: cannot open %s: %s\n", slave_.c_str(), std::strerror(errno));
        return false;
    }
    const bool raw = SetRaw(slave);
    close(slave);
    if (!raw) {
        std::fprintf(stderr, "simtarget: cannot set %s raw: %s\n", slave_.c_str(), std::strerror(errno));
        return false;
    }
    // Forgets the poll results of an earlier pseudo-terminal, so that the next opening is
    // confirmed from the beginning.
    hungUp_ = true;
    hostOpen_ = false;
    openSince_ = -1;
    outBlocked_ = false;
    Log("pseudo-terminal %s", slave_.c_str());
    return true;
}

// May be called again without harm. It clears hostOpen_ directly and does not go through
// OnHostClosed, so closing from this side writes no "closed" event.
void Target::ClosePty() {
    if (master_ >= 0) close(master_);
    master_ = -1;
    hungUp_ = true;
    hostOpen_ = false;
    openSince_ = -1;
}

// Tells whether the link still points to the current slave. The answer is false if it was removed
// or if something else has been published under the same path.
bool Target::LinkIsOurs() const {
    char target[4096];
    const ssize_t n = readlink(o_.link.c_str(), target, sizeof target - 1);
    if (n < 0) return false;
    // readlink adds no terminator; the call was given one byte less than the buffer to leave room
    // for it.
    target[n] = '\0';
    return slave_ == target;
}

// Publishes the slave under the link atomically: a temporary link renamed over the path.
bool Target::Publish() {
    struct stat st{};
    // rename would silently replace an ordinary file at this path, so only a symbolic link or a
    // free path is accepted.
    if (lstat(o_.link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        std::fprintf(stderr, "simtarget: %s exists and is no symbolic link\n", o_.link.c_str());
        return false;
    }
    // The suffix keeps the temporary in the directory of the link, as rename needs the same file
    // system, and the process id keeps simulators apart.
    const std::string temporary = o_.link + ".simtarget-" + std::to_string(getpid());
    // symlink fails if the name exists, so a leftover from an earlier process with the same id is
    // removed first.
    unlink(temporary.c_str());
    if (symlink(slave_.c_str(), temporary.c_str()) != 0 || rename(temporary.c_str(), o_.link.c_str()) != 0) {
        std::fprintf(stderr, "simtarget: cannot publish %s: %s\n", o_.link.c_str(), std::strerror(errno));
        // If symlink worked and rename did not, the temporary link would stay behind.
        unlink(temporary.c_str());
        return false;
    }
    published_ = true;
    Log("published %s -> %s", o_.link.c_str(), slave_.c_str());
    return true;
}

// Removes the link only while it still names this slave, so a link that another process has put
// there meanwhile survives.
void Target::Unpublish() {
    if (published_ && LinkIsOurs()) unlink(o_.link.c_str());
    if (published_) Log("link %s removed", o_.link.c_str());
    published_ = false;
}

// Queues bytes for the host, none of them due before the later of notBefore and now. At line rate
// each byte takes one byte time after the previous one: on an idle line with notBefore at
// 1,000,000 ns, two bytes are due at 1,086,806 and 1,173,612.
void Target::Send(const std::vector<std::uint8_t>& bytes, std::int64_t notBefore, std::int64_t now) {
    notBefore = std::max(notBefore, now);
    for (std::uint8_t b : bytes) {
        std::int64_t at = notBefore;
        if (o_.lineRate) {
            at = std::max(notBefore, outFree_) + kByteNs;
            outFree_ = at;
        }
        out_.push_back({b, at});
        outIsFlood_.push_back(flooding_);
    }
}

// Gives incoming bytes their arrival instants. At line rate a 21-byte record read in one go on an
// idle line is spread out, and its last byte counts as arrived 21 * 86,806 = 1,822,926 ns later.
void Target::Receive(const std::uint8_t* data, std::size_t n, std::int64_t now) {
    for (std::size_t i = 0; i < n; ++i) {
        std::int64_t at = now;
        if (o_.lineRate) {
            at = std::max(now, inFree_) + kByteNs;
            inFree_ = at;
        }
        in_.push_back({data[i], at});
    }
}

// Moves everything readable into the input queue without interpreting it; OnByte sees the bytes
// when their instants come.
void Target::DrainInput(std::int64_t now) {
    if (master_ < 0) return;
    std::uint8_t buffer[4096];
    for (;;) {
        const ssize_t n = read(master_, buffer, sizeof buffer);
        if (n > 0) {
            Receive(buffer, static_cast<std::size_t>(n), now);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return;  // EAGAIN: nothing more; EIO: nobody has the slave open
    }
}

// Writes the bytes that are due, up to 4096 at a time, and stops at the first one that is not due
// yet. Bytes leave the queue only after the master has accepted them.
void Target::WriteDue(std::int64_t now) {
    while (master_ >= 0 && !out_.empty() && out_.front().at <= now) {
        std::uint8_t buffer[4096];
        std::size_t n = 0;
        while (n < out_.size() && n < sizeof buffer && out_[n].at <= now) {
            buffer[n] = out_[n].byte;
            ++n;
        }
        const ssize_t written = write(master_, buffer, n);
        if (written < 0) {
            if (errno == EINTR) continue;
            // A full queue is temporary and keeps the bytes for later. Any other error drops the
            // whole output queue.
            outBlocked_ = errno == EAGAIN || errno == EWOULDBLOCK;
            if (!outBlocked_) {
                Log("write: %s; %zu bytes dropped", std::strerror(errno), out_.size());
                out_.clear();
                outIsFlood_.clear();
            }
            return;
        }
        for (ssize_t i = 0; i < written; ++i) {
            if (outIsFlood_.front()) ++floodSent_;
            out_.pop_front();
            outIsFlood_.pop_front();
        }
        // A short write means that the terminal's queue is full. The rest stays at the front until
        // the poll reports room.
        if (static_cast<std::size_t>(written) < n) {
            outBlocked_ = true;
            return;
        }
    }
    outBlocked_ = false;
}

// Writes the pending bytes to the --received file, continuing after short writes.
void Target::FlushReceived() {
    if (receivedFd_ < 0 || receivedPending_.empty()) return;
    std::size_t done = 0;
    while (done < receivedPending_.size()) {
        const ssize_t n = write(receivedFd_, receivedPending_.data() + done, receivedPending_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::fprintf(stderr, "simtarget: cannot write %s: %s\n", o_.received.c_str(), std::strerror(errno));
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Also reached after an error: the bytes that could not be written are given up and not tried
    // again every turn.
    receivedPending_.clear();
}

// Handles one byte according to the stage. Replies are timed from at, the arrival of the byte, and
// not from now, so a late turn of the loop does not lengthen the configured delays.
void Target::OnByte(std::uint8_t byte, std::int64_t at, std::int64_t now) {
    switch (stage_) {
    case Stage::Firmware:
        window_ += static_cast<char>(byte);
        // Six is the length of the command, so the window slides over the input. After
        // "xxBOOT\r\n" it holds exactly the command, whatever came before.
        if (window_.size() > 6) window_.erase(0, window_.size() - 6);
        if (window_ == "BOOT\r\n") {
            Log("boot command received");
            window_.clear();
            const std::int64_t first = at + o_.bootReplyDelayMs * kMs;
            // Flood takes precedence over a fixed reply. Nothing is queued here; OnTick produces
            // the bytes once floodStart_ has passed.
            if (o_.bootReplyFlood) {
                stage_ = Stage::BootReply;
                flooding_ = true;
                floodStart_ = first;
            } else if (!o_.bootReply.empty()) {
                stage_ = Stage::BootReply;
                Send(o_.bootReply, first, now);
            } else {
                // With no reply to send there is nothing to wait for except the host's closing.
                stage_ = Stage::WaitClose;
            }
        }
        break;
    case Stage::Loader:
        receivedPending_.push_back(byte);
        record_.push_back(byte);
        // The size includes the length byte: 1 + 16 * L + 4. L = 0 completes at 5 bytes, L = 1 at
        // 21 and L = 255 at 4085.
        if (record_.size() == static_cast<std::size_t>(record_[0]) * 16 + 5) OnRecord(at, now);
        break;
    default:
        break;  // the target ignores the line while it restarts
    }
}

// Counts a complete record and decides on its answer. The order matters: vanishing comes before
// silence, and both come before the status, so the record at which the device vanishes gets no
// answer.
void Target::OnRecord(std::int64_t at, std::int64_t now) {
    const long k = ++records_;
    Log("record %ld received (L = %u, %zu bytes)", k, record_[0], record_.size());
    record_.clear();
    // Done before any answer is queued, so a host that has seen the status of a record finds the
    // record already in the file.
    FlushReceived();
    if (o_.vanishAt == k) {
        Log("vanishing at record %ld", k);
        Unpublish();
        ClosePty();
        Exit(0);
        return;
    }
    if (o_.silentFrom > 0 && k >= o_.silentFrom) return;
    std::vector<std::uint8_t> answer;
    const auto error = o_.statusErrors.find(k);
    // Records without a configured error are answered with 0.
    answer.push_back(error == o_.statusErrors.end() ? 0 : static_cast<std::uint8_t>(error->second));
    // The extra byte is 0 even if the record also has an error code; the host then gets the code
    // followed by 0.
    if (o_.doubleStatus.count(k) != 0) answer.push_back(0);
    const std::int64_t delay = (o_.statusDelayMs > 0 && k >= o_.statusDelayFrom) ? o_.statusDelayMs * kMs : 0;
    Send(answer, at + delay, now);
}

// Called once per confirmed opening. Only an opening after a restart starts the loader; one during
// the firmware stage is just logged. Until the stage changes, OnByte ignores what the host sends.
void Target::OnHostOpened(std::int64_t now) {
    Log("host opened the port");
    AppendEvent(o_.events, "opened", now);
    if (stage_ == Stage::WaitOpen) {
        stage_ = Stage::Loader;
        if (!o_.greeting.empty()) Send(o_.greeting, now + o_.greetingDelayMs * kMs, now);
    }
}

void Target::OnHostClosed(std::int64_t now) {
    Log("host closed the port");
    AppendEvent(o_.events, "closed", now);
    if (!out_.empty()) Log("%zu unsent bytes dropped", out_.size());
    out_.clear();
    outIsFlood_.clear();
    outBlocked_ = false;
    // What a close means to each stage is decided in OnTick, from the state "closed": a host
    // that writes and closes at once has its bytes handled first.
}

// Does nothing unless a flood is running. It leaves the queued bytes alone; callers clear both
// output queues where they must not be sent.
void Target::EndFlood(const char* why) {
    if (!flooding_) return;
    flooding_ = false;
    Log("flood ended (%s) after %llu bytes", why, static_cast<unsigned long long>(floodSent_));
}

// Called when the host has closed the port after the boot command. Input still queued belongs to
// the old session and is dropped, so that the loader cannot take it for a record.
void Target::Restart(std::int64_t now) {
    in_.clear();
    window_.clear();
    if (o_.restartGoneMs >= 0) {
        Unpublish();
        ClosePty();
        stage_ = Stage::Gone;
        // With a gap of 0 this instant has already come, so the same OnTick call goes on to create
        // and publish the new pseudo-terminal.
        goneUntil_ = now + o_.restartGoneMs * kMs;
        Log("restart: gone for %ld ms", o_.restartGoneMs);
        return;
    }
    FlushSlave();
    stage_ = Stage::WaitOpen;
    Log("restart: waiting for the host to open the port");
}

// The same port stays: drop what the host left unread, and undo whatever it set.
void Target::FlushSlave() {
    // This opening is over before the next poll, so Run does not mistake it for the host's.
    const int slave = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave >= 0) {
        tcflush(slave, TCIOFLUSH);
        SetRaw(slave);
        close(slave);
    }
}

// --start-over: the device as it was at the start, on the pseudo-terminal it has now (a new one
// if it is in the restart gap). Nothing of the previous host's is kept.
void Target::StartOver() {
    EndFlood("start over");
    DrainInput(NowNs());  // whatever the previous host wrote and the loop has not read yet
    // Cleared only after the drain, which itself puts bytes into this queue.
    in_.clear();
    out_.clear();
    outIsFlood_.clear();
    outBlocked_ = false;
    window_.clear();
    record_.clear();
    records_ = 0;
    receivedPending_.clear();
    // Truncating does not move the file offset. Without the seek, the next write would land at the
    // old position and leave a gap of zeros before it.
    if (receivedFd_ >= 0 && (ftruncate(receivedFd_, 0) != 0 || lseek(receivedFd_, 0, SEEK_SET) != 0))
        std::fprintf(stderr, "simtarget: cannot empty %s: %s\n", o_.received.c_str(), std::strerror(errno));
    if (master_ < 0) {
        if (!CreatePty() || !Publish()) {
            Exit(1);
            return;
        }
    } else {
        FlushSlave();
    }
    stage_ = Stage::Firmware;
    Log("started over");
    // Printed last and flushed, so a caller that reads this line knows the device is back in the
    // firmware stage.
    std::fputs("again\n", stdout);
    std::fflush(stdout);
}

// Acts on conditions that last, not on single events: a closed port, the end of the restart gap
// and a running flood. Run calls it after the input that is due, so the stage already reflects
// those bytes.
void Target::OnTick(std::int64_t now) {
    if (master_ >= 0 && hungUp_) {
        if (stage_ == Stage::BootReply || stage_ == Stage::WaitClose) {
            EndFlood("the host closed the port");
            out_.clear();
            outIsFlood_.clear();
            Restart(now);
        } else if (stage_ == Stage::Loader && in_.empty()) {
            if (o_.startOver) {
                // This stage keeps the run alive while the port is closed, until SIGUSR1, a
                // terminating signal or the time limit.
                stage_ = Stage::Ended;
                record_.clear();
                return;
            }
            Exit(0);
            return;
        }
    }
    if (stage_ == Stage::Gone && now >= goneUntil_) {
        if (!CreatePty() || !Publish()) {
            Exit(1);
            return;
        }
        stage_ = Stage::WaitOpen;
    }
    if (flooding_) {
        // Checked every 100 ms, because reading the link in every turn of a flood would be
        // needless work.
        if (now >= nextLinkCheck_) {
            nextLinkCheck_ = now + 100 * kMs;
            if (!LinkIsOurs()) {
                EndFlood("the link is gone");
                out_.clear();
                outIsFlood_.clear();
                // The host may still have the port open, so the restart waits for its closing.
                stage_ = Stage::WaitClose;
                return;
            }
        }
        // Refilled in chunks of 1024 only when fewer than 512 bytes are left, so the queue stays
        // at 1535 bytes or less even if the host reads nothing.
        if (now >= floodStart_ && out_.size() < 512) {
            std::vector<std::uint8_t> chunk(1024);
            for (auto& b : chunk) b = PatternByte(floodQueued_++);
            Send(chunk, now, now);
        }
    }
}

// The earliest instant at which the loop has something to do, INT64_MAX if there is none. It may
// lie in the past, which Run turns into no wait.
std::int64_t Target::NextTimer() const {
    std::int64_t next = INT64_MAX;
    if (stage_ == Stage::Gone) next = goneUntil_;
    if (flooding_) {
        next = std::min(next, nextLinkCheck_);
        // While bytes are queued, their own instants or POLLOUT drive the flood. Using floodStart_
        // then would give an instant in the past and a loop that never rests.
        if (out_.empty()) next = std::min(next, floodStart_);
    }
    if (!in_.empty()) next = std::min(next, in_.front().at);
    if (!out_.empty() && !outBlocked_) next = std::min(next, out_.front().at);
    return next;
}

// Only records the code, and the first one wins. The caller has to return by itself; Run leaves
// its loop when it next checks.
void Target::Exit(int code) {
    if (exitCode_ < 0) exitCode_ = code;
}

// Sets up the files and the first pseudo-terminal, loops until an exit code is set, then cleans up
// and returns that code. A failure during setup returns 1 without printing "ready".
int Target::Run() {
    start_ = NowNs();
    // main limits the seconds to 31,536,000, which gives about 3.2e16 ns and stays well within 64
    // bits.
    const std::int64_t deadline = start_ + static_cast<std::int64_t>(o_.maxSeconds) * 1000 * kMs;
    if (!o_.received.empty()) {
        receivedFd_ = open(o_.received.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (receivedFd_ < 0) {
            std::fprintf(stderr, "simtarget: cannot create %s: %s\n", o_.received.c_str(), std::strerror(errno));
            return 1;
        }
    }
    if (!CreatePty() || !Publish()) {
        ClosePty();
        return 1;
    }
    std::fputs("ready\n", stdout);
    // stdout is buffered when it is a pipe, and a waiting parent would not see the line without
    // the flush.
    std::fflush(stdout);

    while (exitCode_ < 0) {
        if (gSignal != 0) {
            Log("signal %d", static_cast<int>(gSignal));
            // SIGTERM, number 15, gives 143.
            Exit(128 + gSignal);
            break;
        }
        if (gStartOver != 0) {
            // Cleared before the work, so that a signal arriving during the start over causes
            // another one and is not lost.
            gStartOver = 0;
            StartOver();
            if (exitCode_ >= 0) break;
        }
        std::int64_t now = NowNs();
        if (now >= deadline) {
            std::fprintf(stderr, "simtarget: --max-seconds %ld reached\n", o_.maxSeconds);
            Exit(3);
            break;
        }
        // The exit code is checked for each byte because a record may end the run; input after it
        // is then left unhandled.
        while (exitCode_ < 0 && !in_.empty() && in_.front().at <= now) {
            const Timed t = in_.front();
            in_.pop_front();
            OnByte(t.byte, t.at, now);
        }
        // Also writes the bytes of a record that is not complete yet, so the file shows how far an
        // interrupted upload came.
        FlushReceived();
        if (exitCode_ >= 0) break;
        OnTick(now);
        if (exitCode_ >= 0) break;
        WriteDue(now);
        // A fixed reply is finished when its queue is empty. During a flood an empty queue means
        // only that the next chunk is due.
        if (stage_ == Stage::BootReply && !flooding_ && out_.empty()) {
            Log("boot reply sent");
            stage_ = Stage::WaitClose;
        }

        // Read again because the handlers above took time, and an old value would make the wait
        // too long.
        now = NowNs();
        const std::int64_t wake = std::min(NextTimer(), deadline);
        // An overdue timer gives 0 and no timer gives the 100 ms cap. The cap also bounds how long
        // a signal goes unnoticed if it arrives just before the wait begins.
        std::int64_t waitNs = std::min<std::int64_t>(std::max<std::int64_t>(wake - now, 0), 100 * kMs);
        // In the restart gap there is no descriptor to poll, only the timer.
        if (master_ < 0) {
            SleepNs(waitNs);
            continue;
        }
        // While nobody has the slave open the master reports a hang-up at once, every time:
        // poll without waiting then, and sleep a little in place of the poll.
        pollfd p{master_, static_cast<short>(POLLIN | (outBlocked_ ? POLLOUT : 0)), 0};
        const std::int64_t pollNs = hostOpen_ ? waitNs : 0;
        int r;
#ifdef __linux__
        // ppoll takes nanoseconds; whole milliseconds would be too coarse for a byte time of
        // 86.806 us.
        timespec ts{static_cast<time_t>(pollNs / 1000000000), static_cast<long>(pollNs % 1000000000)};
        r = ppoll(&p, 1, &ts, nullptr);
#else
        // Rounded up: a wait of 86,806 ns becomes 1 ms, where rounding down would give 0 and a
        // busy loop.
        r = poll(&p, 1, static_cast<int>((pollNs + kMs - 1) / kMs));
#endif
        if (r < 0) {
            // Back to the top, where the signal flags are read.
            if (errno == EINTR) continue;
            std::fprintf(stderr, "simtarget: poll: %s\n", std::strerror(errno));
            Exit(1);
            break;
        }
        now = NowNs();
        // Input is drained on a hang-up too, and before the close is acted on, so the last bytes
        // of a host that writes and closes at once are kept.
        if (p.revents & (POLLIN | POLLHUP)) DrainInput(now);
        if (p.revents & POLLOUT) outBlocked_ = false;
        // An opening counts once the slave has stayed open for a millisecond: a host whose
        // open fails half-way (the port locked by another holder) closes again at once.
        hungUp_ = (p.revents & POLLHUP) != 0;
        if (hungUp_) {
            // An opening that ends before it is confirmed leaves no trace; the next one is timed
            // afresh.
            openSince_ = -1;
            if (hostOpen_) {
                hostOpen_ = false;
                OnHostClosed(now);
            }
        } else if (!hostOpen_) {
            // Seen open first at 5.0 ms, the port is still unconfirmed at 5.9 ms and counts as
            // opened from 6.0 ms on.
            if (openSince_ < 0) {
                openSince_ = now;
            } else if (now - openSince_ >= kMs) {
                hostOpen_ = true;
                openSince_ = -1;
                OnHostOpened(now);
            }
        }
        // The poll returned at once, so this sleep keeps the loop from spinning. Its limit of 2 ms
        // keeps a reopening from being noticed late.
        if (hungUp_ && exitCode_ < 0) SleepNs(std::min<std::int64_t>(waitNs, 2 * kMs));
        if (!hungUp_ && !hostOpen_ && exitCode_ < 0) SleepNs(std::min<std::int64_t>(waitNs, kMs));
    }

    FlushReceived();
    // The link goes before the pseudo-terminal, so that it does not point to a closed one in
    // between.
    Unpublish();
    ClosePty();
    if (receivedFd_ >= 0) close(receivedFd_);
    if (o_.bootReplyFlood)
        std::fprintf(stderr, "simtarget: boot reply flood: %llu bytes sent\n",
                     static_cast<unsigned long long>(floodSent_));
    Log("exit %d", exitCode_);
    return exitCode_;
}

}  // namespace

// Parses the arguments from left to right and runs one of the two modes. An option that takes a
// value accepts it as the next argument or after '='; the first error ends the program with status
// 1.
int main(int argc, char** argv) {
    Options o;
    std::vector<std::string> args(argv + 1, argv + argc);
    // Recognized only as the first argument; it excludes all other options.
    if (!args.empty() && args[0] == "--compare") {
        if (args.size() != 3) return Usage("--compare takes UPGRADE_FILE and RECEIVED_FILE");
        return CompareMode(args[1], args[2]);
    }
    bool countGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string flag = args[i];
        std::string value;
        bool hasValue = false;
        const std::size_t eq = flag.find('=');
        // Split at the first '=' only, so "--link=a=b" gives the value "a=b".
        if (flag.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = flag.substr(eq + 1);
            flag = flag.substr(0, eq);
            hasValue = true;
        }
        // Fetches the value of the current option. It advances the loop index when it uses the
        // next argument, so that argument is not read as an option itself.
        auto take = [&](std::string* v) {
            if (hasValue) {
                *v = value;
                return true;
            }
            if (i + 1 >= args.size()) return false;
            *v = args[++i];
            return true;
        };
        auto number = [&](long min, long max, long* v) {
            std::string text;
            return take(&text) && ParseLong(text, min, max, v);
        };
        auto hex = [&](std::vector<std::uint8_t>* v) {
            std::string text;
            return take(&text) && ParseHex(text, v);
        };
        std::string text;
        long n = 0;
        if (flag == "--help" || flag == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        } else if (flag == "--link") {
            if (!take(&o.link) || o.link.empty()) return Usage("--link needs a path");
        } else if (flag == "--boot-reply") {
            if (!hex(&o.bootReply)) return Usage("--boot-reply needs hex bytes");
            o.bootReplyGiven = true;
        } else if (flag == "--boot-reply-count") {
            if (!number(0, 100000000, &n)) return Usage("--boot-reply-count needs a count");
            o.bootReply.clear();
            for (long j = 0; j < n; ++j) o.bootReply.push_back(PatternByte(static_cast<std::uint64_t>(j)));
            // Kept apart from bootReplyGiven so that the use of both options can be detected after
            // the loop; both fill the same vector, and the later one would win.
            countGiven = true;
        } else if (flag == "--boot-reply-delay") {
            if (!number(0, 3600000, &o.bootReplyDelayMs)) return Usage("--boot-reply-delay needs milliseconds");
        } else if (flag == "--boot-reply-flood") {
            o.bootReplyFlood = true;
        } else if (flag == "--restart-gone") {
            if (!number(0, 3600000, &o.restartGoneMs)) return Usage("--restart-gone needs milliseconds");
        } else if (flag == "--greeting") {
            if (!hex(&o.greeting)) return Usage("--greeting needs hex bytes");
        } else if (flag == "--no-greeting") {
            // An empty greeting is what makes OnHostOpened send nothing. Of this option and
            // --greeting, the last one given counts.
            o.greeting.clear();
        } else if (flag == "--greeting-delay") {
            if (!number(0, 3600000, &o.greetingDelayMs)) return Usage("--greeting-delay needs milliseconds");
        } else if (flag == "--received") {
            if (!take(&o.received) || o.received.empty()) return Usage("--received needs a file");
        } else if (flag == "--status-error") {
            long k = 0;
            long code = 0;
            const std::size_t colon = take(&text) ? text.find(':') : std::string::npos;
            // The colon is tested first, because the substrings below need a valid position.
            // "3:255" gives record 3 the code 255, and a repeated record replaces its earlier
            // code.
            if (colon == std::string::npos || !ParseLong(text.substr(0, colon), 1, LONG_MAX, &k) ||
                !ParseLong(text.substr(colon + 1), 0, 255, &code))
                return Usage("--status-error needs K:CODE");
            o.statusErrors[k] = static_cast<int>(code);
        } else if (flag == "--silent-from") {
            if (!number(1, LONG_MAX, &o.silentFrom)) return Usage("--silent-from needs a record number");
        } else if (flag == "--status-delay") {
            if (!number(0, 3600000, &o.statusDelayMs)) return Usage("--status-delay needs milliseconds");
        } else if (flag == "--status-delay-from") {
            if (!number(1, LONG_MAX, &o.statusDelayFrom)) return Usage("--status-delay-from needs a record number");
        } else if (flag == "--double-status") {
            if (!number(1, LONG_MAX, &n)) return Usage("--double-status needs a record number");
            o.doubleStatus.insert(n);
        } else if (flag == "--vanish-at") {
            if (!number(1, LONG_MAX, &o.vanishAt)) return Usage("--vanish-at needs a record number");
        } else if (flag == "--line-rate") {
            o.lineRate = true;
        } else if (flag == "--max-seconds") {
            if (!number(1, 86400 * 365, &o.maxSeconds)) return Usage("--max-seconds needs seconds");
        } else if (flag == "--events") {
            if (!take(&o.events) || o.events.empty()) return Usage("--events needs a file");
        } else if (flag == "--start-over") {
            o.startOver = true;
        } else if (flag == "--verbose" || flag == "-v") {
            o.verbose = true;
        } else {
            return Usage("unknown option " + args[i]);
        }
    }
    if (o.link.empty()) return Usage("--link is required");
    if (o.bootReplyGiven && countGiven) return Usage("--boot-reply and --boot-reply-count exclude each other");

    struct sigaction sa{};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a signal interrupts the wait
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    // If the reader of stdout or stderr goes away, a write fails with an error instead of ending
    // the process before the link is removed.
    signal(SIGPIPE, SIG_IGN);
    // Without --start-over, SIGUSR1 keeps its default action, which terminates the process.
    if (o.startOver) {
        struct sigaction again{};
        again.sa_handler = OnStartOver;
        sigemptyset(&again.sa_mask);
        sigaction(SIGUSR1, &again, nullptr);  // no SA_RESTART either: it cuts the wait short
    }

    Target target(o);
    return target.Run();
}
