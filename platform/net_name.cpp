/*
 * Recognises a network port name by its scheme and cuts it into host and port text by pointer
 * scanning, without allocating. Both entry points skip the device prefix the same way, and the
 * parser runs the scheme test first, so null ends there. Host and port are copied only after every
 * check has passed.
 */
#include "platform/net_name.h"

#include <cstring>

namespace {

constexpr char kPrefix[] = "\\\\.\\";
constexpr char kComPortScheme[] = "rfc2217://";
constexpr char kSocketScheme[] = "socket://";

bool StartsWith(const char* text, const char* start) { return std::strncmp(text, start, std::strlen(start)) == 0; }

// The text after the device prefix, if there is one.
const char* PortPart(const char* fileName) {
    return StartsWith(fileName, kPrefix) ? fileName + sizeof kPrefix - 1 : fileName;
}

}  // namespace

bool NetIsName(const char* fileName) {
    if (fileName == nullptr) return false;
    const char* part = PortPart(fileName);
    return StartsWith(part, kComPortScheme) || StartsWith(part, kSocketScheme);
}

bool ParseNetName(const char* fileName, NetName* out) {
    if (!NetIsName(fileName)) return false;
    const char* part = PortPart(fileName);
    // Set before the checks below, so a failed parse may change comPort but leaves host and port
    // alone.
    out->comPort = StartsWith(part, kComPortScheme);
    const char* host = part + (out->comPort ? sizeof kComPortScheme : sizeof kSocketScheme) - 1;

    const char* hostEnd;
    const char* colon;
    if (*host == '[') {
        ++host;
        hostEnd = std::strchr(host, ']');
        if (hostEnd == nullptr) return false;
        // In "[::1]:23" this is the colon after the bracket; in "[::1]" it is the terminator,
        // rejected below.
        colon = hostEnd + 1;
    } else {
        colon = std::strrchr(host, ':');
        if (colon == nullptr) return false;
        hostEnd = colon;
        for (const char* c = host; c < hostEnd; ++c) {
            if (*c == ':' || *c == '[' || *c == ']') return false;  // an IPv6 address needs brackets
        }
    }
    const std::size_t hostLength = static_cast<std::size_t>(hostEnd - host);
    // A host of 255 characters is the longest that leaves room for the terminator.
    if (*colon != ':' || hostLength == 0 || hostLength >= sizeof out->host) return false;
    for (const char* c = host; c < hostEnd; ++c) {
        if (*c <= ' ' || *c == '/' || *c == '@') return false;
    }

    const char* digits = colon + 1;
    unsigned long port = 0;
    std::size_t count = 0;
    for (; digits[count] != '\0'; ++count) {
        // Stopping at a sixth digit keeps the sum at 99999 or less and the text within out->port.
        if (digits[count] < '0' || digits[count] > '9' || count >= 5) return false;
        port = port * 10 + static_cast<unsigned long>(digits[count] - '0');
    }
    // The first-digit test rejects "0" and "080" alike.
    if (count == 0 || digits[0] == '0' || port > 65535) return false;

    std::memcpy(out->host, host, hostLength);
    out->host[hostLength] = '\0';
    std::memcpy(out->port, digits, count + 1);
    return true;
}
