// How a read honours the stored COMMTIMEOUTS, as Windows applies them: shared by every backend
// of the seam that reads (the serial device and the network port).
#ifndef UPDATE_PLATFORM_READ_TIMEOUTS_H
#define UPDATE_PLATFORM_READ_TIMEOUTS_H

#include <cstdint>

#include "platform/platform.h"

namespace read_timeouts {

// The plan of one read of toRead bytes that starts at startMicros. Times in microseconds of one
// monotonic clock; -1: no limit.
struct Plan {
    bool immediate;  // interval MAXDWORD, no total timeout: return at once with what is there
    bool anyByte;    // interval and multiplier MAXDWORD: return at the first byte, waiting at most
                     // the constant for it
    bool interval;   // the interval timeout applies between bytes once the first has come
    std::int64_t deadline;  // the total timeout (multiplier x n + constant) from the start
    std::int64_t intervalMicros;
};

inline Plan PlanFor(const COMMTIMEOUTS& t, DWORD toRead, std::int64_t startMicros) {
    Plan plan{};
    plan.immediate = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 &&
                     t.ReadTotalTimeoutConstant == 0;
    plan.anyByte = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD &&
                   t.ReadTotalTimeoutConstant != 0 && t.ReadTotalTimeoutConstant != MAXDWORD;
    plan.interval = t.ReadIntervalTimeout != 0 && t.ReadIntervalTimeout != MAXDWORD;
    plan.intervalMicros = static_cast<std::int64_t>(t.ReadIntervalTimeout) * 1000;
    const bool total = !plan.anyByte && (t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0);
    plan.deadline = plan.immediate ? startMicros : -1;
    if (plan.anyByte) {
        plan.deadline = startMicros + static_cast<std::int64_t>(t.ReadTotalTimeoutConstant) * 1000;
    } else if (total) {
        plan.deadline = startMicros + (static_cast<std::int64_t>(t.ReadTotalTimeoutMultiplier) * toRead +
                                       t.ReadTotalTimeoutConstant) * 1000;
    }
    return plan;
}

// When the read ends if nothing more comes, having got `got` bytes, the last at lastByteMicros.
inline std::int64_t EndOf(const Plan& plan, DWORD got, std::int64_t lastByteMicros) {
    std::int64_t until = plan.deadline;
    if (plan.interval && got > 0) {
        const std::int64_t intervalEnd = lastByteMicros + plan.intervalMicros;
        if (until < 0 || intervalEnd < until) until = intervalEnd;
    }
    return until;
}

}  // namespace read_timeouts

#endif  // UPDATE_PLATFORM_READ_TIMEOUTS_H
