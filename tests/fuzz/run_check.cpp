/*
 * Replays the recorded platform calls of one finished run and derives from them the text and the
 * outcome row the run must have given. WalkRun follows the session from the port prompt to the
 * last record and takes events through Walk, whose index only moves forward, so calls must be
 * asked for in exactly the order the program makes them. Bytes found in read events pass through
 * ReadDump into the expected output and into buffers that later decide summaries and rows. A wrong
 * call aborts at once in Fail, while the text is collected in Expected for the caller to compare.
 * WalkRun's buffers are static, so it is not reentrant.
 */
#include "tests/fuzz/run_check.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "profiles/profile.h"
#include "tests/fuzz/hex_reference.h"

namespace runcheck {

namespace {

using fake::Bytes;
using fake::Call;
using fake::Event;

// Selects the profile's rules at compile time: the read timeout multiplier, the limit and summary
// of the boot reply, the timeout of the reopening and the start of a progress line.
constexpr bool kFirstRelease = update::profile::kFirstRelease;

// For the steps taken once per byte the program reads: no coverage feedback of their own (the
// walk's branches and loops around them keep it), and not inlined into code that has it.
#define PER_BYTE_STEP __attribute__((no_sanitize("coverage"), noinline))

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

// printf into out, appended.
void AppendFormat(std::string& out, const char* format, ...) {
    // Longer results are cut at 511 characters, so text of unbounded length, such as the port
    // label, is appended to the output directly instead.
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    out += buffer;
}

void AppendNumber(std::string& out, long long n) { AppendFormat(out, "%lld", n); }

// The summary "%d: %s" of a capture kept in a 256-position area, for count mod 256.
PER_BYTE_STEP void AppendAreaSummary(std::string& out, const std::uint8_t (&area)[256], int count) {
    AppendNumber(out, count);
    out += ": ";
    // The count is printed but does not bound the text; only a zero byte or the end of the area
    // does. After 258 nonzero bytes the count is 2, yet all 256 positions are printed, the first
    // two holding the newest bytes.
    for (int j = 0; j < 256 && area[j] != 0; ++j) out += static_cast<char>(area[j]);
}

// The bytes up to the first zero byte, appended as text.
PER_BYTE_STEP void AppendUntilZero(std::string& out, const Bytes& bytes) {
    for (std::uint8_t b : bytes) {
        if (b == 0) break;
        out += static_cast<char>(b);
    }
}

// bytes as a 256-position area keeps them, the count-th byte at count mod 256.
PER_BYTE_STEP void Capture(const Bytes& bytes, std::uint8_t (&area)[256]) {
    for (std::size_t i = 0; i < bytes.size(); ++i) area[i % 256] = bytes[i];
}

// One-byte reads up to the first that got nothing (or, with a limit, until limit bytes came):
// their bytes into got (emptied first), each also "%02X " onto out. The count of bytes.
PER_BYTE_STEP std::size_t ReadDump(Walk& w, const char* when, std::size_t limit, std::string& out, Bytes& got) {
    std::size_t n = 0;
    // The limit is tested before Read, so no further call is taken from the walk once it is
    // reached. Without that, the read that got nothing is itself a recorded call and is used up
    // here.
    for (int b; (limit == 0 || n < limit) && (b = w.Read(when)) >= 0;) {
        AppendHex(out, static_cast<std::uint8_t>(b));
        // The buffer still has its size from the previous run; n alone says how much is valid
        // until the final resize. From empty it grows to 64, 192, then 448.
        if (n == got.size()) got.resize(2 * n + 64);  // room in steps, not per byte
        got[n++] = static_cast<std::uint8_t>(b);
    }
    got.resize(n);
    return n;
}

}  // namespace

std::string Escaped(const std::string& s) {
    std::string out;
    char hex[8];
    // Going through unsigned char keeps bytes above 127 positive, so 0xC3 is written as \xC3 with
    // two digits and fits the small buffer.
    for (unsigned char c : s) {
        // The real line feed after the written-out one keeps the lines of a failure report apart.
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

void Fail(const char* format, ...) {
    std::fprintf(stderr, "\nwhole run (%s profile): ", kFirstRelease ? "first-release" : "current");
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\ncalls:\n%s", Timeline().c_str());
    std::abort();
}

PER_BYTE_STEP void AppendHex(std::string& out, std::uint8_t b, bool lower) {
    static const char kUpper[] = "0123456789ABCDEF";
    static const char kLower[] = "0123456789abcdef";
    const char* digits = lower ? kLower : kUpper;
    out += digits[b >> 4];
    out += digits[b & 15];
    // Only the upper-case form is a dump with its trailing space; callers of the lower-case form
    // put their own separator after the digits.
    if (!lower) out += ' ';
}

PER_BYTE_STEP const Event& Walk::Expect(Call call, const char* when) {
    if (i_ >= ev_.size()) Fail("expected %s %s, the run made no more calls", fake::CallName(call), when);
    if (ev_[i_].call != call)
        Fail("expected %s %s, got %s (call %zu)", fake::CallName(call), when, fake::CallName(ev_[i_].call), i_);
    // The reference points into the caller's event list, so that list must stay unchanged while
    // the walk uses it.
    return ev_[i_++];
}

bool Walk::Open(const std::string& device, std::uint32_t timeoutMs) {
    if (device.empty()) return false;  // a name too long for the path: refused without a call
    const Event& create = Expect(Call::kCreateFile, "to open the port");
    if (create.name != device) Fail("opened \"%s\", not \"%s\"", create.name.c_str(), device.c_str());
    if (create.access != (GENERIC_READ | GENERIC_WRITE) || create.shareMode != 0 ||
        create.creationDisposition != OPEN_EXISTING || create.flagsAndAttributes != FILE_ATTRIBUTE_NORMAL ||
        create.securityAttributes || create.templateFile)
        Fail("CreateFileA in the wrong mode");
    if (!create.ok) return false;
    const Event& setup = Expect(Call::kSetupComm, "after the opening");
    if (setup.inQueue != 1024 || setup.outQueue != 1024) Fail("queues of %u/%u", setup.inQueue, setup.outQueue);
    // Each setting is expected only if the one before it succeeded. The first failure drops out of
    // the nested blocks to the CloseHandle below, as the handle is already open by then.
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

PER_BYTE_STEP int Walk::Read(const char* when) {
    const Event& e = Expect(Call::kReadFile, when);
    if (e.count != 1) Fail("a read of %u bytes %s", e.count, when);
    // No byte is an ordinary outcome here, not a failure of the check; -1 cannot be mistaken for a
    // byte, which is 0 to 255.
    return e.bytes.size() == 1 ? e.bytes[0] : -1;
}

void Walk::Sleep(DWORD ms) {
    // For a sleep the event's count holds milliseconds, where for a read it holds the number of
    // bytes asked for.
    const Event& e = Expect(Call::kSleep, "for a fixed wait");
    if (e.count != ms) Fail("slept %u ms, not %u", e.count, ms);
}

void WalkRun(Expected& x, Walk& w, bool prompt, bool noPortText, const std::string& device, const std::string& label,
             const std::string& imageText) {
    if (prompt) x.out += "Serial port number/name? ";
    if (noPortText) {
        x.out += "No ports specified, exiting...\n";
        x.row = Row::kNoPort;
        return;
    }
    if (!w.Open(device, 500)) {
        x.out += "Error: ";
        x.out += label;
        x.out += " in use or does not exist.\n";
        x.row = Row::kPortUnavailable;
        return;
    }
    x.out += label;
    x.out += " opened.\n";
    x.portOpenAtEnd = true;

    const Event& boot = w.Expect(Call::kWriteFile, "of the boot command");
    static const Bytes kBoot = fake::ToBytes("BOOT\r\n");
    if (boot.bytes != kBoot) Fail("the boot command was not BOOT\\r\\n");
    w.Sleep(100);
    // Kept from run to run: a run allocates nothing per byte it reads.
    static Bytes reply;
    const int k = static_cast<int>(ReadDump(w, "of the boot reply", kFirstRelease ? 0 : 1025, x.out, reply));
    // The 1025th byte decides this row, and no read or close may follow it before the pause
    // prompt. The port counts as open at the end, so the caller expects its closing after that
    // prompt.
    if (!kFirstRelease && k == 1025) {
        x.row = Row::kReplyTooLong;
        return;
    }
    std::uint8_t area[256] = {};
    if (kFirstRelease) {
        Capture(reply, area);
        // A multiple of 256 bytes gives a count of 0 and no summary, just like an empty reply; 300
        // bytes give 44.
        if (k % 256 != 0) AppendAreaSummary(x.out, area, k % 256);
    } else if (k != 0) {
        AppendNumber(x.out, k);
        x.out += ": ";
        AppendUntilZero(x.out, reply);
    }
    w.Expect(Call::kCloseHandle, "after the boot reply");
    x.out += label;
    x.out += " closed.\n";
    w.Sleep(500);
    // Each failed opening, whether refused outright or closed after a failed setting, costs one
    // wait and one dot. The device name is not empty here, since the first opening succeeded, so
    // every round uses up calls and the loop cannot outlast the event list.
    while (!w.Open(device, kFirstRelease ? 500 : 5000)) {
        w.Sleep(200);
        x.out += ".";
    }
    x.out += label;
    x.out += " opened.\n";

    static Bytes greeting;
    const int g = static_cast<int>(ReadDump(w, "of the greeting", 0, x.out, greeting) % 256);
    // Cleared so that bytes of the boot reply cannot show up behind a shorter greeting in its
    // summary.
    std::fill(std::begin(area), std::end(area), 0);
    Capture(greeting, area);
    // The comma operator appends the summary before the last byte is tested, so a greeting that
    // fails on its last byte still prints it. With 260 bytes g is 4 and area[3] holds byte 259,
    // the newest. When g is 0 there is no summary and no index of -1.
    if (g == 0 || (AppendAreaSummary(x.out, area, g), area[g - 1] != '+')) {
        x.out += "\nLoader start failed.\n";
        x.row = Row::kLoaderFailed;
        return;
    }

    static std::vector<std::uint8_t> image;  // kept from run to run
    fuzzref::HexValues(imageText, image);
    const std::size_t length = image.size();
    if (length > 4096) Fail("an upgrade file larger than the input");
    // An image whose record chain does not end exactly at its length is refused before any
    // record; the inputs are far too small to reach past the buffer.
    std::size_t chainEnd = 0;
    while (chainEnd < length) chainEnd += image[chainEnd] * 16u + 5u;
    if (length == 0 || chainEnd != length) {
        x.out += length == 0 ? "\nError: Upgrade image is empty.\n" : "\nError: Upgrade image ends inside a record.\n";
        x.row = length == 0 ? Row::kImageEmpty : Row::kImageEndsInsideRecord;
        return;
    }
    static const char kSpinner[] = {'-', '-', '\\', '\\', '|', '|', '/', '/'};
    static const std::string progressStart =
        kFirstRelease ? "\r" + std::string(24, ' ') + "\n" : "\r" + std::string(26, ' ') + "\r";
    std::size_t offset = 0;
    for (int spinner = 0; offset < length; spinner = (spinner + 1) % 8) {
        const std::size_t recordLength = image[offset] * 16u + 5u;
        x.out += progressStart;
        // The percentage counts the bytes before this record: 0 for the first, and 21 * 100 / 26 =
        // 80 for a second one at offset 21 of 26.
        AppendFormat(x.out, "Transferring.. %c %d%% done.", kSpinner[spinner],
                     static_cast<int>(offset * 100 / length));
        const Event& record = w.Expect(Call::kWriteFile, "of a record");
        // The size is compared first, so std::equal stays inside the image, whose records were
        // shown above to end exactly at its length.
        if (record.bytes.size() != recordLength ||
            !std::equal(record.bytes.begin(), record.bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(offset)))
            Fail("the record at %zu is not the image's next %zu bytes", offset, recordLength);
        const int status = w.Read("of a status byte");
        if (status < 0) {
            x.out += "\nFailed: Target is not responding.\n";
            x.row = Row::kNotResponding;
            return;
        }
        if (status != 0) {
            AppendFormat(x.out, "\nError. Error code %d.\n", status);
            x.row = Row::kRejected;
            return;
        }
        offset += recordLength;
    }
    x.out += "\rTransferring.. 100% done.  \n";
    // Taken between the two messages, because the caller checks that the upgrade file was closed
    // at exactly this point of the output.
    x.closeAt = x.out.size();
    x.out += "Target updated successfully.\n";
    x.row = Row::kUpdated;
    return;
}

}  // namespace runcheck
