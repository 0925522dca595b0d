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

bool Started() {
    static bool started = false;
    if (!started) {
        WSADATA data;
        started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    return started;
}

// select on one socket, readable (or writable, with write) or failed, for timeoutMs (-1: no
// limit). select's result: 0 on a timeout; *ready tells whether s came out readable or writable.
int SelectOne(SOCKET s, bool write, int timeoutMs, bool* ready) {
    fd_set wanted;
    fd_set failed;
    FD_ZERO(&wanted);
    FD_ZERO(&failed);
    FD_SET(s, &wanted);
    FD_SET(s, &failed);
    timeval limit;
    limit.tv_sec = timeoutMs / 1000;
    limit.tv_usec = (timeoutMs % 1000) * 1000;
    const int n = select(0, write ? nullptr : &wanted, write ? &wanted : nullptr, &failed, timeoutMs < 0 ? nullptr : &limit);
    *ready = n > 0 && FD_ISSET(s, &wanted);
    return n;
}

SOCKET ConnectOne(const addrinfo* address, std::int64_t deadline) {
    const SOCKET s = socket(address->ai_family, address->ai_socktype, address->ai_protocol);
    if (s == INVALID_SOCKET) return INVALID_SOCKET;
    const BOOL one = TRUE;
    (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    u_long nonBlocking = 1;
    if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    if (connect(s, address->ai_addr, static_cast<int>(address->ai_addrlen)) != 0) {
        if (WSAGetLastError() != WSAEWOULDBLOCK) {
            closesocket(s);
            return INVALID_SOCKET;
        }
        bool writable = false;
        int error = 0;
        int length = sizeof error;
        if (SelectOne(s, true, NetMsUntil(deadline), &writable) <= 0 || !writable ||
            getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0 || error != 0) {
            closesocket(s);
            return INVALID_SOCKET;
        }
    }
    return s;
}

}  // namespace

NetSocket NetConnect(const char* host, const char* port, int timeoutMs) {
    if (!Started()) return kNoSocket;
    const std::int64_t deadline = NetNowMicros() + static_cast<std::int64_t>(timeoutMs) * 1000;
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* addresses = nullptr;
    // A numeric address first, so that it never reaches the resolver; then a name.
    if (getaddrinfo(host, port, &hints, &addresses) != 0) {
        hints.ai_flags = 0;
        addresses = nullptr;
        if (getaddrinfo(host, port, &hints, &addresses) != 0) return kNoSocket;
    }
    SOCKET s = INVALID_SOCKET;
    for (const addrinfo* a = addresses; a != nullptr && s == INVALID_SOCKET && NetMsUntil(deadline) > 0; a = a->ai_next) {
        s = ConnectOne(a, deadline);
    }
    freeaddrinfo(addresses);
    return s == INVALID_SOCKET ? kNoSocket : static_cast<NetSocket>(s);
}

long NetSend(NetSocket socket, const void* data, std::size_t count) {
    const int n = send(static_cast<SOCKET>(socket), static_cast<const char*>(data),
                       count > 0x40000000u ? 0x40000000 : static_cast<int>(count), 0);
    if (n >= 0) return n;
    return WSAGetLastError() == WSAEWOULDBLOCK ? kNetWouldBlock : kNetFailed;
}

long NetReceive(NetSocket socket, void* buffer, std::size_t count) {
    const int n = recv(static_cast<SOCKET>(socket), static_cast<char*>(buffer),
                       count > 0x40000000u ? 0x40000000 : static_cast<int>(count), 0);
    if (n >= 0) return n;
    return WSAGetLastError() == WSAEWOULDBLOCK ? kNetWouldBlock : kNetFailed;
}

bool NetWait(NetSocket socket, bool write, int timeoutMs) {
    bool ready = false;
    return SelectOne(static_cast<SOCKET>(socket), write, timeoutMs, &ready) != 0;
}

void NetClose(NetSocket socket) {
    (void)shutdown(static_cast<SOCKET>(socket), SD_BOTH);
    (void)closesocket(static_cast<SOCKET>(socket));
}

std::int64_t NetNowMicros() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<std::int64_t>(now.QuadPart / frequency.QuadPart * 1000000 +
                                     now.QuadPart % frequency.QuadPart * 1000000 / frequency.QuadPart);
}
