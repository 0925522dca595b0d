#include "many/arrivals.h"

#include <cstring>
#include <string>
#include <utility>

namespace many {

namespace {

class RescanOnly : public ArrivalMonitor {
public:
    bool Changed() override { return false; }
    bool Notifies() const override { return false; }
};

}  // namespace

std::unique_ptr<ArrivalMonitor> RescanOnlyMonitor() { return std::make_unique<RescanOnly>(); }

bool UeventAnnouncesTty(const char* data, std::size_t size) {
    // The first field is the summary "ACTION@DEVPATH"; the others are KEY=VALUE.
    bool tty = false, action = false;
    for (std::size_t at = 0; at < size;) {
        const char* end = static_cast<const char*>(std::memchr(data + at, '\0', size - at));
        const std::size_t length = end == nullptr ? size - at : static_cast<std::size_t>(end - (data + at));
        const std::string field(data + at, length);
        if (field == "SUBSYSTEM=tty") tty = true;
        if (field == "ACTION=add" || field == "ACTION=remove" || field == "ACTION=change" || field == "ACTION=move")
            action = true;
        at += length + 1;
    }
    return tty && action;
}

NotifiedArrivals::NotifiedArrivals(const std::function<bool(std::function<void()> notify)>& subscribe,
                                   std::function<void()> unsubscribe)
    : unsubscribe_(std::move(unsubscribe)) {
    subscribed_ = subscribe([this] { changed_.store(true); });
}

NotifiedArrivals::~NotifiedArrivals() {
    if (subscribed_ && unsubscribe_) unsubscribe_();
}

}  // namespace many
