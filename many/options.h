// The command line of update-many: its options, the upgrade file and the port texts, and how
// port texts map to the devices that `update` opens.
#ifndef UPDATE_MANY_OPTIONS_H
#define UPDATE_MANY_OPTIONS_H

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace many {

extern const char kUsage[];

struct Options {
    bool help = false;     // --help: the usage to standard output
    bool version = false;  // --version
    bool check = false;    // --check: say what `update` would send, touch no port
    std::size_t jobs = 0;  // 0: all at once
    unsigned timeout = 0;  // --timeout SECONDS per run; 0: none
    bool watch = false;    // --watch: a station; the port texts are "usb:" patterns
    std::size_t count = 0; // --count N: the station ends once N runs have ended; 0: never
    double settle = 3;     // --settle SECONDS: how long a place stays empty between two boards
    bool settleGiven = false;
    std::optional<std::string> report;
    std::optional<std::string> logs;
    std::string upgradeFile;
    std::vector<std::string> ports;
};

// Parses the arguments after the program name. Options may stand anywhere before "--"; every
// argument that begins with "-" (but "-" alone) is an option there. On a usage error, false
// and `error` says what is wrong (without the usage text).
bool ParseCommandLine(const std::vector<std::string>& args, Options* options, std::string* error);

// The device path that `update` of this build opens for a port text (its port name rule in the
// first release, its device path rule in the current build).
std::string DevicePathOf(const std::string& port, bool firstRelease);
// A device path as Windows reads it: "/" as "\\", empty and "." parts dropped, ".." taking
// the part before it away, trailing dots and spaces of the last part dropped, upper case.
// "\\.\COM7 ", "\\.\COM7.", "\\.\\\.\com7" and "\\.\//./COM7" are all "\\.\COM7".
std::string WindowsDeviceKey(const std::string& devicePath);
// Two port texts whose device paths have one identity (`identity` of a device path, "" for
// one that names nothing known): true, and the two in `first` and `second`.
bool SameDevice(const std::vector<std::string>& ports, bool firstRelease,
                const std::function<std::string(const std::string&)>& identity, std::string* first,
                std::string* second);

}  // namespace many

#endif
