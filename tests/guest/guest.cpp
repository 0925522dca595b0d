#include "guest.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace guest {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value after `key` in a trace line ("baud rate 115384": key "baud rate "), or -1.
long NumberAfter(const std::string& line, const std::string& key, int base = 10) {
    const std::size_t at = line.find(key);
    if (at == std::string::npos) return -1;
    return std::strtol(line.c_str() + at + key.size(), nullptr, base);
}

// The program's path through PATH (the harness starts programs by their path).
std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return name;
}

}  // namespace

const char kUsbPrelude[] = R"sh(
ttyof() { for t in /sys/class/tty/ttyUSB*; do
            [ -e "$t/device" ] || continue
            d=$(readlink -f "$t/device")/../..
            [ "$(cat "$d/serial" 2>/dev/null)" = "$1" ] && [ -e "/dev/${t##*/}" ] && { echo "${t##*/}"; return 0; }
          done; return 0; }
waittty() { n=0; while [ -z "$(ttyof "$1")" ] && [ $n -lt 200 ]; do sleep 0.05; n=$((n + 1)); done
            t=$(ttyof "$1"); [ -n "$t" ] && echo "$t"; }
gonetty() { n=0; while [ -n "$(ttyof "$1")" ] && [ $n -lt 200 ]; do sleep 0.05; n=$((n + 1)); done; }
)sh";

PtyEnd::PtyEnd() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) return;
    const char* name = grantpt(master_) == 0 && unlockpt(master_) == 0 ? ptsname(master_) : nullptr;
    if (name == nullptr) {
        close(master_);
        master_ = -1;
        return;
    }
    path_ = name;
    pump_ = std::thread([this] { Pump(); });
}

PtyEnd::~PtyEnd() {
    stop_ = true;
    if (pump_.joinable()) pump_.join();
    if (master_ >= 0) close(master_);
}

std::string PtyEnd::Received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

void PtyEnd::Pump() {
    while (!stop_) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        char chunk[4096];
        const ssize_t n = read(master_, chunk, sizeof chunk);
        if (n > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            received_.append(chunk, static_cast<std::size_t>(n));
        } else {
            e2e::SleepMs(20);  // no one has the other side open (yet, or any more)
        }
    }
}

std::string Base64(const std::string& bytes) {
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
    }
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string FromBase64(const std::string& text) {
    std::string out;
    unsigned v = 0;
    int bits = 0;
    for (char c : text) {
        const char* p = c == '\0' ? nullptr : std::strchr(kAlphabet, c);
        if (p == nullptr) continue;  // line ends and padding
        v = (v << 6) | static_cast<unsigned>(p - kAlphabet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((v >> bits) & 0xFF);
        }
    }
    return out;
}

Setup Setup::FromEnvironment() {
    Setup s;
    const char* kernel = std::getenv("UPDATE_GUEST_KERNEL");
    const char* initrd = std::getenv("UPDATE_GUEST_INITRD");
    const char* accel = std::getenv("UPDATE_GUEST_ACCEL");
    s.kernel = kernel != nullptr ? kernel : "";
    s.initrd = initrd != nullptr ? initrd : "";
    s.accel = accel != nullptr && *accel != '\0' ? accel : "tcg";
    return s;
}

Guest::Guest(const Setup& setup, const std::vector<std::string>& simFlags, int bootTimeoutMs, const Options& options)
    : options_(options) {
    if (setup.kernel.empty() || setup.initrd.empty()) {
        error_ = "UPDATE_GUEST_KERNEL and UPDATE_GUEST_INITRD are not set (scripts/test-guest.sh sets them)";
        return;
    }
    if (!dir_.ok()) {
        error_ = "cannot create a temporary directory";
        return;
    }
    const std::string fifo = dir_.File("openings");
    if (mkfifo(fifo.c_str(), 0600) != 0) {
        error_ = "cannot create " + fifo + ": " + std::strerror(errno);
        return;
    }
    std::vector<std::string> flags = simFlags;
    flags.insert(flags.end(), {"--openings", fifo});
    sim_ = std::make_unique<e2e::Simulator>(flags, "ttyFTDI");
    if (!sim_->ok()) {
        error_ = sim_->error();
        return;
    }
    openings_ = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (openings_ < 0) {
        error_ = "cannot open " + fifo + ": " + std::strerror(errno);
        return;
    }
    // QEMU writes its trace into a pipe that the relay reads as it comes (opened here, before
    // QEMU opens it for writing, which would wait for a reader).
    const std::string tracePipe = dir_.File("trace");
    if (mkfifo(tracePipe.c_str(), 0600) != 0 ||
        (trace_fd_ = open(tracePipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        error_ = "cannot create " + tracePipe + ": " + std::strerror(errno);
        return;
    }
    const std::string ctl = dir_.File("ctl.sock");
    const std::string qmp = dir_.File("qmp.sock");
    std::vector<std::string> args = {
        "-machine", "q35", "-accel", setup.accel, "-m", "256", "-smp", "1", "-nodefaults", "-display", "none",
        "-no-reboot", "-kernel", setup.kernel, "-initrd", setup.initrd, "-append",
        "console=ttyS0 quiet panic=-1",
        // ttyS0: the kernel's messages; ttyS1: scripts and answers.
        "-serial", "file:" + dir_.File("console.log"), "-chardev",
        "socket,id=ctl,path=" + ctl + ",server=on,wait=on", "-serial", "chardev:ctl", "-monitor", "none",
        "-qmp", "unix:" + qmp + ",server=on,wait=off",
        // The adapter; its far end is the simulator's pseudo-terminal.
        "-chardev", "serial,id=ftdi,path=" + sim_->link(), "-device", "qemu-xhci,id=xhci"};
    for (const std::string& hub : options_.hubs) {
        args.insert(args.end(), {"-device", "usb-hub,bus=xhci.0,port=" + hub});
    }
    args.insert(args.end(), {"-device", "usb-serial,chardev=ftdi,id=adapter,bus=xhci.0,port=" + options_.port +
                                            ",serial=" + options_.serial,
                             "-trace", "enable=usb_serial_*", "-D", tracePipe});
    qemu_ = std::make_unique<e2e::Process>(FindProgram("qemu-system-x86_64"), args, e2e::Process::Stdin::DevNull, dir_.path());
    if (!qemu_->ok()) {
        error_ = "cannot start qemu-system-x86_64: " + qemu_->error();
        return;
    }
    relay_ = std::thread([this] { Relay(); });
    // QEMU waits for the channel's client before it starts the guest.
    if (!Connect(ctl, &ctl_, 10000)) {
        error_ = "no control socket: " + qemu_->Errors();
        return;
    }
    if (!Connect(qmp, &qmp_, 10000)) {
        error_ = "no QMP socket: " + qemu_->Errors();
        return;
    }
    std::string line;
    std::string why;
    if (!ReadLine(qmp_, &qmpBuffer_, &line, 10000) || !Qmp("{\"execute\":\"qmp_capabilities\"}", "", &why)) {
        error_ = "QMP: " + why;
        return;
    }
    const double deadline = e2e::NowMs() + bootTimeoutMs;
    while (ReadLine(ctl_, &ctlBuffer_, &line, static_cast<int>(deadline - e2e::NowMs()))) {
        if (line == "@@ready") {
            ready_ = true;
            return;
        }
    }
    error_ = "the guest did not come up; its console:\n" + Console();
}

Guest::~Guest() {
    stop_ = true;
    if (relay_.joinable()) relay_.join();
    if (ctl_ >= 0) close(ctl_);
    if (qmp_ >= 0) close(qmp_);
    if (qemu_) {
        qemu_->Signal(SIGKILL);
        qemu_->Wait(5000);
    }
    if (openings_ >= 0) close(openings_);
    if (trace_fd_ >= 0) close(trace_fd_);
}

bool Guest::Connect(const std::string& path, int* fd, int timeoutMs) {
    const double deadline = e2e::NowMs() + timeoutMs;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::strcpy(address.sun_path, path.c_str());
    while (e2e::NowMs() < deadline) {
        const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) return false;
        if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            *fd = s;
            return true;
        }
        close(s);
        if (qemu_ && !qemu_->Running()) return false;
        e2e::SleepMs(20);
    }
    return false;
}

bool Guest::ReadLine(int fd, std::string* buffer, std::string* line, int timeoutMs) {
    const double deadline = e2e::NowMs() + timeoutMs;
    for (;;) {
        const std::size_t end = buffer->find('\n');
        if (end != std::string::npos) {
            *line = buffer->substr(0, end);
            if (!line->empty() && line->back() == '\r') line->pop_back();
            buffer->erase(0, end + 1);
            return true;
        }
        const int left = static_cast<int>(deadline - e2e::NowMs());
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char chunk[4096];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) return false;
        buffer->append(chunk, static_cast<std::size_t>(n));
    }
}

bool Guest::Send(const std::string& script) {
    if (ctl_ < 0 || pendingId_ != 0) return false;
    pendingId_ = nextId_++;
    return e2e::WriteAll(ctl_, "run " + std::to_string(pendingId_) + " " + Base64(script) + "\n");
}

Reply Guest::Wait(int timeoutMs) {
    Reply reply;
    if (pendingId_ == 0) return reply;
    const std::string id = std::to_string(pendingId_);
    const double deadline = e2e::NowMs() + timeoutMs;
    std::string line;
    std::string text;
    bool inside = false;
    while (ReadLine(ctl_, &ctlBuffer_, &line, static_cast<int>(deadline - e2e::NowMs()))) {
        if (!inside && line.rfind("@@out " + id + " ", 0) == 0) {
            reply.status = std::atoi(line.c_str() + 7 + id.size());
            inside = true;
        } else if (inside && line == "@@end " + id) {
            reply.ok = true;
            reply.out = FromBase64(text);
            break;
        } else if (inside) {
            text += line;
        }
    }
    pendingId_ = 0;
    return reply;
}

Reply Guest::Run(const std::string& script, int timeoutMs) {
    if (!Send(script)) return Reply{};
    return Wait(timeoutMs);
}

bool Guest::Qmp(const std::string& command, const std::string& awaitEvent, std::string* why) {
    const std::string request = command + "\n";
    if (write(qmp_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        *why = "cannot write to QMP";
        return false;
    }
    bool returned = false;
    bool event = awaitEvent.empty();
    std::string line;
    while (!(returned && event) && ReadLine(qmp_, &qmpBuffer_, &line, 15000)) {
        if (line.find("\"error\"") != std::string::npos) {
            *why = line;
            return false;
        }
        if (line.find("\"return\"") != std::string::npos) returned = true;
        if (!awaitEvent.empty() && line.find("\"" + awaitEvent + "\"") != std::string::npos) event = true;
    }
    if (!(returned && event)) *why = "no answer to " + command;
    return returned && event;
}

bool Guest::Unplug(std::string* why) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        unplugged_ = true;  // what comes until the next opening is the new adapter's probing
    }
    return Qmp("{\"execute\":\"device_del\",\"arguments\":{\"id\":\"adapter\"}}", "DEVICE_DELETED", why);
}

bool Guest::Plug(std::string* why) {
    return Qmp(
        "{\"execute\":\"device_add\",\"arguments\":{\"driver\":\"usb-serial\",\"chardev\":\"ftdi\",\"id\":\"adapter\","
        "\"bus\":\"xhci.0\",\"port\":\"" + options_.port + "\",\"serial\":\"" + options_.serial + "\"}}",
        "", why);
}

bool Guest::AddAdapter(const std::string& id, const std::string& serial, const std::string& port,
                       const std::string& farEnd, std::string* why) {
    return Qmp("{\"execute\":\"chardev-add\",\"arguments\":{\"id\":\"far-" + id +
                   "\",\"backend\":{\"type\":\"serial\",\"data\":{\"device\":\"" + farEnd + "\"}}}}",
               "", why) &&
           Qmp("{\"execute\":\"device_add\",\"arguments\":{\"driver\":\"usb-serial\",\"chardev\":\"far-" + id +
                   "\",\"id\":\"" + id + "\",\"bus\":\"xhci.0\",\"port\":\"" + port + "\",\"serial\":\"" + serial +
                   "\"}}",
               "", why);
}

bool Guest::RemoveAdapter(const std::string& id, std::string* why) {
    {
        // Its address may go to the next device plugged in.
        std::lock_guard<std::mutex> lock(mutex_);
        extraDevices_.clear();
    }
    return Qmp("{\"execute\":\"device_del\",\"arguments\":{\"id\":\"" + id + "\"}}", "DEVICE_DELETED", why) &&
           Qmp("{\"execute\":\"chardev-remove\",\"arguments\":{\"id\":\"far-" + id + "\"}}", "", why);
}

std::string Guest::WaitTty(const std::string& serial, int timeoutMs) {
    // The tty and the USB device's bus and address, which QEMU's trace names it by.
    const Reply reply = Run(std::string(kUsbPrelude) + "t=$(waittty '" + serial + "') || exit 1\n"
                            "d=$(readlink -f /sys/class/tty/$t/device)/../..\n"
                            "echo \"$t $(cat $d/busnum) $(cat $d/devnum)\"\n",
                            timeoutMs);
    char tty[64];
    int bus = 0, address = 0;
    if (!reply.ok || reply.status != 0 || std::sscanf(reply.out.c_str(), "%63s %d %d", tty, &bus, &address) != 3) return "";
    if (serial != options_.serial) {
        std::lock_guard<std::mutex> lock(mutex_);
        // QEMU counts its buses from 0, the guest from 1.
        extraDevices_.push_back("dev " + std::to_string(bus - 1) + ":" + std::to_string(address) + " ");
    }
    return tty;
}

// Reads QEMU's trace as it comes: each reset request of the driver is an opening, told to the
// simulator at once; the requests after it make up the line of that opening.
void Guest::Relay() {
    std::string partial;
    while (!stop_) {
        pollfd p{trace_fd_, POLLIN, 0};
        if (poll(&p, 1, 5) > 0) {
            char chunk[4096];
            const ssize_t n = read(trace_fd_, chunk, sizeof chunk);
            if (n > 0) partial.append(chunk, static_cast<std::size_t>(n));
            else e2e::SleepMs(5);  // no writer (yet, or any more)
            std::size_t end;
            while ((end = partial.find('\n')) != std::string::npos) {
                const std::string line = partial.substr(0, end);
                partial.erase(0, end + 1);
                std::lock_guard<std::mutex> lock(mutex_);
                trace_ += line + "\n";
                // The extra adapters' lines are theirs, not the simulator's adapter's.
                bool extra = false;
                for (const std::string& device : extraDevices_) extra = extra || line.find(device) != std::string::npos;
                if (extra) continue;
                if (line.find("got control 0x4000, value 0x0") != std::string::npos) {
                    // The adapter keeps its latency timer from one opening to the next; a
                    // new one starts with its own.
                    Line next;
                    if (!lines_.empty() && !unplugged_) next.latency = lines_.back().latency;
                    lines_.push_back(next);
                    unplugged_ = false;
                    Tell("open\n");
                    dtrAt_ = e2e::NowMs() + 1000;
                    continue;
                }
                if (lines_.empty() || unplugged_) continue;
                Line& l = lines_.back();
                if (line.find("usb_serial_set_baud ") != std::string::npos) {
                    l.baud = NumberAfter(line, "baud rate ");
                } else if (line.find("usb_serial_set_data ") != std::string::npos) {
                    const std::size_t at = line.find("parity ");
                    if (at != std::string::npos) l.data = line.substr(at);
                } else if (line.find("usb_serial_set_flow_control ") != std::string::npos) {
                    l.flow = static_cast<int>(NumberAfter(line, "flow control "));
                } else if (line.find("got control 0x4001, value 0x") != std::string::npos) {
                    // Modem control: the high byte says which lines to set, the low byte how.
                    const long v = NumberAfter(line, "value 0x", 16);
                    if (v & 0x100) l.dtr = (v & 0x01) != 0;
                    if (v & 0x200) l.rts = (v & 0x02) != 0;
                    if (v == 0x101 && dtrAt_ > 0) TellDtr();
                } else if (line.find("got control 0x4009, value 0x") != std::string::npos) {
                    l.latency = static_cast<int>(NumberAfter(line, "value 0x", 16) & 0xFF);
                }
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (dtrAt_ > 0 && e2e::NowMs() >= dtrAt_) TellDtr();
        }
    }
}

void Guest::Tell(const char* line) {
    const std::size_t n = std::strlen(line);
    if (write(openings_, line, n) != static_cast<ssize_t>(n)) {
        // the simulator has gone; the test sees it in what the target received
    }
}

// The driver raises DTR and RTS together (0x0303) inside its opening, before the program has
// set the line; the program raises DTR on its own (0x0101) once it has. A freshly plugged
// adapter's terminal echoes what comes before that, so the target greets then, as a loader
// that greets on DTR would; a second after the opening in any case.
void Guest::TellDtr() {
    dtrAt_ = 0;
    Tell("dtr\n");
}

void Guest::TellOpening() {
    std::lock_guard<std::mutex> lock(mutex_);
    Tell("open\ndtr\n");
}

bool Guest::WaitNote(const std::string& note, int timeoutMs) {
    const double deadline = e2e::NowMs() + timeoutMs;
    std::string line;
    while (ReadLine(ctl_, &ctlBuffer_, &line, static_cast<int>(deadline - e2e::NowMs()))) {
        if (line == "@@note " + note) return true;
    }
    return false;
}

int Guest::Openings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(lines_.size());
}

std::vector<Line> Guest::Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::string Guest::Trace() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return trace_;
}

std::string Guest::Console() const {
    return dir_.ReadFile("console.log");
}

bool Guest::WaitOpenings(int count, int timeoutMs) const {
    const double deadline = e2e::NowMs() + timeoutMs;
    while (Openings() < count) {
        if (e2e::NowMs() >= deadline) return false;
        e2e::SleepMs(5);
    }
    return true;
}

}  // namespace guest
