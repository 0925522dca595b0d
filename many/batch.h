// The batch of update-many without the operating system: the runs' states, their outcomes and
// the summary. Everything here is text in, text out; system.h starts the runs and reads what
// they print. The command line, the log names, the report and the live table have files of
// their own (options.h, log_names.h, report.h, table.h).
#ifndef UPDATE_MANY_BATCH_H
#define UPDATE_MANY_BATCH_H

#include <cstddef>
#include <string>
#include <vector>

#include "many/output_reader.h"
#include "platform/usb_ports.h"
#include "updater/utf8.h"

namespace many {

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
    double startTime = 0;       // the same moments by the wall clock, in seconds since 1970 (UTC)
    double endTime = 0;
    bool hasIdentity = false;   // the USB identity of the board when the run started
    UsbPort identity{};
    std::string note;           // shown after the phase in the live view
    std::string startError;     // why the run could not be started (it never was)
    std::string logError;       // why its log could not be written ("": it could)
    unsigned timedOut = 0;      // ended by --timeout after that many seconds
    OutputReader reader;

    // The run's closing message, or why it could not be started or was ended.
    std::string Message() const;

    // The phase to show: the reader's while running, updated or failed once ended.
    Phase phase() const;
    bool updated() const { return ended && exited && exitStatus == 0 && timedOut == 0 && reader.view().success; }
    double Seconds(double now) const;
};

// "updated", or "failed: " and why.
std::string Outcome(const Run& run);

// The closing lines: one per port, then "N of M targets updated.".
std::string Summary(const std::vector<Run>& runs);

using update::Utf8Length;

// A text made safe for a terminal: control bytes (C0, DEL, C1) and bytes that are not valid
// UTF-8 as \xNN.
std::string Printable(const std::string& text);

}  // namespace many

#endif
