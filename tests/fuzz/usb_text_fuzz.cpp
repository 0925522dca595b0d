// Fuzz target: the "usb:" port texts.
//
// The input is one text (cut at its first zero byte, in an allocation of its exact size). A
// text that parses names what it says: a port built from its terms matches it, and a port that
// differs in any one given term does not. A port built from the input's bytes (its serial
// number or location) writes texts in both forms that parse back to a pattern matching it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/usb_ports.h"

namespace {

void Fail(const char* what) {
    std::fprintf(stderr, "usb text: %s\n", what);
    std::abort();
}

UsbPort PortOf(const UsbPattern& pattern) {
    UsbPort port{};
    port.usb = true;
    port.vid = pattern.hasVid ? pattern.vid : 0x1234;
    port.pid = pattern.hasPid ? pattern.pid : 0x5678;
    port.hasSerial = pattern.hasSerial;
    if (pattern.hasSerial) std::memcpy(port.serial, pattern.serial, sizeof port.serial);
    std::memcpy(port.location, pattern.hasLocation ? pattern.location : "1-1", pattern.hasLocation ? sizeof port.location : 4);
    port.interfaceNumber = pattern.hasInterface ? pattern.interfaceNumber : 0;
    port.interfaceCount = 2;
    return port;
}

void CheckParsed(const UsbPattern& pattern) {
    if (!(pattern.hasVid || pattern.hasPid || pattern.hasSerial || pattern.hasLocation || pattern.hasInterface)) {
        Fail("a text without a term parsed");
    }
    if (pattern.hasSerial && (pattern.serial[0] == '\0' || std::memchr(pattern.serial, '\0', sizeof pattern.serial) == nullptr)) {
        Fail("serial empty or unterminated");
    }
    if (pattern.hasLocation && (pattern.location[0] == '\0' || std::memchr(pattern.location, '\0', sizeof pattern.location) == nullptr)) {
        Fail("location empty or unterminated");
    }
    if (pattern.hasInterface && (pattern.interfaceNumber < 0 || pattern.interfaceNumber > 255)) Fail("interface out of range");
    const UsbPort port = PortOf(pattern);
    if (!UsbMatches(pattern, port)) Fail("the port of a text's own terms does not match it");
    UsbPort other = port;
    if (pattern.hasVid) {
        other.vid = static_cast<unsigned short>(port.vid ^ 1);
        if (UsbMatches(pattern, other)) Fail("another vid matched");
        other = port;
    }
    if (pattern.hasSerial) {
        other.hasSerial = false;
        if (UsbMatches(pattern, other)) Fail("a port without serial matched");
        other = port;
    }
    if (pattern.hasInterface) {
        other.interfaceNumber = port.interfaceNumber + 1;
        if (UsbMatches(pattern, other)) Fail("another interface matched");
        other = port;
    }
    other.usb = false;
    if (UsbMatches(pattern, other)) Fail("a port without identity matched");
}

void CheckWritten(const UsbPort& port) {
    for (UsbTextForm form : {UsbTextForm::Shortest, UsbTextForm::Follow}) {
        char text[1024];
        if (!UsbIdentityText(port, form, text, sizeof text)) Fail("a port with a serial or location wrote no text");
        UsbPattern pattern;
        if (!ParseUsbText(text, &pattern)) Fail("a written text does not parse");
        if (!UsbMatches(pattern, port)) Fail("a written text does not match its port");
        char small[16];
        (void)UsbIdentityText(port, form, small, sizeof small);
        if (std::memchr(small, '\0', sizeof small) == nullptr) Fail("a cut text is unterminated");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const void* zero = std::memchr(data, 0, size);
    const std::size_t length = zero != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - data) : size;
    std::vector<char> exact(data, data + length);  // its own allocation of the exact size
    exact.push_back('\0');
    exact.shrink_to_fit();
    UsbPattern pattern;
    if (ParseUsbText(exact.data(), &pattern)) {
        if (!UsbIsName(exact.data())) Fail("parsed a text that is no usb: name");
        CheckParsed(pattern);
    }

    // The input's bytes as a serial number and as a location (zero bytes left out).
    UsbPort port{};
    port.usb = true;
    port.vid = 0x0403;
    port.pid = 0x6001;
    port.interfaceCount = size > 0 && (data[0] & 1) ? 3 : 1;
    port.interfaceNumber = 2;
    std::size_t n = 0;
    for (std::size_t i = 0; i < size && n + 1 < sizeof port.serial; ++i) {
        if (data[i] != 0) port.serial[n++] = static_cast<char>(data[i]);
    }
    if (n == 0) return 0;
    std::memcpy(port.location, port.serial, sizeof port.location);
    port.hasSerial = true;
    CheckWritten(port);
    port.hasSerial = false;
    CheckWritten(port);
    return 0;
}
