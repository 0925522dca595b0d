/*
 * Runs a real ser2net process for the length of a test. The constructor picks two ports, writes
 * them with the device and line settings into a copy of the sample configuration, starts the
 * program on it and polls until both ports listen. A step that fails leaves its reason in error_
 * and ready_ false. Stop ends the process, and the destructor calls it too.
 */
#include "ser2net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tools/loopback.h"

namespace network {

namespace {

constexpr char kSer2net[] = "/usr/sbin/ser2net";

// Replaces the first `from` at or after `*at` in text, moving *at past the replacement.
bool ReplaceNext(std::string* text, const std::string& from, const std::string& to, std::size_t* at) {
    const std::size_t found = text->find(from, *at);
    if (found == std::string::npos) return false;
    text->replace(found, from.size(), to);
    *at = found + to.size();
    return true;
}

}  // namespace

// Binds to port 0, so that the kernel picks the port, and reads the choice back; 0 means failure.
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    // Gives the port up again, so that ser2net can bind it later.
    close(fd);
    return port;
}

bool Listening(int port) { return ListeningOnLoopback(port); }

Ser2net::Ser2net(const std::string& dir, const std::string& device, const std::string& comPortSettings,
                 const std::string& rawSettings) {
    if (access(kSer2net, X_OK) != 0) {
        error_ = std::string(kSer2net) + " is missing (Debian package ser2net)";
        return;
    }
    std::ifstream sample(e2e::SourceDir() + "/examples/ser2net.yaml");
    std::stringstream text;
    text << sample.rdbuf();
    std::string config = text.str();
    comPortPort_ = FreePort();
    rawPort_ = FreePort();
    // Both ports use the same device text, so the order matters: `at` carries the search past the
    // first device line to the second. An unreadable sample gives an empty text and fails at the
    // first replacement.
    std::size_t at = 0;
    if (!ReplaceNext(&config, "127.0.0.1,3001", "127.0.0.1," + std::to_string(comPortPort_), &at) ||
        !ReplaceNext(&config, "/dev/ttyUSB0,115200n81", device + "," + comPortSettings, &at) ||
        !ReplaceNext(&config, "127.0.0.1,3002", "127.0.0.1," + std::to_string(rawPort_), &at) ||
        !ReplaceNext(&config, "/dev/ttyUSB0,115200n81", device + "," + rawSettings, &at)) {
        error_ = "examples/ser2net.yaml does not have the expected form";
        return;
    }
    const std::string configPath = dir + "/ser2net.yaml";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // ser2net reads it.
    std::ofstream(configPath) << config;
    // Foreground, its own configuration and PID file; no control port (none is configured).
    process_ = std::make_unique<e2e::Process>(kSer2net, std::vector<std::string>{"-n", "-c", configPath, "-P", dir + "/ser2net.pid"});
    if (!process_->ok()) {
        error_ = "cannot start ser2net: " + process_->error();
        return;
    }
    const double until = e2e::NowMs() + 10000;
    while (e2e::NowMs() < until) {
        if (Listening(comPortPort_) && Listening(rawPort_)) {
            ready_ = true;
            return;
        }
        // A process that has exited ends the wait before the 10 s are up.
        if (!process_->Running()) break;
        e2e::SleepMs(10);
    }
    error_ = "ser2net did not listen: " + process_->Output() + process_->Errors();
}

Ser2net::~Ser2net() { (void)Stop(1000); }

int Ser2net::Stop(int graceMs) {
    // Also the result of a second call, since the first one resets process_.
    if (!process_) return -1;
    if (process_->Running()) kill(process_->pid(), SIGTERM);
    const e2e::RunResult r = process_->Wait(graceMs);
    process_.reset();
    return r.timedOut ? -1 : r.exitCode;
}

}  // namespace network
