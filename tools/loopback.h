// Whether something listens on 127.0.0.1:port, read from /proc/net/tcp (Linux) without
// connecting, which would open the device behind a serial server. For the tests and benchmarks
// that start ser2net and wait until it serves.
#ifndef UPDATE_TOOLS_LOOPBACK_H
#define UPDATE_TOOLS_LOOPBACK_H

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

inline bool ListeningOnLoopback(int port) {
    std::ifstream table("/proc/net/tcp");
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state;
        fields >> slot >> address >> remote >> state;
        if (address == local && state == "0A") return true;
    }
    return false;
}

#endif  // UPDATE_TOOLS_LOOPBACK_H
