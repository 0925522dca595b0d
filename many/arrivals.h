// When the station lists the machine's ports again: at once when the system says a device came
// or went, and every second whatever it says, so that a lost notification costs only time.
// arrivals_linux.cpp (kernel uevents), arrivals_win32.cpp (device notifications, where the
// system has them) and arrivals_other.cpp (none) give OpenArrivalMonitor for their system.
#ifndef UPDATE_MANY_ARRIVALS_H
#define UPDATE_MANY_ARRIVALS_H

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

namespace many {

class ArrivalMonitor {
public:
    virtual ~ArrivalMonitor() = default;
    // The system has said, since the last call, that a device may have come or gone. Never
    // waits.
    virtual bool Changed() = 0;
    // The system notifies at all; without it only the rescan each second sees arrivals.
    virtual bool Notifies() const = 0;
};

// The monitor of this system; one that never notifies where the system cannot.
std::unique_ptr<ArrivalMonitor> OpenArrivalMonitor();
// A monitor that never notifies: the rescan each second alone.
std::unique_ptr<ArrivalMonitor> RescanOnlyMonitor();

// One kernel uevent message (Linux: "ACTION@DEVPATH", then KEY=VALUE fields, each ended by a
// zero byte) that announces a terminal device added, removed or changed.
bool UeventAnnouncesTty(const char* data, std::size_t size);

// A monitor fed by a notification that the system calls from any thread. `subscribe` registers
// the given callback and returns false when the system has no such notification; `unsubscribe`
// ends it before the monitor goes.
class NotifiedArrivals : public ArrivalMonitor {
public:
    NotifiedArrivals(const std::function<bool(std::function<void()> notify)>& subscribe,
                     std::function<void()> unsubscribe);
    ~NotifiedArrivals() override;
    bool Changed() override { return changed_.exchange(false); }
    bool Notifies() const override { return subscribed_; }

private:
    std::atomic<bool> changed_{false};
    bool subscribed_ = false;
    std::function<void()> unsubscribe_;
};

}  // namespace many

#endif
