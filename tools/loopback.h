// Loopback servers for the tests and benchmarks (Linux): whether something listens on
// 127.0.0.1:port, and listeners on 127.0.0.1 that the tests start themselves.
//
// ListeningOnLoopback reads /proc/net/tcp without connecting, which would open the device behind
// a serial server: for the tests and benchmarks that start ser2net and wait until it serves.
#ifndef UPDATE_TOOLS_LOOPBACK_H
#define UPDATE_TOOLS_LOOPBACK_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// A socket listening on 127.0.0.1 at a port the system picks: type as socket(2) takes it
// (SOCK_STREAM, with SOCK_NONBLOCK where wanted), backlog as listen(2) takes it. The socket,
// with its address in *address; -1 on a failure.
inline int ListenOnLoopback(int type, int backlog, sockaddr_in* address) {
    const int fd = socket(AF_INET, type, 0);
    if (fd < 0) return -1;
    *address = sockaddr_in{};
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof *address;
    if (bind(fd, reinterpret_cast<sockaddr*>(address), sizeof *address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(address), &length) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A listener on 127.0.0.1 that never answers a connection: its queue of pending connections
// is full of connections that nobody accepts, so the system drops further requests.
class DeafLoopbackListener {
public:
    DeafLoopbackListener() {
        fd_ = ListenOnLoopback(SOCK_STREAM, 0, &address_);
        if (fd_ < 0) return;
        for (int i = 0; i < 4; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            (void)connect(fd, reinterpret_cast<sockaddr*>(&address_), sizeof address_);
            waiting_.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ~DeafLoopbackListener() {
        for (int fd : waiting_) close(fd);
        if (fd_ >= 0) close(fd_);
    }
    DeafLoopbackListener(const DeafLoopbackListener&) = delete;
    DeafLoopbackListener& operator=(const DeafLoopbackListener&) = delete;

    bool ok() const { return fd_ >= 0; }
    const sockaddr_in& address() const { return address_; }
    int port() const { return ntohs(address_.sin_port); }

private:
    int fd_ = -1;
    sockaddr_in address_{};
    std::vector<int> waiting_;
};

#endif  // UPDATE_TOOLS_LOOPBACK_H
