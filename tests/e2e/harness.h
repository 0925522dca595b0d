// End-to-end test harness: the simulated target, the program under test, and a plain host
// side of the serial line.
//
// Every wait here is bounded and every child is killed (its whole process group) when a bound
// runs out or its owner goes out of scope, so a failing test never hangs.
//
// Typical use:
//
//   e2e::Simulator sim({"--boot-reply", "4F 4B 0D 0A"});          // link <tmp>/ttysim
//   ASSERT_TRUE(sim.ok()) << sim.error();
//   const std::string image = sim.WriteFile("image.txt", "01 00 11 22 ...");
//   e2e::RunResult r = e2e::Run(e2e::UpdatePath(), {image, "-COM", sim.link()});
//   EXPECT_EQ(r.exitCode, 0) << r.out;
//   EXPECT_EQ(sim.WaitExit(5000), 0);                                // host closed after loading
//   EXPECT_EQ(sim.Received(), e2e::ExpectedTransfer(sim.ReadFile("image.txt")));
//
// Pause prompt with the port still held:
//
//   e2e::Process p(e2e::UpdatePath(), {image, "-COM", sim.link()}, e2e::Process::Stdin::Pipe);
//   ASSERT_TRUE(p.WaitForOutput("Press any key", 20000)) << p.Output();
//   EXPECT_TRUE(p.HoldsOpen(sim.link()));
//   EXPECT_FALSE(p.HoldsOpen(image));
//   p.Write("x");
//   e2e::RunResult r = p.Wait(5000);
#ifndef UPDATE_TESTS_E2E_HARNESS_H
#define UPDATE_TESTS_E2E_HARNESS_H

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// Binaries under test and source locations, fixed at build time.
std::string SimTargetPath();          // build/tools/simtarget
std::string UpdatePath();             // build/update (current profile)
std::string UpdateFirstReleasePath(); // build/first-release/update
std::string SourceDir();              // the project's source tree (examples/ etc.)

// The exit status of the program's -1, as a parent sees it.
constexpr int kExitFailure = 255;

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on destruction. Its
// path never holds the text "COM", so a link name decides whether a port text holds it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    // Path of `name` inside the directory.
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    // Writes `content` to `name` (bytes as they are) and returns its path.
    std::string WriteFile(const std::string& name, const std::string& content) const;
    // Contents of `name`; empty if it is missing.
    std::string ReadFile(const std::string& name) const;

private:
    std::string path_;
};

// How a run ended.
struct RunResult {
    bool started = false;   // fork/exec worked
    bool timedOut = false;  // killed because the bound ran out
    int exitCode = -1;      // 0..255 when it exited (the program's -1 is kExitFailure); -1 otherwise
    int signal = 0;         // the signal that ended it, 0 if it exited
    std::string out;        // everything on its stdout
    std::string err;        // everything on its stderr
    double seconds = 0;     // from start to end
};

// A child process with stdout and stderr captured in full by a reader thread, and stdin from
// /dev/null, from given bytes (then end of input), or from a pipe that the test writes to.
// Runs in a process group of its own; the destructor kills the group and reaps the child.
class Process {
public:
    enum class Stdin { DevNull, Pipe };

    // Starts `program` with `args` (argv[0] is `program`). With Stdin::Pipe, write to it with
    // Write and end it with CloseStdin (or leave it open). `cwd` empty: the caller's.
    Process(const std::string& program, const std::vector<std::string>& args, Stdin in = Stdin::DevNull,
            const std::string& cwd = "");
    // Starts with stdin fed `input` and then closed (written by a helper thread).
    Process(const std::string& program, const std::vector<std::string>& args, const std::string& input,
            const std::string& cwd = "");
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool ok() const { return pid_ > 0; }
    const std::string& error() const { return error_; }
    pid_t pid() const { return pid_; }

    // Output so far.
    std::string Output() const;
    std::string Errors() const;
    // Waits until stdout contains `text`; false after `timeoutMs` or when the child's stdout
    // has ended without it.
    bool WaitForOutput(const std::string& text, int timeoutMs) const;

    // Writes bytes to the child's stdin (Stdin::Pipe only); false if that failed.
    bool Write(const std::string& bytes);
    void CloseStdin();

    // Targets of the child's open file descriptors (readlink of /proc/<pid>/fd/N, Linux).
    std::vector<std::string> OpenFiles() const;
    // Whether the child holds `path` open; symbolic links are resolved first, so the link of
    // the simulator matches the /dev/pts/N that it names.
    bool HoldsOpen(const std::string& path) const;

    // Whether the child is still running (not yet reaped).
    bool Running();
    // Waits for the child to end, at most `timeoutMs`; kills it (SIGKILL to its group) when
    // the bound runs out. Collects all of its output. Safe to call more than once.
    RunResult Wait(int timeoutMs);
    // Sends `sig` to the child's process group.
    void Signal(int sig);

private:
    void Start(const std::string& program, const std::vector<std::string>& args, bool stdinPipe,
               const std::string& cwd);
    void Pump();
    bool Reap(bool block);

    pid_t pid_ = -1;
    std::string error_;
    int stdin_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    double startSeconds_ = 0;
    double endSeconds_ = 0;
    bool timedOut_ = false;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string out_;
    std::string err_;
    bool outEnded_ = false;
    bool stopPump_ = false;
    std::thread pump_;
    std::thread feeder_;
};

// Options of a run to completion.
struct RunOptions {
    std::optional<std::string> input;  // bytes on stdin then end of input; none: /dev/null
    int timeoutMs = 60000;             // then the program is killed and timedOut set
    std::string cwd;
};

// Runs a program to completion with its output captured.
RunResult Run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {});

// The simulated target (tools/simtarget) in a fresh temporary directory: it publishes its
// pseudo-terminal as <dir>/<linkName> and keeps the record bytes in <dir>/received.bin.
// `flags` are simtarget's own (see `simtarget --help`); the harness adds --link, --received
// and --max-seconds 200 (a later --max-seconds in `flags` wins). The first-release profile
// takes a port text without "COM" as a port number, so use a name such as "COM-sim" there.
class Simulator {
public:
    explicit Simulator(const std::vector<std::string>& flags = {}, const std::string& linkName = "ttysim",
                       int readyTimeoutMs = 10000);
    // The same, with simtarget started through `launcher` (a wrapper program and its words,
    // which come before simtarget's path), after `prepare` has been given the fresh directory.
    Simulator(const std::vector<std::string>& flags, const std::string& linkName,
              const std::vector<std::string>& launcher, const std::function<void(const std::string&)>& prepare,
              int readyTimeoutMs = 10000);
    ~Simulator();  // stops the simulator, then removes the directory
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // With the environment variable E2E_VERBOSE set, the simulator traces (--verbose) and its
    // trace is printed on stderr when it is stopped.

    // Started and "ready" (the link exists).
    bool ok() const { return ready_; }
    const std::string& error() const { return error_; }

    const std::string& dir() const { return dir_.path(); }
    const std::string& link() const { return link_; }  // the port text to give the program
    std::string receivedPath() const { return dir_.File("received.bin"); }
    const TempDir& tempDir() const { return dir_; }
    std::string WriteFile(const std::string& name, const std::string& content) const {
        return dir_.WriteFile(name, content);
    }
    std::string ReadFile(const std::string& name) const { return dir_.ReadFile(name); }

    // Bytes received in the record phase so far.
    std::string Received() const { return dir_.ReadFile("received.bin"); }
    // The simulator's stderr so far (its diagnostics; add "--verbose" to the flags for a trace).
    std::string Log() const;
    // Whether the link currently exists.
    bool LinkExists() const;
    // Waits until the simulator's stdout holds `text` ("ready\n", then "again\n" for each
    // start over of --start-over); false after `timeoutMs`.
    bool WaitForOutput(const std::string& text, int timeoutMs) const;
    // Sends `sig` to the simulator (SIGUSR1: start over, with --start-over).
    void Signal(int sig);

    // Waits up to `timeoutMs` for the simulator to exit by itself: its exit status, or -1 if
    // it is still running (it is left running then).
    int WaitExit(int timeoutMs);
    // SIGTERM, then SIGKILL after `graceMs`. Returns its exit status (or -1 if killed).
    int Stop(int graceMs = 3000);

private:
    TempDir dir_;
    std::string link_;
    std::string error_;
    bool ready_ = false;
    std::unique_ptr<Process> process_;
    std::optional<RunResult> result_;
};

// The bytes a loader receives for the upgrade file text `imageText` ("%2X" values as the
// program reads them; records back to back, as imagetext::RecordStream gives them).
std::string ExpectedTransfer(const std::string& imageText);
// Upgrade file text for `bytes`, 16 values a line.
std::string ImageText(const std::string& bytes);
// "4F 4B 0D 0A" for readable assertion messages.
std::string Hex(const std::string& bytes);
// Writes all of bytes to the blocking descriptor fd, again after a signal; false on a failure.
bool WriteAll(int fd, const std::string& bytes);
// One image record: length byte L, then 16 * L + 4 bytes of `fill` + i.
std::string Record(std::uint8_t length, std::uint8_t fill = 0);

// The host side of the serial line as the program opens it, for tests that talk to the
// simulator directly or hold a port: open(O_RDWR | O_NOCTTY | O_NONBLOCK), flock(LOCK_EX |
// LOCK_NB), TIOCEXCL, raw 8N1 at 115200; close clears TIOCEXCL.
class HostPort {
public:
    HostPort() = default;
    ~HostPort() { Close(); }
    HostPort(const HostPort&) = delete;
    HostPort& operator=(const HostPort&) = delete;

    // False if the path is missing, not a terminal, or locked by another holder.
    bool Open(const std::string& path);
    bool IsOpen() const { return fd_ >= 0; }
    void Close();
    bool Write(const std::string& bytes);
    // Reads until `count` bytes have come or `timeoutMs` has passed since the last byte
    // (or since the call, before the first). Stops early on a hang-up (see HungUp).
    std::string Read(std::size_t count, int timeoutMs);
    // Reads until `silenceMs` pass without a byte, at most `maxMs` in all.
    std::string ReadUntilSilent(int silenceMs, int maxMs = 30000);
    // The last read saw the other side go away.
    bool HungUp() const { return hungUp_; }

private:
    int fd_ = -1;
    bool hungUp_ = false;
};

// Milliseconds on a monotonic clock.
double NowMs();
void SleepMs(int ms);

}  // namespace e2e

#endif
