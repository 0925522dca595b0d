// --openings: the host's openings told by another program, for a pseudo-terminal that an
// emulator keeps open from start to end, so that no hang-up ever shows when the host (the
// program inside the emulator) closes or opens its port.
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "target.h"

namespace simtarget {

// Opened read and write, so that the pipe never reports a hang-up between two writers.
bool Target::OpenOpenings() {
    if (o_.openings.empty()) return true;
    openingsFd_ = open(o_.openings.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (openingsFd_ < 0) {
        std::fprintf(stderr, "simtarget: cannot open %s: %s\n", o_.openings.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// An opening ends the host's previous one: what a close means to the stage is done first.
void Target::OnOpening(std::int64_t now) {
    greetingOnDtr_ = false;
    if (hostOpen_) {
        hostOpen_ = false;
        OnHostClosed(now);
        hungUp_ = true;
        OnTick(now);
        if (exitCode_ >= 0) return;
    }
    hungUp_ = false;
    hostOpen_ = true;
    OnHostOpened(now);
}

// One wait of the event loop: the master's bytes and the lines of --openings.
void Target::WaitWithOpenings(std::int64_t waitNs) {
    pollfd p[2] = {{master_, static_cast<short>(POLLIN | (outBlocked_ ? POLLOUT : 0)), 0},
                   {openingsFd_, POLLIN, 0}};
    const timespec ts{static_cast<time_t>(waitNs / 1000000000), static_cast<long>(waitNs % 1000000000)};
    const int r = ppoll(p, 2, &ts, nullptr);
    if (r < 0) {
        if (errno == EINTR) return;
        std::fprintf(stderr, "simtarget: poll: %s\n", std::strerror(errno));
        Exit(1);
        return;
    }
    const std::int64_t now = NowNs();
    // The openings first: an emulator tells of an opening before it passes on what the host
    // writes after it, so what is on both at once is an opening and then bytes.
    if (p[1].revents & POLLIN) {
        char buffer[256];
        ssize_t n;
        while ((n = read(openingsFd_, buffer, sizeof buffer)) > 0) openingsText_.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        while (exitCode_ < 0 && (end = openingsText_.find('\n')) != std::string::npos) {
            const std::string line = openingsText_.substr(0, end);
            openingsText_.erase(0, end + 1);
            if (line == "open") {
                OnOpening(now);
            } else if (line == "dtr") {
                // The host has raised DTR, which it does once it has set the line up: a loader
                // that greets then is heard, where one that greets at the opening may be echoed
                // by a terminal not yet raw (a freshly plugged adapter's).
                if (greetingOnDtr_ && stage_ == Stage::Loader) Send(o_.greeting, now + o_.greetingDelayMs * kMs, now);
                greetingOnDtr_ = false;
            } else {
                Log("--openings: line \"%s\" ignored", line.c_str());
            }
        }
    }
    if (exitCode_ < 0 && (p[0].revents & (POLLIN | POLLHUP))) DrainInput(now);
    if (p[0].revents & POLLOUT) outBlocked_ = false;
    // Until the emulator opens the slave, the master reports a hang-up at once, every time.
    if ((p[0].revents & POLLHUP) != 0 && exitCode_ < 0) SleepNs(std::min<std::int64_t>(waitNs, 2 * kMs));
}

}  // namespace simtarget
