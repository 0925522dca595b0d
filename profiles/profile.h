// The build profile: the current profile by default, the first-release profile when the build
// defines FIRST_RELEASE_PROFILE. Every value and rule that differs between them lives here, so
// that the serial channel and the run driver read as one program with a few named switches.
#ifndef UPDATE_PROFILES_PROFILE_H
#define UPDATE_PROFILES_PROFILE_H

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "profiles/port_rules.h"

namespace update::profile {

#ifdef FIRST_RELEASE_PROFILE
inline constexpr bool kFirstRelease = true;
#else
inline constexpr bool kFirstRelease = false;
#endif

// Without "-COM": the current profile asks at the port prompt, the first release takes "1".
inline constexpr bool kPortPrompt = !kFirstRelease;
inline constexpr char kDefaultPortText[] = "1";

// Line speed of every opening, and the read timeout of the first opening and of the reopening.
inline constexpr std::uint32_t kBaudRate = 115200;
inline constexpr std::uint32_t kFirstOpenTimeoutMs = 500;
inline constexpr std::uint32_t kReopenTimeoutMs = kFirstRelease ? 500 : 5000;

// The current profile stops at the 1025th byte of the boot reply; the first release counts the
// reply in 8 bits and captures it for as long as it lasts.
inline constexpr bool kBootReplyLimited = !kFirstRelease;
inline constexpr int kBootReplyLimit = 1025;

// Port messages name the device path (current) or the port name (first release).
inline constexpr bool kMessagesShowPortName = kFirstRelease;

// Room for the device path handed to the system: the first release adds the prefix to a path
// of up to 255 characters.
inline constexpr std::size_t kDevicePathSize = kFirstRelease ? kPathSize + kDevicePrefixLength : kPathSize;

// The progress line printed before each record, with the spinner character and percentage.
#ifdef FIRST_RELEASE_PROFILE
// Each record's line begins on a new console line.
inline constexpr char kProgressFormat[] = "\r                        \nTransferring.. %c %d%% done.";
#else
// Each record's line overwrites the one before.
inline constexpr char kProgressFormat[] = "\r                          \rTransferring.. %c %d%% done.";
#endif

// The read timeouts that SerialPort::SetTimeouts hands to the system for timeoutMs.
COMMTIMEOUTS ReadTimeouts(std::uint32_t timeoutMs);

// What SerialPort::Open keeps in path for portText: the device path (current) or the port text
// itself cut to 255 characters (first release). False when it had to be cut: a cut name may
// name another device or another network port, so it is never opened.
bool StorePath(char (&path)[kPathSize], const char* portText);

// The device path to open for what StorePath kept: path itself (current), or the device prefix
// followed by path, formed in scratch (first release).
const char* DevicePath(const char (&path)[kPathSize], char (&scratch)[kDevicePathSize]);

// The text that every SerialPort::Open of the run gets: the port text itself (current), or the
// port name that the port name rule forms, in buffer where it is not the port text (first release).
const char* PortNameFor(const char* portText, char (&buffer)[kPortNameSize]);

}  // namespace update::profile

#endif  // UPDATE_PROFILES_PROFILE_H
