// Systems without a notification that update-many knows: the rescan each second alone.
#include "many/arrivals.h"

namespace many {

std::unique_ptr<ArrivalMonitor> OpenArrivalMonitor() { return RescanOnlyMonitor(); }

}  // namespace many
