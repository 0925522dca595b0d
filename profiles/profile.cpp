#include "profiles/profile.h"

#include <cstring>

namespace update::profile {

COMMTIMEOUTS ReadTimeouts(std::uint32_t timeoutMs) {
    COMMTIMEOUTS timeouts;
    std::memset(&timeouts, 0, sizeof timeouts);
    timeouts.ReadIntervalTimeout = timeoutMs;
    timeouts.ReadTotalTimeoutMultiplier = kFirstRelease ? timeoutMs : 0;
    timeouts.ReadTotalTimeoutConstant = timeoutMs;
    return timeouts;
}

bool StorePath(char (&path)[kPathSize], const char* portText) {
    if constexpr (kFirstRelease) {
        std::size_t n = 0;
        while (n < kPathSize - 1 && portText[n] != '\0') {
            path[n] = portText[n];
            ++n;
        }
        path[n] = '\0';
        return portText[n] == '\0';
    } else {
        return FormDevicePath(path, portText);
    }
}

const char* DevicePath(const char (&path)[kPathSize], char (&scratch)[kDevicePathSize]) {
    if constexpr (kFirstRelease) {
        std::memcpy(scratch, kDevicePrefix, kDevicePrefixLength);
        std::memcpy(scratch + kDevicePrefixLength, path, std::strlen(path) + 1);
        return scratch;
    } else {
        (void)scratch;
        return path;
    }
}

const char* PortNameFor(const char* portText, char (&buffer)[kPortNameSize]) {
    if constexpr (kFirstRelease) {
        return FormPortName(buffer, portText);
    } else {
        (void)buffer;
        return portText;
    }
}

}  // namespace update::profile
