// The wait in whole milliseconds (rounded up, so that a wait never ends before its instant)
// from nowMicros until untilMicros; 0 once that instant has come. Both on one monotonic clock.
#ifndef UPDATE_PLATFORM_WAIT_MS_H
#define UPDATE_PLATFORM_WAIT_MS_H

#include <cstdint>

inline int MillisecondsLeft(std::int64_t untilMicros, std::int64_t nowMicros) {
    const std::int64_t left = untilMicros - nowMicros;
    return left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
}

#endif  // UPDATE_PLATFORM_WAIT_MS_H
