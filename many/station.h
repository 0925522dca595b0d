// The flashing station of `update-many --watch`: lists the machine's ports when a device comes
// or goes (and each second), turns the session's decisions into runs of the batch, and shows
// one row per board.
#ifndef UPDATE_MANY_STATION_H
#define UPDATE_MANY_STATION_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "many/arrivals.h"
#include "many/batch.h"
#include "many/watch.h"

namespace many {

class Station {
public:
    using Lister = std::function<std::vector<UsbPort>()>;
    using Ready = std::function<bool(const UsbPort&)>;

    // `patterns` are well-formed "usb:" texts (the command line has checked them).
    Station(const std::vector<std::string>& patterns, double settleSeconds, bool firstRelease, Lister list,
            Ready ready, std::unique_ptr<ArrivalMonitor> monitor);

    // Lists the ports when it is time, and adds to `runs` one run for each board to flash now.
    // Returns the plain lines to show for boards that arrived and got no run.
    std::vector<std::string> Poll(double now, std::vector<Run>* runs);
    // Run `run` (an index into the batch's runs) has ended.
    void Ended(std::size_t run, bool updated, double now);

    // The table: one row per board (its serial number, else its location) with its last
    // run, then the count of boards updated and failed.
    std::vector<std::string> Table(const std::vector<Run>& runs, double now, int width, int height, bool over) const;
    // "2 updated, 1 failed, 1 running"
    std::string Counts(const std::vector<Run>& runs) const;

private:
    WatchSession session_;
    ScanSchedule schedule_;
    bool firstRelease_;
    double settle_;
    Lister list_;
    Ready ready_;
    std::unique_ptr<ArrivalMonitor> monitor_;
    std::vector<std::size_t> boardOfRun_;      // per run of the batch
    std::vector<std::size_t> lastRunOfBoard_;  // per board; SIZE_MAX before its first run
};

}  // namespace many

#endif
