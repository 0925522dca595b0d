// The names of the runs' log files, safe on every file system that update-many runs on.
#ifndef UPDATE_MANY_LOG_NAMES_H
#define UPDATE_MANY_LOG_NAMES_H

#include <string>
#include <vector>

namespace many {

// A file name that Windows takes for a device whatever its folder and extension (NUL,
// aux.jsonl, COM9.jsonl.tmp...).
bool WindowsDeviceName(const std::string& path);

// File names (no directory) for each port's log, in the order given: every byte outside
// [A-Za-z0-9._-] as %XX, a leading dot as %2E, device names that Windows reserves (CON, COM1..)
// with their last character encoded, long names shortened with a hash; names that would
// collide on a file system that ignores case get a suffix "~N". Always distinct, never "." or
// "..", never holding a path separator.
std::vector<std::string> LogFileNames(const std::vector<std::string>& ports);

}  // namespace many

#endif
