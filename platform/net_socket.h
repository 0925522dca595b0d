// The socket calls of the network port, one implementation per operating system (POSIX
// sockets, Winsock). Every socket is non-blocking; waits are explicit and bounded by the caller.
#ifndef UPDATE_PLATFORM_NET_SOCKET_H
#define UPDATE_PLATFORM_NET_SOCKET_H

#include <cstddef>
#include <cstdint>

#include "platform/wait_ms.h"

using NetSocket = std::intptr_t;
inline constexpr NetSocket kNoSocket = -1;

// Resolves host (a numeric address never goes to the resolver) and connects to the first of its
// addresses that answers, all connection attempts together within timeoutMs; TCP_NODELAY set.
// kNoSocket when the name does not resolve or no address takes the connection in time. Name
// resolution itself is the system resolver's, bounded by its own timeouts.
NetSocket NetConnect(const char* host, const char* port, int timeoutMs);

// Results of NetSend and NetReceive besides a count of bytes.
inline constexpr long kNetWouldBlock = -1;
inline constexpr long kNetFailed = -2;  // reset or otherwise broken
// Bytes sent, or kNetWouldBlock, kNetFailed.
long NetSend(NetSocket socket, const void* data, std::size_t count);
// Bytes received, 0 when the server has closed the connection, or kNetWouldBlock, kNetFailed.
long NetReceive(NetSocket socket, void* buffer, std::size_t count);

// Waits up to timeoutMs (-1: no limit) until the socket is readable (or writable, with write).
// True when it is, or when it has failed or closed (the next call tells); false on a timeout.
bool NetWait(NetSocket socket, bool write, int timeoutMs);

void NetClose(NetSocket socket);

// A monotonic clock, microseconds.
std::int64_t NetNowMicros();
// Whole milliseconds from now until deadline (NetNowMicros), rounded up; 0 once it has come.
inline int NetMsUntil(std::int64_t deadline) { return MillisecondsLeft(deadline, NetNowMicros()); }

#endif  // UPDATE_PLATFORM_NET_SOCKET_H
