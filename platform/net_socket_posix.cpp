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
// Without this flag, a send on a connection the peer has closed raises SIGPIPE, whose default
// action ends the process. With it the send fails with EPIPE, which NetSend returns as kNetFailed.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // macOS: SO_NOSIGPIPE on the socket instead
#endif

}  // namespace

NetSocket NetStartConnect(const NetAddress& address, bool* pending) {
    *pending = false;
    const auto* sa = static_cast<const sockaddr*>(address.address);
    const int fd = socket(sa->sa_family, SOCK_STREAM, IPPROTO_TCP);
    if (fd < 0) return kNoSocket;
    const int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#ifdef SO_NOSIGPIPE
    (void)setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    const int flags = fcntl(fd, F_GETFL);
    // Non-blocking mode must be on before connect, or connect would hold the caller until the
    // handshake ends. FD_CLOEXEC keeps a program started by exec from inheriting the connection
    // and holding it open.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        close(fd);
        return kNoSocket;
    }
    if (connect(fd, sa, static_cast<socklen_t>(address.length)) != 0) {
        // EINTR counts as pending like EINPROGRESS: an interrupted connect goes on in the
        // background, and NetAwaitConnects learns its result later.
        if (errno != EINPROGRESS && errno != EINTR) {
            close(fd);
            return kNoSocket;
        }
        *pending = true;
    }
    return static_cast<NetSocket>(fd);
}

// One poll covers the attempts together, so the first to end wakes the caller. count must not
// exceed kNetMaxAddresses, the size of entries. On false, outcome is left unwritten.
bool NetAwaitConnects(const NetSocket* attempts, std::size_t count, int timeoutMs, int* outcome) {
    pollfd entries[kNetMaxAddresses];
    for (std::size_t i = 0; i < count; ++i) entries[i] = pollfd{static_cast<int>(attempts[i]), POLLOUT, 0};
    if (poll(entries, static_cast<nfds_t>(count), timeoutMs) <= 0) return false;
    for (std::size_t i = 0; i < count; ++i) {
        outcome[i] = 0;
        if (entries[i].revents == 0) continue;
        int error = 0;
        socklen_t length = sizeof error;
        // POLLOUT alone doesn't prove a connection, since a refused attempt can wake poll with it
        // too. SO_ERROR holds the result: 0 for a connection, ECONNREFUSED for a refusal, which
        // becomes -1 here.
        const bool connected = getsockopt(entries[i].fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0 &&
                               (entries[i].revents & POLLOUT) != 0;
        outcome[i] = connected ? kNetConnected : kNetConnectFailed;
    }
    return true;
}

NetSocket NetConnect(const char* host, const char* port, int timeoutMs) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
    addrinfo* found = nullptr;
    // A numeric address first, so that it never reaches the resolver; then a name.
    if (getaddrinfo(host, port, &hints, &found) != 0) {
        // AI_ADDRCONFIG leaves out address families this machine has no address for, so no attempt
        // is spent on IPv6 where only IPv4 is set up.
        hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
        found = nullptr;
        if (getaddrinfo(host, port, &hints, &found) != 0) return kNoSocket;
    }
    NetAddress addresses[kNetMaxAddresses];
    std::size_t count = 0;
    for (const addrinfo* a = found; a != nullptr && count < kNetMaxAddresses; a = a->ai_next) {
        addresses[count++] = NetAddress{a->ai_addr, static_cast<int>(a->ai_addrlen)};
    }
    const NetSocket socket = NetConnectAddresses(addresses, count, timeoutMs);
    // The entries of addresses point into this list, so it can be freed only once
    // NetConnectAddresses has returned.
    freeaddrinfo(found);
    return socket;
}

long NetSend(NetSocket socket, const void* data, std::size_t count) {
    for (;;) {
        // The kernel may take fewer bytes than asked when its buffer is nearly full; the caller
        // must send the rest itself.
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

int NetWait(NetSocket socket, int events, int timeoutMs) {
    short wanted = 0;
    if ((events & kNetReadable) != 0) wanted |= POLLIN;
    if ((events & kNetWritable) != 0) wanted |= POLLOUT;
    pollfd entry{static_cast<int>(socket), wanted, 0};
    const int ready = poll(&entry, 1, timeoutMs);
    if (ready == 0) return 0;
    if (ready < 0 && errno == EINTR) return 0;  // a signal: the caller's loop looks at its clock
    // A hang-up can arrive with received bytes still unread. Answering with the events asked for
    // sends the caller on to NetReceive, which hands out those bytes first and then 0 or
    // kNetFailed.
    if (ready < 0 || (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return events;  // the next call tells
    int found = 0;
    if ((entry.revents & POLLIN) != 0) found |= kNetReadable;
    if ((entry.revents & POLLOUT) != 0) found |= kNetWritable;
    return found;
}

void NetClose(NetSocket socket) {
    (void)shutdown(static_cast<int>(socket), SHUT_RDWR);
    (void)close(static_cast<int>(socket));
}

std::int64_t NetNowMicros() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 12 s and 345678901 ns give 12000000 + 345678 = 12345678. Setting the system's
    // date doesn't move this clock, so deadlines built on it hold.
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
