// POSIX: fork and exec with an argument vector, one pipe per run, poll, waitpid, signals.
#include "many/system.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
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
#include <string>
#include <vector>

namespace many {

std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

namespace {

std::string Resolved(const std::string& path) {
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

std::string SelfPath(const char* argv0) {
#ifdef __linux__
    char buffer[PATH_MAX];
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

void OnInterrupt(int) {
    const int saved = errno;
    gInterrupted = 1;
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

const int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};
// The interrupts that were not ignored at start, and whether SIGPIPE was.
bool gCaught[3] = {false, false, false};
bool gPipeIgnored = false;

// Every descriptor from `from` on, closed between fork and exec (async-signal-safe calls only).
void CloseFrom(int from) {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, static_cast<unsigned>(from), ~0u, 0u) == 0) return;
#endif
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = from; fd < max; ++fd) close(fd);
}

void SetCloseOnExec(int fd) { fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC); }

}  // namespace

std::string UpdateProgramPath(const char* argv0) {
    const std::string self = SelfPath(argv0);
    return (self.empty() ? std::string(".") : DirectoryOf(self)) + "/update";
}

bool OutputIsTerminal() {
    const char* term = std::getenv("TERM");
    return isatty(STDOUT_FILENO) == 1 && !(term != nullptr && std::string(term) == "dumb");
}

void TerminalSize(int* width, int* height) {
    winsize ws{};
    *width = 80;
    *height = 24;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        *width = ws.ws_col;
        *height = ws.ws_row;
    }
}

bool WriteOutput(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(STDOUT_FILENO, data, size);
        if (n < 0 && errno == EINTR) continue;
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
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string JoinPath(const std::string& dir, const std::string& name) { return dir + "/" + name; }

bool NamesDevice(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

bool MakeDirectories(const std::string& path, std::string* error) {
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '/') continue;
        const std::string part = path.substr(0, i);
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
            *error = "cannot create directory " + part + ": " + strerror(errno);
            return false;
        }
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = path + " is not a directory";
        return false;
    }
    return true;
}

bool RenameOver(const std::string& from, const std::string& to, std::string* error) {
    if (rename(from.c_str(), to.c_str()) == 0) return true;
    *error = "cannot rename " + from + " to " + to + ": " + strerror(errno);
    return false;
}

std::FILE* CreateExclusiveBeside(const std::string& beside, std::string* path, std::string* error) {
    std::string pattern = beside + ".XXXXXX";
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

bool PrivateCopy::Create(const std::string& bytes, std::string* error) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/update-many.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {  // mode 0700
        *error = "cannot create a temporary directory: " + std::string(strerror(errno));
        return false;
    }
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
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (!ok) {
        *error = "cannot write the copy of the upgrade file: " + std::string(strerror(errno));
        Remove();
        return false;
    }
    return true;
}

void PrivateCopy::Remove() {
    if (!path_.empty()) unlink(path_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
    path_.clear();
    dir_.clear();
}

struct Runner::State {
    struct Child {
        std::size_t run;
        pid_t pid;
        int fd;
        bool terminated = false;  // SIGTERM sent
        std::chrono::steady_clock::time_point killAt;
    };
    std::vector<Child> children;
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
        gCaught[i] = state_->saved[i].sa_handler != SIG_IGN;
        if (gCaught[i]) sigaction(kInterrupts[i], &sa, nullptr);
    }
    sa.sa_handler = OnChild;
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, &state_->savedChild);
    struct sigaction pipeWas {};
    sigaction(SIGPIPE, nullptr, &pipeWas);
    gPipeIgnored = pipeWas.sa_handler == SIG_IGN;
    signal(SIGPIPE, SIG_IGN);  // a closed standard output must not end the batch unreported
}

Runner::~Runner() {
    // Children still running at this point (only on an early exit) are interrupted and reaped.
    InterruptAll();
    for (const State::Child& c : state_->children) {
        waitpid(c.pid, nullptr, 0);
        close(c.fd);
    }
    for (int i = 0; i < 3; ++i) sigaction(kInterrupts[i], &state_->saved[i], nullptr);
    sigaction(SIGCHLD, &state_->savedChild, nullptr);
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

    int out[2];
    if (pipe(out) != 0) {
        *error = std::string("cannot create a pipe: ") + strerror(errno);
        return false;
    }
    SetCloseOnExec(out[0]);
    SetCloseOnExec(out[1]);  // the child's copies on 1 and 2 are made by dup2, without it
    fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) {
        *error = std::string("cannot open /dev/null: ") + strerror(errno);
        close(out[0]);
        close(out[1]);
        return false;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // A process group of its own: a Ctrl-C on the terminal reaches update-many alone, which
        // hands it on once. Should update-many die, the run gets SIGINT and releases its port.
        setpgid(0, 0);
#ifdef __linux__
        prctl(PR_SET_PDEATHSIG, SIGINT);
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
    close(null);
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        *error = std::string("cannot start a process: ") + strerror(saved);
        return false;
    }
    setpgid(pid, pid);  // also here, so that an interrupt right now finds the group
    state_->children.push_back({run, pid, out[0], false, {}});
    return true;
}

void Runner::Wait(int timeoutMs, const std::function<void(std::size_t, const char*, std::size_t)>& output,
                  std::vector<RunEnd>* ended) {
    std::vector<pollfd> fds;
    fds.push_back({gWake[0], POLLIN, 0});
    for (const State::Child& c : state_->children)
        if (c.fd >= 0) fds.push_back({c.fd, POLLIN, 0});
    if (gInterrupted == 0 || !state_->children.empty()) {
        if (poll(fds.data(), static_cast<nfds_t>(fds.size()), timeoutMs) < 0 && errno != EINTR) return;
    }
    char drain[64];
    while (read(gWake[0], drain, sizeof drain) > 0) {
    }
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
    const auto now = std::chrono::steady_clock::now();
    for (State::Child& c : state_->children)
        if (c.terminated && now >= c.killAt) kill(-c.pid, SIGKILL);
    for (std::size_t i = 0; i < state_->children.size();) {
        State::Child& c = state_->children[i];
        int status = 0;
        const pid_t r = waitpid(c.pid, &status, WNOHANG);
        if (r != c.pid) {
            ++i;
            continue;
        }
        // What it wrote just before its end: at most what a pipe holds, unless something it
        // started keeps writing.
        for (int n = 0; n < 64 && slice(c); ++n) {
        }
        if (c.fd >= 0) close(c.fd);
        RunEnd end;
        end.run = c.run;
        end.exited = WIFEXITED(status);
        end.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        ended->push_back(end);
        state_->children.erase(state_->children.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

bool Runner::Interrupted() const { return gInterrupted != 0; }

void Runner::InterruptAll() {
    for (const State::Child& c : state_->children) kill(-c.pid, SIGINT);
}

void Runner::Terminate(std::size_t run) {
    for (State::Child& c : state_->children) {
        if (c.run != run || c.terminated) continue;
        kill(-c.pid, SIGTERM);
        c.terminated = true;
        c.killAt = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    }
}

std::size_t Runner::Running() const { return state_->children.size(); }

}  // namespace many
