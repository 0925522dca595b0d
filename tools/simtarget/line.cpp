// Pacing the line: the queues of timed bytes both ways, and reading and writing the master.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "target.h"

namespace simtarget {

// Keeps both directions of the line as queues of bytes with due times on one monotonic clock.
// Receive stamps what DrainInput reads and the event loop takes those bytes out later; Send stamps
// what the device says and WriteDue writes it once due. With line pacing on, each direction
// remembers when its last byte ends, so bursts follow one another. FlushReceived is separate: it
// saves recorded bytes to a file.
std::int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void SleepNs(std::int64_t ns) {
    if (ns <= 0) return;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    nanosleep(&ts, nullptr);  // a signal cuts it short, which is what we want
}

// An answer timed from a record's arrival may already be late, so its start is raised to now. With
// pacing, three bytes on an idle line fall due one, two and three byte times after that start.
void Target::Send(const std::vector<std::uint8_t>& bytes, std::int64_t notBefore, std::int64_t now) {
    notBefore = std::max(notBefore, now);
    for (std::uint8_t b : bytes) {
        std::int64_t at = notBefore;
        if (o_.lineRate) {
            at = std::max(notBefore, outFree_) + kByteNs;
            outFree_ = at;
        }
        out_.push_back({b, at});
        // Marked per byte at queueing, because flooding_ may change before the byte is written.
        // Both queues must be pushed, popped and cleared together.
        outIsFlood_.push_back(flooding_);
    }
}

void Target::Receive(const std::uint8_t* data, std::size_t n, std::int64_t now) {
    for (std::size_t i = 0; i < n; ++i) {
        std::int64_t at = now;
        if (o_.lineRate) {
            at = std::max(now, inFree_) + kByteNs;
            inFree_ = at;
        }
        in_.push_back({data[i], at});
    }
}

void Target::DrainInput(std::int64_t now) {
    if (master_ < 0) return;
    std::uint8_t buffer[4096];
    for (;;) {
        const ssize_t n = read(master_, buffer, sizeof buffer);
        if (n > 0) {
            Receive(buffer, static_cast<std::size_t>(n), now);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return;  // EAGAIN: nothing more; EIO: nobody has the slave open
    }
}

// Bytes leave the queue only after the master has accepted them. A short or refused write sets
// outBlocked_, which makes Run poll for POLLOUT instead of waking for the due time.
void Target::WriteDue(std::int64_t now) {
    while (master_ >= 0 && !out_.empty() && out_.front().at <= now) {
        std::uint8_t buffer[4096];
        std::size_t n = 0;
        while (n < out_.size() && n < sizeof buffer && out_[n].at <= now) {
            buffer[n] = out_[n].byte;
            ++n;
        }
        const ssize_t written = write(master_, buffer, n);
        if (written < 0) {
            if (errno == EINTR) continue;
            outBlocked_ = errno == EAGAIN || errno == EWOULDBLOCK;
            if (!outBlocked_) {
                Log("write: %s; %zu bytes dropped", std::strerror(errno), out_.size());
                out_.clear();
                outIsFlood_.clear();
            }
            return;
        }
        for (ssize_t i = 0; i < written; ++i) {
            if (outIsFlood_.front()) ++floodSent_;
            out_.pop_front();
            outIsFlood_.pop_front();
        }
        if (static_cast<std::size_t>(written) < n) {
            outBlocked_ = true;
            return;
        }
    }
    outBlocked_ = false;
}

void Target::FlushReceived() {
    if (receivedFd_ < 0 || receivedPending_.empty()) return;
    std::size_t done = 0;
    while (done < receivedPending_.size()) {
        const ssize_t n = write(receivedFd_, receivedPending_.data() + done, receivedPending_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::fprintf(stderr, "simtarget: cannot write %s: %s\n", o_.received.c_str(), std::strerror(errno));
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Cleared after a failed write too, so the unwritten rest is dropped and the simulation
    // carries on.
    receivedPending_.clear();
}

}  // namespace simtarget
