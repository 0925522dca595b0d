// The device's behaviours: firmware, restart, loader and records, and the event loop.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "target.h"

namespace simtarget {

volatile sig_atomic_t gSignal = 0;
volatile sig_atomic_t gStartOver = 0;

namespace {

// Appends "<what> <CLOCK_MONOTONIC ns>" to the --events file, one write per line, so that
// several simulators may share one file.
void AppendEvent(const std::string& path, const char* what, std::int64_t ns) {
    if (path.empty()) return;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%s %lld\n", what, static_cast<long long>(ns));
    if (n > 0 && write(fd, line, static_cast<std::size_t>(n)) < 0) {
        // nothing to do: the events are a test aid
    }
    close(fd);
}

}  // namespace

void Target::Log(const char* format, ...) {
    if (!o_.verbose) return;
    std::fprintf(stderr, "simtarget %8.3f ms: ", static_cast<double>(NowNs() - start_) / 1e6);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

void Target::OnByte(std::uint8_t byte, std::int64_t at, std::int64_t now) {
    switch (stage_) {
    case Stage::Firmware:
        window_ += static_cast<char>(byte);
        if (window_.size() > 6) window_.erase(0, window_.size() - 6);
        if (window_ == "BOOT\r\n") {
            Log("boot command received");
            ReportLineSettings("boot");
            window_.clear();
            const std::int64_t first = at + o_.bootReplyDelayMs * kMs;
            if (o_.bootReplyFlood) {
                stage_ = Stage::BootReply;
                flooding_ = true;
                floodStart_ = first;
            } else if (!o_.bootReply.empty()) {
                stage_ = Stage::BootReply;
                Send(o_.bootReply, first, now);
            } else {
                stage_ = Stage::WaitClose;
            }
        }
        break;
    case Stage::Loader:
        receivedPending_.push_back(byte);
        record_.push_back(byte);
        if (record_.size() == static_cast<std::size_t>(record_[0]) * 16 + 5) OnRecord(at, now);
        break;
    default:
        break;  // the target ignores the line while it restarts
    }
}

// Appends "<when> <settings>" to the --line-settings file: what the host (or a server in front
// of the pseudo-terminal) has set the line to.
void Target::ReportLineSettings(const char* when) {
    if (o_.lineSettings.empty() || master_ < 0) return;
    const std::string line = std::string(when) + " " + LineSettingsText(master_) + "\n";
    std::FILE* file = std::fopen(o_.lineSettings.c_str(), "a");
    if (file == nullptr) return;
    std::fputs(line.c_str(), file);
    std::fclose(file);
    Log("line settings at %s: %s", when, line.c_str());
}

void Target::OnRecord(std::int64_t at, std::int64_t now) {
    const long k = ++records_;
    if (k == 1) ReportLineSettings("loader");
    Log("record %ld received (L = %u, %zu bytes)", k, record_[0], record_.size());
    record_.clear();
    FlushReceived();
    if (o_.vanishAt == k) {
        Log("vanishing at record %ld", k);
        Unpublish();
        ClosePty();
        Exit(0);
        return;
    }
    if (o_.silentFrom > 0 && k >= o_.silentFrom) return;
    std::vector<std::uint8_t> answer;
    const auto error = o_.statusErrors.find(k);
    answer.push_back(error == o_.statusErrors.end() ? 0 : static_cast<std::uint8_t>(error->second));
    if (o_.doubleStatus.count(k) != 0) answer.push_back(0);
    const std::int64_t delay = (o_.statusDelayMs > 0 && k >= o_.statusDelayFrom) ? o_.statusDelayMs * kMs : 0;
    Send(answer, at + delay, now);
}

void Target::OnHostOpened(std::int64_t now) {
    Log("host opened the port");
    AppendEvent(o_.events, "opened", now);
    if (retired_ >= 0) close(retired_);
    retired_ = -1;
    if (stage_ == Stage::WaitOpen) {
        stage_ = Stage::Loader;
        // Under --openings the greeting waits for the host's DTR (see openings.cpp).
        if (!o_.greeting.empty() && openingsFd_ >= 0) greetingOnDtr_ = true;
        else if (!o_.greeting.empty()) Send(o_.greeting, now + o_.greetingDelayMs * kMs, now);
    }
}

void Target::OnHostClosed(std::int64_t now) {
    Log("host closed the port");
    AppendEvent(o_.events, "closed", now);
    if (!out_.empty()) Log("%zu unsent bytes dropped", out_.size());
    out_.clear();
    outIsFlood_.clear();
    outBlocked_ = false;
    // What a close means to each stage is decided in OnTick, from the state "closed": a host
    // that writes and closes at once has its bytes handled first.
}

void Target::EndFlood(const char* why) {
    if (!flooding_) return;
    flooding_ = false;
    Log("flood ended (%s) after %llu bytes", why, static_cast<unsigned long long>(floodSent_));
}

void Target::Restart(std::int64_t now) {
    in_.clear();
    window_.clear();
    if (o_.restartGoneMs >= 0) {
        Unpublish();
        RetirePty();
        stage_ = Stage::Gone;
        goneUntil_ = now + o_.restartGoneMs * kMs;
        Log("restart: gone for %ld ms", o_.restartGoneMs);
        return;
    }
    FlushSlave();
    stage_ = Stage::WaitOpen;
    Log("restart: waiting for the host to open the port");
}

// The same port stays: drop what the host left unread, and undo whatever it set.
void Target::FlushSlave() {
    const int slave = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave >= 0) {
        tcflush(slave, TCIOFLUSH);
        SetRaw(slave);
        close(slave);
    }
}

// --start-over: the device as it was at the start, on the pseudo-terminal it has now (a new one
// if it is in the restart gap). Nothing of the previous host's is kept.
void Target::StartOver() {
    EndFlood("start over");
    DrainInput(NowNs());  // whatever the previous host wrote and the loop has not read yet
    in_.clear();
    out_.clear();
    outIsFlood_.clear();
    outBlocked_ = false;
    window_.clear();
    record_.clear();
    records_ = 0;
    receivedPending_.clear();
    if (receivedFd_ >= 0 && (ftruncate(receivedFd_, 0) != 0 || lseek(receivedFd_, 0, SEEK_SET) != 0))
        std::fprintf(stderr, "simtarget: cannot empty %s: %s\n", o_.received.c_str(), std::strerror(errno));
    if (master_ < 0) {
        if (!CreatePty() || !Publish()) {
            Exit(1);
            return;
        }
    } else {
        FlushSlave();
    }
    stage_ = Stage::Firmware;
    Log("started over");
    std::fputs("again\n", stdout);
    std::fflush(stdout);
}

void Target::OnTick(std::int64_t now) {
    if (master_ >= 0 && hungUp_) {
        if (stage_ == Stage::BootReply || stage_ == Stage::WaitClose) {
            EndFlood("the host closed the port");
            out_.clear();
            outIsFlood_.clear();
            Restart(now);
        } else if (stage_ == Stage::Loader && in_.empty()) {
            if (o_.startOver) {
                stage_ = Stage::Ended;
                record_.clear();
                return;
            }
            Exit(0);
            return;
        }
    }
    if (stage_ == Stage::Gone && now >= goneUntil_) {
        if (!CreatePty() || !Publish()) {
            Exit(1);
            return;
        }
        stage_ = Stage::WaitOpen;
    }
    if (flooding_) {
        if (now >= nextLinkCheck_) {
            nextLinkCheck_ = now + 100 * kMs;
            if (!LinkIsOurs()) {
                EndFlood("the link is gone");
                out_.clear();
                outIsFlood_.clear();
                stage_ = Stage::WaitClose;
                return;
            }
        }
        if (now >= floodStart_ && out_.size() < 512) {
            std::vector<std::uint8_t> chunk(1024);
            for (auto& b : chunk) b = PatternByte(floodQueued_++);
            Send(chunk, now, now);
        }
    }
}

std::int64_t Target::NextTimer() const {
    std::int64_t next = INT64_MAX;
    if (stage_ == Stage::Gone) next = goneUntil_;
    if (flooding_) {
        next = std::min(next, nextLinkCheck_);
        if (out_.empty()) next = std::min(next, floodStart_);
    }
    if (!in_.empty()) next = std::min(next, in_.front().at);
    if (!out_.empty() && !outBlocked_) next = std::min(next, out_.front().at);
    return next;
}

void Target::Exit(int code) {
    if (exitCode_ < 0) exitCode_ = code;
}

int Target::Run() {
    start_ = NowNs();
    const std::int64_t deadline = start_ + static_cast<std::int64_t>(o_.maxSeconds) * 1000 * kMs;
    if (!o_.received.empty()) {
        receivedFd_ = open(o_.received.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (receivedFd_ < 0) {
            std::fprintf(stderr, "simtarget: cannot create %s: %s\n", o_.received.c_str(), std::strerror(errno));
            return 1;
        }
    }
    if (!OpenOpenings() || !CreatePty() || !Publish()) {
        ClosePty();
        return 1;
    }
    std::fputs("ready\n", stdout);
    std::fflush(stdout);

    while (exitCode_ < 0) {
        if (gSignal != 0) {
            Log("signal %d", static_cast<int>(gSignal));
            Exit(128 + gSignal);
            break;
        }
        if (gStartOver != 0) {
            gStartOver = 0;
            StartOver();
            if (exitCode_ >= 0) break;
        }
        std::int64_t now = NowNs();
        if (now >= deadline) {
            std::fprintf(stderr, "simtarget: --max-seconds %ld reached\n", o_.maxSeconds);
            Exit(3);
            break;
        }
        while (exitCode_ < 0 && !in_.empty() && in_.front().at <= now) {
            const Timed t = in_.front();
            in_.pop_front();
            OnByte(t.byte, t.at, now);
        }
        FlushReceived();
        if (exitCode_ >= 0) break;
        OnTick(now);
        if (exitCode_ >= 0) break;
        WriteDue(now);
        if (stage_ == Stage::BootReply && !flooding_ && out_.empty()) {
            Log("boot reply sent");
            stage_ = Stage::WaitClose;
        }

        now = NowNs();
        const std::int64_t wake = std::min(NextTimer(), deadline);
        std::int64_t waitNs = std::min<std::int64_t>(std::max<std::int64_t>(wake - now, 0), 100 * kMs);
        if (master_ < 0) {
            SleepNs(waitNs);
            continue;
        }
        if (openingsFd_ >= 0) {
            WaitWithOpenings(waitNs);
            continue;
        }
        // While nobody has the slave open the master reports a hang-up at once, every time:
        // poll without waiting then, and sleep a little in place of the poll.
        pollfd p{master_, static_cast<short>(POLLIN | (outBlocked_ ? POLLOUT : 0)), 0};
        const std::int64_t pollNs = hostOpen_ ? waitNs : 0;
        int r;
#ifdef __linux__
        timespec ts{static_cast<time_t>(pollNs / 1000000000), static_cast<long>(pollNs % 1000000000)};
        r = ppoll(&p, 1, &ts, nullptr);
#else
        r = poll(&p, 1, static_cast<int>((pollNs + kMs - 1) / kMs));
#endif
        if (r < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "simtarget: poll: %s\n", std::strerror(errno));
            Exit(1);
            break;
        }
        now = NowNs();
        if (p.revents & (POLLIN | POLLHUP)) DrainInput(now);
        if (p.revents & POLLOUT) outBlocked_ = false;
        // An opening counts once the slave has stayed open for a millisecond: a host whose
        // open fails half-way (the port locked by another holder) closes again at once.
        hungUp_ = (p.revents & POLLHUP) != 0;
        if (hungUp_) {
            openSince_ = -1;
            if (hostOpen_) {
                hostOpen_ = false;
                OnHostClosed(now);
            }
        } else if (!hostOpen_) {
            if (openSince_ < 0) {
                openSince_ = now;
            } else if (now - openSince_ >= kMs) {
                hostOpen_ = true;
                openSince_ = -1;
                OnHostOpened(now);
            }
        }
        if (hungUp_ && exitCode_ < 0) SleepNs(std::min<std::int64_t>(waitNs, 2 * kMs));
        if (!hungUp_ && !hostOpen_ && exitCode_ < 0) SleepNs(std::min<std::int64_t>(waitNs, kMs));
    }

    FlushReceived();
    Unpublish();
    ClosePty();
    if (receivedFd_ >= 0) close(receivedFd_);
    if (openingsFd_ >= 0) close(openingsFd_);
    if (o_.bootReplyFlood)
        std::fprintf(stderr, "simtarget: boot reply flood: %llu bytes sent\n",
                     static_cast<unsigned long long>(floodSent_));
    Log("exit %d", exitCode_);
    return exitCode_;
}

}  // namespace simtarget
