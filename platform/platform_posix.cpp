// POSIX side of the seam: the communications functions that the program uses, over termios
// and poll, with the results and timeouts that the program relies on under Windows.
#include "platform/platform.h"
#include "platform/net_port.h"
#include "platform/posix_device_name.h"
#include "platform/posix_hold.h"
#include "platform/posix_release.h"
#include "platform/read_timeouts.h"
#include "platform/usb_ports.h"
#include "platform/wait_ms.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/serial.h>
#endif
#if defined(__APPLE__)
#include <IOKit/serial/ioss.h>
#endif

namespace {

// An open port. Handles point at these records; a fixed table keeps opening free of heap
// allocation (the program holds one port at a time).
struct Port {
    bool used;
    int fd;
    COMMTIMEOUTS timeouts;
    unsigned vtime;  // the terminal's timer for the first wait of a read, tenths of a second; 0: none
};

constexpr int kPortSlots = 16;
Port g_ports[kPortSlots];

Port* PortOf(HANDLE handle) {
    for (Port& port : g_ports) {
        if (port.used && static_cast<HANDLE>(&port) == handle) return &port;
    }
    return nullptr;
}

std::int64_t NowMicros() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Asks the driver to hand over each byte at once instead of holding it for a latency timer;
// best effort, silently: a pseudo-terminal or an adapter without the setting is no error.
void RequestLowLatency(int fd) {
#if defined(__linux__)
    serial_struct serial;
    if (ioctl(fd, TIOCGSERIAL, &serial) == 0) {
        serial.flags |= ASYNC_LOW_LATENCY;
        (void)ioctl(fd, TIOCSSERIAL, &serial);
    }
#elif defined(__APPLE__)
    unsigned long latencyMicros = 1;
    (void)ioctl(fd, IOSSDATALAT, &latencyMicros);
#else
    (void)fd;
#endif
}

bool SpeedOf(DWORD baudRate, speed_t* speed) {
    switch (baudRate) {
        case 50: *speed = B50; return true;
        case 75: *speed = B75; return true;
        case 110: *speed = B110; return true;
        case 134: *speed = B134; return true;
        case 150: *speed = B150; return true;
        case 200: *speed = B200; return true;
        case 300: *speed = B300; return true;
        case 600: *speed = B600; return true;
        case 1200: *speed = B1200; return true;
        case 1800: *speed = B1800; return true;
        case 2400: *speed = B2400; return true;
        case 4800: *speed = B4800; return true;
        case 9600: *speed = B9600; return true;
        case 19200: *speed = B19200; return true;
        case 38400: *speed = B38400; return true;
        case 57600: *speed = B57600; return true;
        case 115200: *speed = B115200; return true;
        case 230400: *speed = B230400; return true;
#ifdef B460800
        case 460800: *speed = B460800; return true;
#endif
#ifdef B921600
        case 921600: *speed = B921600; return true;
#endif
        default: return false;
    }
}

void SetModemLine(int fd, int line, unsigned control) {
    // A device without modem lines (a pseudo-terminal) refuses these; that is no error.
    if (control == 1) {
        (void)ioctl(fd, TIOCMBIS, &line);
    } else if (control == 0) {
        (void)ioctl(fd, TIOCMBIC, &line);
    }
}

// Waits until fd is readable or writable (events), a hang-up, or timeoutMs (-1: no limit).
// Returns poll's revents, 0 on a timeout.
short WaitFor(int fd, short events, int timeoutMs) {
    pollfd entry{fd, events, 0};
    for (;;) {
        const int ready = poll(&entry, 1, timeoutMs);
        if (ready > 0) return entry.revents;
        if (ready == 0) return 0;
        if (errno != EINTR) return POLLERR;
    }
}

}  // namespace

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, LPVOID securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile) {
    if (NetIsName(fileName)) return creationDisposition == OPEN_EXISTING ? NetCreate(fileName) : INVALID_HANDLE_VALUE;
    // A usb: name is looked up afresh at every opening, so a board that came back under another
    // number is found again; no match, or several, fails as a missing port does.
    char usbPort[sizeof UsbPort::name];
    if (UsbIsName(fileName)) {
        if (!UsbResolve(fileName, ListPorts(), usbPort, sizeof usbPort)) return INVALID_HANDLE_VALUE;
        fileName = usbPort;
    }
    (void)securityAttributes;
    (void)flagsAndAttributes;
    (void)templateFile;
    if (fileName == nullptr || creationDisposition != OPEN_EXISTING) return INVALID_HANDLE_VALUE;

    Port* port = nullptr;
    for (Port& candidate : g_ports) {
        if (!candidate.used) {
            port = &candidate;
            break;
        }
    }
    char path[1024];
    if (port == nullptr || !PosixDevicePath(fileName, path, sizeof path)) return INVALID_HANDLE_VALUE;
    // One run per device: its hold is taken before the device is opened, so that a refused
    // port never sees an opening, and it lasts until the program ends.
    if (shareMode == 0 && !posix_hold::Take(path)) return INVALID_HANDLE_VALUE;

    int flags = O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    const bool read = (desiredAccess & GENERIC_READ) != 0;
    const bool write = (desiredAccess & GENERIC_WRITE) != 0;
    flags |= read && write ? O_RDWR : (write ? O_WRONLY : O_RDONLY);

    const int fd = open(path, flags);
    if (fd < 0) return INVALID_HANDLE_VALUE;
    bool ok = isatty(fd) == 1;
    bool held = false;  // our exclusive flag may be set: every way out clears it
    if (ok && shareMode == 0) {
        // Exclusive use, both ways other programs may ask for it. The flag is taken only under
        // our lock, so clearing it never clears another holder's; a fatal signal clears it too.
        posix_release::Install();
        ok = flock(fd, LOCK_EX | LOCK_NB) == 0 && (held = posix_release::Hold(fd)) && ioctl(fd, TIOCEXCL) == 0;
    }
    auto discard = [fd, &held] {
        if (held) {
            (void)ioctl(fd, TIOCNXCL);
            posix_release::Forget(fd);
        }
        close(fd);
        return INVALID_HANDLE_VALUE;
    };
    if (!ok) return discard();
    RequestLowLatency(fd);
    // Blocking from here on: a read may then wait under the terminal's own timer. (The open was
    // non-blocking only so as not to wait for a carrier.)
    const int status = fcntl(fd, F_GETFL);
    if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return discard();

    port->used = true;
    port->fd = fd;
    std::memset(&port->timeouts, 0, sizeof port->timeouts);
    port->vtime = 0;
    return static_cast<HANDLE>(port);
}

BOOL SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue) {
    if (NetIsHandle(file)) return NetSetupComm(file);
    // The terminal driver sizes its own queues; the request only has to name an open port.
    (void)inQueue;
    (void)outQueue;
    return PortOf(file) != nullptr ? TRUE : FALSE;
}

BOOL SetCommState(HANDLE file, DCB* dcb) {
    if (NetIsHandle(file)) return NetSetCommState(file, dcb);
    Port* port = PortOf(file);
    if (port == nullptr || dcb == nullptr) return FALSE;
    speed_t speed;
    if (!SpeedOf(dcb->BaudRate, &speed)) return FALSE;

    termios tio;
    if (tcgetattr(port->fd, &tio) != 0) return FALSE;
    cfmakeraw(&tio);
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | ISTRIP);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | HUPCL);
#ifdef CRTSCTS
    tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
#endif
    tio.c_cflag |= CREAD | CLOCAL;
    switch (dcb->ByteSize) {
        case 5: tio.c_cflag |= CS5; break;
        case 6: tio.c_cflag |= CS6; break;
        case 7: tio.c_cflag |= CS7; break;
        case 8: tio.c_cflag |= CS8; break;
        default: return FALSE;
    }
    if (dcb->Parity == ODDPARITY) {
        tio.c_cflag |= PARENB | PARODD;
    } else if (dcb->Parity == EVENPARITY) {
        tio.c_cflag |= PARENB;
    } else if (dcb->Parity != NOPARITY) {
        return FALSE;
    }
    if (dcb->StopBits == TWOSTOPBITS) tio.c_cflag |= CSTOPB;
    if (dcb->fParity) tio.c_iflag |= INPCK;
    if (dcb->fOutX) tio.c_iflag |= IXON;
    if (dcb->fInX) tio.c_iflag |= IXOFF;
#ifdef CRTSCTS
    if (dcb->fOutxCtsFlow || dcb->fRtsControl == RTS_CONTROL_HANDSHAKE) tio.c_cflag |= CRTSCTS;
#endif
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = static_cast<cc_t>(port->vtime);
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0) return FALSE;
    if (tcsetattr(port->fd, TCSANOW, &tio) != 0) return FALSE;

    SetModemLine(port->fd, TIOCM_DTR, dcb->fDtrControl);
    SetModemLine(port->fd, TIOCM_RTS, dcb->fRtsControl);
    return TRUE;
}

// The terminal's timer (VMIN 0, VTIME) for the first wait of a read: half the total timeout of
// a one-byte read in whole tenths of a second, at most 25.5 s. The kernel's timer ends late by
// up to an eighth of its length and a tick, so it always ends well before the read's deadline,
// and poll waits out the exact rest. None for the special cases of MAXDWORD, or below 200 ms.
unsigned TerminalTimerFor(const COMMTIMEOUTS& t) {
    if (t.ReadIntervalTimeout == MAXDWORD || t.ReadTotalTimeoutMultiplier == MAXDWORD) return 0;
    const std::uint64_t oneByteMs =
        static_cast<std::uint64_t>(t.ReadTotalTimeoutMultiplier) + t.ReadTotalTimeoutConstant;
    const std::uint64_t tenths = oneByteMs / 2 / 100;
    return static_cast<unsigned>(tenths > 255 ? 255 : tenths);
}

BOOL SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) {
    if (NetIsHandle(file)) return NetSetCommTimeouts(file, timeouts);
    Port* port = PortOf(file);
    if (port == nullptr || timeouts == nullptr) return FALSE;
    port->timeouts = *timeouts;
    port->vtime = 0;
    termios tio;
    const unsigned vtime = TerminalTimerFor(*timeouts);
    if (tcgetattr(port->fd, &tio) == 0) {
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = static_cast<cc_t>(vtime);
        if (tcsetattr(port->fd, TCSANOW, &tio) == 0) port->vtime = vtime;
    }
    return TRUE;
}

// Reads under the stored timeouts as Windows applies them: the total timeout (multiplier x n +
// constant) runs from the start of the read, the interval timeout between bytes once the first
// has come; a read that ends by a timeout succeeds with what came. A hang-up fails at once.
//
// The descriptor blocks, with VMIN 0 and VTIME as SetCommTimeouts set it: the first wait is one
// read under the terminal's timer, which ends within the total timeout (a byte that comes in
// time costs that one system call); after it every read follows a poll that has seen the data,
// and poll's timer sets the exact end.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPVOID overlapped) {
    if (NetIsHandle(file)) return NetReadFile(file, buffer, toRead, read);
    (void)overlapped;
    if (read != nullptr) *read = 0;
    Port* port = PortOf(file);
    if (port == nullptr || buffer == nullptr) return FALSE;
    if (toRead == 0) return TRUE;

    const read_timeouts::Plan plan = read_timeouts::PlanFor(port->timeouts, toRead, NowMicros());
    // A program that had the terminal open before us may have changed its settings since (root
    // passes the exclusive flag; a device emulator holds the far end): with its own VMIN or
    // VTIME a read could wait for bytes that never come. Ours are put back first.
    termios tio;
    if (tcgetattr(port->fd, &tio) == 0 && (tio.c_cc[VMIN] != 0 || tio.c_cc[VTIME] != port->vtime)) {
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = static_cast<cc_t>(port->vtime);
        if (tcsetattr(port->fd, TCSANOW, &tio) != 0) return FALSE;
    }

    auto* bytes = static_cast<unsigned char*>(buffer);
    DWORD got = 0;
    std::int64_t lastByte = 0;
    if (port->vtime != 0) {
        const ssize_t n = ::read(port->fd, bytes, toRead);
        if (n > 0) {
            got = static_cast<DWORD>(n);
            if (read != nullptr) *read = got;
            if (got == toRead) return TRUE;
            lastByte = NowMicros();
        } else if (n < 0 && errno != EINTR) {
            return FALSE;  // the device has gone away
        }
        // 0 bytes: the terminal's timer ran out, or a hang-up, which the poll below shows at once.
    }
    for (;;) {
        const std::int64_t until = read_timeouts::EndOf(plan, got, lastByte);
        const int waitMs = until < 0 ? -1 : MillisecondsLeft(until, NowMicros());
        const short events = WaitFor(port->fd, POLLIN, waitMs);
        if (events == 0) {
            if (waitMs == 0 || (until >= 0 && NowMicros() >= until)) return TRUE;  // timed out
            continue;
        }
        // Data, or a hang-up (told by poll's flags): the read takes what arrived before it.
        const bool hungUp = (events & (POLLHUP | POLLERR | POLLNVAL)) != 0;
        const ssize_t n = ::read(port->fd, bytes + got, toRead - got);
        if (n > 0) {
            got += static_cast<DWORD>(n);
            if (read != nullptr) *read = got;
            if (got == toRead || plan.anyByte || plan.immediate) return TRUE;
            lastByte = NowMicros();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (hungUp || n <= 0) return got > 0 ? TRUE : FALSE;  // the device has gone away
    }
}

// Hands every byte to the driver, continuing partial writes; no timeout.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPVOID overlapped) {
    if (NetIsHandle(file)) return NetWriteFile(file, buffer, toWrite, written);
    (void)overlapped;
    if (written != nullptr) *written = 0;
    Port* port = PortOf(file);
    if (port == nullptr || (buffer == nullptr && toWrite != 0)) return FALSE;

    const auto* bytes = static_cast<const unsigned char*>(buffer);
    DWORD done = 0;
    while (done < toWrite) {
        const ssize_t n = ::write(port->fd, bytes + done, toWrite - done);
        if (n > 0) {
            done += static_cast<DWORD>(n);
            if (written != nullptr) *written = done;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const short events = WaitFor(port->fd, POLLOUT, -1);
            if ((events & POLLOUT) == 0 && (events & (POLLHUP | POLLERR | POLLNVAL)) != 0) return FALSE;
            continue;
        }
        return FALSE;
    }
    return TRUE;
}

BOOL PurgeComm(HANDLE file, DWORD flags) {
    if (NetIsHandle(file)) return NetPurgeComm(file, flags);
    Port* port = PortOf(file);
    if (port == nullptr) return FALSE;
    const bool rx = (flags & PURGE_RXCLEAR) != 0;
    const bool tx = (flags & PURGE_TXCLEAR) != 0;
    if (!rx && !tx) return TRUE;
    return tcflush(port->fd, rx && tx ? TCIOFLUSH : (rx ? TCIFLUSH : TCOFLUSH)) == 0 ? TRUE : FALSE;
}

BOOL CloseHandle(HANDLE object) {
    if (NetIsHandle(object)) return NetCloseHandle(object);
    Port* port = PortOf(object);
    if (port == nullptr) return FALSE;
    // Clear the exclusive flag: it belongs to the terminal, which may outlive this opening.
    (void)ioctl(port->fd, TIOCNXCL);
    posix_release::Forget(port->fd);
    close(port->fd);
    port->used = false;
    port->fd = -1;
    return TRUE;
}

void Sleep(DWORD milliseconds) {
    timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void PausePrompt() {
    std::fputs("Press any key to continue . . . ", stdout);
    std::fflush(stdout);
    unsigned char key;
    if (isatty(STDIN_FILENO) == 1) {
        termios saved;
        if (tcgetattr(STDIN_FILENO, &saved) == 0) {
            termios keyMode = saved;
            keyMode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
            keyMode.c_cc[VMIN] = 1;
            keyMode.c_cc[VTIME] = 0;
            // A fatal signal while the key mode is on restores the mode the console had.
            posix_release::Install();
            posix_release::KeyModeEntered(saved, keyMode);
            (void)tcsetattr(STDIN_FILENO, TCSANOW, &keyMode);
            while (::read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
            }
            (void)tcsetattr(STDIN_FILENO, TCSANOW, &saved);
            posix_release::KeyModeLeft();
            std::fputs("\n", stdout);
            return;
        }
    }
    // Not a terminal: one byte, or the end of input, which never waits.
    while (::read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
    }
    std::fputs("\n", stdout);
}

bool StreamIsFolder(std::FILE* stream) {
    struct stat st;
    const int fd = stream != nullptr ? fileno(stream) : -1;
    return fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

void OpenMissingStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is fd itself, as every one below it is open by now.
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            (void)dup2(null, fd);
            close(null);
        }
    }
}
