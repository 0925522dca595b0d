// Fuzz target: the rules that turn a port text into the name of a port.
//
// The input, up to its first zero byte, is the port text. Checked, each against its cases
// written out here: the device path rule (prefix, port part, the cut at 251 characters, the
// terminator inside the 256-byte path), the first release's port name rule (the text itself
// when it holds "COM" or begins with "rfc2217://", "socket://" or "usb:", else "COM%d" of a leading integer or "COM" and the text, at most 19
// characters in the 20-byte buffer), and what the first release's SerialPort::Open keeps and
// opens (the text cut to 255 characters; the prefix in front of it). Every buffer is an
// allocation of its exact size, so AddressSanitizer reports a byte written past it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "profiles/port_rules.h"
#include "profiles/profile.h"

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void Fail(const char* what, const std::string& text, const char* got) {
    std::fprintf(stderr, "port rules: %s for %zu-character text; got \"%s\"\n", what, text.size(), got);
    std::abort();
}

// Position of the first digit of a leading decimal integer (after white space and one sign),
// or npos.
std::size_t LeadingInteger(const std::string& text, bool* negative) {
    std::size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) ++i;
    *negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        *negative = text[i] == '-';
        ++i;
    }
    return i < text.size() && IsDigit(text[i]) ? i : std::string::npos;
}

// The port part whole; the device path keeps its first 251 characters.
std::string ExpectedPortPart(const std::string& text) {
    bool negative = false;
    std::string part;
    if (text.find("COM") != std::string::npos) {
        part = text;
    } else if (text.find_first_not_of(" \t\n\v\f\r") == std::string::npos) {
        part = "COM" + text;  // empty or white space only
    } else if (LeadingInteger(text, &negative) != std::string::npos) {
        part = "COM" + text;  // the number stays as written
    } else {
        part = text;
    }
    return part;
}

std::string ExpectedPortName(const std::string& text) {
    bool negative = false;
    const std::size_t digits = LeadingInteger(text, &negative);
    if (digits == std::string::npos) return ("COM" + text).substr(0, 19);
    // The leading integer, saturated at the nearest 32-bit value.
    const std::uint64_t limit = negative ? 2147483648u : 2147483647u;
    std::uint64_t magnitude = 0;
    for (std::size_t i = digits; i < text.size() && IsDigit(text[i]); ++i) {
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(text[i] - '0');
        if (magnitude > limit) magnitude = limit;
    }
    std::string name = "COM";
    if (negative && magnitude != 0) name += '-';
    name += std::to_string(magnitude);
    return name;
}

// A buffer of exactly N bytes of its own for each use, filled with a marker.
template <int Use, std::size_t N>
char (&Room())[N] {
    static char* room = static_cast<char*>(std::malloc(N));
    std::memset(room, 0x5A, N);
    return *reinterpret_cast<char(*)[N]>(room);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    // The text as its own allocation, terminator included, so reading past it shows too.
    char* portText = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(portText, text.c_str(), text.size() + 1);

    // Device path rule.
    auto& path = Room<0, update::kPathSize>();
    const bool whole = update::FormDevicePath(path, portText);
    if (memchr(path, '\0', update::kPathSize) == nullptr) Fail("device path unterminated", text, "");
    const std::string part = ExpectedPortPart(text);
    if (std::string(path) != std::string("\\\\.\\") + part.substr(0, 251)) Fail("device path", text, path);
    if (whole != (part.size() <= 251)) Fail(whole ? "a cut device path taken as whole" : "a whole device path taken as cut", text, path);

    // Port name rule.
    auto& nameBuffer = Room<1, update::kPortNameSize>();
    const char* name = update::FormPortName(nameBuffer, portText);
    const bool server = text.rfind("rfc2217://", 0) == 0 || text.rfind("socket://", 0) == 0 || text.rfind("usb:", 0) == 0;
    if (text.find("COM") != std::string::npos || server) {
        if (name != portText) Fail("a text holding COM or naming a server is not its own port name", text, name);
    } else {
        if (name != nameBuffer) Fail("port name outside the buffer", text, name);
        if (memchr(nameBuffer, '\0', update::kPortNameSize) == nullptr) Fail("port name unterminated", text, "");
        if (std::string(name) != ExpectedPortName(text)) Fail("port name", text, name);
    }

    // What the first release's SerialPort::Open keeps and opens for that port name.
    auto& kept = Room<2, update::kPathSize>();
    const bool keptWhole = update::profile::StorePath(kept, name);
    if (memchr(kept, '\0', update::kPathSize) == nullptr) Fail("kept path unterminated", text, "");
    if (keptWhole != (std::strlen(name) <= 255)) Fail("kept path cut or not", text, kept);
    if (std::string(kept) != std::string(name).substr(0, 255)) Fail("kept path", text, kept);
    auto& scratch = Room<3, update::profile::kDevicePathSize>();
    const char* device = update::profile::DevicePath(kept, scratch);
    if (memchr(scratch, '\0', update::profile::kDevicePathSize) == nullptr) Fail("device path unterminated", text, "");
    if (std::string(device) != std::string("\\\\.\\") + kept) Fail("first-release device path", text, device);

    std::free(portText);
    return 0;
}
