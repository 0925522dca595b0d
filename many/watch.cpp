#include "many/watch.h"

#include <algorithm>
#include <utility>

namespace many {

WatchSession::WatchSession(std::vector<UsbPattern> patterns, double settleSeconds, double readyWaitSeconds)
    : patterns_(std::move(patterns)), settle_(settleSeconds), readyWait_(readyWaitSeconds) {}

bool WatchSession::Matches(const UsbPort& port) const {
    for (const UsbPattern& pattern : patterns_)
        if (UsbMatches(pattern, port)) return true;
    return false;
}

std::size_t WatchSession::Find(const std::string& text) const {
    for (std::size_t i = 0; i < boards_.size(); ++i)
        if (boards_[i].text == text) return i;
    return boards_.size();
}

// Whether a board that has just appeared (and is not running) gets a run.
bool WatchSession::ShouldRun(const WatchBoard& board, double emptyFrom, double now) const {
    if (board.runs == 0) return true;
    if (board.bySerial) return !board.updated && board.goneSinceEnd;
    // Known by its place only: a new board there once the place has stayed empty long enough
    // after the last run, which tells a replug from the board's own restart.
    return board.goneSinceEnd && now - std::max(emptyFrom, board.lastEnd) >= settle_;
}

WatchScan WatchSession::Scan(const std::vector<UsbPort>& ports, double now,
                             const std::function<bool(const UsbPort&)>& ready) {
    WatchScan scan;
    std::vector<bool> seen(boards_.size(), false);
    auto start = [&](std::size_t i) {
        WatchBoard& board = boards_[i];
        board.waitingSince = -1;
        board.running = true;
        ++board.runs;
        scan.start.push_back(i);
    };
    for (const UsbPort& port : ports) {
        if (!Matches(port)) continue;
        char text[1024];
        if (!UsbIdentityText(port, UsbTextForm::Follow, text, sizeof text)) continue;
        std::size_t i = Find(text);
        if (i == boards_.size()) {
            boards_.emplace_back();
            boards_.back().text = text;
            boards_.back().bySerial = port.hasSerial && port.serial[0] != '\0';
            seen.push_back(false);
        }
        if (seen[i]) continue;  // one board listed twice: one decision
        seen[i] = true;
        WatchBoard& board = boards_[i];
        board.port = port;
        const bool arrived = !board.present;
        const double emptyFrom = board.emptyFrom;
        board.present = true;
        board.emptyFrom = -1;
        if (board.running) continue;  // its own restart during its run
        if (board.waitingSince >= 0) {
            if (ready(port) || now - board.waitingSince >= readyWait_) start(i);
            continue;
        }
        if (!arrived) continue;
        board.early = false;
        if (!ShouldRun(board, emptyFrom, now)) {
            if (board.bySerial && board.updated) {
                ++board.skipped;
                scan.skipped.push_back(i);
            } else if (!board.bySerial) {
                board.early = true;
                scan.early.push_back(i);
            }
        } else if (ready(port)) {
            start(i);
        } else {
            board.waitingSince = now;
        }
    }
    for (std::size_t i = 0; i < boards_.size(); ++i) {
        WatchBoard& board = boards_[i];
        if (seen[i] || !board.present) continue;
        board.present = false;
        board.emptyFrom = now;
        board.waitingSince = -1;
        if (board.ended && !board.running) board.goneSinceEnd = true;
    }
    return scan;
}

void WatchSession::Ended(std::size_t board, bool updated, double now) {
    WatchBoard& b = boards_.at(board);
    b.running = false;
    b.ended = true;
    b.updated = updated;
    b.lastEnd = now;
    b.goneSinceEnd = !b.present;
}

bool WatchSession::Waiting() const {
    return std::any_of(boards_.begin(), boards_.end(), [](const WatchBoard& b) { return b.waitingSince >= 0; });
}

bool ScanSchedule::Due(ArrivalMonitor& monitor, double now, bool waiting) {
    const bool changed = monitor.Changed();  // taken every time, so that old news never counts
    if (scanned_ && !changed && now - last_ < (waiting ? 0.25 : 1.0)) return false;
    scanned_ = true;
    last_ = now;
    return true;
}

}  // namespace many
