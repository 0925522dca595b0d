// The two rules that turn an operator's port text into the name of a port. Both are plain text
// work and never write past the buffers they are given.
#ifndef UPDATE_PROFILES_PORT_RULES_H
#define UPDATE_PROFILES_PORT_RULES_H

#include <cstddef>

namespace update {

// "\\.\": the Windows device namespace prefix that begins every device path.
inline constexpr char kDevicePrefix[] = "\\\\.\\";
inline constexpr std::size_t kDevicePrefixLength = sizeof(kDevicePrefix) - 1;

// The room of SerialPort::path, terminator included.
inline constexpr std::size_t kPathSize = 256;
// The most characters of a port part behind the prefix, so that a device path fits kPathSize.
inline constexpr std::size_t kPortPartMax = kPathSize - 1 - kDevicePrefixLength;  // 251

// The room of the port name buffer of the port name rule, terminator included.
inline constexpr std::size_t kPortNameSize = 20;

// Blank, tab, line feed, vertical tab, form feed and carriage return, whatever the locale.
bool IsPortSpace(char c);

// Device path rule: the device prefix followed by the port part that portText gives, the port
// part cut to 251 characters. Writes a NUL-terminated text of at most 255 characters. False when
// the port part had to be cut: the path then names some other device and must not be opened.
bool FormDevicePath(char (&path)[kPathSize], const char* portText);

// Port name rule: a port text holding "COM", or beginning with "rfc2217://" or "socket://" (a
// network serial server) or "usb:" (a port by its USB identity), names the port itself (the
// result is portText);
// otherwise the name is "COM%d" of a leading decimal integer, or "COM" followed by the text,
// written into buffer and cut to 19 characters. A leading integer beyond 32 bits saturates at
// the nearest 32-bit value, as strtol would.
const char* FormPortName(char (&buffer)[kPortNameSize], const char* portText);

}  // namespace update

#endif  // UPDATE_PROFILES_PORT_RULES_H
