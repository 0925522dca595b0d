// The judge of the whole-run fuzz targets: walks the platform calls that a run made, in order,
// and builds the output and the outcome they must have given.
//
// Its steps for each byte the program reads carry no coverage instrumentation; the walk's own
// branches and loops keep it, as they lead the fuzzer to rarer outcomes sooner.
#ifndef UPDATE_TESTS_FUZZ_RUN_CHECK_H
#define UPDATE_TESTS_FUZZ_RUN_CHECK_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/fake/fake_platform.h"

namespace runcheck {

enum class Row { kNone = 0, kUsage, kFileNotFound, kNoPort, kPortUnavailable, kReplyTooLong, kLoaderFailed,
                 kNotResponding, kRejected, kUpdated, kImageEmpty, kImageEndsInsideRecord };

struct Expected {
    Row row = Row::kNone;
    std::string out;               // after the banner
    std::size_t closeAt = 0;       // row 9: output length (after the banner) when the file closes
    bool portOpenAtEnd = false;    // the port is open when the pause prompt comes
};

// Stops the run with the message and every call of the run, on stderr.
[[noreturn]] void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// s with line ends, backslashes and bytes outside printable ASCII written out.
std::string Escaped(const std::string& s);

// "%02X " of b (or "%02x" with lower), appended.
void AppendHex(std::string& out, std::uint8_t b, bool lower = false);

// Walks the platform calls of a run in order.
class Walk {
public:
    explicit Walk(const std::vector<fake::Event>& events) : ev_(events) {}

    const fake::Event& Expect(fake::Call call, const char* when);
    bool Done() const { return i_ == ev_.size(); }
    std::size_t Index() const { return i_; }
    // One SerialPort::Open of device with read timeouts of timeoutMs: true if it ended open.
    // An empty device is a name too long for the path, refused before any call.
    bool Open(const std::string& device, std::uint32_t timeoutMs);
    // A one-byte read: the byte, or -1 when none came.
    int Read(const char* when);
    void Sleep(DWORD ms);

private:
    const std::vector<fake::Event>& ev_;
    std::size_t i_ = 0;
};

// The output and row that the calls give, from the port prompt (or the first opening) on:
// x comes in with its row and flags unset and its text empty.
void WalkRun(Expected& x, Walk& w, bool prompt, bool noPortText, const std::string& device, const std::string& label,
             const std::string& imageText);

}  // namespace runcheck

#endif  // UPDATE_TESTS_FUZZ_RUN_CHECK_H
