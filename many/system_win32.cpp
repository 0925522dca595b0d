// Windows: CreateProcess with a command line quoted by the CommandLineToArgvW rules and an
// explicit list of the handles a run inherits, one anonymous pipe and one reader thread per
// run, a job object that ends the runs with update-many, the console's Ctrl-C handler, and the
// console functions (cursor position and fill) for the table.
#define _CRT_RAND_S  // rand_s, for names no one can guess
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601  // PROC_THREAD_ATTRIBUTE_HANDLE_LIST: Windows Vista and later
#endif
#include "many/system.h"

#include "many/log_names.h"
#include "many/options.h"

#ifndef NOMINMAX
#define NOMINMAX  // std::min, not the macro
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace many {

namespace {

// What Windows reports for a program that a Ctrl-C ended.
constexpr DWORD kControlCExit = 0xC000013A;
// How long the runs have after a Ctrl-C before they are ended outright.
constexpr auto kInterruptGrace = std::chrono::seconds(3);
// After a close of the console window, a log-off or a shutdown, Windows ends update-many 5 s
// after its handler was called (at the latest): the runs get 1 s, and the handler holds the
// end back until the report is in place, 4.5 s at most.
constexpr auto kCloseGrace = std::chrono::seconds(1);
constexpr DWORD kCloseWaitMs = 4500;
// The stack that each run's reading thread reserves: a 32-bit update-many has room for
// thousands of them.
constexpr SIZE_T kReaderStack = 64 * 1024;
// What a run holds read and not yet handed over: its reader waits above this, and each Wait
// hands over at most a slice of it, run after run.
constexpr std::size_t kPendingLimit = 64 * 1024;
constexpr std::size_t kSlice = 16 * 1024;
// What update-many reports for a run that it ended.
constexpr DWORD kTerminatedExit = 1;

std::string ProcessTag() { return std::to_string(GetCurrentProcessId()); }

// Random hexadecimal characters from the system's generator.
std::string RandomText(int count) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    while (static_cast<int>(out.size()) < count) {
        unsigned int value = 0;
        if (rand_s(&value) != 0) value = static_cast<unsigned int>(GetTickCount()) * 2654435761u + GetCurrentProcessId();
        for (int i = 0; i < 8 && static_cast<int>(out.size()) < count; ++i, value >>= 4) out += kDigits[value & 15];
    }
    return out;
}

// A C stream over a new file handle that no process inherits.
std::FILE* StreamOf(HANDLE file) {
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_BINARY | _O_WRONLY);
    if (fd < 0) {
        CloseHandle(file);
        return nullptr;
    }
    std::FILE* f = _fdopen(fd, "wb");
    if (f == nullptr) _close(fd);
    return f;
}

std::string SystemError(const char* what) {
    return std::string(what) + " (Windows error " + std::to_string(GetLastError()) + ")";
}

// One argument as CommandLineToArgvW and the C runtime read it back.
std::string Quote(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
    std::string out = "\"";
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < arg.size() && arg[i] == '\\') {
            ++i;
            ++backslashes;
        }
        if (i == arg.size()) {
            out.append(backslashes * 2, '\\');  // before the closing quote
            break;
        }
        if (arg[i] == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        out += arg[i];
    }
    return out + "\"";
}

std::atomic<bool> gInterrupted{false};
std::atomic<bool> gClosing{false};  // the console is closing, or the session ending
std::condition_variable* gWake = nullptr;
HANDLE gReported = nullptr;  // set once the report is in place

// Ctrl-C and Ctrl-Break interrupt the batch. A close, a log-off or a shutdown does too; Windows
// ends the process once this handler returns, so it returns when the report is in place.
BOOL WINAPI OnConsoleControl(DWORD event) {
    const bool closing = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && !closing) return FALSE;
    if (closing) gClosing = true;
    gInterrupted = true;
    if (gWake != nullptr) gWake->notify_all();
    if (closing && gReported != nullptr) WaitForSingleObject(gReported, kCloseWaitMs);
    return TRUE;
}

}  // namespace

std::string UpdateProgramPath(const char*) {
    std::vector<char> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return "update.exe";
        if (n < buffer.size()) break;
        buffer.resize(buffer.size() * 2);
    }
    std::string self(buffer.data());
    const std::size_t slash = self.find_last_of("\\/");
    return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "\\update.exe";
}

bool OutputIsTerminal() {
    DWORD mode = 0;
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    return out != INVALID_HANDLE_VALUE && out != nullptr && GetConsoleMode(out, &mode) != 0;
}

void TerminalSize(int* width, int* height) {
    *width = 80;
    *height = 24;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        *width = info.srWindow.Right - info.srWindow.Left + 1;
        *height = info.srWindow.Bottom - info.srWindow.Top + 1;
    }
}

// Line ends as a console program's text mode writes them, CR LF.
bool WriteOutput(const char* data, std::size_t size) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    std::string text;
    text.reserve(size + size / 16);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) text += '\r';
        text += data[i];
    }
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1 << 20));
        if (!WriteFile(out, p, chunk, &written, nullptr) || written == 0) return false;
        p += written;
        left -= written;
    }
    return true;
}

namespace {
SHORT gTableTop = 0;  // the buffer row of the table's first line
}

// The console functions place each line at its row and blank the rest of it, so the table
// redraws in place on every console, escape sequences or not.
std::string DrawTable(const std::vector<std::string>& lines, int* rows) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(out, &info)) {
        std::string text;
        for (const std::string& line : lines) text += line;
        return text;
    }
    const int count = static_cast<int>(lines.size());
    if (*rows == 0) gTableTop = info.dwCursorPosition.Y;
    const int needed = std::max(*rows, count);
    if (needed > *rows) {
        // Room for the new rows: line feeds at the table's end scroll the buffer as needed.
        COORD end{0, static_cast<SHORT>(std::min<int>(gTableTop + *rows, info.dwSize.Y - 1))};
        SetConsoleCursorPosition(out, end);
        const std::string feeds(static_cast<std::size_t>(needed - *rows), '\n');
        DWORD written = 0;
        WriteConsoleA(out, feeds.data(), static_cast<DWORD>(feeds.size()), &written, nullptr);
        if (GetConsoleScreenBufferInfo(out, &info))
            gTableTop = static_cast<SHORT>(std::max<int>(0, info.dwCursorPosition.Y - needed));
    }
    const DWORD width = static_cast<DWORD>(std::max<SHORT>(info.dwSize.X, 1));
    for (int i = 0; i < needed; ++i) {
        const COORD at{0, static_cast<SHORT>(gTableTop + i)};
        DWORD done = 0;
        FillConsoleOutputCharacterA(out, ' ', width, at, &done);
        FillConsoleOutputAttribute(out, info.wAttributes, width, at, &done);
        if (i >= count) continue;
        std::string text = lines[static_cast<std::size_t>(i)];
        if (!text.empty() && text.back() == '\n') text.pop_back();
        if (text.size() >= width) text.resize(width - 1);
        SetConsoleCursorPosition(out, at);
        WriteConsoleA(out, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
    }
    SetConsoleCursorPosition(out, COORD{0, static_cast<SHORT>(gTableTop + needed)});
    *rows = needed;
    return std::string();
}

// Windows sets a port's access before it announces the port.
bool PortReady(const std::string&) { return true; }

bool IsDirectory(const std::string& path) {
    const DWORD a = GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool SameFile(const std::string& a, const std::string& b) {
    auto identify = [](const std::string& path, BY_HANDLE_FILE_INFORMATION* info) {
        HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        const BOOL ok = GetFileInformationByHandle(h, info);
        CloseHandle(h);
        return ok != 0;
    };
    BY_HANDLE_FILE_INFORMATION ia{}, ib{};
    return identify(a, &ia) && identify(b, &ib) && ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
           ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

bool NamesDevice(const std::string& path) { return WindowsDeviceName(path); }

// The runs' pipes and processes are handles, which have no such limit.
std::size_t FreeDescriptors() { return std::size_t(1) << 20; }

std::string DeviceIdentity(const std::string& devicePath) { return WindowsDeviceKey(devicePath); }

std::string JoinPath(const std::string& dir, const std::string& name) {
    const bool literal = dir.rfind("\\\\?\\", 0) == 0;
    if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) return dir + name;
    return dir + (literal ? "\\" : "/") + name;
}

std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.find_last_of("\\/");
    if (slash == std::string::npos) return path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) + "." : ".";
    if (slash == 0 || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
    return path.substr(0, slash);
}

namespace {

bool Separator(char c) { return c == '\\' || c == '/'; }

// The length of the part of a path that is no folder to create: "C:\", "\", "\\server\share\",
// "\\?\C:\", "\\?\UNC\server\share\" (and "\\.\" paths alike).
std::size_t RootLength(const std::string& path) {
    auto afterParts = [&](std::size_t from, int parts) {
        std::size_t i = from;
        for (int n = 0; n < parts && i < path.size(); ++n) {
            while (i < path.size() && !Separator(path[i])) ++i;
            if (i < path.size()) ++i;
        }
        return i;
    };
    const bool prefixed = path.size() >= 4 && Separator(path[0]) && Separator(path[1]) && (path[2] == '?' || path[2] == '.') &&
                          Separator(path[3]);
    if (prefixed) {
        if (path.size() >= 8 && _strnicmp(path.c_str() + 4, "UNC", 3) == 0 && Separator(path[7])) return afterParts(8, 2);
        return afterParts(4, 1);  // the drive ("C:\") or the volume name
    }
    if (path.size() >= 2 && Separator(path[0]) && Separator(path[1])) return afterParts(2, 2);
    if (path.size() >= 2 && path[1] == ':') return path.size() >= 3 && Separator(path[2]) ? 3 : 2;
    return !path.empty() && Separator(path[0]) ? 1 : 0;
}

}  // namespace

bool MakeDirectories(const std::string& path, std::string* error) {
    for (std::size_t i = RootLength(path) + 1; i <= path.size(); ++i) {
        if (i != path.size() && !Separator(path[i])) continue;
        const std::string part = path.substr(0, i);
        if (Separator(part.back())) continue;
        if (!CreateDirectoryA(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS &&
            GetLastError() != ERROR_ACCESS_DENIED) {
            *error = SystemError(("cannot create directory " + part).c_str());
            return false;
        }
    }
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        *error = path + " is not a directory";
        return false;
    }
    return true;
}

bool RenameOver(const std::string& from, const std::string& to, std::string* error) {
    // A virus scanner, an indexer or an editor may hold the file for a moment.
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
        const DWORD e = GetLastError();
        const bool held = e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION || e == ERROR_ACCESS_DENIED;
        if (!held || attempt >= 50 || IsDirectory(to)) break;
        ::Sleep(100);
    }
    *error = SystemError(("cannot rename " + from + " to " + to).c_str());
    return false;
}

std::FILE* CreateExclusiveBeside(const std::string& beside, std::string* path, std::string* error) {
    SECURITY_ATTRIBUTES own{sizeof own, nullptr, FALSE};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = beside + "." + RandomText(16);
        HANDLE f = CreateFileA(name.c_str(), GENERIC_WRITE, 0, &own, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS) continue;
            break;
        }
        std::FILE* stream = StreamOf(f);
        if (stream == nullptr) {
            DeleteFileA(name.c_str());
            break;
        }
        *path = name;
        return stream;
    }
    *error = SystemError(("cannot create a temporary file beside " + beside).c_str());
    return nullptr;
}

std::FILE* OpenLogFile(const std::string& path, std::string* error) {
    SECURITY_ATTRIBUTES own{sizeof own, nullptr, FALSE};
    HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &own, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    std::FILE* stream = f != INVALID_HANDLE_VALUE ? StreamOf(f) : nullptr;
    if (stream == nullptr) *error = SystemError(("cannot create " + path).c_str());
    return stream;
}

bool PrivateCopy::Create(const std::string& bytes, std::string* error) {
    char temp[MAX_PATH + 1];
    const DWORD n = GetTempPathA(sizeof temp, temp);
    if (n == 0 || n > MAX_PATH) {
        *error = SystemError("cannot find the temporary directory");
        return false;
    }
    // A new directory under the user's own temporary directory, whose access it inherits.
    for (unsigned attempt = 0;; ++attempt) {
        const std::string dir = std::string(temp) + "update-many." + ProcessTag() + "." + RandomText(8);
        if (CreateDirectoryA(dir.c_str(), nullptr)) {
            dir_ = dir;
            break;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS || attempt > 1000) {
            *error = SystemError("cannot create a temporary directory");
            return false;
        }
    }
    path_ = dir_ + "\\image";
    SECURITY_ATTRIBUTES own{sizeof own, nullptr, FALSE};
    HANDLE f = CreateFileA(path_.c_str(), GENERIC_WRITE, 0, &own, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    bool ok = f != INVALID_HANDLE_VALUE;
    for (std::size_t done = 0; ok && done < bytes.size();) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
        ok = WriteFile(f, bytes.data() + done, chunk, &written, nullptr) && written > 0;
        done += written;
    }
    if (f != INVALID_HANDLE_VALUE && !CloseHandle(f)) ok = false;
    if (!ok) {
        *error = SystemError("cannot write the copy of the upgrade file");
        Remove();
        return false;
    }
    return true;
}

void PrivateCopy::Remove() {
    if (!path_.empty()) DeleteFileA(path_.c_str());
    if (!dir_.empty()) RemoveDirectoryA(dir_.c_str());
    path_.clear();
    dir_.clear();
}

struct Runner::State {
    struct Child {
        std::size_t run = 0;
        HANDLE process = nullptr;
        HANDLE pipe = nullptr;
        HANDLE reader = nullptr;  // the thread that reads the pipe
        State* state = nullptr;
        std::string pending;      // read, not yet handed over (at most about kPendingLimit)
        bool ended = false;       // the pipe is closed
        bool terminated = false;  // ended by Terminate
    };
    std::mutex mutex;
    std::condition_variable wake;  // for Wait: output, an end, the interrupt
    std::condition_variable room;  // for the readers: pending was handed over
    std::vector<std::unique_ptr<Child>> children;
    bool interruptSent = false;
    std::chrono::steady_clock::time_point interruptAt;
    HANDLE job = nullptr;

    // A run's reading thread: the pipe into pending, at most about kPendingLimit ahead.
    static DWORD WINAPI Read(LPVOID parameter) {
        Child* c = static_cast<Child*>(parameter);
        State* s = c->state;
        char buffer[4096];
        for (;;) {
            DWORD n = 0;
            const BOOL ok = ReadFile(c->pipe, buffer, sizeof buffer, &n, nullptr);
            std::unique_lock<std::mutex> lock(s->mutex);
            if (!ok || n == 0) {
                c->ended = true;
                s->wake.notify_all();
                return 0;
            }
            c->pending.append(buffer, n);
            s->wake.notify_all();
            s->room.wait(lock, [c]() { return c->pending.size() < kPendingLimit; });
        }
    }

    static void Join(Child* c) {
        if (c->reader == nullptr) return;
        WaitForSingleObject(c->reader, INFINITE);
        CloseHandle(c->reader);
        c->reader = nullptr;
    }
};

// Ctrl-C that the console ignored when update-many started (a process group started without
// it) stays ignored: the console then calls no handler for it, and the runs inherit that.
Runner::Runner() : state_(new State) {
    gWake = &state_->wake;
    gReported = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    // The runs end with update-many, also when it is ended outright.
    state_->job = CreateJobObjectA(nullptr, nullptr);
    if (state_->job != nullptr) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(state_->job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            CloseHandle(state_->job);
            state_->job = nullptr;
        }
    }
}

Runner::~Runner() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        for (auto& c : state_->children) TerminateProcess(c->process, kControlCExit);
        state_->room.notify_all();
    }
    for (auto& c : state_->children) {
        {
            // A reader waiting for room goes on and meets the closed pipe.
            std::lock_guard<std::mutex> lock(state_->mutex);
            c->pending.clear();
            state_->room.notify_all();
        }
        State::Join(c.get());
        CloseHandle(c->pipe);
        WaitForSingleObject(c->process, INFINITE);
        CloseHandle(c->process);
    }
    if (state_->job != nullptr) CloseHandle(state_->job);
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    gWake = nullptr;
    if (gReported != nullptr) {
        SetEvent(gReported);  // a handler still waiting lets the end come
        CloseHandle(gReported);
        gReported = nullptr;
    }
}

// A run's pipe is a handle, and Windows has no limit of open files.
std::size_t Runner::DescriptorsPerRun() const { return 0; }

void Runner::Reported() {
    if (gReported != nullptr) SetEvent(gReported);
}

bool Runner::Start(std::size_t run, const std::string& program, const std::vector<std::string>& args,
                   std::string* error) {
    std::string commandLine = Quote(program);
    for (const std::string& a : args) commandLine += " " + Quote(a);
    std::vector<char> mutableLine(commandLine.begin(), commandLine.end());
    mutableLine.push_back('\0');

    // This run's end of its pipe and the null device are inheritable, and the handle list
    // below gives the run these two and no other handle of update-many.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        *error = SystemError("cannot create a pipe");
        return false;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    HANDLE null = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    if (null == INVALID_HANDLE_VALUE) {
        *error = SystemError("cannot open the null device");
        CloseHandle(readEnd);
        CloseHandle(writeEnd);
        return false;
    }
    // The list holds each handle once (standard output and error share the pipe).
    HANDLE inherited[2] = {null, writeEnd};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);  // fails by design, giving the size
    std::vector<char> listMemory(size);
    auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMemory.data());
    bool listReady = size != 0 && InitializeProcThreadAttributeList(list, 1, 0, &size);
    if (listReady &&
        !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr, nullptr)) {
        DeleteProcThreadAttributeList(list);
        listReady = false;
    }
    BOOL started = FALSE;
    PROCESS_INFORMATION pi{};
    if (listReady) {
        STARTUPINFOEXA si{};
        si.StartupInfo.cb = sizeof si;
        si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        si.StartupInfo.hStdInput = null;
        si.StartupInfo.hStdOutput = writeEnd;
        si.StartupInfo.hStdError = writeEnd;
        si.lpAttributeList = list;
        // Suspended until it is in the job, so that nothing it starts escapes the job.
        started = CreateProcessA(program.c_str(), mutableLine.data(), nullptr, nullptr, TRUE,
                                 EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED, nullptr, nullptr, &si.StartupInfo, &pi);
        if (!started) *error = SystemError(("cannot run " + program).c_str());
        DeleteProcThreadAttributeList(list);
    } else {
        *error = SystemError("cannot prepare the handle list of a run");
    }
    CloseHandle(writeEnd);
    CloseHandle(null);
    if (!started) {
        CloseHandle(readEnd);
        return false;
    }
    auto child = std::make_unique<State::Child>();
    child->run = run;
    child->process = pi.hProcess;
    child->pipe = readEnd;
    child->state = state_.get();
    // A thread with a small stack, created before the run goes on: when none can be created,
    // the run is ended before it has done anything, and the start is tried again later.
    child->reader = CreateThread(nullptr, kReaderStack, State::Read, child.get(), STACK_SIZE_PARAM_IS_A_RESERVATION,
                                 nullptr);
    if (child->reader == nullptr) {
        *error = SystemError("cannot start a thread to read a run");
        TerminateProcess(pi.hProcess, kTerminatedExit);
        WaitForSingleObject(pi.hProcess, INFINITE);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        CloseHandle(readEnd);
        return false;
    }
    if (state_->job != nullptr) (void)AssignProcessToJobObject(state_->job, pi.hProcess);  // may fail in a job of its own
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->children.push_back(std::move(child));
    return true;
}

void Runner::Wait(int timeoutMs, const std::function<void(std::size_t, const char*, std::size_t)>& output,
                  std::vector<RunEnd>* ended) {
    std::vector<std::pair<std::size_t, std::string>> chunks;
    std::vector<std::unique_ptr<State::Child>> done;
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->wake.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&]() {
            if (gInterrupted && !state_->interruptSent) return true;
            for (const auto& c : state_->children)
                if (!c->pending.empty() || c->ended) return true;
            return false;
        });
        // One slice from each run in turn.
        for (std::size_t i = 0; i < state_->children.size();) {
            State::Child& c = *state_->children[i];
            if (!c.pending.empty()) {
                const std::size_t n = std::min(c.pending.size(), kSlice);
                chunks.emplace_back(c.run, c.pending.substr(0, n));
                c.pending.erase(0, n);
            }
            if (c.ended && c.pending.empty()) {
                done.push_back(std::move(state_->children[i]));
                state_->children.erase(state_->children.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
        state_->room.notify_all();
        if (state_->interruptSent &&
            std::chrono::steady_clock::now() - state_->interruptAt > (gClosing ? kCloseGrace : kInterruptGrace))
            for (const auto& c : state_->children) TerminateProcess(c->process, kControlCExit);
    }
    for (const auto& chunk : chunks) output(chunk.first, chunk.second.data(), chunk.second.size());
    for (auto& c : done) {
        State::Join(c.get());
        CloseHandle(c->pipe);
        WaitForSingleObject(c->process, INFINITE);  // its output has ended: it is ending
        DWORD code = 0;
        GetExitCodeProcess(c->process, &code);
        CloseHandle(c->process);
        RunEnd end;
        end.run = c->run;
        end.exited = true;
        end.status = static_cast<long long>(code);
        ended->push_back(end);
    }
}

void Runner::Terminate(std::size_t run) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (const auto& c : state_->children)
        if (c->run == run && !c->terminated) {
            TerminateProcess(c->process, kTerminatedExit);
            c->terminated = true;
        }
}

bool Runner::Interrupted() const { return gInterrupted; }

// The runs share this console, so its Ctrl-C has reached them too; whatever still runs after
// a grace period is ended as Ctrl-C would end it.
void Runner::InterruptAll() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->interruptSent) return;
    state_->interruptSent = true;
    state_->interruptAt = std::chrono::steady_clock::now();
}

std::size_t Runner::Running() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->children.size();
}

}  // namespace many
