// Winsock for the network port.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0600
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstring>

#include "platform/net_socket.h"

namespace {

// Winsock refuses socket calls until WSAStartup has succeeded. Only success is remembered: after a
// failure the next call tries again.
bool Started() {
    static bool started = false;
    if (!started) {
        WSADATA data;
        started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    return started;
}

// Splits milliseconds into the two fields select wants: 2500 becomes 2 s and 500000 us. A negative
// value has no meaning here, so NetWait handles its "no limit" before calling.
timeval Limit(int timeoutMs) {
    timeval limit;
    limit.tv_sec = timeoutMs / 1000;
    limit.tv_usec = (timeoutMs % 1000) * 1000;
    return limit;
}

}  // namespace

NetSocket NetStartConnect(const NetAddress& address, bool* pending) {
    *pending = false;
    // Checked here as well as in NetConnect, because NetConnectAddresses can be called directly
    // with addresses already resolved.
    if (!Started()) return kNoSocket;
    const auto* sa = static_cast<const sockaddr*>(address.address);
    const SOCKET s = socket(sa->sa_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return kNoSocket;
    const BOOL one = TRUE;
    (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    u_long nonBlocking = 1;
    // This must come before connect, which then returns at once with WSAEWOULDBLOCK while the
    // attempt goes on; any other error ends it.
    if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        closesocket(s);
        return kNoSocket;
    }
    if (connect(s, sa, address.length) != 0) {
        if (WSAGetLastError() != WSAEWOULDBLOCK) {
            closesocket(s);
            return kNoSocket;
        }
        *pending = true;
    }
    return static_cast<NetSocket>(s);
}

bool NetAwaitConnects(const NetSocket* attempts, std::size_t count, int timeoutMs, int* outcome) {
    // Winsock tells a connection in the write set, a failed one in the exception set.
    fd_set connected;
    // A Winsock fd_set is an array of socket handles, 64 by default, so kNetMaxAddresses fits, and
    // the size of a handle's value doesn't matter.
    fd_set failed;
    FD_ZERO(&connected);
    FD_ZERO(&failed);
    for (std::size_t i = 0; i < count; ++i) {
        FD_SET(static_cast<SOCKET>(attempts[i]), &connected);
        FD_SET(static_cast<SOCKET>(attempts[i]), &failed);
    }
    timeval limit = Limit(timeoutMs);
    // select strips both sets down to the sockets that have ended, which is why they are filled
    // afresh on every call. Its first argument is ignored by Winsock. On false, outcome is left
    // unwritten.
    if (select(0, nullptr, &connected, &failed, &limit) <= 0) return false;
    for (std::size_t i = 0; i < count; ++i) {
        const SOCKET s = static_cast<SOCKET>(attempts[i]);
        const bool done = FD_ISSET(s, &connected) != 0;
        const bool broken = FD_ISSET(s, &failed) != 0;
        outcome[i] = 0;
        if (!done && !broken) continue;
        int error = 0;
        int length = sizeof error;
        // A socket in the exception set has failed whatever else is reported, so SO_ERROR is asked
        // only for one that is in the write set alone.
        const bool ok = done && !broken &&
                        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) == 0 && error == 0;
        outcome[i] = ok ? kNetConnected : kNetConnectFailed;
    }
    return true;
}

NetSocket NetConnect(const char* host, const char* port, int timeoutMs) {
    if (!Started()) return kNoSocket;
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    // A numeric address first, so that it never reaches the resolver; then a name.
    if (getaddrinfo(host, port, &hints, &found) != 0) {
        hints.ai_flags = 0;
        found = nullptr;
        if (getaddrinfo(host, port, &hints, &found) != 0) return kNoSocket;
    }
    NetAddress addresses[kNetMaxAddresses];
    std::size_t count = 0;
    for (const addrinfo* a = found; a != nullptr && count < kNetMaxAddresses; a = a->ai_next) {
        addresses[count++] = NetAddress{a->ai_addr, static_cast<int>(a->ai_addrlen)};
    }
    const NetSocket socket = NetConnectAddresses(addresses, count, timeoutMs);
    // The addresses handed to NetConnectAddresses point into this list, so it must outlive that
    // call.
    freeaddrinfo(found);
    return socket;
}

long NetSend(NetSocket socket, const void* data, std::size_t count) {
    // Winsock takes the length as an int, so a larger count is cut to 0x40000000 rather than
    // turning negative. The caller sees an ordinary partial send: for 0x50000000 bytes, at most
    // 0x40000000 are reported and the rest is still to be sent.
    const int n = send(static_cast<SOCKET>(socket), static_cast<const char*>(data),
                       count > 0x40000000u ? 0x40000000 : static_cast<int>(count), 0);
    if (n >= 0) return n;
    return WSAGetLastError() == WSAEWOULDBLOCK ? kNetWouldBlock : kNetFailed;
}

long NetReceive(NetSocket socket, void* buffer, std::size_t count) {
    // The same cap as in NetSend; a shorter read is normal for a stream, and later bytes stay
    // queued for the next call.
    const int n = recv(static_cast<SOCKET>(socket), static_cast<char*>(buffer),
                       count > 0x40000000u ? 0x40000000 : static_cast<int>(count), 0);
    if (n >= 0) return n;
    return WSAGetLastError() == WSAEWOULDBLOCK ? kNetWouldBlock : kNetFailed;
}

int NetWait(NetSocket socket, int events, int timeoutMs) {
    const SOCKET s = static_cast<SOCKET>(socket);
    fd_set readable;
    fd_set writable;
    fd_set failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    if ((events & kNetReadable) != 0) FD_SET(s, &readable);
    if ((events & kNetWritable) != 0) FD_SET(s, &writable);
    FD_SET(s, &failed);
    // With a negative timeout this value goes unused: select gets a null pointer instead, which
    // means waiting without limit.
    timeval limit = Limit(timeoutMs < 0 ? 0 : timeoutMs);
    // A set that wasn't asked for is passed as null but stays zeroed, so the FD_ISSET tests below
    // find nothing in it. A connection closed by the server shows up as readable, and NetReceive
    // then returns 0.
    const int n = select(0, (events & kNetReadable) != 0 ? &readable : nullptr, (events & kNetWritable) != 0 ? &writable : nullptr,
                         &failed, timeoutMs < 0 ? nullptr : &limit);
    if (n == 0) return 0;
    if (n < 0 || FD_ISSET(s, &failed)) return events;  // the next call tells
    int found = 0;
    if (FD_ISSET(s, &readable)) found |= kNetReadable;
    if (FD_ISSET(s, &writable)) found |= kNetWritable;
    return found;
}

void NetClose(NetSocket socket) {
    (void)shutdown(static_cast<SOCKET>(socket), SD_BOTH);
    (void)closesocket(static_cast<SOCKET>(socket));
}

std::int64_t NetNowMicros() {
    // The frequency is fixed while the system runs, so it is read once.
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    // Seconds and remainder are converted apart, because multiplying the whole counter by 1000000
    // could overflow 64 bits: at 10 MHz, after under eleven days. At that rate 25000007 ticks give
    // 2000000 + 500000 = 2500000.
    return static_cast<std::int64_t>(now.QuadPart / frequency.QuadPart * 1000000 +
                                     now.QuadPart % frequency.QuadPart * 1000000 / frequency.QuadPart);
}
