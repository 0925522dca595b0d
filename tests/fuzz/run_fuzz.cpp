// Fuzz target: a whole run of the program, in the profile this executable is built for, against
// the fake platform and its virtual clock.
//
// The input scripts the world: the command line (or the line at the port prompt), the port
// (missing, held by another program, refusing its settings, or fine), the boot reply (bytes with
// gaps and silences, or a flood), the restart (how long the port stays away), the loader
// greeting, the status bytes of each record (none, one, two, late, or the port vanishing), and
// the upgrade file's text. After the run, the calls the program made and what it printed are
// walked together: every byte it dumped is a byte it read, its summaries and progress lines are
// the ones those bytes give, every record it wrote is the next slice of the image that the
// upgrade file's text gives (hex_reference.h, not the program's loader), and the run ends through
// exactly one outcome row with that row's message, the upgrade file closed or left open at the
// pause prompt, the pause prompt or none, the port closed last and the row's exit status.
// Success is therefore printed only when every record was answered with status 0.
//
// The upgrade file's fopen and fclose are watched through the linker's --wrap, so the moment of
// closing is known and a stream that a row leaves open is closed after the run.
//
// Nothing touches a file per input: standard output and input are the in-memory console
// (tests/fake/console.h), set up once, and the upgrade file's fopen gets a stream over the
// input's text in memory, whose writes (there must be none) are counted.
//
// With UPDATE_FUZZ_TRACE set in the environment, each run prints its row on stderr ("row 9 ..."
// with the records written, the reads and the openings), to see what a corpus reaches.
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "profiles/profile.h"
#include "tests/fake/console.h"
#include "tests/fake/fake_platform.h"
#include "tests/fuzz/hex_reference.h"
#include "updater/port_prompt.h"
#include "updater/run.h"

extern "C" std::FILE* __real_fopen(const char* path, const char* mode);
extern "C" int __real_fclose(std::FILE* stream);

namespace {

using fake::Bytes;
using fake::Call;
using fake::Event;
using fake::TimeMs;

constexpr bool kFirstRelease = update::profile::kFirstRelease;

long long OutputSize() { return static_cast<long long>(fake::MemoryConsole::Get().output().size()); }

// The upgrade file's bytes, and the writes that reached it.
struct Image {
    std::string bytes;
    std::size_t writes = 0;
} g_image;

// A stream over g_image, as fopen gives one over a file: its own position from the start.
struct ImageStream {
    std::size_t at = 0;

    static ssize_t Read(void* self, char* out, std::size_t size) {
        auto* s = static_cast<ImageStream*>(self);
        if (s->at >= g_image.bytes.size()) return 0;
        const std::size_t n = std::min(size, g_image.bytes.size() - s->at);
        std::memcpy(out, g_image.bytes.data() + s->at, n);
        s->at += n;
        return static_cast<ssize_t>(n);
    }
    static ssize_t Write(void*, const char*, std::size_t) {
        ++g_image.writes;
        return -1;
    }
    static int Seek(void* self, off64_t* offset, int whence) {
        auto* s = static_cast<ImageStream*>(self);
        const off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<off64_t>(s->at)
                                                                        : static_cast<off64_t>(g_image.bytes.size());
        if (base + *offset < 0) return -1;
        s->at = static_cast<std::size_t>(base + *offset);
        *offset = base + *offset;
        return 0;
    }
    static int Close(void* self) {
        delete static_cast<ImageStream*>(self);
        return 0;
    }
};

// The upgrade file as the program opens and closes it.
struct Watch {
    std::string path;
    std::FILE* stream = nullptr;
    int opens = 0;
    std::string mode;
    bool closed = false;
    long long outputAtClose = -1;
    std::size_t pausesBeforeClose = 0;
} g_watch;

}  // namespace

extern "C" std::FILE* __wrap_fopen(const char* path, const char* mode) {
    if (path == nullptr || g_watch.path != path) return __real_fopen(path, mode);
    auto* cookie = new ImageStream;
    std::FILE* stream = fopencookie(cookie, mode,
                                    cookie_io_functions_t{&ImageStream::Read, &ImageStream::Write, &ImageStream::Seek,
                                                          &ImageStream::Close});
    if (stream == nullptr) delete cookie;
    if (stream != nullptr) {
        ++g_watch.opens;
        g_watch.mode = mode;
        g_watch.stream = stream;
    }
    return stream;
}

extern "C" int __wrap_fclose(std::FILE* stream) {
    if (stream != nullptr && stream == g_watch.stream) {
        g_watch.stream = nullptr;
        g_watch.closed = true;
        g_watch.outputAtClose = OutputSize();
        g_watch.pausesBeforeClose = fake::Platform::Get().Count(Call::kPausePrompt);
    }
    return __real_fclose(stream);
}

namespace {

// The upgrade file's path (in memory only) and a path that names no file.
struct Files {
    std::string dir, image, missing;
};
Files g_files;

void RemoveFiles() { rmdir(g_files.dir.c_str()); }

std::string Escaped(const std::string& s) {
    std::string out;
    char hex[8];
    for (unsigned char c : s) {
        if (c == '\n') out += "\\n\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\\') out += "\\\\";
        else if (c < 32 || c > 126) {
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string Timeline() {
    std::string s;
    char line[160];
    for (const Event& e : fake::Platform::Get().events) {
        std::snprintf(line, sizeof line, "@%lld %s ok=%d count=%u bytes=%zu out=%lld %s\n",
                      static_cast<long long>(e.at), fake::CallName(e.call), e.ok ? 1 : 0,
                      static_cast<unsigned>(e.count), e.bytes.size(), e.outputSize, e.name.c_str());
        s += line;
    }
    return s;
}

[[noreturn]] void Fail(const char* format, ...) {
    std::fprintf(stderr, "\nwhole run (%s profile): ", kFirstRelease ? "first-release" : "current");
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\ncalls:\n%s", Timeline().c_str());
    std::abort();
}

std::string Format(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// "%02X " of b (or "%02x" with lower), appended.
void AppendHex(std::string& out, std::uint8_t b, bool lower = false) {
    static const char kUpper[] = "0123456789ABCDEF";
    static const char kLower[] = "0123456789abcdef";
    const char* digits = lower ? kLower : kUpper;
    out += digits[b >> 4];
    out += digits[b & 15];
    if (!lower) out += ' ';
}

// Bytes from the far end, each with its arrival time.
using Timed = std::vector<std::pair<TimeMs, std::uint8_t>>;

// A gap between two bytes from the far end: mostly short, sometimes a silence of up to scale x 31.
TimeMs Gap(FuzzedDataProvider& in, TimeMs scale) {
    const auto g = in.ConsumeIntegral<std::uint8_t>();
    return g < 224 ? g % 16 : static_cast<TimeMs>(g - 224) * scale;
}

// What the far end sends at one moment of the run: explicit bytes with their arrival times, or
// a flood of one byte value (the last byte its own), kept as its description until it is sent,
// since most runs end before it.
struct Stream {
    Timed bytes;              // explicit bytes, times after the start
    std::size_t flood = 0;    // > 0: a flood of this many bytes instead
    std::uint8_t value = 0, last = 0;
    TimeMs start = 0, gap = 0;

    // The bytes, `base` later.
    Timed At(TimeMs base) const {
        Timed timed;
        if (flood == 0) {
            timed = bytes;
            for (auto& b : timed) b.first += base;
            return timed;
        }
        timed.reserve(flood);
        for (std::size_t i = 0; i < flood; ++i)
            timed.emplace_back(base + start + static_cast<TimeMs>(i) * gap, i + 1 == flood ? last : value);
        return timed;
    }
};

// Explicit bytes with gaps, or, for one selector value in kFloodOdds, a flood of floodMin to
// floodMax bytes. A flood costs the run a platform call, a dump and a check per byte, a thousand
// times over, and reaches only the limit rows: it stays rare among the inputs, and it is not
// what an input that has run out of bytes gets (the selector is then 0, and so are the counts
// that follow), since short inputs are most of what the fuzzer runs.
constexpr int kFloodOdds = 64;
Stream Script(FuzzedDataProvider& in, std::size_t maxExplicit, std::size_t floodMin, std::size_t floodMax,
              TimeMs scale) {
    Stream t;
    TimeMs now = Gap(in, scale);
    if (in.ConsumeIntegralInRange(0, kFloodOdds - 1) == kFloodOdds - 1) {
        t.flood = in.ConsumeIntegralInRange(floodMin, floodMax);
        t.value = in.ConsumeIntegral<std::uint8_t>();
        t.last = in.ConsumeIntegral<std::uint8_t>();
        t.gap = in.ConsumeIntegralInRange(0, 2);
        t.start = now;
        return t;
    }
    const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, maxExplicit);
    t.bytes.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        t.bytes.emplace_back(now, in.ConsumeIntegral<std::uint8_t>());
        now += Gap(in, scale);
    }
    return t;
}

struct Answer {
    Bytes bytes;          // none: the record goes unanswered
    TimeMs delay = 1;     // first byte after the record
    TimeMs gap = 0;       // second byte after the first
    bool vanish = false;  // the port goes away instead (link and device gone)
};

// The far end: running firmware, restart, loader.
struct FarEnd {
    enum class State { kFirmware, kBooting, kLoader } state = State::kFirmware;
    Stream bootReply;
    bool goneAfterBoot = false;  // reads fail from the boot command to the closing
    TimeMs restartMs = 0;
    Stream greeting;
    bool greeted = false;
    std::vector<Answer> answers;
    Bytes firmwareInput;
    std::vector<Bytes> records;

    void Attach(fake::Device& device) {
        device.onWrite = [this](fake::Device& d, const Bytes& written, TimeMs now) {
            if (state == State::kFirmware) {
                firmwareInput.insert(firmwareInput.end(), written.begin(), written.end());
                static const Bytes boot = fake::ToBytes("BOOT\r\n");
                if (std::search(firmwareInput.begin(), firmwareInput.end(), boot.begin(), boot.end()) ==
                    firmwareInput.end())
                    return;
                state = State::kBooting;
                d.ArriveTimed(bootReply.At(now));
                if (goneAfterBoot) d.failReads = true;
            } else if (state == State::kLoader) {
                const std::size_t index = records.size();
                records.push_back(written);
                const Answer a = index < answers.size() ? answers[index] : Answer{{0}, 1, 0, false};
                if (a.vanish) {
                    d.failReads = true;
                    d.present = false;
                    return;
                }
                Timed timed;
                for (std::size_t i = 0; i < a.bytes.size(); ++i)
                    timed.emplace_back(now + a.delay + static_cast<TimeMs>(i) * a.gap, a.bytes[i]);
                d.ArriveTimed(std::move(timed));
            }
        };
        device.onClose = [this](fake::Device& d, TimeMs now) {
            if (state != State::kBooting) return;
            state = State::kLoader;
            d.failReads = false;
            if (restartMs > 0) d.MakeUnavailable(now, now + restartMs);
        };
        device.onOpen = [this](fake::Device& d, TimeMs now) {
            if (state != State::kLoader || greeted) return;
            greeted = true;
            d.ArriveTimed(greeting.At(now));
        };
    }
};

enum class Row { kNone = 0, kUsage, kFileNotFound, kNoPort, kPortUnavailable, kReplyTooLong, kLoaderFailed,
                 kNotResponding, kRejected, kUpdated };

// Walks the platform calls of a run in order, building the output they must have given.
class Walk {
public:
    explicit Walk(const std::vector<Event>& events) : ev_(events) {}

    const Event& Expect(Call call, const char* when) {
        if (i_ >= ev_.size()) Fail("expected %s %s, the run made no more calls", fake::CallName(call), when);
        if (ev_[i_].call != call)
            Fail("expected %s %s, got %s (call %zu)", fake::CallName(call), when, fake::CallName(ev_[i_].call), i_);
        return ev_[i_++];
    }
    bool Done() const { return i_ == ev_.size(); }
    std::size_t Index() const { return i_; }

    // One SerialPort::Open of device with read timeouts of timeoutMs: true if it ended open.
    bool Open(const std::string& device, std::uint32_t timeoutMs) {
        const Event& create = Expect(Call::kCreateFile, "to open the port");
        if (create.name != device) Fail("opened \"%s\", not \"%s\"", create.name.c_str(), device.c_str());
        if (create.access != (GENERIC_READ | GENERIC_WRITE) || create.shareMode != 0 ||
            create.creationDisposition != OPEN_EXISTING || create.flagsAndAttributes != FILE_ATTRIBUTE_NORMAL ||
            create.securityAttributes || create.templateFile)
            Fail("CreateFileA in the wrong mode");
        if (!create.ok) return false;
        const Event& setup = Expect(Call::kSetupComm, "after the opening");
        if (setup.inQueue != 1024 || setup.outQueue != 1024) Fail("queues of %u/%u", setup.inQueue, setup.outQueue);
        if (setup.ok) {
            const Event& state = Expect(Call::kSetCommState, "after SetupComm");
            if (state.dcb.BaudRate != 115200 || state.dcb.ByteSize != 8) Fail("line settings");
            if (state.ok) {
                const Event& t = Expect(Call::kSetCommTimeouts, "after SetCommState");
                const COMMTIMEOUTS& c = t.timeouts;
                if (c.ReadIntervalTimeout != timeoutMs || c.ReadTotalTimeoutConstant != timeoutMs ||
                    c.ReadTotalTimeoutMultiplier != (kFirstRelease ? timeoutMs : 0) ||
                    c.WriteTotalTimeoutMultiplier != 0 || c.WriteTotalTimeoutConstant != 0)
                    Fail("read timeouts %u/%u/%u for %u", c.ReadIntervalTimeout, c.ReadTotalTimeoutMultiplier,
                         c.ReadTotalTimeoutConstant, timeoutMs);
                if (t.ok) return true;
            }
        }
        Expect(Call::kCloseHandle, "after a failed setting");
        return false;
    }

    // A one-byte read: the byte, or -1 when none came.
    int Read(const char* when) {
        const Event& e = Expect(Call::kReadFile, when);
        if (e.count != 1) Fail("a read of %u bytes %s", e.count, when);
        return e.bytes.size() == 1 ? e.bytes[0] : -1;
    }

    void Sleep(DWORD ms) {
        const Event& e = Expect(Call::kSleep, "for a fixed wait");
        if (e.count != ms) Fail("slept %u ms, not %u", e.count, ms);
    }

private:
    const std::vector<Event>& ev_;
    std::size_t i_ = 0;
};

// The summary "%d: %s" of a capture kept in a 256-position area, for count mod 256.
void AppendAreaSummary(std::string& out, const std::uint8_t (&area)[256], int count) {
    out += std::to_string(count);
    out += ": ";
    for (int j = 0; j < 256 && area[j] != 0; ++j) out += static_cast<char>(area[j]);
}

struct Expected {
    Row row = Row::kNone;
    std::string out;               // after the banner
    std::size_t closeAt = 0;       // row 9: output length (after the banner) when the file closes
    bool portOpenAtEnd = false;    // the port is open when the pause prompt comes
};

// x comes in with its row and flags unset and its text empty.
void WalkRun(Expected& x, Walk& w, bool prompt, bool noPortText, const std::string& device, const std::string& label,
             const std::string& imageText) {
    if (prompt) x.out += "Serial port number/name? ";
    if (noPortText) {
        x.out += "No ports specified, exiting...\n";
        x.row = Row::kNoPort;
        return;
    }
    if (!w.Open(device, 500)) {
        x.out += "Error: " + label + " in use or does not exist.\n";
        x.row = Row::kPortUnavailable;
        return;
    }
    x.out += label + " opened.\n";
    x.portOpenAtEnd = true;

    const Event& boot = w.Expect(Call::kWriteFile, "of the boot command");
    if (boot.bytes != fake::ToBytes("BOOT\r\n")) Fail("the boot command was not BOOT\\r\\n");
    w.Sleep(100);
    // Kept from run to run: a run allocates nothing per byte it reads.
    static Bytes reply;
    reply.clear();
    std::uint8_t area[256] = {};
    int k = 0;
    for (int b; (b = w.Read("of the boot reply")) >= 0;) {
        AppendHex(x.out, static_cast<std::uint8_t>(b));
        reply.push_back(static_cast<std::uint8_t>(b));
        area[k % 256] = static_cast<std::uint8_t>(b);
        ++k;
        if (!kFirstRelease && k == 1025) {
            x.row = Row::kReplyTooLong;
            return;
        }
    }
    if (kFirstRelease) {
        if (k % 256 != 0) AppendAreaSummary(x.out, area, k % 256);
    } else if (k != 0) {
        std::string text;
        for (std::uint8_t b : reply) {
            if (b == 0) break;
            text += static_cast<char>(b);
        }
        x.out += std::to_string(k) + ": " + text;
    }
    w.Expect(Call::kCloseHandle, "after the boot reply");
    x.out += label + " closed.\n";
    w.Sleep(500);
    while (!w.Open(device, kFirstRelease ? 500 : 5000)) {
        w.Sleep(200);
        x.out += ".";
    }
    x.out += label + " opened.\n";

    std::fill(std::begin(area), std::end(area), 0);
    int g = 0;
    for (int b; (b = w.Read("of the greeting")) >= 0;) {
        AppendHex(x.out, static_cast<std::uint8_t>(b));
        area[g] = static_cast<std::uint8_t>(b);
        g = (g + 1) % 256;
    }
    if (g == 0 || (AppendAreaSummary(x.out, area, g), area[g - 1] != '+')) {
        x.out += "\nLoader start failed.\n";
        x.row = Row::kLoaderFailed;
        return;
    }

    std::vector<std::uint8_t> image = fuzzref::HexValues(imageText);
    const std::size_t length = image.size();
    if (length > 4096) Fail("an upgrade file larger than the input");
    static const char kSpinner[] = {'-', '-', '\\', '\\', '|', '|', '/', '/'};
    const std::string progressStart =
        kFirstRelease ? "\r" + std::string(24, ' ') + "\n" : "\r" + std::string(26, ' ') + "\r";
    std::size_t offset = 0;
    for (int spinner = 0; offset < length; spinner = (spinner + 1) % 8) {
        const std::size_t recordLength = image[offset] * 16u + 5u;
        x.out += progressStart + Format("Transferring.. %c %d%% done.", kSpinner[spinner],
                                        static_cast<int>(offset * 100 / length));
        if (image.size() < offset + recordLength) image.resize(offset + recordLength, 0);  // sent as zeros
        const Event& record = w.Expect(Call::kWriteFile, "of a record");
        if (record.bytes != Bytes(image.begin() + offset, image.begin() + offset + recordLength))
            Fail("the record at %zu is not the image's next %zu bytes", offset, recordLength);
        const int status = w.Read("of a status byte");
        if (status < 0) {
            x.out += "\nFailed: Target is not responding.\n";
            x.row = Row::kNotResponding;
            return;
        }
        if (status != 0) {
            x.out += Format("\nError. Error code %d.\n", status);
            x.row = Row::kRejected;
            return;
        }
        offset += recordLength;
    }
    x.out += "\rTransferring.. 100% done.  \n";
    x.closeAt = x.out.size();
    x.out += "Target updated successfully.\n";
    x.row = Row::kUpdated;
    return;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/update-run-fuzz-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) Fail("no temporary directory");
    g_files.dir = pattern;
    g_files.image = pattern + "/image.txt";
    g_files.missing = pattern + "/missing.txt";
    g_watch.path = g_files.image;
    // Standard output and input of the runs are in memory for good; libFuzzer reports on stderr.
    fake::MemoryConsole::Get().Attach();
    std::atexit(RemoveFiles);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    fake::Platform& platform = fake::Platform::Get();
    platform.Reset();
    platform.timeLimitMs = 3600 * 1000;  // no script here runs for more than minutes

    // Command line and port selection.
    const int kind = in.ConsumeIntegralInRange(0, 15);
    const bool prompt = kind >= 4 && kind < 8 && update::profile::kPortPrompt;
    std::string portText;
    std::string stdinText;
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0: portText = "3"; break;
        case 1: portText = "COM7"; break;
        case 2: portText = "ttyS9"; break;
        default: portText = in.ConsumeRandomLengthString(300); break;
    }
    portText = portText.c_str();  // as an argument, the text ends at a zero byte
    if (prompt) stdinText = in.ConsumeBool() ? portText + "\n" : in.ConsumeRandomLengthString(160);
    // Without the prompt, standard input holds a line that must stay unread.
    if (!prompt) stdinText = "COM2\n";

    std::vector<std::string> args{"update"};
    Row fixedRow = Row::kNone;
    if (kind == 0) {
        fixedRow = Row::kUsage;
    } else if (kind == 1) {
        args = {"update", g_files.image, "other.txt"};
        fixedRow = Row::kUsage;
    } else if (kind == 2) {
        args = {"update", g_files.missing, "-COM", portText};
        fixedRow = Row::kFileNotFound;
    } else if (kind == 3) {
        args = {"update", "-COM", portText};
        fixedRow = Row::kFileNotFound;
    } else if (kind < 8) {
        args = {"update", g_files.image};
        if (!update::profile::kPortPrompt) portText = update::profile::kDefaultPortText;
    } else if (in.ConsumeBool()) {
        args = {"update", "-COM", portText, g_files.image};
    } else {
        args = {"update", g_files.image, "-COM", portText};
    }

    bool noPortText = false;
    if (prompt) {
        // The line as fgets takes it, then the program's own word scanning (fuzzed on its own).
        char line[update::kLineBufferSize];
        std::size_t taken = 0;
        while (taken < stdinText.size() && taken < sizeof line - 1) {
            line[taken] = stdinText[taken];
            if (line[taken++] == '\n') break;
        }
        line[taken] = '\0';
        const char* text = taken == 0 ? nullptr : update::ScanPortLine(line);
        noPortText = text == nullptr;
        portText = text != nullptr ? text : "";
    }

    // The names the program gives the port, by its own rules (fuzzed on their own).
    char nameBuffer[update::kPortNameSize];
    const std::string portName = update::profile::PortNameFor(portText.c_str(), nameBuffer);
    char path[update::kPathSize];
    update::profile::StorePath(path, portName.c_str());
    char scratch[update::profile::kDevicePathSize];
    const std::string device = update::profile::DevicePath(path, scratch);
    const std::string label = update::profile::kMessagesShowPortName ? portName : std::string(path);

    // The port and the target behind it.
    FarEnd far;
    const int portState = in.ConsumeIntegralInRange(0, 31);
    far.goneAfterBoot = in.ConsumeIntegralInRange(0, 15) == 0;
    far.restartMs = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange(0, 2500);
    far.bootReply = Script(in, 48, 1000, 1100, 100);
    far.greeting = Script(in, 24, 250, 520, 250);
    const std::size_t answers = in.ConsumeIntegralInRange(0, 12);
    for (std::size_t i = 0; i < answers; ++i) {
        Answer a;
        const int shape = in.ConsumeIntegralInRange(0, 15);
        a.vanish = shape == 0;
        const std::size_t count = shape == 1 ? 0 : shape == 2 ? 2 : 1;
        for (std::size_t j = 0; j < count; ++j)
            a.bytes.push_back(in.ConsumeIntegralInRange(0, 7) == 0 ? in.ConsumeIntegral<std::uint8_t>() : 0);
        a.delay = Gap(in, 250);
        a.gap = Gap(in, 250);
        far.answers.push_back(a);
    }
    if (portState != 0) {
        fake::Device& d = platform.AddDevice(device);
        d.heldElsewhere = portState == 1;
        d.refuseSetupComm = portState == 2;
        d.refuseSetCommState = portState == 3;
        d.refuseSetCommTimeouts = portState == 4;
        far.Attach(d);
    }

    // The upgrade file: the input's text, or its bytes written as hexadecimal values.
    std::string imageText;
    if (in.ConsumeBool()) {
        imageText = in.ConsumeRemainingBytesAsString();
    } else {
        static const char* const kSeparators[] = {" ", "\n", "\r\n", "", "\t"};
        const std::vector<std::uint8_t> bytes = in.ConsumeRemainingBytes<std::uint8_t>();
        imageText.reserve(bytes.size() * 4);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            AppendHex(imageText, bytes[i], true);
            imageText += kSeparators[(bytes[i] ^ i) % 5];
        }
    }
    g_image.bytes = imageText;
    g_image.writes = 0;
    fake::MemoryConsole& console = fake::MemoryConsole::Get();
    console.Begin(stdinText);
    g_watch = Watch();
    g_watch.path = g_files.image;

    // The run.
    std::vector<std::vector<char>> argStorage;
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argStorage.emplace_back(a.c_str(), a.c_str() + a.size() + 1);
        argv.push_back(argStorage.back().data());
    }
    argv.push_back(nullptr);
    long long outputAtPause = -1;
    platform.onPause = [&] { outputAtPause = OutputSize(); };
    int status = 0;
    try {
        status = update::RunUpdate(static_cast<int>(args.size()), argv.data());
    } catch (const fake::Stuck& stuck) {
        Fail("the run did not end: %s", stuck.what());
    }
    const std::string& out = console.output();

    // What the calls say the run must have printed, and through which row it ended.
    Walk walk(platform.events);
    static Expected expected;  // its text's room is kept from run to run
    Expected& x = expected;
    x.row = Row::kNone;
    x.out.clear();
    x.closeAt = 0;
    x.portOpenAtEnd = false;
    if (fixedRow == Row::kUsage) {
        x.row = fixedRow;
        x.out = "usage: update <filename.ext> [-COMx] \n\n  filename.ext    File containing flash upgrade buffer.\n"
                "  -COM x          Communications port number, default 1 (COM1)\n\n";
    } else if (fixedRow == Row::kFileNotFound) {
        x.row = fixedRow;
        x.out = "Error: File '" + (kind == 2 ? g_files.missing : std::string("(null)")) + "' not found.\n";
    } else {
        WalkRun(x, walk, prompt, noPortText, device, label, imageText);
    }

    // Banner, then exactly what the calls gave.
    const std::string bannerStart = "update v1.0 - ";
    const std::size_t bannerEnd = out.find("\n\n");
    if (out.compare(0, bannerStart.size(), bannerStart) != 0 || bannerEnd == std::string::npos ||
        out.find('\n') != bannerEnd)
        Fail("no banner line and empty line: \"%s\"", Escaped(out.substr(0, 80)).c_str());
    if (out.compare(bannerEnd + 2, std::string::npos, x.out) != 0)
        Fail("row %d: printed\n%s\n---- where the calls give\n%s", static_cast<int>(x.row),
             Escaped(out.substr(bannerEnd + 2)).c_str(), Escaped(x.out).c_str());

    // The order of actions of the row.
    const bool pauses = x.row != Row::kNoPort;
    if (pauses) {
        walk.Expect(Call::kPausePrompt, "after the row's message");
        if (outputAtPause != static_cast<long long>(out.size())) Fail("output after the pause prompt");
    }
    if (x.portOpenAtEnd) walk.Expect(Call::kCloseHandle, "last, after the pause prompt");
    if (!walk.Done()) Fail("calls after the end of the run (from call %zu)", walk.Index());
    if (platform.OpenHandles() != 0) Fail("a port left open");
    if (!platform.faults.empty()) Fail("fake platform: %s", platform.faults.front().c_str());

    const int wantStatus = x.row == Row::kUpdated || x.row == Row::kNoPort ? 0 : -1;
    if (status != wantStatus) Fail("row %d ended with status %d", static_cast<int>(x.row), status);

    // The upgrade file: never opened (rows 1, 2), left open (rows 3, 5), or closed before the
    // pause prompt, after the message (row 9: between the two messages).
    const bool opened = x.row != Row::kUsage && x.row != Row::kFileNotFound;
    if (g_watch.opens != (opened ? 1 : 0)) Fail("the upgrade file was opened %d times", g_watch.opens);
    if (opened && g_watch.mode != "rb") Fail("the upgrade file was opened with mode %s", g_watch.mode.c_str());
    const bool leftOpen = x.row == Row::kNoPort || x.row == Row::kReplyTooLong;
    if (opened && leftOpen && g_watch.closed) Fail("row %d closed the upgrade file", static_cast<int>(x.row));
    if (opened && !leftOpen) {
        if (!g_watch.closed) Fail("row %d left the upgrade file open", static_cast<int>(x.row));
        if (g_watch.pausesBeforeClose != 0) Fail("the upgrade file was closed after the pause prompt");
        const std::size_t at = bannerEnd + 2 + (x.row == Row::kUpdated ? x.closeAt : x.out.size());
        if (g_watch.outputAtClose != static_cast<long long>(at))
            Fail("the upgrade file was closed at output byte %lld, not %zu", g_watch.outputAtClose, at);
    }
    if (g_watch.stream != nullptr) __real_fclose(g_watch.stream);  // what the end of the program would do

    // Nothing read from standard input but by the port prompt; the upgrade file untouched.
    if (!prompt && console.inputRead() != 0) Fail("standard input was read");
    if (g_image.writes != 0 || g_image.bytes != imageText) Fail("the upgrade file changed");
    static const bool trace = std::getenv("UPDATE_FUZZ_TRACE") != nullptr;
    if (trace)
        std::fprintf(stderr, "row %d records %zu reads %zu opens %zu\n", static_cast<int>(x.row),
                     far.records.size(), platform.Count(Call::kReadFile), platform.Count(Call::kCreateFile));
    platform.Reset();  // frees what the run left, so libFuzzer sees no growth between runs
    return 0;
}
