// The batch of update-many without the operating system: its command line, the runs' states,
// the log file names, the live view, the summary and the report. Everything here is text in,
// text out; system.h starts the runs and reads what they print.
#ifndef UPDATE_MANY_BATCH_H
#define UPDATE_MANY_BATCH_H

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "many/output_reader.h"

namespace many {

extern const char kUsage[];

struct Options {
    bool help = false;     // --help: the usage to standard output
    bool version = false;  // --version
    bool check = false;    // --check: say what `update` would send, touch no port
    std::size_t jobs = 0;  // 0: all at once
    unsigned timeout = 0;  // --timeout SECONDS per run; 0: none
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
// Two port texts that give one device path, compared as Windows compares device names
// (without case): true, and the two in `first` and `second`.
bool SameDevice(const std::vector<std::string>& ports, bool firstRelease, std::string* first, std::string* second);

// A file name that Windows takes for a device whatever its folder and extension (NUL,
// aux.jsonl, COM9.jsonl.tmp...).
bool WindowsDeviceName(const std::string& path);

// One run of `update`, one port.
struct Run {
    std::string port;
    std::string log;            // the log file's path; "" without --logs
    bool started = false;
    bool ended = false;
    bool exited = false;        // ended by an exit (not by a signal)
    long long exitStatus = 0;   // as the system reports it (128 + N for signal N on POSIX)
    double startSeconds = 0;
    double endSeconds = 0;
    std::string startError;     // why the run could not be started
    unsigned timedOut = 0;      // ended by --timeout after that many seconds
    OutputReader reader;

    // The run's closing message, or why it could not be started or was ended.
    std::string Message() const;

    // The phase to show: the reader's while running, updated or failed once ended.
    Phase phase() const;
    bool updated() const { return ended && exited && exitStatus == 0 && timedOut == 0 && reader.view().success; }
    double Seconds(double now) const;
};

// File names (no directory) for each port's log, in the order given: every byte outside
// [A-Za-z0-9._-] as %XX, a leading dot as %2E, device names that Windows reserves (CON, COM1..)
// with their last character encoded, long names shortened with a hash; names that would
// collide on a file system that ignores case get a suffix "~N". Always distinct, never "." or
// "..", never holding a path separator.
std::vector<std::string> LogFileNames(const std::vector<std::string>& ports);

// `text` as a JSON string, quotes included; bytes that are not valid UTF-8 become U+FFFD.
std::string JsonString(const std::string& text);
bool ValidUtf8(const std::string& text);

// One report line (a JSON object and a line feed).
std::string ReportLine(const Run& run, const std::string& imageSha256, double now);

// The closing lines: one per port, then "N of M targets updated.".
std::string Summary(const std::vector<Run>& runs);

// A text made safe for a terminal: control bytes (C0, DEL, C1) and bytes that are not valid
// UTF-8 as \xNN.
std::string Printable(const std::string& text);

// A plain line for a change of phase ("COM7: transferring 0%"), or for the run's end.
std::string PhaseLine(const Run& run, const PhaseChange& change);
std::string PhaseLine(const Run& run);

// The table for a terminal: a heading and one row per port, each row ending in a line feed,
// at most `width` columns and `height` lines (a last line counts the rows left out). Once the
// batch is over, a run that never started shows as "not started".
std::vector<std::string> TableLines(const std::vector<Run>& runs, double now, int width, int height,
                                    bool over = false);

}  // namespace many

#endif
