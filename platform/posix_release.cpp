#include "platform/posix_release.h"

#include <atomic>
#include <cerrno>
#include <csignal>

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
std::atomic<bool> g_keyMode{false};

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

void KeyModeEntered(const termios& saved) {
    g_keyMode.store(false);  // the handler never sees a half-copied mode
    g_savedMode = saved;
    g_keyMode.store(true);
}

void KeyModeLeft() { g_keyMode.store(false); }

}  // namespace posix_release
