// The socket calls of the network port, one implementation per operating system (POSIX
// sockets, Winsock). Every socket is non-blocking; waits are explicit and bounded by the caller.
#ifndef UPDATE_PLATFORM_NET_SOCKET_H
#define UPDATE_PLATFORM_NET_SOCKET_H

#include <cstddef>
#include <cstdint>

#include "platform/wait_ms.h"

using NetSocket = std::intptr_t;
inline constexpr NetSocket kNoSocket = -1;

// Resolves host (a numeric address never goes to the resolver) and connects to its addresses
// as NetConnectAddresses does; TCP_NODELAY set. kNoSocket when the name does not resolve or no
// address takes the connection in time. Name resolution itself is the system resolver's,
// bounded by its own timeouts.
NetSocket NetConnect(const char* host, const char* port, int timeoutMs);

// One resolved address: a socket address (sockaddr_in, sockaddr_in6) of length bytes.
struct NetAddress {
    const void* address;
    int length;
};
// The addresses of one name are tried in their order: an attempt that has not connected within
// kNetAttemptHeadStartMs (or has failed) lets the next one start beside it; the first to connect
// wins and the others are closed; all of them together within timeoutMs. At most
// kNetMaxAddresses are tried.
inline constexpr int kNetAttemptHeadStartMs = 250;
inline constexpr std::size_t kNetMaxAddresses = 16;
NetSocket NetConnectAddresses(const NetAddress* addresses, std::size_t count, int timeoutMs);

// What each backend gives the address walk (net_connect.cpp). NetStartConnect starts a
// non-blocking connection attempt to one address, TCP_NODELAY set: the socket, connected
// already or still connecting (*pending); kNoSocket when the attempt failed at once.
NetSocket NetStartConnect(const NetAddress& address, bool* pending);
// Waits up to timeoutMs for attempts still connecting; outcome[i] becomes 1 when attempt i has
// connected, -1 when it has failed, 0 while it goes on. False when none has ended (a timeout or
// a signal).
inline constexpr int kNetConnected = 1;
inline constexpr int kNetConnectFailed = -1;
bool NetAwaitConnects(const NetSocket* attempts, std::size_t count, int timeoutMs, int* outcome);

// Results of NetSend and NetReceive besides a count of bytes.
inline constexpr long kNetWouldBlock = -1;
inline constexpr long kNetFailed = -2;  // reset or otherwise broken
// Bytes sent, or kNetWouldBlock, kNetFailed.
long NetSend(NetSocket socket, const void* data, std::size_t count);
// Bytes received, 0 when the server has closed the connection, or kNetWouldBlock, kNetFailed.
long NetReceive(NetSocket socket, void* buffer, std::size_t count);

// What NetWait waits for, and what it found.
inline constexpr int kNetReadable = 1;
inline constexpr int kNetWritable = 2;
// Waits up to timeoutMs (-1: no limit) until the socket is readable or writable, as events ask.
// The events found (both when the socket has failed or closed: the next call tells); 0 on a
// timeout.
int NetWait(NetSocket socket, int events, int timeoutMs);

void NetClose(NetSocket socket);

// A monotonic clock, microseconds.
std::int64_t NetNowMicros();
// Whole milliseconds from now until deadline (NetNowMicros), rounded up; 0 once it has come.
inline int NetMsUntil(std::int64_t deadline) { return MillisecondsLeft(deadline, NetNowMicros()); }

#endif  // UPDATE_PLATFORM_NET_SOCKET_H
