// Fuzz target: a whole run of the program, in the profile this executable is built for, against
// the fake platform and its virtual clock.
//
// The input scripts the world: the command line (or the line at the port prompt), the port
// (missing, held by another program, refusing its settings, or fine), the boot reply (bytes with
// gaps and silences, or a flood), the restart (how long the port stays away), the loader
// greeting, the status bytes of each record (none, one, two, late, or the port vanishing), and
// the upgrade file's text. After the run, the calls the program made and what it printed are
// walked together (run_check.h): every byte it dumped is a byte it read, its summaries and progress lines are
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
// (tests/fake/console.h), set up once, with standard output buffered and counted to the byte,
// and the upgrade file's fopen gets a stream over the input's text in memory, whose writes
// (there must be none) are counted. A run allocates next to nothing: its texts, streams and
// expected output keep their room from run to run.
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
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "profiles/profile.h"
#include "tests/fake/console.h"
#include "tests/fake/fake_platform.h"
#include "tests/fuzz/run_check.h"
#include "updater/port_prompt.h"
#include "updater/run.h"

extern "C" std::FILE* __real_fopen(const char* path, const char* mode);
extern "C" int __real_setvbuf(std::FILE* stream, char* buffer, int mode, std::size_t size);
extern "C" int __real_fclose(std::FILE* stream);

namespace {

using fake::Bytes;
using fake::Call;
using fake::TimeMs;
using runcheck::AppendHex;
using runcheck::Escaped;
using runcheck::Expected;
using runcheck::Fail;
using runcheck::Row;
using runcheck::Walk;


long long OutputSize() { return static_cast<long long>(fake::MemoryConsole::Get().outputSize()); }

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

    // Unopened again, for the next run (the path stays).
    void Begin() {
        stream = nullptr;
        opens = 0;
        mode.clear();
        closed = false;
        outputAtClose = -1;
        pausesBeforeClose = 0;
    }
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

// The console's standard output stays buffered whatever the program asks (what it wrote is
// counted to the byte all the same).
namespace {
std::FILE* g_bufferedOutput = nullptr;  // the console's standard output, once buffered
}  // namespace

extern "C" int __wrap_setvbuf(std::FILE* stream, char* buffer, int mode, std::size_t size) {
    if (stream != nullptr && stream == g_bufferedOutput) return 0;
    return __real_setvbuf(stream, buffer, mode, size);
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

// FuzzedDataProvider::ConsumeRandomLengthString into out, on out's room: bytes from the front,
// two backslashes as one, and a backslash before anything else ends the text.
void ConsumeRandomLengthString(FuzzedDataProvider& in, std::size_t maxLength, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < maxLength && in.remaining_bytes() != 0; ++i) {
        char next = 0;
        in.ConsumeData(&next, 1);
        if (next == '\\' && in.remaining_bytes() != 0) {
            in.ConsumeData(&next, 1);
            if (next != '\\') break;
        }
        out += next;
    }
}

// A command line: copies of its words, back to back in one buffer kept from run to run, and
// the argument vector over them.
class Arguments {
public:
    void Set(std::initializer_list<const char*> words) {
        text_.clear();
        for (const char* w : words) text_.append(w, std::strlen(w) + 1);
        argv_.clear();
        for (std::size_t at = 0; at < text_.size(); at += std::strlen(&text_[at]) + 1) argv_.push_back(&text_[at]);
        argv_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(argv_.size() - 1); }
    char** argv() { return argv_.data(); }

private:
    std::string text_;
    std::vector<char*> argv_;
};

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

    // The bytes, `base` later, into timed, in time order. Once per byte sent, so without
    // coverage feedback of its own.
    __attribute__((no_sanitize("coverage"))) void At(TimeMs base, Timed& timed) const {
        if (flood == 0) {
            timed.resize(bytes.size());
            for (std::size_t i = 0; i < bytes.size(); ++i) timed[i] = {base + bytes[i].first, bytes[i].second};
            return;
        }
        timed.resize(flood);
        for (std::size_t i = 0; i < flood; ++i)
            timed[i] = {base + start + static_cast<TimeMs>(i) * gap, i + 1 == flood ? last : value};
    }
};

// Explicit bytes with gaps, or, for one selector value in kFloodOdds, a flood of floodMin to
// floodMax bytes. A flood costs the run a platform call, a dump and a check per byte, a thousand
// times over, and reaches only the limit rows: it stays rare among the inputs, and it is not
// what an input that has run out of bytes gets (the selector is then 0, and so are the counts
// that follow), since short inputs are most of what the fuzzer runs.
// Into t, whose buffer is kept from run to run.
constexpr int kFloodOdds = 64;
void Script(FuzzedDataProvider& in, std::size_t maxExplicit, std::size_t floodMin, std::size_t floodMax,
            TimeMs scale, Stream& t) {
    t.bytes.clear();
    t.flood = 0;
    TimeMs now = Gap(in, scale);
    if (in.ConsumeIntegralInRange(0, kFloodOdds - 1) == kFloodOdds - 1) {
        t.flood = in.ConsumeIntegralInRange(floodMin, floodMax);
        t.value = in.ConsumeIntegral<std::uint8_t>();
        t.last = in.ConsumeIntegral<std::uint8_t>();
        t.gap = in.ConsumeIntegralInRange(0, 2);
        t.start = now;
        return;
    }
    const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, maxExplicit);
    for (std::size_t i = 0; i < n; ++i) {
        t.bytes.emplace_back(now, in.ConsumeIntegral<std::uint8_t>());
        now += Gap(in, scale);
    }
}

struct Answer {
    std::uint8_t bytes[2] = {};
    std::size_t count = 1;  // status bytes sent; 0: the record goes unanswered
    TimeMs delay = 1;       // first byte after the record
    TimeMs gap = 0;         // second byte after the first
    bool vanish = false;    // the port goes away instead (link and device gone)
};

// The far end: running firmware, restart, loader. One for the whole process, made new for each
// run by Begin, on the buffers of earlier runs.
struct FarEnd {
    enum class State { kFirmware, kBooting, kLoader } state = State::kFirmware;
    Stream bootReply;
    bool goneAfterBoot = false;  // reads fail from the boot command to the closing
    TimeMs restartMs = 0;
    Stream greeting;
    bool greeted = false;
    std::vector<Answer> answers;
    Bytes firmwareInput;
    std::size_t records = 0;  // records written to the loader
    Timed timed;              // room for what is sent next

    void Begin() {
        state = State::kFirmware;
        goneAfterBoot = false;
        restartMs = 0;
        greeted = false;
        answers.clear();
        firmwareInput.clear();
        records = 0;
    }

    void Attach(fake::Device& device) {
        device.onWrite = [this](fake::Device& d, const Bytes& written, TimeMs now) {
            if (state == State::kFirmware) {
                firmwareInput.insert(firmwareInput.end(), written.begin(), written.end());
                static const Bytes boot = fake::ToBytes("BOOT\r\n");
                if (std::search(firmwareInput.begin(), firmwareInput.end(), boot.begin(), boot.end()) ==
                    firmwareInput.end())
                    return;
                state = State::kBooting;
                bootReply.At(now, timed);
                d.ArriveSorted(timed);
                if (goneAfterBoot) d.failReads = true;
            } else if (state == State::kLoader) {
                const std::size_t index = records++;
                const Answer a = index < answers.size() ? answers[index] : Answer();
                if (a.vanish) {
                    d.failReads = true;
                    d.present = false;
                    return;
                }
                for (std::size_t i = 0; i < a.count; ++i)
                    d.ArriveByte(now + a.delay + static_cast<TimeMs>(i) * a.gap, a.bytes[i]);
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
            greeting.At(now, timed);
            d.ArriveSorted(timed);
        };
    }
};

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
    fake::MemoryConsole::Get().BufferOutput();
    g_bufferedOutput = stdout;
    std::atexit(RemoveFiles);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    fake::Platform& platform = fake::Platform::Get();
    platform.Reset();
    platform.timeLimitMs = 3600 * 1000;  // no script here runs for more than minutes

    // Command line and port selection.
    // The texts of a run are kept from run to run, with their room.
    static std::string portText, stdinText, imageText;
    static Arguments args;
    const int kind = in.ConsumeIntegralInRange(0, 15);
    const bool prompt = kind >= 4 && kind < 8 && update::profile::kPortPrompt;
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0: portText = "3"; break;
        case 1: portText = "COM7"; break;
        case 2: portText = "ttyS9"; break;
        default: ConsumeRandomLengthString(in, 300, portText); break;
    }
    portText.resize(std::strlen(portText.c_str()));  // as an argument, the text ends at a zero byte
    if (prompt) {
        if (in.ConsumeBool()) {
            stdinText = portText;
            stdinText += '\n';
        } else {
            ConsumeRandomLengthString(in, 160, stdinText);
        }
    } else {
        stdinText = "COM2\n";  // without the prompt, standard input holds a line that must stay unread
    }

    Row fixedRow = Row::kNone;
    const char* const program = "update";
    if (kind == 0) {
        args.Set({program});
        fixedRow = Row::kUsage;
    } else if (kind == 1) {
        args.Set({program, g_files.image.c_str(), "other.txt"});
        fixedRow = Row::kUsage;
    } else if (kind == 2) {
        args.Set({program, g_files.missing.c_str(), "-COM", portText.c_str()});
        fixedRow = Row::kFileNotFound;
    } else if (kind == 3) {
        args.Set({program, "-COM", portText.c_str()});
        fixedRow = Row::kFileNotFound;
    } else if (kind < 8) {
        args.Set({program, g_files.image.c_str()});
        if (!update::profile::kPortPrompt) portText = update::profile::kDefaultPortText;
    } else if (in.ConsumeBool()) {
        args.Set({program, "-COM", portText.c_str(), g_files.image.c_str()});
    } else {
        args.Set({program, g_files.image.c_str(), "-COM", portText.c_str()});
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
    static std::string portName, device, label;
    portName = update::profile::PortNameFor(portText.c_str(), nameBuffer);
    char path[update::kPathSize];
    // A name that does not fit whole is never opened: no device at all.
    const bool whole = update::profile::StorePath(path, portName.c_str());
    char scratch[update::profile::kDevicePathSize];
    device = whole ? update::profile::DevicePath(path, scratch) : "";
    label = update::profile::kMessagesShowPortName ? portName.c_str() : path;

    // The port and the target behind it.
    static FarEnd far;
    far.Begin();
    const int portState = in.ConsumeIntegralInRange(0, 31);
    far.goneAfterBoot = in.ConsumeIntegralInRange(0, 15) == 0;
    far.restartMs = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange(0, 2500);
    Script(in, 48, 1000, 1100, 100, far.bootReply);
    Script(in, 24, 250, 520, 250, far.greeting);
    const std::size_t answers = in.ConsumeIntegralInRange(0, 12);
    for (std::size_t i = 0; i < answers; ++i) {
        Answer a;
        const int shape = in.ConsumeIntegralInRange(0, 15);
        a.vanish = shape == 0;
        a.count = shape == 1 ? 0 : shape == 2 ? 2 : 1;
        for (std::size_t j = 0; j < a.count; ++j)
            a.bytes[j] = in.ConsumeIntegralInRange(0, 7) == 0 ? in.ConsumeIntegral<std::uint8_t>() : 0;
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
    if (in.ConsumeBool()) {
        imageText.resize(in.remaining_bytes());
        if (!imageText.empty()) in.ConsumeData(&imageText[0], imageText.size());
    } else {
        static const char* const kSeparators[] = {" ", "\n", "\r\n", "", "\t"};
        static std::vector<std::uint8_t> bytes;
        bytes.resize(in.remaining_bytes());
        if (!bytes.empty()) in.ConsumeData(bytes.data(), bytes.size());
        imageText.clear();
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            AppendHex(imageText, bytes[i], true);
            imageText += kSeparators[(bytes[i] ^ i) % 5];
        }
    }
    g_image.bytes = imageText;
    g_image.writes = 0;
    fake::MemoryConsole& console = fake::MemoryConsole::Get();
    console.Begin(stdinText);
    g_watch.Begin();

    // The run.
    long long outputAtPause = -1;
    platform.onPause = [&] { outputAtPause = OutputSize(); };
    int status = 0;
    try {
        status = update::RunUpdate(args.argc(), args.argv());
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
        x.out = "Error: File '";
        x.out += kind == 2 ? g_files.missing.c_str() : "(null)";
        x.out += "' not found.\n";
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
                     far.records, platform.Count(Call::kReadFile), platform.Count(Call::kCreateFile));
    platform.Reset();  // frees what the run left, so libFuzzer sees no growth between runs
    return 0;
}
