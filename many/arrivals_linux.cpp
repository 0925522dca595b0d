// Linux: the kernel's uevents over netlink, read without udev. Each one that announces a
// terminal device makes the station list its ports again; a lost or dropped message costs
// only the time until the next rescan.
#include "many/arrivals.h"

#include <errno.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace many {

namespace {

class UeventArrivals : public ArrivalMonitor {
public:
    explicit UeventArrivals(int fd) : fd_(fd) {}
    ~UeventArrivals() override { close(fd_); }

    bool Changed() override {
        bool changed = false;
        char message[8192];
        for (;;) {
            sockaddr_nl from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = recvfrom(fd_, message, sizeof message, MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 0) {
                if (errno == EINTR) continue;
                // Messages were dropped while the socket was full: anything may have changed.
                if (errno == ENOBUFS) {
                    changed = true;
                    continue;
                }
                return changed;
            }
            // Only the kernel's own messages count; another process may send to the group.
            if (fromLength != sizeof from || from.nl_pid != 0) continue;
            if (UeventAnnouncesTty(message, static_cast<std::size_t>(n))) changed = true;
        }
    }
    bool Notifies() const override { return true; }

private:
    int fd_;
};

}  // namespace

std::unique_ptr<ArrivalMonitor> OpenArrivalMonitor() {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) return RescanOnlyMonitor();
    // Sixteen adapters plugged at once send a few hundred messages: room for them all.
    const int size = 1 << 20;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = 1;  // the kernel's messages (udev's own are group 2)
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return RescanOnlyMonitor();
    }
    return std::make_unique<UeventArrivals>(fd);
}

}  // namespace many
