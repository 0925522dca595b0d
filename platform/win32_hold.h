// One run per port (Windows). The port itself is exclusive while it is open; between the close
// of the hand-over and the reopening, a named object per port name keeps a second update.exe
// from taking the loader in the gap. The run takes it at its first opening and keeps it to the
// end of the process, when Windows lets go of it however the process ended.
#ifndef UPDATE_PLATFORM_WIN32_HOLD_H
#define UPDATE_PLATFORM_WIN32_HOLD_H

#include <cstddef>

// Whether this run may open the port of the device name fileName ("\\.\COM5"), its hold taken
// if so; false when another process holds that port name.
bool Win32Hold(const char* fileName);

// The name of the object for a device name: "Global\update-port-" and the name after the
// device prefix, in capitals (port names are alike in any case), each backslash written as
// "_". False when it does not fit.
bool Win32HoldName(const char* fileName, char* out, std::size_t outSize);

#endif  // UPDATE_PLATFORM_WIN32_HOLD_H
