#include "platform/posix_release.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <sys/ioctl.h>
#include <unistd.h>

namespace posix_release {
namespace {

// Every catchable signal whose default action ends the process. The last three come from a
// fault or from abort(); their default action, a core dump, still follows the release.
constexpr int kSignals[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT,   SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2,
                            SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,   SIGABRT, SIGSEGV, SIGBUS};

// Descriptors whose exclusive flag the handler clears; -1 is a free slot. The program holds
// one port at a time; a few more slots cover tests that open several.
constexpr int kSlots = 16;
std::atomic<int> g_held[kSlots] = {};
std::atomic<bool> g_slotsReady{false};

termios g_savedMode;
termios g_keyModeSettings;
std::atomic<bool> g_keyMode{false};

// Lock files removed at the end; a slot is in use once its flag is set.
constexpr int kFiles = 8;
constexpr std::size_t kFilePathSize = 256;
char g_files[kFiles][kFilePathSize];
std::atomic<bool> g_fileSet[kFiles] = {};

void RemoveFiles() {
    for (int i = 0; i < kFiles; ++i) {
        if (g_fileSet[i].exchange(false)) (void)unlink(g_files[i]);
    }
}

static_assert(std::atomic<int>::is_always_lock_free, "the handler needs lock-free atomics");
static_assert(std::atomic<bool>::is_always_lock_free, "the handler needs lock-free atomics");

void ReadySlots() {
    if (g_slotsReady.load()) return;
    for (std::atomic<int>& slot : g_held) slot.store(-1);
    g_slotsReady.store(true);
}

void OnFatalSignal(int sig) {
    const int savedErrno = errno;
    if (g_slotsReady.load()) {
        for (std::atomic<int>& slot : g_held) {
            const int fd = slot.load();
            if (fd >= 0) (void)ioctl(fd, TIOCNXCL);
        }
    }
    RemoveFiles();
    if (g_keyMode.load()) (void)tcsetattr(STDIN_FILENO, TCSANOW, &g_savedMode);

    // End by the same signal: the default action, delivered once the handler unblocks it.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    (void)sigaction(sig, &fallback, nullptr);
    (void)raise(sig);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    (void)sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    // A fault signal is delivered again when the faulting instruction runs again, now to the
    // default action; the others have ended the program above.
    errno = savedErrno;
}

// Ctrl-Z at the pause prompt: the console's own mode back, then the stop itself (the default
// action, delivered once the handler has unblocked it). The run goes on here after fg.
void OnStop(int sig) {
    const int savedErrno = errno;
    if (g_keyMode.load()) (void)tcsetattr(STDIN_FILENO, TCSANOW, &g_savedMode);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    struct sigaction own {};
    (void)sigaction(sig, &fallback, &own);
    (void)raise(sig);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    (void)sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    (void)sigaction(sig, &own, nullptr);
    // Continued, or never stopped (the stop of an orphaned process group is dropped).
    if (g_keyMode.load()) (void)tcsetattr(STDIN_FILENO, TCSANOW, &g_keyModeSettings);
    errno = savedErrno;
}

// fg after a stop (by Ctrl-Z or any other): the key mode again, as a shell that stopped the
// job has set its own mode meanwhile.
void OnContinue(int) {
    const int savedErrno = errno;
    if (g_keyMode.load()) (void)tcsetattr(STDIN_FILENO, TCSANOW, &g_keyModeSettings);
    errno = savedErrno;
}

void InstallKeyModeHandlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction current {};
    if (sigaction(SIGTSTP, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
        action.sa_handler = OnStop;
        (void)sigaction(SIGTSTP, &action, nullptr);
    }
    action.sa_handler = OnContinue;
    (void)sigaction(SIGCONT, &action, nullptr);
}

}  // namespace

void Install() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    ReadySlots();
    struct sigaction action {};
    action.sa_handler = OnFatalSignal;
    sigemptyset(&action.sa_mask);
    // A second of these signals waits until the first one's release is done.
    for (int sig : kSignals) sigaddset(&action.sa_mask, sig);
    action.sa_flags = SA_RESTART;
    for (int sig : kSignals) {
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) != 0) continue;
        if (current.sa_handler == SIG_IGN) continue;  // as under nohup: it stays ignored
        (void)sigaction(sig, &action, nullptr);
    }
}

bool Hold(int fd) {
    ReadySlots();
    for (std::atomic<int>& slot : g_held) {
        int expected = -1;
        if (slot.compare_exchange_strong(expected, fd)) return true;
    }
    return false;
}

void Forget(int fd) {
    if (!g_slotsReady.load()) return;
    for (std::atomic<int>& slot : g_held) {
        int expected = fd;
        if (slot.compare_exchange_strong(expected, -1)) return;
    }
}

void KeyModeEntered(const termios& saved, const termios& keyMode) {
    g_keyMode.store(false);  // the handlers never see a half-copied mode
    g_savedMode = saved;
    g_keyModeSettings = keyMode;
    InstallKeyModeHandlers();
    g_keyMode.store(true);
}

void KeyModeLeft() { g_keyMode.store(false); }

bool RemoveAtEnd(const char* path) {
    static bool registered = false;
    if (std::strlen(path) >= kFilePathSize) return false;
    if (!registered) {
        registered = true;
        (void)std::atexit(RemoveFiles);
    }
    for (int i = 0; i < kFiles; ++i) {
        if (g_fileSet[i].load()) continue;
        std::strcpy(g_files[i], path);
        g_fileSet[i].store(true);
        return true;
    }
    return false;
}

void RemoveNow(const char* path) {
    for (int i = 0; i < kFiles; ++i) {
        if (g_fileSet[i].load() && std::strcmp(g_files[i], path) == 0 && g_fileSet[i].exchange(false)) {
            (void)unlink(g_files[i]);
            return;
        }
    }
}

}  // namespace posix_release
