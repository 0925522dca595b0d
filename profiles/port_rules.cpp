#include "profiles/port_rules.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace update {

bool IsPortSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

namespace {

bool HoldsCom(const char* text) { return std::strstr(text, "COM") != nullptr; }

// A network serial server's address, or a port named by its USB identity: taken as it stands,
// as a name that holds "COM" is.
bool NamesServer(const char* text) {
    return std::strncmp(text, "rfc2217://", 10) == 0 || std::strncmp(text, "socket://", 9) == 0 ||
           std::strncmp(text, "usb:", 4) == 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// After optional white space and one optional sign: the first digit, or nullptr when the text
// does not begin with a decimal integer.
const char* LeadingDigits(const char* text, bool* negative) {
    while (IsPortSpace(*text)) ++text;
    *negative = false;
    if (*text == '+' || *text == '-') {
        *negative = *text == '-';
        ++text;
    }
    return IsDigit(*text) ? text : nullptr;
}

// Appends text to out[*used] and on, stopping at limit characters in all; keeps out terminated.
// False when text had to be cut.
bool AppendCut(char* out, std::size_t* used, std::size_t limit, const char* text) {
    while (*used < limit && *text != '\0') out[(*used)++] = *text++;
    out[*used] = '\0';
    return *text == '\0';
}

}  // namespace

bool FormDevicePath(char (&path)[kPathSize], const char* portText) {
    std::size_t used = 0;
    AppendCut(path, &used, kDevicePrefixLength, kDevicePrefix);

    bool onlySpace = true;
    for (const char* c = portText; *c != '\0'; ++c) {
        if (!IsPortSpace(*c)) {
            onlySpace = false;
            break;
        }
    }
    bool negative = false;
    const bool comPrefix = !HoldsCom(portText) &&
                           (onlySpace || LeadingDigits(portText, &negative) != nullptr);

    const std::size_t limit = kDevicePrefixLength + kPortPartMax;
    const bool whole = !comPrefix || AppendCut(path, &used, limit, "COM");
    return AppendCut(path, &used, limit, portText) && whole;
}

const char* FormPortName(char (&buffer)[kPortNameSize], const char* portText) {
    std::memset(buffer, 0, sizeof buffer);
    if (HoldsCom(portText) || NamesServer(portText)) return portText;

    bool negative = false;
    const char* digits = LeadingDigits(portText, &negative);
    if (digits != nullptr) {
        // Accumulate towards the sign so that the most negative value is reachable, and stop
        // growing once the value has left the 32-bit range.
        const std::int64_t limit = negative ? -static_cast<std::int64_t>(INT32_MIN) : INT32_MAX;
        std::int64_t magnitude = 0;
        for (; IsDigit(*digits); ++digits) {
            if (magnitude <= limit) magnitude = magnitude * 10 + (*digits - '0');
        }
        if (magnitude > limit) magnitude = limit;
        const auto value = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
        std::snprintf(buffer, sizeof buffer, "COM%d", static_cast<int>(value));
    } else {
        std::snprintf(buffer, sizeof buffer, "%s%s", "COM", portText);
    }
    return buffer;
}

}  // namespace update
