/*
 * Runs child programs for end-to-end tests, captures what they print, and plays the host on a
 * serial line. A Process forks the child and starts a pump thread that moves stdout and stderr
 * into strings under mutex_, with changed_ waking whoever waits for text or for the end. Reaping
 * goes through one function, so a pid that has been collected is not waited for twice. Simulator
 * puts a Process beside a temporary directory and stores the final result in result_, from which
 * later calls are answered. HostPort stands apart from both and works on a terminal path through a
 * non-blocking descriptor and poll.
 */
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "image_text.h"

namespace e2e {

std::string SimTargetPath() { return E2E_SIMTARGET; }
std::string UpdatePath() { return E2E_UPDATE; }
std::string UpdateFirstReleasePath() { return E2E_UPDATE_FIRST_RELEASE; }
std::string SourceDir() { return E2E_SOURCE_DIR; }

// The steady clock does not jump when the system time is set, so deadlines built from this value
// hold. Fractions of a millisecond are kept.
double NowMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

namespace {

// With SIGPIPE ignored, a write to the stdin of a child that has already exited fails with EPIPE
// instead of ending the test process. The setting is process-wide, so it is made once, from Start.
void IgnoreSigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

// Falls back to the path as given when it cannot be resolved, for instance because it does not
// exist, so a caller can still compare it.
std::string Resolve(const std::string& path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) != nullptr) return resolved;
    return path;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TempDir

TempDir::TempDir() {
    // An empty TMPDIR counts as unset; otherwise the directory would be made directly under the
    // root.
    const char* base = getenv("TMPDIR");
    const std::string root = (base != nullptr && *base != '\0') ? base : "/tmp";
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::string pattern = root + "/e2e-XXXXXX";
        // mkdtemp overwrites the X characters in place, so it needs a writable buffer that ends in
        // a NUL.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        // A failure leaves path_ empty, which is what ok() tests.
        if (mkdtemp(buffer.data()) == nullptr) return;
        std::string made(buffer.data());
        // The random part can spell "COM" by chance, as in e2e-aCOMx1; that directory is removed
        // and another name drawn, up to 20 times. If the root itself holds "COM", a new draw
        // cannot help, so the first name is taken.
        if (made.find("COM") == std::string::npos || root.find("COM") != std::string::npos) {
            path_ = made;
            return;
        }
        rmdir(made.c_str());
    }
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    // The overload with an error code is used because an exception must not leave a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::WriteFile(const std::string& name, const std::string& content) const {
    const std::string path = File(name);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    return path;
}

// A missing file gives a stream with nothing to copy, so the result is empty and cannot be told
// from an empty file.
std::string TempDir::ReadFile(const std::string& name) const {
    std::ifstream file(File(name), std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// ---------------------------------------------------------------------------------------------
// Process

Process::Process(const std::string& program, const std::vector<std::string>& args, Stdin in,
                 const std::string& cwd) {
    Start(program, args, in == Stdin::Pipe, cwd);
}

Process::Process(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                 const std::string& cwd) {
    Start(program, args, true, cwd);
    if (!ok()) return;
    // Writing from a thread keeps the constructor from blocking when the input is larger than the
    // pipe holds, so the caller gets to Wait and its time limit. The input is captured by value
    // because the caller's string may be gone before the thread is done.
    feeder_ = std::thread([this, input] {
        Write(input);
        CloseStdin();
    });
}

// On success pid_, the parent's pipe ends and the pump thread are set; on failure error_ is set
// and pid_ stays -1, so ok() is false and no thread runs.
void Process::Start(const std::string& program, const std::vector<std::string>& args, bool stdinPipe,
                    const std::string& cwd) {
    IgnoreSigpipe();
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    // Close-on-exec keeps these descriptors out of other children, where a stray write end would
    // delay end of file. With /dev/null, in[1] stays -1, so stdin_ does too and Write returns
    // false.
    if ((stdinPipe ? pipe2(in, O_CLOEXEC) : (in[0] = open("/dev/null", O_RDONLY | O_CLOEXEC))) < 0 ||
        pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        // The message is built before the descriptors are closed, since close may change errno.
        error_ = std::string("pipe: ") + std::strerror(errno);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            if (fd >= 0) close(fd);
        return;
    }
    // Everything the child needs is prepared before fork: it only calls async-signal-safe
    // functions until exec.
    std::vector<char*> argv;
    // argv points into these strings, so the vector must be complete before the first pointer is
    // taken; growing it later could move them.
    std::vector<std::string> storage;
    storage.push_back(program);
    storage.insert(storage.end(), args.begin(), args.end());
    for (auto& s : storage) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    const char* dir = cwd.empty() ? nullptr : cwd.c_str();

    startSeconds_ = NowMs() / 1000;
    const pid_t pid = fork();
    if (pid < 0) {
        error_ = std::string("fork: ") + std::strerror(errno);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            if (fd >= 0) close(fd);
        return;
    }
    if (pid == 0) {
        // With a group of its own, a signal to -pid also reaches the processes that the child
        // starts.
        setpgid(0, 0);
        // The copies made by dup2 do not carry close-on-exec, so 0, 1 and 2 survive the exec while
        // the originals close.
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // _exit skips the exit handlers and buffered output copied from the parent. A bad
        // directory shows as exit status 126 and a failed exec as 127; the fork worked in both
        // cases, so ok() is still true.
        if (dir != nullptr && chdir(dir) != 0) _exit(126);
#ifdef __linux__
        // Descriptors that the test process opened without close-on-exec would otherwise be
        // inherited and show up in OpenFiles.
        close_range(3, ~0U, 0);
#endif
        // An ignored signal stays ignored across exec, so the program gets the default back.
        signal(SIGPIPE, SIG_DFL);
        execv(argv[0], argv.data());
        const char message[] = "exec failed\n";
        (void)!write(2, message, sizeof message - 1);
        _exit(127);
    }
    setpgid(pid, pid);  // also here, so the group exists before any kill of it
    pid_ = pid;
    // The parent must drop the child's ends: while it held a write end itself, the pump would not
    // see end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    pump_ = std::thread([this] { Pump(); });
}

// Runs on its own thread until both streams end, a stop is asked for, or poll fails. Reading all
// the time keeps the child from blocking on a full pipe while the test waits for something else.
void Process::Pump() {
    bool outOpen = true;
    bool errOpen = true;
    char buffer[65536];
    while (outOpen || errOpen) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopPump_) break;
        }
        // poll skips a negative descriptor, so a stream that has ended drops out. The 50 ms limit
        // bounds how long a stop request goes unseen.
        pollfd fds[2] = {{outOpen ? stdout_ : -1, POLLIN, 0}, {errOpen ? stderr_ : -1, POLLIN, 0}};
        const int r = poll(fds, 2, 50);
        if (r < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // A hang-up is answered with a read as well, because bytes may still be in the pipe;
            // the read that returns 0 marks the end.
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            if (n <= 0) {
                (i == 0 ? outOpen : errOpen) = false;
            } else {
                (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
            }
        }
        changed_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Set after the loop, so the end of stdout alone does not set it while stderr is still open.
    // Waiters are woken to look at the output one last time.
    outEnded_ = true;
    changed_.notify_all();
}

Process::~Process() {
    // The order matters: killing the child makes a blocked feeder write fail, so the feeder can be
    // joined; stdin is closed after that, and the output descriptors once the pump no longer polls
    // them.
    if (pid_ > 0 && !reaped_) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        Reap(true);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopPump_ = true;
    }
    if (feeder_.joinable()) feeder_.join();
    CloseStdin();
    if (pump_.joinable()) pump_.join();
    if (stdout_ >= 0) close(stdout_);
    if (stderr_ >= 0) close(stderr_);
}

std::string Process::Output() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::string Process::Errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

// Searches everything printed since the start, so text that has already been seen returns true at
// once. The end of the output also ends the wait, and the last search then decides the result.
bool Process::WaitForOutput(const std::string& text, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&] { return out_.find(text) != std::string::npos || outEnded_; });
    return out_.find(text) != std::string::npos;
}

bool Process::Write(const std::string& bytes) {
    int fd;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The descriptor is copied under the lock but written to outside it. A write that blocks
        // on a full pipe while holding mutex_ would stop the pump from storing output.
        fd = stdin_;
    }
    return fd >= 0 && WriteAll(fd, bytes);
}

void Process::CloseStdin() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stdin_ >= 0) close(stdin_);
    // With -1 stored, a second call does nothing and a later Write returns false.
    stdin_ = -1;
}

std::vector<std::string> Process::OpenFiles() const {
    std::vector<std::string> files;
    if (pid_ <= 0) return files;
    const std::string dirPath = "/proc/" + std::to_string(pid_) + "/fd";
    DIR* dir = opendir(dirPath.c_str());
    if (dir == nullptr) return files;
    while (dirent* entry = readdir(dir)) {
        // Skips "." and ".."; the other entries are descriptor numbers.
        if (entry->d_name[0] == '.') continue;
        char target[PATH_MAX];
        const std::string fdPath = dirPath + "/" + entry->d_name;
        // readlink adds no terminating NUL, so the returned length is used. A descriptor may close
        // between the listing and this call, and is then left out.
        const ssize_t n = readlink(fdPath.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        files.emplace_back(target, static_cast<std::size_t>(n));
    }
    closedir(dir);
    return files;
}

bool Process::HoldsOpen(const std::string& path) const {
    const std::string wanted = Resolve(path);
    for (const std::string& file : OpenFiles())
        if (file == wanted || file == path) return true;
    return false;
}

// Collects the exit status once and remembers it. The kernel may reuse a pid after it is
// collected, hence the early return. Without blocking, waitpid gives 0 for a child that still
// runs, and nothing is changed.
bool Process::Reap(bool block) {
    if (pid_ <= 0 || reaped_) return reaped_;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        reaped_ = true;
        status_ = status;
        // This is the time of collection, which lags the real end by up to the caller's polling
        // interval.
        endSeconds_ = NowMs() / 1000;
    }
    return reaped_;
}

// Also collects a child that has ended, so a following Wait(0) finds the status stored and does
// not count as a timeout.
bool Process::Running() { return pid_ > 0 && !Reap(false); }

void Process::Signal(int sig) {
    if (pid_ > 0 && !reaped_) kill(-pid_, sig);
}

// Stdin is not closed until the child has ended, so a child that reads to end of input needs
// CloseStdin first or runs into the bound. Further calls return the stored status and output
// again.
RunResult Process::Wait(int timeoutMs) {
    RunResult result;
    if (pid_ <= 0) {
        result.err = error_;
        return result;
    }
    result.started = true;
    const double deadline = NowMs() + timeoutMs;
    while (!Reap(false) && NowMs() < deadline) SleepMs(2);
    // The loop tries Reap before it looks at the clock, so even a bound of 0 accepts a child that
    // has already ended.
    if (!reaped_) {
        timedOut_ = true;
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        Reap(true);
    }
    if (feeder_.joinable()) feeder_.join();  // its writes fail once the child is gone
    CloseStdin();
    // The output ends when the pipes close; a straggler that holds them is not waited for.
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // A process started by the child may have inherited the pipes and keep them open. After
        // two seconds the pump is told to stop and whatever is left of the group is killed.
        if (!changed_.wait_for(lock, std::chrono::seconds(2), [&] { return outEnded_; })) {
            stopPump_ = true;
            lock.unlock();
            kill(-pid_, SIGKILL);
        }
    }
    if (pump_.joinable()) pump_.join();

    result.timedOut = timedOut_;
    // Just one of the two branches applies: a child killed by SIGKILL keeps exitCode at -1 and has
    // signal 9.
    if (WIFEXITED(status_)) result.exitCode = WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) result.signal = WTERMSIG(status_);
    result.seconds = endSeconds_ - startSeconds_;
    std::lock_guard<std::mutex> lock(mutex_);
    result.out = out_;
    result.err = err_;
    return result;
}

RunResult Run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
    std::unique_ptr<Process> process;
    // An input that is present but empty still gives a pipe, closed at once; without an input,
    // stdin is /dev/null.
    if (options.input)
        process = std::make_unique<Process>(program, args, *options.input, options.cwd);
    else
        process = std::make_unique<Process>(program, args, Process::Stdin::DevNull, options.cwd);
    return process->Wait(options.timeoutMs);
}

// ---------------------------------------------------------------------------------------------
// Simulator

Simulator::Simulator(const std::vector<std::string>& flags, const std::string& linkName, int readyTimeoutMs)
    : Simulator(flags, linkName, {}, nullptr, readyTimeoutMs) {}

Simulator::Simulator(const std::vector<std::string>& flags, const std::string& linkName,
                     const std::vector<std::string>& launcher,
                     const std::function<void(const std::string&)>& prepare, int readyTimeoutMs) {
    if (!dir_.ok()) {
        error_ = "cannot create a temporary directory";
        return;
    }
    // Runs before the launch, so files that the launcher needs can be put in place first.
    if (prepare) prepare(dir_.path());
    link_ = dir_.File(linkName);
    // The launcher's first word becomes the program and the rest come first in the arguments. With
    // {"/usr/bin/env", "A=1"} the program is /usr/bin/env and its arguments are A=1, the
    // simulator's path, --link and so on. execv does not search PATH, so the first word must be a
    // usable path.
    std::vector<std::string> args(launcher.begin() + (launcher.empty() ? 0 : 1), launcher.end());
    if (!launcher.empty()) args.push_back(SimTargetPath());
    const std::string program = launcher.empty() ? SimTargetPath() : launcher.front();
    args.insert(args.end(), {"--link", link_, "--received", receivedPath(), "--max-seconds", "200"});
    args.insert(args.end(), flags.begin(), flags.end());
    if (getenv("E2E_VERBOSE") != nullptr) args.push_back("--verbose");
    process_ = std::make_unique<Process>(program, args);
    if (!process_->ok()) {
        error_ = "cannot start " + program + ": " + process_->error();
        return;
    }
    if (!process_->WaitForOutput("ready\n", readyTimeoutMs)) {
        // Stopping first fills result_, so Log returns the complete stderr for the message.
        Stop(1000);
        error_ = "simtarget did not get ready: " + Log();
        return;
    }
    ready_ = true;
}

Simulator::~Simulator() {
    // The child is ended here, before the members are destroyed, so the directory is still there
    // while it shuts down.
    if (process_) Stop();
}

std::string Simulator::Log() const {
    if (result_) return result_->err;
    return process_ ? process_->Errors() : std::string();
}

bool Simulator::WaitForOutput(const std::string& text, int timeoutMs) const {
    return process_ && !result_ && process_->WaitForOutput(text, timeoutMs);
}

void Simulator::Signal(int sig) {
    if (process_ && !result_) process_->Signal(sig);
}

bool Simulator::LinkExists() const {
    struct stat st{};
    // lstat looks at the link itself, so a link whose terminal has gone still counts as existing.
    return lstat(link_.c_str(), &st) == 0;
}

// Death by a signal also gives -1, because exitCode is then not set.
int Simulator::WaitExit(int timeoutMs) {
    if (result_) return result_->exitCode;
    if (!process_) return -1;
    const double deadline = NowMs() + timeoutMs;
    while (process_->Running()) {
        if (NowMs() >= deadline) return -1;
        SleepMs(5);
    }
    result_ = process_->Wait(0);
    return result_->exitCode;
}

int Simulator::Stop(int graceMs) {
    if (result_) return result_->exitCode;
    if (!process_) return -1;
    process_->Signal(SIGTERM);
    const double deadline = NowMs() + graceMs;
    while (process_->Running() && NowMs() < deadline) SleepMs(5);
    // If the grace time ran out, the bound of 0 makes Wait kill the group at once; otherwise it
    // just gathers status and output.
    result_ = process_->Wait(0);
    if (getenv("E2E_VERBOSE") != nullptr) std::fprintf(stderr, "%s", result_->err.c_str());
    return result_->exitCode;
}

// ---------------------------------------------------------------------------------------------
// Bytes and image texts

std::string ExpectedTransfer(const std::string& imageText) {
    // fmemopen may refuse a buffer of size 0, so empty text is answered here.
    if (imageText.empty()) return std::string();
    std::string copy = imageText;
    std::FILE* file = fmemopen(&copy[0], copy.size(), "rb");
    if (file == nullptr) return std::string();
    const std::vector<std::uint8_t> image = imagetext::ReadImage(file);
    std::fclose(file);
    const std::vector<std::uint8_t> stream = imagetext::RecordStream(image);
    return std::string(stream.begin(), stream.end());
}

std::string ImageText(const std::string& bytes) {
    std::string text;
    char value[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Without the cast a byte of 0xFF would be sign-extended where char is signed, and print
        // as "FFF" in this buffer.
        std::snprintf(value, sizeof value, "%02X", static_cast<unsigned char>(bytes[i]));
        text += value;
        // 17 bytes give a line of 16 values and a line of one, both ended by a newline; 16 bytes
        // give one line and no empty one after it.
        text += (i % 16 == 15 || i + 1 == bytes.size()) ? '\n' : ' ';
    }
    return text;
}

bool WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as a failure, so the loop cannot spin without progress.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string Hex(const std::string& bytes) {
    std::string text;
    char value[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(value, sizeof value, "%02X", static_cast<unsigned char>(bytes[i]));
        if (i != 0) text += ' ';
        text += value;
    }
    return text;
}

std::string Record(std::uint8_t length, std::uint8_t fill) {
    std::string record(1, static_cast<char>(length));
    // Length 2 gives 36 further bytes, 37 in all; length 255 gives 4085. The fill wraps at 256, so
    // 0xFE continues with 0xFF and 0x00.
    const std::size_t rest = static_cast<std::size_t>(length) * 16 + 4;
    for (std::size_t i = 0; i < rest; ++i) record += static_cast<char>(static_cast<std::uint8_t>(fill + i));
    return record;
}

// ---------------------------------------------------------------------------------------------
// HostPort

bool HostPort::Open(const std::string& path) {
    Close();
    hungUp_ = false;
    // O_NONBLOCK lets the open return without waiting for a carrier, and O_NOCTTY keeps the port
    // from becoming the controlling terminal.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    termios t{};
    if (!isatty(fd) || flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0 || tcgetattr(fd, &t) != 0) {
        close(fd);
        return false;
    }
    // Raw mode turns off echo, line editing and newline translation, so the bytes pass unchanged.
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        ioctl(fd, TIOCNXCL);
        close(fd);
        return false;
    }
    int lines = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd, TIOCMBIS, &lines);  // a pseudo-terminal has no modem lines: not an error
    fd_ = fd;
    return true;
}

void HostPort::Close() {
    if (fd_ < 0) return;
    // The exclusive mark belongs to the terminal, not to this descriptor, so it is cleared before
    // the close; it could otherwise turn away later openings while another holder keeps the
    // terminal alive.
    ioctl(fd_, TIOCNXCL);
    close(fd_);
    fd_ = -1;
}

bool HostPort::Write(const std::string& bytes) {
    std::size_t done = 0;
    const double deadline = NowMs() + 10000;
    while (fd_ >= 0 && done < bytes.size()) {
        const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        // A full terminal buffer gives EAGAIN; the loop then waits for room, until ten seconds
        // after the call began.
        if (n < 0 && (errno == EAGAIN || errno == EINTR) && NowMs() < deadline) {
            pollfd p{fd_, POLLOUT, 0};
            poll(&p, 1, 50);
            continue;
        }
        return false;
    }
    return fd_ >= 0;
}

std::string HostPort::Read(std::size_t count, int timeoutMs) {
    std::string data;
    if (fd_ < 0) return data;
    double deadline = NowMs() + timeoutMs;
    char buffer[4096];
    while (data.size() < count) {
        const double left = deadline - NowMs();
        if (left <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        // The added millisecond rounds up: with 0.4 ms left, poll would otherwise get 0 and the
        // loop would spin.
        const int r = poll(&p, 1, static_cast<int>(left) + 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;  // the deadline check ends it
        // At most the missing bytes are taken, so what follows stays in the terminal for the next
        // call.
        const std::size_t want = std::min(sizeof buffer, count - data.size());
        const ssize_t n = read(fd_, buffer, want);
        if (n > 0) {
            data.append(buffer, static_cast<std::size_t>(n));
            // The limit starts again with new data, so a slow but steady sender can take longer
            // than timeoutMs in all.
            deadline = NowMs() + timeoutMs;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        hungUp_ = true;  // read of 0 or EIO: the other side is gone
        break;
    }
    return data;
}

std::string HostPort::ReadUntilSilent(int silenceMs, int maxMs) {
    std::string data;
    const double end = NowMs() + maxMs;
    while (NowMs() < end) {
        const std::string more = Read(65536, silenceMs);
        data += more;
        // A full block of 65536 bytes says nothing about silence, so another is read.
        if (more.size() < 65536 || hungUp_) break;  // ended by silence, not by the count
    }
    return data;
}

}  // namespace e2e
