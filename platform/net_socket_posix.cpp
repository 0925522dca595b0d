// POSIX sockets for the network port.
#include "platform/net_socket.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // macOS: SO_NOSIGPIPE on the socket instead
#endif

// One non-blocking connection attempt to one address, until deadline.
int ConnectOne(const addrinfo* address, std::int64_t deadline) {
    const int fd = socket(address->ai_family, address->ai_socktype, address->ai_protocol);
    if (fd < 0) return -1;
    const int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#ifdef SO_NOSIGPIPE
    (void)setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        close(fd);
        return -1;
    }
    if (connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            close(fd);
            return -1;
        }
        pollfd entry{fd, POLLOUT, 0};
        int ready;
        do {
            ready = poll(&entry, 1, NetMsUntil(deadline));
        } while (ready < 0 && errno == EINTR);
        int error = 0;
        socklen_t length = sizeof error;
        if (ready <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

}  // namespace

NetSocket NetConnect(const char* host, const char* port, int timeoutMs) {
    const std::int64_t deadline = NetNowMicros() + static_cast<std::int64_t>(timeoutMs) * 1000;
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
    addrinfo* addresses = nullptr;
    // A numeric address first, so that it never reaches the resolver; then a name.
    if (getaddrinfo(host, port, &hints, &addresses) != 0) {
        hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
        addresses = nullptr;
        if (getaddrinfo(host, port, &hints, &addresses) != 0) return kNoSocket;
    }
    int fd = -1;
    for (const addrinfo* a = addresses; a != nullptr && fd < 0 && NetMsUntil(deadline) > 0; a = a->ai_next) {
        fd = ConnectOne(a, deadline);
    }
    freeaddrinfo(addresses);
    return fd < 0 ? kNoSocket : static_cast<NetSocket>(fd);
}

long NetSend(NetSocket socket, const void* data, std::size_t count) {
    for (;;) {
        const ssize_t n = send(static_cast<int>(socket), data, count, kSendFlags);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? kNetWouldBlock : kNetFailed;
    }
}

long NetReceive(NetSocket socket, void* buffer, std::size_t count) {
    for (;;) {
        const ssize_t n = recv(static_cast<int>(socket), buffer, count, 0);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? kNetWouldBlock : kNetFailed;
    }
}

bool NetWait(NetSocket socket, bool write, int timeoutMs) {
    pollfd entry{static_cast<int>(socket), static_cast<short>(write ? POLLOUT : POLLIN), 0};
    for (;;) {
        const int ready = poll(&entry, 1, timeoutMs);
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return true;  // let the next call report it
    }
}

void NetClose(NetSocket socket) {
    (void)shutdown(static_cast<int>(socket), SHUT_RDWR);
    (void)close(static_cast<int>(socket));
}

std::int64_t NetNowMicros() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
