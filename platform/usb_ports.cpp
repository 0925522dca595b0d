// The "usb:" port texts: parsing, matching and writing them. Plain text work, the same on every
// system.
//
// A value (serial=, location=) is written with "%HH" (two hex digits, any case on reading) for
// each byte that a text cannot hold as it is: ',' (it ends the term), '%' itself, blanks and
// control bytes, and every byte from 0x7F on (so a UTF-8 serial stays one plain word on any
// command line). Every other byte stands for itself, '=' included.
#include "platform/usb_ports.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr char kDevicePrefix[] = "\\\\.\\";
constexpr char kScheme[] = "usb:";

bool StartsWith(const char* text, const char* start) { return std::strncmp(text, start, std::strlen(start)) == 0; }

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly four hex digits.
bool ParseHex16(const char* value, std::size_t length, unsigned short* out) {
    if (length != 4) return false;
    unsigned result = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const int digit = HexDigit(value[i]);
        if (digit < 0) return false;
        result = result * 16 + static_cast<unsigned>(digit);
    }
    *out = static_cast<unsigned short>(result);
    return true;
}

// A decimal interface number, 0 to 255, without leading zeros.
bool ParseInterface(const char* value, std::size_t length, int* out) {
    if (length == 0 || length > 3 || (value[0] == '0' && length > 1)) return false;
    int result = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (value[i] < '0' || value[i] > '9') return false;
        result = result * 10 + (value[i] - '0');
    }
    if (result > 255) return false;
    *out = result;
    return true;
}

// Undoes the "%HH" escapes of a value; false when an escape is broken, the value is empty,
// holds a zero byte or does not fit out (room for the terminating zero included).
bool ParseValue(const char* value, std::size_t length, char* out, std::size_t outSize) {
    if (length == 0) return false;
    std::size_t used = 0;
    for (std::size_t i = 0; i < length; ++i) {
        char c = value[i];
        if (c == '%') {
            const int high = i + 1 < length ? HexDigit(value[i + 1]) : -1;
            const int low = i + 2 < length ? HexDigit(value[i + 2]) : -1;
            if (high < 0 || low < 0) return false;
            c = static_cast<char>(high * 16 + low);
            if (c == '\0') return false;
            i += 2;
        }
        if (used + 1 >= outSize) return false;
        out[used++] = c;
    }
    out[used] = '\0';
    return true;
}

bool NeedsEscape(unsigned char c) { return c == ',' || c == '%' || c <= ' ' || c >= 0x7F; }

// Writes a text into out piece by piece, keeping it terminated; Whole() says whether all fitted.
class TextWriter {
public:
    TextWriter(char* out, std::size_t size) : out_(out), size_(size), used_(0), whole_(size > 0) {
        if (size > 0) out[0] = '\0';
    }
    void Put(const char* text) {
        while (*text != '\0') PutChar(*text++);
    }
    void PutValue(const char* value) {
        static const char kDigits[] = "0123456789ABCDEF";
        for (; *value != '\0'; ++value) {
            const auto c = static_cast<unsigned char>(*value);
            if (NeedsEscape(c)) {
                PutChar('%');
                PutChar(kDigits[c >> 4]);
                PutChar(kDigits[c & 0x0F]);
            } else {
                PutChar(*value);
            }
        }
    }
    bool Whole() const { return whole_; }

private:
    void PutChar(char c) {
        if (!whole_ || used_ + 1 >= size_) {
            whole_ = false;
            return;
        }
        out_[used_++] = c;
        out_[used_] = '\0';
    }
    char* out_;
    std::size_t size_;
    std::size_t used_;
    bool whole_;
};

}  // namespace

bool UsbIsName(const char* text) {
    if (text == nullptr) return false;
    if (StartsWith(text, kDevicePrefix)) text += sizeof kDevicePrefix - 1;
    return StartsWith(text, kScheme);
}

bool ParseUsbText(const char* text, UsbPattern* out) {
    if (!UsbIsName(text)) return false;
    if (StartsWith(text, kDevicePrefix)) text += sizeof kDevicePrefix - 1;
    const char* term = text + sizeof kScheme - 1;
    UsbPattern pattern;
    std::memset(&pattern, 0, sizeof pattern);
    pattern.interfaceNumber = -1;
    if (*term == '\0') return false;  // no term
    for (;;) {
        const char* end = std::strchr(term, ',');
        if (end == nullptr) end = term + std::strlen(term);
        const char* equals = static_cast<const char*>(std::memchr(term, '=', static_cast<std::size_t>(end - term)));
        if (equals == nullptr) return false;
        const std::size_t nameLength = static_cast<std::size_t>(equals - term);
        const char* value = equals + 1;
        const std::size_t valueLength = static_cast<std::size_t>(end - value);
        auto named = [&](const char* name) {
            return nameLength == std::strlen(name) && std::strncmp(term, name, nameLength) == 0;
        };
        bool ok;
        if (named("vid")) {
            ok = !pattern.hasVid && ParseHex16(value, valueLength, &pattern.vid);
            pattern.hasVid = true;
        } else if (named("pid")) {
            ok = !pattern.hasPid && ParseHex16(value, valueLength, &pattern.pid);
            pattern.hasPid = true;
        } else if (named("serial")) {
            ok = !pattern.hasSerial && ParseValue(value, valueLength, pattern.serial, sizeof pattern.serial);
            pattern.hasSerial = true;
        } else if (named("location")) {
            ok = !pattern.hasLocation && ParseValue(value, valueLength, pattern.location, sizeof pattern.location);
            pattern.hasLocation = true;
        } else if (named("interface")) {
            ok = !pattern.hasInterface && ParseInterface(value, valueLength, &pattern.interfaceNumber);
            pattern.hasInterface = true;
        } else {
            ok = false;  // an unknown term
        }
        if (!ok) return false;
        if (*end == '\0') break;
        term = end + 1;  // a ',' at the very end leaves an empty term, which has no '='
    }
    *out = pattern;
    return true;
}

bool UsbMatches(const UsbPattern& pattern, const UsbPort& port) {
    if (!port.usb) return false;
    if (pattern.hasVid && pattern.vid != port.vid) return false;
    if (pattern.hasPid && pattern.pid != port.pid) return false;
    if (pattern.hasSerial && (!port.hasSerial || std::strcmp(pattern.serial, port.serial) != 0)) return false;
    if (pattern.hasLocation && std::strcmp(pattern.location, port.location) != 0) return false;
    if (pattern.hasInterface && pattern.interfaceNumber != port.interfaceNumber) return false;
    return true;
}

bool UsbIdentityText(const UsbPort& port, UsbTextForm form, char* out, std::size_t outSize) {
    TextWriter writer(out, outSize);
    if (!port.usb) return false;
    const bool bySerial = port.hasSerial && port.serial[0] != '\0';
    if (!bySerial && port.location[0] == '\0') return false;  // nothing would name it alone
    writer.Put(kScheme);
    if (form == UsbTextForm::Shortest) {
        char ids[32];
        std::snprintf(ids, sizeof ids, "vid=%04x,pid=%04x,", static_cast<unsigned>(port.vid),
                      static_cast<unsigned>(port.pid));
        writer.Put(ids);
    }
    writer.Put(bySerial ? "serial=" : "location=");
    writer.PutValue(bySerial ? port.serial : port.location);
    if (port.interfaceCount > 1 && port.interfaceNumber >= 0) {
        char interfaceTerm[32];
        std::snprintf(interfaceTerm, sizeof interfaceTerm, ",interface=%d", port.interfaceNumber);
        writer.Put(interfaceTerm);
    }
    return writer.Whole();
}

bool UsbResolve(const char* text, const std::vector<UsbPort>& ports, char* out, std::size_t outSize) {
    UsbPattern pattern;
    if (!ParseUsbText(text, &pattern)) return false;
    const UsbPort* found = nullptr;
    for (const UsbPort& port : ports) {
        if (!UsbMatches(pattern, port)) continue;
        if (found != nullptr) return false;  // several: none of them is meant more than another
        found = &port;
    }
    if (found == nullptr) return false;
    const std::size_t length = std::strlen(found->name);
    if (length >= outSize) return false;
    std::memcpy(out, found->name, length + 1);
    return true;
}

bool UsbPortNameBefore(const UsbPort& a, const UsbPort& b) {
    const char* x = a.name;
    const char* y = b.name;
    while (*x != '\0' && *y != '\0') {
        const bool xDigit = *x >= '0' && *x <= '9';
        const bool yDigit = *y >= '0' && *y <= '9';
        if (xDigit && yDigit) {
            const char* xEnd = x;
            const char* yEnd = y;
            while (*x == '0') ++x;
            while (*y == '0') ++y;
            for (xEnd = x; *xEnd >= '0' && *xEnd <= '9'; ++xEnd) {}
            for (yEnd = y; *yEnd >= '0' && *yEnd <= '9'; ++yEnd) {}
            if (xEnd - x != yEnd - y) return xEnd - x < yEnd - y;
            const int order = std::strncmp(x, y, static_cast<std::size_t>(xEnd - x));
            if (order != 0) return order < 0;
            x = xEnd;
            y = yEnd;
        } else {
            if (*x != *y) return static_cast<unsigned char>(*x) < static_cast<unsigned char>(*y);
            ++x;
            ++y;
        }
    }
    if (*x != *y) return *y != '\0';
    return std::strcmp(a.name, b.name) < 0;
}
