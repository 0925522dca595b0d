// ser2net (Debian's package, /usr/sbin/ser2net) in front of a simulated target, for the tests of
// network ports: started on 127.0.0.1 with the sample configuration of examples/ser2net.yaml
// (its ports, device and line settings replaced), stopped by its own PID.
#ifndef UPDATE_TESTS_NETWORK_SER2NET_H
#define UPDATE_TESTS_NETWORK_SER2NET_H

#include <memory>
#include <string>

#include "harness.h"

namespace network {

// A TCP port on 127.0.0.1 that nothing listens on at the moment of the call.
int FreePort();
// Whether something listens on 127.0.0.1:port (read from /proc/net/tcp, without connecting).
bool Listening(int port);

class Ser2net {
public:
    // Serves `device` over RFC 2217 (the line set to `comPortSettings` at each opening, until
    // the client sets it) and raw (at `rawSettings`). Its files go to `dir`.
    Ser2net(const std::string& dir, const std::string& device, const std::string& comPortSettings = "9600e72",
            const std::string& rawSettings = "57600n81");
    ~Ser2net();
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;

    bool ok() const { return ready_; }
    const std::string& error() const { return error_; }
    std::string ComPortUrl() const { return "rfc2217://127.0.0.1:" + std::to_string(comPortPort_); }
    std::string SocketUrl() const { return "socket://127.0.0.1:" + std::to_string(rawPort_); }
    int comPortPort() const { return comPortPort_; }
    int rawPort() const { return rawPort_; }

    // SIGTERM to ser2net itself, then SIGKILL after graceMs; its exit status, or -1.
    int Stop(int graceMs = 3000);

private:
    int comPortPort_ = 0;
    int rawPort_ = 0;
    bool ready_ = false;
    std::string error_;
    std::unique_ptr<e2e::Process> process_;
};

}  // namespace network

#endif
