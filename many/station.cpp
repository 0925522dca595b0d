#include "many/station.h"

#include <cstdint>
#include <cstdio>
#include <utility>

#include "many/table.h"

namespace many {

namespace {

constexpr std::size_t kNoRun = SIZE_MAX;

std::vector<UsbPattern> ParsePatterns(const std::vector<std::string>& texts) {
    std::vector<UsbPattern> patterns;
    for (const std::string& text : texts) {
        UsbPattern pattern{};
        if (ParseUsbText(text.c_str(), &pattern)) patterns.push_back(pattern);
    }
    return patterns;
}

// What the operator reads on the board's label or the hub: its serial number, else its place.
std::string Label(const WatchBoard& board) {
    return board.bySerial ? std::string(board.port.serial) : std::string("at ") + board.port.location;
}

std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

}  // namespace

Station::Station(const std::vector<std::string>& patterns, double settleSeconds, bool firstRelease, Lister list,
                 Ready ready, std::unique_ptr<ArrivalMonitor> monitor)
    : session_(ParsePatterns(patterns), settleSeconds),
      firstRelease_(firstRelease),
      settle_(settleSeconds),
      list_(std::move(list)),
      ready_(std::move(ready)),
      monitor_(std::move(monitor)) {}

std::vector<std::string> Station::Poll(double now, std::vector<Run>* runs) {
    std::vector<std::string> lines;
    if (!schedule_.Due(*monitor_, now, session_.Waiting())) return lines;
    const WatchScan scan = session_.Scan(list_(), now, ready_);
    const std::vector<WatchBoard>& boards = session_.boards();
    lastRunOfBoard_.resize(boards.size(), kNoRun);
    for (std::size_t i : scan.start) {
        Run run;
        run.port = boards[i].text;
        run.hasIdentity = true;
        run.identity = boards[i].port;
        run.reader = OutputReader(firstRelease_);
        lastRunOfBoard_[i] = runs->size();
        boardOfRun_.push_back(i);
        runs->push_back(std::move(run));
    }
    for (std::size_t i : scan.skipped)
        lines.push_back(Printable(boards[i].text) + ": skipped: already updated in this session\n");
    for (std::size_t i : scan.early)
        lines.push_back(Printable(boards[i].text) + ": not flashed again: back within " + Seconds(settle_) +
                        " s of its last run (a new board there needs the place empty for that long)\n");
    return lines;
}

void Station::Ended(std::size_t run, bool updated, double now) {
    if (run < boardOfRun_.size()) session_.Ended(boardOfRun_[run], updated, now);
}

std::vector<std::string> Station::Table(const std::vector<Run>& runs, double now, int width, int height,
                                        bool over) const {
    std::vector<Run> rows;
    const std::vector<WatchBoard>& boards = session_.boards();
    for (std::size_t i = 0; i < boards.size(); ++i) {
        const WatchBoard& board = boards[i];
        const std::size_t last = i < lastRunOfBoard_.size() ? lastRunOfBoard_[i] : kNoRun;
        Run row;
        if (last != kNoRun && last < runs.size()) {
            row = runs[last];
        } else if (board.waitingSince >= 0) {
            row.note = "cannot be opened yet";
        } else {
            continue;
        }
        row.port = Label(board);
        if (board.early && !board.running) row.note = "came back: not flashed again";
        if (board.skipped != 0 && !board.running) row.note = "came back: already updated";
        rows.push_back(std::move(row));
    }
    std::vector<std::string> lines = TableLines(rows, now, width, height > 1 ? height - 1 : 1, over);
    lines.push_back(Counts(runs) + (over ? "\n" : "; waiting for boards (Ctrl-C ends)\n"));
    return lines;
}

std::string Station::Counts(const std::vector<Run>& runs) const {
    std::size_t updated = 0, failed = 0, running = 0;
    for (const Run& run : runs) {
        if (!run.started) continue;
        if (!run.ended) {
            ++running;
        } else {
            ++(run.updated() ? updated : failed);
        }
    }
    return std::to_string(updated) + " updated, " + std::to_string(failed) + " failed, " + std::to_string(running) +
           " running";
}

}  // namespace many
