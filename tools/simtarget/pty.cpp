// Publishing the pseudo-terminal: creating it, setting it raw, the symbolic link that names it.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "target.h"

namespace simtarget {

// Sets a terminal raw 8N1 at 115200 baud with the receiver on and modem lines ignored.
bool SetRaw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return false;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

// On Linux the master reports the settings of its slave.
std::string LineSettingsText(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return "unknown";
    static const struct {
        speed_t code;
        const char* baud;
    } kSpeeds[] = {{B1200, "1200"},   {B2400, "2400"},   {B4800, "4800"},     {B9600, "9600"},
                   {B19200, "19200"}, {B38400, "38400"}, {B57600, "57600"},   {B115200, "115200"},
                   {B230400, "230400"}};
    std::string text = "other";
    for (const auto& s : kSpeeds) {
        if (cfgetospeed(&t) == s.code) text = s.baud;
    }
    const tcflag_t size = t.c_cflag & CSIZE;
    text += size == CS5 ? " 5" : size == CS6 ? " 6" : size == CS7 ? " 7" : " 8";
    text += (t.c_cflag & PARENB) == 0 ? "N" : (t.c_cflag & PARODD) != 0 ? "O" : "E";
    text += (t.c_cflag & CSTOPB) != 0 ? "2" : "1";
    return text;
}

bool Target::CreatePty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        std::fprintf(stderr, "simtarget: cannot create a pseudo-terminal: %s\n", std::strerror(errno));
        return false;
    }
    const char* name = ptsname(master_);
    if (name == nullptr) {
        std::fprintf(stderr, "simtarget: ptsname: %s\n", std::strerror(errno));
        return false;
    }
    slave_ = name;
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    SetRaw(master_);
    // Open the slave once to set it raw; closing it leaves the master in its hung-up state
    // ("nobody has the port open"), which is how the loop tells the host's opens and closes.
    const int slave = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        std::fprintf(stderr, "simtarget: cannot open %s: %s\n", slave_.c_str(), std::strerror(errno));
        return false;
    }
    bool raw = SetRaw(slave);
    if (raw && !o_.openings.empty()) {
        // An emulator that opens the slave turns OPOST on; with no output flag left it is
        // harmless (ONLCR would make each 0x0A from the host 0x0D 0x0A).
        termios t{};
        raw = tcgetattr(slave, &t) == 0;
        t.c_oflag = 0;
        raw = raw && tcsetattr(slave, TCSANOW, &t) == 0;
    }
    close(slave);
    if (!raw) {
        std::fprintf(stderr, "simtarget: cannot set %s raw: %s\n", slave_.c_str(), std::strerror(errno));
        return false;
    }
    hungUp_ = true;
    hostOpen_ = false;
    openSince_ = -1;
    outBlocked_ = false;
    Log("pseudo-terminal %s", slave_.c_str());
    return true;
}

void Target::RetirePty() {
    if (retired_ >= 0) close(retired_);
    retired_ = master_;
    master_ = -1;
    ClosePty();
}

void Target::ClosePty() {
    if (master_ >= 0) close(master_);
    master_ = -1;
    hungUp_ = true;
    hostOpen_ = false;
    openSince_ = -1;
}

bool Target::LinkIsOurs() const {
    char target[4096];
    const ssize_t n = readlink(o_.link.c_str(), target, sizeof target - 1);
    if (n < 0) return false;
    target[n] = '\0';
    return slave_ == target;
}

// Publishes the slave under the link atomically: a temporary link renamed over the path.
bool Target::Publish() {
    struct stat st{};
    if (lstat(o_.link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        std::fprintf(stderr, "simtarget: %s exists and is no symbolic link\n", o_.link.c_str());
        return false;
    }
    const std::string temporary = o_.link + ".simtarget-" + std::to_string(getpid());
    unlink(temporary.c_str());
    if (symlink(slave_.c_str(), temporary.c_str()) != 0 || rename(temporary.c_str(), o_.link.c_str()) != 0) {
        std::fprintf(stderr, "simtarget: cannot publish %s: %s\n", o_.link.c_str(), std::strerror(errno));
        unlink(temporary.c_str());
        return false;
    }
    published_ = true;
    Log("published %s -> %s", o_.link.c_str(), slave_.c_str());
    return true;
}

void Target::Unpublish() {
    if (published_ && LinkIsOurs()) unlink(o_.link.c_str());
    if (published_) Log("link %s removed", o_.link.c_str());
    published_ = false;
}

}  // namespace simtarget
