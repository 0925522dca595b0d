// POSIX: fork and exec with an argument vector, one pipe per run, poll, waitpid, signals.
#include "many/system.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <chrono>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/posix_device_name.h"

namespace many {

// Runs child processes and the file, terminal and temporary-copy operations on POSIX calls. Signal
// handlers only set a flag or write a byte to the pipe gWake; Wait polls that pipe with the
// children's output pipes, hands over output, sends overdue SIGKILLs and reaps. The constructor
// records which signals were ignored, and Start uses that record in the forked child to choose
// what the run inherits. Because the pipe, the flag and these records are file-wide, one Runner
// may exist at a time. Callers must keep calling Wait, since nothing else reads output or collects
// ended runs.
std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // A slash at index 0 is the root itself, so "/update-many" gives "/" and not an empty string;
    // "/opt/x/update-many" gives "/opt/x".
    return slash == 0 ? "/" : path.substr(0, slash);
}

namespace {

// An empty result means that realpath failed, for instance because the path does not exist;
// callers test for that.
std::string Resolved(const std::string& path) {
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

// Asks the system first and falls back to argv0, resolved through links; an empty result makes
// UpdateProgramPath use "./update".
std::string SelfPath(const char* argv0) {
#ifdef __linux__
    char buffer[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n > 0) return std::string(buffer, static_cast<std::size_t>(n));
#endif
#ifdef __APPLE__
    char buffer[PATH_MAX];
    uint32_t size = sizeof buffer;
    if (_NSGetExecutablePath(buffer, &size) == 0) {
        const std::string resolved = Resolved(buffer);
        if (!resolved.empty()) return resolved;
    }
#endif
    const std::string name = argv0 != nullptr ? argv0 : "";
    if (name.find('/') != std::string::npos) return Resolved(name);
    // Found through PATH, as the shell did.
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "";
    std::size_t start = 0;
    // The <= lets an empty last entry count, which means the current directory: for "/bin:" the
    // second round starts at 5, the size, and tries ".". An empty name would match the directories
    // themselves, so it skips the search.
    while (start <= dirs.size() && !name.empty()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
        const std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return Resolved(candidate);
        start = end + 1;
    }
    return std::string();
}

int gWake[2] = {-1, -1};
volatile sig_atomic_t gInterrupted = 0;
volatile sig_atomic_t gTerminated = 0;  // SIGTERM or SIGHUP: the runs are ended, not interrupted

void OnInterrupt(int signal) {
    const int saved = errno;
    gInterrupted = 1;
    if (signal != SIGINT) gTerminated = 1;
    const char c = 'i';
    if (write(gWake[1], &c, 1) < 0) {
        // the pipe is full: a wake-up is pending anyway
    }
    errno = saved;
}

void OnChild(int) {
    const int saved = errno;
    const char c = 'c';
    if (write(gWake[1], &c, 1) < 0) {
        // as above
    }
    errno = saved;
}

// The index into this array is also the index into gCaught and State::saved, so the three must
// keep the same length and order.
const int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};
// The interrupts caught: SIGTERM always, SIGINT and SIGHUP unless ignored at start (a
// background job of a script, nohup); and whether SIGPIPE was ignored at start.
bool gCaught[3] = {false, false, false};
bool gPipeIgnored = false;

// Every descriptor from `from` on, closed between fork and exec (async-signal-safe calls only).
void CloseFrom(int from) {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, static_cast<unsigned>(from), ~0u, 0u) == 0) return;
#endif
    long max = sysconf(_SC_OPEN_MAX);
    // sysconf gives -1 when there is no fixed limit; the cap keeps the loop at no more than 65536
    // close calls.
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = from; fd < max; ++fd) close(fd);
}

void SetCloseOnExec(int fd) { fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC); }

}  // namespace

std::string UpdateProgramPath(const char* argv0) {
    const std::string self = SelfPath(argv0);
    return (self.empty() ? std::string(".") : DirectoryOf(self)) + "/update";
}

std::size_t FreeDescriptors() {
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 64;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
#ifdef __APPLE__
        if (raised.rlim_cur > OPEN_MAX) raised.rlim_cur = OPEN_MAX;  // the most that macOS takes
#endif
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    const std::size_t soft = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > (1u << 20)
                                 ? std::size_t(1) << 20
                                 : static_cast<std::size_t>(limit.rlim_cur);
    std::size_t open = 0;
    if (DIR* d = opendir("/dev/fd")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++open;
        closedir(d);
        if (open > 0) --open;  // the directory's own
    } else {
        for (int fd = 0; fd < 1024; ++fd)
            if (fcntl(fd, F_GETFD) != -1) ++open;
    }
    return soft > open ? soft - open : 0;
}

std::string DeviceIdentity(const std::string& devicePath) {
    char path[PATH_MAX];
    struct stat st {};
    if (!PosixDevicePath(devicePath.c_str(), path, sizeof path) || stat(path, &st) != 0) return std::string();
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}

bool OutputIsTerminal() {
    const char* term = std::getenv("TERM");
    // DrawTable emits escape sequences, which a "dumb" terminal does not interpret, so such a
    // terminal counts as none.
    return isatty(STDOUT_FILENO) == 1 && !(term != nullptr && std::string(term) == "dumb");
}

void TerminalSize(int* width, int* height) {
    winsize ws{};
    *width = 80;
    *height = 24;
    // The call can succeed and still report 0 columns or rows; the defaults then stay.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        *width = ws.ws_col;
        *height = ws.ws_row;
    }
}

bool WriteOutput(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(STDOUT_FILENO, data, size);
        if (n < 0 && errno == EINTR) continue;
        // Standard output may be non-blocking. The loop waits up to a second for room and tries
        // again, as often as it takes; only another error or a write of nothing ends it with
        // false.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{STDOUT_FILENO, POLLOUT, 0};
            poll(&p, 1, 1000);
            continue;
        }
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Expects the cursor just below the table and each line to bring its own line feed. With *rows = 3
// and two lines it moves up 3, rewrites 2 and blanks 1, so the cursor ends where it began; *rows
// therefore never shrinks.
std::string DrawTable(const std::vector<std::string>& lines, int* rows) {
    std::string text;
    if (*rows > 0) text += "\x1b[" + std::to_string(*rows) + "A";
    for (const std::string& line : lines) text += "\r\x1b[2K" + line;
    for (int extra = static_cast<int>(lines.size()); extra < *rows; ++extra) text += "\r\x1b[2K\n";
    *rows = std::max(*rows, static_cast<int>(lines.size()));
    return text;
}

bool PortReady(const std::string& name) {
    return faccessat(AT_FDCWD, name.c_str(), R_OK | W_OK, AT_EACCESS) == 0;
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    // Inode numbers repeat across file systems, so the device must match as well.
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string JoinPath(const std::string& dir, const std::string& name) { return dir + "/" + name; }

bool NamesDevice(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

bool MakeDirectories(const std::string& path, std::string* error) {
    // Starts at 1 so that a leading slash yields no empty part: "a/b/c" creates "a", "a/b" and
    // "a/b/c" in turn.
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '/') continue;
        const std::string part = path.substr(0, i);
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
            *error = "cannot create directory " + part + ": " + strerror(errno);
            return false;
        }
    }
    struct stat st {};
    // EEXIST also comes when a plain file has the name, so the result is checked here. An empty
    // path skips the loop and fails here too.
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = path + " is not a directory";
        return false;
    }
    return true;
}

bool RenameOver(const std::string& from, const std::string& to, std::string* error) {
    // Both names must lie on one file system, which a temporary file created beside its target
    // ensures.
    if (rename(from.c_str(), to.c_str()) == 0) return true;
    *error = "cannot rename " + from + " to " + to + ": " + strerror(errno);
    return false;
}

std::FILE* CreateExclusiveBeside(const std::string& beside, std::string* path, std::string* error) {
    std::string pattern = beside + ".XXXXXX";
    // mkstemp replaces the X characters in place, so it needs a writable, zero-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int fd = mkstemp(buffer.data());  // O_EXCL, mode 0600, random name
    if (fd < 0) {
        *error = "cannot create a temporary file beside " + beside + ": " + strerror(errno);
        return nullptr;
    }
    SetCloseOnExec(fd);
    std::FILE* f = fdopen(fd, "wb");
    if (f == nullptr) {
        *error = "cannot open " + std::string(buffer.data()) + ": " + strerror(errno);
        // A failed fdopen leaves the descriptor with the caller, so it is closed here and the new
        // file removed; *path stays untouched.
        close(fd);
        unlink(buffer.data());
        return nullptr;
    }
    *path = buffer.data();
    return f;
}

std::FILE* OpenLogFile(const std::string& path, std::string* error) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    std::FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (f == nullptr) {
        *error = "cannot create " + path + ": " + strerror(errno);
        if (fd >= 0) close(fd);
    }
    return f;
}

// The object holds one directory, so call Remove before creating a second copy. Empty `bytes` give
// an empty file and success.
bool PrivateCopy::Create(const std::string& bytes, std::string* error) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/update-many.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {  // mode 0700
        *error = "cannot create a temporary directory: " + std::string(strerror(errno));
        return false;
    }
    // Recorded before the file is opened, so that Remove can also undo a failure from here on.
    dir_ = buffer.data();
    path_ = dir_ + "/image";
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool ok = fd >= 0;
    for (std::size_t done = 0; ok && done < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // A write error may surface only at close, so a failed close fails the copy.
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (!ok) {
        *error = "cannot write the copy of the upgrade file: " + std::string(strerror(errno));
        Remove();
        return false;
    }
    return true;
}

void PrivateCopy::Remove() {
    // The file goes first because rmdir takes only an empty directory. Clearing both names makes a
    // repeated call, such as the destructor's, do nothing.
    if (!path_.empty()) unlink(path_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
    path_.clear();
    dir_.clear();
}

struct Runner::State {
    struct Child {
        std::size_t run = 0;
        pid_t pid = 0;
        int fd = -1;               // its pipe; -1 once ended, or when it writes to the sink
        bool exited = false;       // reaped, its end not yet told
        int status = 0;
        unsigned long mark = 0;    // the sink's mark sent after it was reaped
        bool interrupted = false;  // SIGINT sent
        bool terminated = false;   // SIGTERM sent
        // Meaningful only once `terminated` is set.
        std::chrono::steady_clock::time_point killAt;
    };
    std::vector<Child> children;
    int null = -1;  // the null device, every run's standard input

    // Linux: the runs write into one datagram socket of update-many (the sink), each through a
    // socket of its own connected to it, which update-many closes once the run has it: a run
    // then holds no descriptor of update-many, and a thousand run at once under 1024 open
    // files. The sink lies in a folder of this user alone; each datagram carries its sender's
    // process id, set by the kernel, and datagrams of any other process are dropped. One
    // sender's datagrams keep their order, and a mark that update-many sends itself after
    // reaping a run comes after everything that run sent.
    int sink = -1;
    int marker = -1;  // connected to the sink, for the marks
    std::string sinkDir;
    sockaddr_un sinkAddress {};
    socklen_t sinkLength = 0;
    std::chrono::steady_clock::time_point reapedAt;  // when ended runs were last looked for
    unsigned long marks = 0;  // sent
    unsigned long seen = 0;   // read back
    std::vector<char> datagram;

    bool OpenSink() {
#ifdef __linux__
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/update-many.XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        const std::string path = std::string(buffer.data()) + "/out";
        if (path.size() >= sizeof sinkAddress.sun_path || mkdtemp(buffer.data()) == nullptr) return false;  // mode 0700
        sinkDir = buffer.data();
        const std::string name = sinkDir + "/out";
        sinkAddress.sun_family = AF_UNIX;
        std::memcpy(sinkAddress.sun_path, name.c_str(), name.size() + 1);
        sinkLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
        sink = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int on = 1;
        if (sink >= 0 && bind(sink, reinterpret_cast<sockaddr*>(&sinkAddress), sinkLength) == 0 &&
            setsockopt(sink, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0) {
            marker = ConnectedToSink();
            if (marker >= 0) {
                datagram.resize(1 << 20);  // more than a sender's buffer holds
                return true;
            }
        }
        CloseSink();
#endif
        return false;
    }

    void CloseSink() {
        if (sink >= 0) close(sink);
        if (marker >= 0) close(marker);
        sink = marker = -1;
        if (sinkDir.empty()) return;
        unlink((sinkDir + "/out").c_str());
        rmdir(sinkDir.c_str());
        sinkDir.clear();
    }

    int ConnectedToSink() const {
        const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&sinkAddress), sinkLength) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // Reads the sink: at most `limit` datagrams, each handed to its run; false once it is empty.
    bool ReadSink(int limit, const std::function<void(std::size_t, const char*, std::size_t)>& output) {
#ifdef __linux__
        for (int n = 0; n < limit; ++n) {
            iovec io{datagram.data(), datagram.size()};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
            msghdr message{};
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t got = recvmsg(sink, &message, MSG_DONTWAIT);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return false;
            pid_t from = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                    ucred cred{};
                    std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
                    from = cred.pid;
                }
            if (from == getpid()) {
                if (got == static_cast<ssize_t>(sizeof seen)) std::memcpy(&seen, datagram.data(), sizeof seen);
                continue;
            }
            for (const Child& c : children)
                if (c.pid == from && from > 0) {
                    output(c.run, datagram.data(), static_cast<std::size_t>(got));
                    break;
                }
        }
        return true;
#else
        (void)limit;
        (void)output;
        return false;
#endif
    }

    // A mark after everything that the runs reaped so far have sent. The sink may be full:
    // what is read meanwhile goes to its runs.
    unsigned long Mark(const std::function<void(std::size_t, const char*, std::size_t)>& output) {
        const unsigned long mark = ++marks;
        while (send(marker, &mark, sizeof mark, MSG_DONTWAIT) < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                seen = mark;  // no mark can come: what has come is all there is
                break;
            }
            if (!ReadSink(64, output)) {
                pollfd p{sink, POLLIN, 0};
                poll(&p, 1, 10);
            }
        }
        return mark;
    }

    // SIGTERM to the run's process group, and SIGKILL 3 s later unless it has ended.
    static void End(Child* c) {
        if (c->terminated || c->exited) return;
        kill(-c->pid, SIGTERM);
        c->terminated = true;
        c->killAt = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    }
    struct sigaction saved[3];
    struct sigaction savedChild;
};

Runner::Runner() : state_(new State) {
    if (pipe(gWake) == 0) {
        for (int fd : gWake) {
            SetCloseOnExec(fd);
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
    }
    // Handlers restart the calls they interrupt. A signal ignored at start (nohup: SIGHUP)
    // keeps being ignored, and the runs inherit that.
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sa.sa_handler = OnInterrupt;
    for (int i = 0; i < 3; ++i) {
        sigaction(kInterrupts[i], nullptr, &state_->saved[i]);
        gCaught[i] = kInterrupts[i] == SIGTERM || state_->saved[i].sa_handler != SIG_IGN;
        if (gCaught[i]) sigaction(kInterrupts[i], &sa, nullptr);
    }
    sa.sa_handler = OnChild;
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, &state_->savedChild);
    struct sigaction pipeWas {};
    sigaction(SIGPIPE, nullptr, &pipeWas);
    gPipeIgnored = pipeWas.sa_handler == SIG_IGN;
    signal(SIGPIPE, SIG_IGN);  // a closed standard output must not end the batch unreported
    state_->null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    state_->OpenSink();
}

Runner::~Runner() {
    // Children still running at this point (only on an early exit) are interrupted and reaped.
    InterruptAll();
    for (const State::Child& c : state_->children) {
        if (!c.exited) waitpid(c.pid, nullptr, 0);
        if (c.fd >= 0) close(c.fd);
    }
    for (int i = 0; i < 3; ++i) sigaction(kInterrupts[i], &state_->saved[i], nullptr);
    sigaction(SIGCHLD, &state_->savedChild, nullptr);
    if (state_->null >= 0) close(state_->null);
    state_->CloseSink();
    for (int& fd : gWake) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

bool Runner::Start(std::size_t run, const std::string& program, const std::vector<std::string>& args,
                   std::string* error) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int out[2] = {-1, -1};
    if (state_->sink >= 0) {
        out[1] = state_->ConnectedToSink();
        if (out[1] < 0) {
            *error = std::string("cannot create a socket: ") + strerror(errno);
            return false;
        }
    } else {
        if (pipe(out) != 0) {
            *error = std::string("cannot create a pipe: ") + strerror(errno);
            return false;
        }
        SetCloseOnExec(out[0]);
        SetCloseOnExec(out[1]);  // the child's copies on 1 and 2 are made by dup2, without it
        fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
    }
    const int null = state_->null;
    if (null < 0) {
        *error = "cannot open /dev/null";
        if (out[0] >= 0) close(out[0]);
        close(out[1]);
        return false;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // A process group of its own: a Ctrl-C on the terminal reaches update-many alone, which
        // hands it on once. Should update-many die, the run gets SIGTERM and releases its port.
        setpgid(0, 0);
#ifdef __linux__
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
#endif
        (void)parent;
        struct sigaction dfl {};
        sigemptyset(&dfl.sa_mask);
        dfl.sa_handler = SIG_DFL;
        for (int i = 0; i < 3; ++i)
            if (gCaught[i]) sigaction(kInterrupts[i], &dfl, nullptr);
        sigaction(SIGCHLD, &dfl, nullptr);
        if (!gPipeIgnored) sigaction(SIGPIPE, &dfl, nullptr);
        dup2(null, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        CloseFrom(STDERR_FILENO + 1);  // nothing else: no log, report, other run's pipe
        execv(program.c_str(), argv.data());
        const char message[] = "update-many: cannot run update\n";
        if (write(STDERR_FILENO, message, sizeof message - 1) < 0) {
            // nothing more to tell
        }
        _exit(127);
    }
    const int saved = errno;
    close(out[1]);
    if (pid < 0) {
        if (out[0] >= 0) close(out[0]);
        *error = std::string("cannot start a process: ") + strerror(saved);
        return false;
    }
    setpgid(pid, pid);  // also here, so that an interrupt right now finds the group
    State::Child child;
    child.run = run;
    child.pid = pid;
    child.fd = out[0];
    state_->children.push_back(child);
    return true;
}

void Runner::Wait(int timeoutMs, const std::function<void(std::size_t, const char*, std::size_t)>& output,
                  std::vector<RunEnd>* ended) {
    std::vector<pollfd> fds;
    fds.push_back({gWake[0], POLLIN, 0});
    if (state_->sink >= 0) fds.push_back({state_->sink, POLLIN, 0});
    for (const State::Child& c : state_->children)
        if (c.fd >= 0) fds.push_back({c.fd, POLLIN, 0});
    if (gInterrupted == 0 || !state_->children.empty()) {
        if (poll(fds.data(), static_cast<nfds_t>(fds.size()), timeoutMs) < 0 && errno != EINTR) return;
    }
    // SIGCHLD (or a second gone by) tells when to look for runs that have ended.
    char drain[64];
    bool child = false;
    for (ssize_t n; (n = read(gWake[0], drain, sizeof drain)) > 0;)
        child = child || std::memchr(drain, 'c', static_cast<std::size_t>(n)) != nullptr;
    const auto now = std::chrono::steady_clock::now();
    if (now - state_->reapedAt >= std::chrono::seconds(1)) child = true;
    // One slice from each run in turn, so that a run that prints without end starves no other
    // and no interrupt.
    char buffer[4096];
    auto slice = [&](State::Child& c) {
        if (c.fd < 0) return false;
        for (;;) {
            const ssize_t n = read(c.fd, buffer, sizeof buffer);
            if (n > 0) {
                output(c.run, buffer, static_cast<std::size_t>(n));
                return true;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) {  // end of output
                close(c.fd);
                c.fd = -1;
            }
            return false;
        }
    };
    for (State::Child& c : state_->children) slice(c);
    // All the sink holds (its queue is short, and a run waits while it is full), within a
    // bound that lets the interrupt come soon.
    if (state_->sink >= 0) state_->ReadSink(4096, output);
    for (State::Child& c : state_->children)
        if (c.terminated && !c.exited && now >= c.killAt) kill(-c.pid, SIGKILL);
    bool reaped = false;
    if (child) state_->reapedAt = now;
    for (State::Child& c : state_->children) {
        if (!child || c.exited || waitpid(c.pid, &c.status, WNOHANG) != c.pid) continue;
        c.exited = true;
        reaped = true;
        // What it wrote just before its end: at most what a pipe holds, unless something it
        // started keeps writing.
        for (int n = 0; n < 64 && slice(c); ++n) {
        }
        if (c.fd >= 0) close(c.fd);
        c.fd = -1;
    }
    if (reaped && state_->sink >= 0) {
        const unsigned long mark = state_->Mark(output);
        for (State::Child& c : state_->children)
            if (c.exited && c.mark == 0) c.mark = mark;
        // Usually all it sent is there already: read up to the mark now.
        for (int n = 0; n < 16 && state_->seen < mark && state_->ReadSink(256, output); ++n) {
        }
    }
    // A run has ended once reaped and, writing to the sink, once its mark has been read.
    for (std::size_t i = 0; i < state_->children.size();) {
        const State::Child& c = state_->children[i];
        if (!c.exited || (c.mark != 0 && state_->seen < c.mark)) {
            ++i;
            continue;
        }
        RunEnd end;
        end.run = c.run;
        end.exited = WIFEXITED(c.status);
        end.status = WIFEXITED(c.status) ? WEXITSTATUS(c.status) : 128 + (WIFSIGNALED(c.status) ? WTERMSIG(c.status) : 0);
        ended->push_back(end);
        state_->children.erase(state_->children.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

bool Runner::Interrupted() const { return gInterrupted != 0; }

void Runner::InterruptAll() {
    for (State::Child& c : state_->children) {
        if (gTerminated != 0) {
            State::End(&c);
        } else if (!c.interrupted && !c.exited) {
            kill(-c.pid, SIGINT);
            c.interrupted = true;
        }
    }
}

void Runner::Terminate(std::size_t run) {
    for (State::Child& c : state_->children)
        if (c.run == run) State::End(&c);
}

// Includes runs that have ended but that Wait has not yet collected.
std::size_t Runner::Running() const { return state_->children.size(); }

std::size_t Runner::DescriptorsPerRun() const { return state_->sink >= 0 ? 0 : 1; }

void Runner::Reported() {}

}  // namespace many
