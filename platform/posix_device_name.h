// How the POSIX layer maps a Windows device name onto a path of the system.
#ifndef UPDATE_PLATFORM_POSIX_DEVICE_NAME_H
#define UPDATE_PLATFORM_POSIX_DEVICE_NAME_H

#include <cstddef>

// A name that begins with "\\.\" names the device R behind it: R beginning with "/" is that
// path; "COM<n>" (any case, n >= 1 without leading zeros) is /dev/ttyS<n-1>; any other R is
// /dev/R. A name without the prefix is the path itself. False if the path does not fit out.
bool PosixDevicePath(const char* name, char* out, std::size_t outSize);

#endif  // UPDATE_PLATFORM_POSIX_DEVICE_NAME_H
