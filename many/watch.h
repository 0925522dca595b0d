// A flashing station (`update-many --watch`) without the operating system: which boards of a
// listing get a run, and when. Boards are known by the identity text that follows them across
// their restart (their serial number, else their USB location), never by the port's number,
// which a board plugged meanwhile may take over.
#ifndef UPDATE_MANY_WATCH_H
#define UPDATE_MANY_WATCH_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "many/arrivals.h"
#include "platform/usb_ports.h"

namespace many {

// One board of the session.
struct WatchBoard {
    std::string text;          // the "usb:" text its runs take as port
    UsbPort port{};            // its identity as last listed
    bool bySerial = false;     // known by its serial number; else by its location
    bool present = false;      // in the last listing
    bool running = false;
    std::size_t runs = 0;      // runs started
    bool ended = false;        // a run has ended
    bool updated = false;      // how the last run ended
    double lastEnd = 0;
    double emptyFrom = -1;     // since when the last listings have not held it; -1 while present
    bool goneSinceEnd = false; // missing from a listing since its last run ended
    double waitingSince = -1;  // seen, but not yet ready to be opened; -1 otherwise
    std::size_t skipped = 0;   // arrivals skipped because it is already updated
    bool early = false;        // back at its location before the settle time: not run
};

// What one listing changed.
struct WatchScan {
    std::vector<std::size_t> start;    // boards whose run starts now
    std::vector<std::size_t> skipped;  // boards that arrived again, already updated
    std::vector<std::size_t> early;    // location boards back too soon to count as new
};

class WatchSession {
public:
    // `patterns`: a port matching any of them is one of the station's boards; others are
    // never touched. `settleSeconds`: how long a location must have stayed empty after its
    // last run for a board there to count as a new one. `readyWaitSeconds`: how long a board
    // that cannot be opened yet is waited for before its run starts anyway (and fails).
    WatchSession(std::vector<UsbPattern> patterns, double settleSeconds, double readyWaitSeconds = 5);

    // One whole listing of the machine's ports at time `now` (seconds, any origin). `ready`
    // says whether this user can open a port now; it is asked only of matching ports.
    WatchScan Scan(const std::vector<UsbPort>& ports, double now, const std::function<bool(const UsbPort&)>& ready);

    // The run of `board` has ended at `now`.
    void Ended(std::size_t board, bool updated, double now);

    // Some board is seen but waits to be ready: list again soon.
    bool Waiting() const;

    const std::vector<WatchBoard>& boards() const { return boards_; }

private:
    bool Matches(const UsbPort& port) const;
    std::size_t Find(const std::string& text) const;
    bool ShouldRun(const WatchBoard& board, double emptyFrom, double now) const;

    std::vector<UsbPattern> patterns_;
    double settle_;
    double readyWait_;
    std::vector<WatchBoard> boards_;
};

// When the station lists the ports again: at once when the system says a device came or went,
// every second in any case, and every quarter of a second while a board waits to be ready.
class ScanSchedule {
public:
    bool Due(ArrivalMonitor& monitor, double now, bool waiting);

private:
    double last_ = 0;
    bool scanned_ = false;
};

}  // namespace many

#endif
