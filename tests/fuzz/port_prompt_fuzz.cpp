// Fuzz target: the port prompt's line handling.
//
// The input is what standard input holds, any bytes, zero bytes included. ReadPortText reads
// one line of it into the 100-byte line buffer (an allocation of exactly 100 bytes, so that
// AddressSanitizer reports any byte touched past it); its result is checked against the rules
// written out here: at most 99 characters up to and including a line feed, then the first word
// of what the zero byte after them (or the first zero byte read) ends, or the no-word cases.
// ScanPortLine also gets the first 100 input bytes as a buffer that need not be terminated.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "updater/port_prompt.h"

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

void Fail(const char* what) {
    std::fprintf(stderr, "port prompt: %s\n", what);
    std::abort();
}

char (&Line())[update::kLineBufferSize] {
    static char* line = static_cast<char*>(std::malloc(update::kLineBufferSize));
    return *reinterpret_cast<char(*)[update::kLineBufferSize]>(line);
}

// What the prompt makes of a buffer whose text (up to its first zero byte) is seen, given the
// buffer as it stood before scanning: true and the port text, or false for no port.
bool Expected(const std::string& buffer, std::string* portText) {
    const std::string seen = buffer.substr(0, buffer.find('\0'));
    std::size_t start = 0;
    while (start < seen.size() && IsSpace(seen[start])) ++start;
    if (start < seen.size()) {
        std::size_t end = start;
        while (end < seen.size() && !IsSpace(seen[end])) ++end;
        *portText = seen.substr(start, end - start);
        return true;
    }
    const char first = buffer[0];
    if (first == '\0' || first == '\n' || first == '\r') return false;
    *portText = seen;  // the line as it stands, line end included
    return true;
}

void Check(const char* result, char (&line)[update::kLineBufferSize], bool expectPort,
           const std::string& expectText) {
    if (!expectPort) {
        if (result != nullptr) Fail("a port text where there is none");
        return;
    }
    if (result != line) Fail("the port text does not live in the line buffer");
    if (memchr(line, '\0', update::kLineBufferSize) == nullptr) Fail("port text unterminated");
    if (expectText != line) Fail("port text differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& line = Line();
    const char* bytes = reinterpret_cast<const char*>(data);

    // ReadPortText on a stream of the input.
    std::memset(line, 0x5A, sizeof line);
    static char none[1];
    std::FILE* input = fmemopen(size == 0 ? none : const_cast<char*>(bytes), size, "rb");
    if (input == nullptr) Fail("fmemopen failed");
    const char* result = update::ReadPortText(line, input);
    std::fclose(input);

    // fgets: up to 99 characters, stopping after a line feed; none at all is the end of input.
    std::size_t taken = 0;
    while (taken < size && taken < update::kLineBufferSize - 1) {
        if (bytes[taken++] == '\n') break;
    }
    std::string portText;
    if (taken == 0) {
        if (result != nullptr) Fail("a port text at the end of input");
    } else {
        const bool port = Expected(std::string(bytes, taken) + '\0', &portText);
        Check(result, line, port, portText);
    }

    // ScanPortLine on a full buffer of input bytes, its last position not yet zero.
    std::memset(line, 0x5A, sizeof line);
    std::memcpy(line, bytes, size < sizeof line ? size : sizeof line);
    std::string before(line, sizeof line);
    before[sizeof line - 1] = '\0';
    const bool port = Expected(before, &portText);
    Check(update::ScanPortLine(line), line, port, portText);
    return 0;
}
