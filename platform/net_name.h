// Port names that stand for a network serial server: "rfc2217://HOST:PORT" (Telnet with the
// COM-PORT option) and "socket://HOST:PORT" (the bytes as they are), with or without the
// device prefix "\\.\" in front. HOST is a name, an IPv4 address or an IPv6 address in
// brackets; PORT is 1 to 65535.
#ifndef UPDATE_PLATFORM_NET_NAME_H
#define UPDATE_PLATFORM_NET_NAME_H

#include <cstddef>

struct NetName {
    bool comPort;     // rfc2217://
    char host[256];   // without the brackets of an IPv6 address
    char port[6];     // decimal, no leading zeros
};

// Whether fileName names a network port (its scheme), well formed or not.
bool NetIsName(const char* fileName);

// Splits a network port name; false when it is no network name or is malformed (no port, port
// 0 or beyond 65535, an empty or unterminated host, anything after the port).
bool ParseNetName(const char* fileName, NetName* out);

#endif  // UPDATE_PLATFORM_NET_NAME_H
