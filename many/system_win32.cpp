// Windows: CreateProcess with a command line quoted by the CommandLineToArgvW rules, one
// anonymous pipe and one reader thread per run, the console's Ctrl-C handler, the console's
// virtual-terminal mode for the table.
#include "many/system.h"

#ifndef NOMINMAX
#define NOMINMAX  // std::min, not the macro
#endif
#include <windows.h>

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

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace many {

namespace {

// What Windows reports for a program that a Ctrl-C ended.
constexpr DWORD kControlCExit = 0xC000013A;
// How long the runs have after a Ctrl-C before they are ended outright.
constexpr auto kInterruptGrace = std::chrono::seconds(3);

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
std::condition_variable* gWake = nullptr;

BOOL WINAPI OnConsoleControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    gInterrupted = true;
    if (gWake != nullptr) gWake->notify_all();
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
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) return false;
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
    return SetConsoleMode(out, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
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

bool MakeDirectories(const std::string& path, std::string* error) {
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '\\' && path[i] != '/') continue;
        const std::string part = path.substr(0, i);
        if (part.size() == 2 && part[1] == ':') continue;  // a drive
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
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    *error = SystemError(("cannot rename " + from + " to " + to).c_str());
    return false;
}

std::string ProcessTag() { return std::to_string(GetCurrentProcessId()); }

bool PrivateCopy::Create(const std::string& bytes, std::string* error) {
    char temp[MAX_PATH + 1];
    const DWORD n = GetTempPathA(sizeof temp, temp);
    if (n == 0 || n > MAX_PATH) {
        *error = SystemError("cannot find the temporary directory");
        return false;
    }
    // A new directory under the user's own temporary directory, whose access it inherits.
    for (unsigned attempt = 0;; ++attempt) {
        const std::string dir = std::string(temp) + "update-many." + ProcessTag() + "." + std::to_string(attempt);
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
    HANDLE f = CreateFileA(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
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
        std::thread reader;
        std::string pending;  // read, not yet handed over
        bool ended = false;   // the pipe is closed
    };
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<std::unique_ptr<Child>> children;
    bool interruptSent = false;
    std::chrono::steady_clock::time_point interruptAt;
};

Runner::Runner() : state_(new State) {
    gWake = &state_->wake;
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

Runner::~Runner() {
    for (auto& c : state_->children) TerminateProcess(c->process, kControlCExit);
    for (auto& c : state_->children) {
        if (c->reader.joinable()) c->reader.join();
        CloseHandle(c->pipe);
        WaitForSingleObject(c->process, INFINITE);
        CloseHandle(c->process);
    }
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    gWake = nullptr;
}

bool Runner::Start(std::size_t run, const std::string& program, const std::vector<std::string>& args,
                   std::string* error) {
    std::string commandLine = Quote(program);
    for (const std::string& a : args) commandLine += " " + Quote(a);
    std::vector<char> mutableLine(commandLine.begin(), commandLine.end());
    mutableLine.push_back('\0');

    // Only this run's ends of its pipe and of the null device are inheritable, and only until
    // it has started: runs are started one at a time, from this thread alone.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        *error = SystemError("cannot create a pipe");
        return false;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    HANDLE null = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = null;
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    PROCESS_INFORMATION pi{};
    const BOOL started = CreateProcessA(program.c_str(), mutableLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &si, &pi);
    if (!started) *error = SystemError(("cannot run " + program).c_str());
    CloseHandle(writeEnd);
    if (null != INVALID_HANDLE_VALUE) CloseHandle(null);
    if (!started) {
        CloseHandle(readEnd);
        return false;
    }
    CloseHandle(pi.hThread);

    auto child = std::make_unique<State::Child>();
    child->run = run;
    child->process = pi.hProcess;
    child->pipe = readEnd;
    State::Child* c = child.get();
    State* s = state_.get();
    c->reader = std::thread([c, s]() {
        char buffer[4096];
        for (;;) {
            DWORD n = 0;
            const BOOL ok = ReadFile(c->pipe, buffer, sizeof buffer, &n, nullptr);
            std::lock_guard<std::mutex> lock(s->mutex);
            if (!ok || n == 0) {
                c->ended = true;
                s->wake.notify_all();
                return;
            }
            c->pending.append(buffer, n);
            s->wake.notify_all();
        }
    });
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
        for (std::size_t i = 0; i < state_->children.size();) {
            State::Child& c = *state_->children[i];
            if (!c.pending.empty()) chunks.emplace_back(c.run, std::move(c.pending));
            c.pending.clear();
            if (c.ended) {
                done.push_back(std::move(state_->children[i]));
                state_->children.erase(state_->children.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
        if (state_->interruptSent && std::chrono::steady_clock::now() - state_->interruptAt > kInterruptGrace)
            for (const auto& c : state_->children) TerminateProcess(c->process, kControlCExit);
    }
    for (const auto& chunk : chunks) output(chunk.first, chunk.second.data(), chunk.second.size());
    for (auto& c : done) {
        c->reader.join();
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

bool Runner::Interrupted() const { return gInterrupted; }

// The runs share this console, so its Ctrl-C has reached them too; whatever still runs after
// a grace period is ended as Ctrl-C would end it.
void Runner::InterruptAll() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->interruptSent = true;
    state_->interruptAt = std::chrono::steady_clock::now();
}

std::size_t Runner::Running() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->children.size();
}

}  // namespace many
