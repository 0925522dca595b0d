// The operating system under update-many: starting the runs of `update` and reading what they
// print, the interrupt, the terminal, the private copy of the upgrade file and file renames.
// system_posix.cpp and system_win32.cpp are the only files that know the system.
#ifndef UPDATE_MANY_SYSTEM_H
#define UPDATE_MANY_SYSTEM_H

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace many {

// The `update` program of this build: the file "update" (Windows: "update.exe") in the
// directory of the running update-many.
std::string UpdateProgramPath(const char* argv0);

// Raises the soft limit of open files to the hard limit, and counts the descriptors that are
// still free under it (Windows, which has no such limit: a number beyond any batch).
std::size_t FreeDescriptors();

// What tells the device that `update` opens for a device path: on POSIX the file behind it
// (links followed), "" when there is none; on Windows the name as Windows reads it.
std::string DeviceIdentity(const std::string& devicePath);

// Standard output is a terminal (on Windows, a console). Its size, with defaults of 80 x 24.
bool OutputIsTerminal();
void TerminalSize(int* width, int* height);

// Writes all of `size` bytes to standard output, through interrupted and partial writes.
// False when standard output is broken (a closed pipe, a full disk).
bool WriteOutput(const char* data, std::size_t size);

// Draws the table in place, over the `*rows` lines drawn before, and counts the lines now in
// use in `*rows`. Returns the bytes to write to standard output for it (escape sequences on a
// terminal), or "" when it drew the table itself (the console functions of Windows).
std::string DrawTable(const std::vector<std::string>& lines, int* rows);

// This user may open the serial device `name` for reading and writing now (POSIX: its mode and
// group allow it; udev may still be setting them just after it appears). Opens nothing.
bool PortReady(const std::string& name);

// What a path names now.
bool IsDirectory(const std::string& path);
// Both paths name one existing file (through links too).
bool SameFile(const std::string& a, const std::string& b);
// A device rather than a file: on POSIX an existing file that is neither a regular file nor a
// directory (/dev/null, a FIFO); on Windows a reserved device name (NUL, COM9.jsonl).
bool NamesDevice(const std::string& path);
// `name` in folder `dir` ("dir/name"; on Windows "dir\name" under a \\?\ path, which takes no
// forward slash).
std::string JoinPath(const std::string& dir, const std::string& name);
// The directory part of a path ("." for a bare name).
std::string DirectoryOf(const std::string& path);

// Creates `path` and its missing parents.
bool MakeDirectories(const std::string& path, std::string* error);
// Renames `from` to `to`, replacing `to` in one step. On Windows a rename refused because
// another program holds the file is retried for a few seconds.
bool RenameOver(const std::string& from, const std::string& to, std::string* error);

// Creates a new file beside `beside` under a name no one can guess (`beside` followed by a
// dot and random characters), exclusively and for this process alone: no run inherits it.
std::FILE* CreateExclusiveBeside(const std::string& beside, std::string* path, std::string* error);
// Creates or empties a log file, open for writing; no run inherits it.
std::FILE* OpenLogFile(const std::string& path, std::string* error);

// A file readable by this user alone, in a directory of its own under the system's temporary
// directory; both removed by Remove or on destruction.
class PrivateCopy {
public:
    PrivateCopy() = default;
    ~PrivateCopy() { Remove(); }
    PrivateCopy(const PrivateCopy&) = delete;
    PrivateCopy& operator=(const PrivateCopy&) = delete;

    bool Create(const std::string& bytes, std::string* error);
    const std::string& path() const { return path_; }
    void Remove();

private:
    std::string dir_;
    std::string path_;
};

// How a run ended.
struct RunEnd {
    std::size_t run = 0;
    bool exited = true;         // false: ended by a signal
    long long status = 0;       // the exit status, or 128 + the signal
};

// Runs children with standard input from the null device and standard output and error into
// one pipe each, and nothing else inherited. Catches the interrupt (SIGINT, SIGTERM, SIGHUP;
// the console's Ctrl-C, Ctrl-Break, close, log-off and shutdown) for the whole program from
// its construction on. SIGINT and SIGHUP ignored when the program started stay ignored, here
// and in the children (a background job of a script, nohup); SIGTERM is always caught.
// SIGTERM and SIGHUP end the runs with SIGTERM, SIGINT hands SIGINT on.
class Runner {
public:
    Runner();
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Starts `program` with `args` (argv[0] is `program`) as run number `run`.
    bool Start(std::size_t run, const std::string& program, const std::vector<std::string>& args,
               std::string* error);
    // Waits up to `timeoutMs` for output, an end or the interrupt; hands over the output that
    // has come, in order per run and in bounded slices taken from each run in turn, and the
    // runs that have ended (their output all handed over).
    void Wait(int timeoutMs, const std::function<void(std::size_t run, const char* data, std::size_t size)>& output,
              std::vector<RunEnd>* ended);
    // The interrupt has come.
    bool Interrupted() const;
    // Interrupts every running child as Ctrl-C would.
    void InterruptAll();
    // Ends one run: SIGTERM, then SIGKILL after 3 s (Windows: TerminateProcess).
    void Terminate(std::size_t run);
    // The report is in place: on Windows a close of the console, a log-off or a shutdown,
    // whose handler holds the end of the program back until now, may end it.
    void Reported();
    std::size_t Running() const;
    // The open files of update-many that a running run holds (its pipe), beside its log: 0
    // where the runs write into one socket of update-many (Linux) or hold handles (Windows).
    std::size_t DescriptorsPerRun() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace many

#endif
