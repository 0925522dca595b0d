#include "platform/posix_hold.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/sysmacros.h>
#endif

#include "platform/posix_release.h"

namespace posix_hold {
namespace {

constexpr std::size_t kPathSize = 256;

// The device node a port's path leads to: the device's number, and the node's inode and
// change time, which tell this node from one made anew for the same number (a pseudo-terminal
// that another program opens later, an adapter plugged in again). A run's hold lasts while its
// device lasts: once the node is gone its number may go to another device, which the old hold
// must not keep from its own runs.
struct Node {
    dev_t device;
    ino_t inode;
    long long changedSeconds;
    long changedNanoseconds;
};

Node NodeOf(const struct stat& st) {
#if defined(__APPLE__)
    const long nanoseconds = st.st_ctimespec.tv_nsec;
#else
    const long nanoseconds = st.st_ctim.tv_nsec;
#endif
    return Node{st.st_rdev, st.st_ino, static_cast<long long>(st.st_ctime), nanoseconds};
}

bool SameNode(const Node& a, const Node& b) {
    return a.device == b.device && a.inode == b.inode && a.changedSeconds == b.changedSeconds &&
           a.changedNanoseconds == b.changedNanoseconds;
}

// The device this run holds: its number, the descriptor that holds its lock (-1 where none
// could be had) and the lock files that the run made for it. A run holds one device at a
// time: a board that comes back under another number is held there, and its old number is let
// go (another device may get it).
struct Hold {
    bool used;
    Node node;
    int lockFd;
    int fileCount;
    char files[3][kPathSize];
};
Hold g_hold{false, {}, -1, 0, {}};

// A lock file of the run's, removed when the hold moves or the program ends.
void Made(Hold& hold, const char* path) {
    if (hold.fileCount < 3 && posix_release::RemoveAtEnd(path)) std::strcpy(hold.files[hold.fileCount++], path);
}

// A lock file that names this run already (the device came back as a new node of the same
// name): the new hold keeps it, taken over from the hold that made it, which then leaves it.
void Keep(Hold& hold, const char* path) {
    for (int i = 0; i < g_hold.fileCount; ++i) {
        if (std::strcmp(g_hold.files[i], path) != 0) continue;
        if (hold.fileCount < 3) std::strcpy(hold.files[hold.fileCount++], path);
        if (i != --g_hold.fileCount) std::strcpy(g_hold.files[i], g_hold.files[g_hold.fileCount]);
        return;
    }
    Made(hold, path);
}

void LetGo(Hold& hold) {
    for (int i = 0; i < hold.fileCount; ++i) posix_release::RemoveNow(hold.files[i]);
    if (hold.lockFd >= 0) close(hold.lockFd);
    hold = Hold{};
    hold.lockFd = -1;
}

// The lock folders: /run/lock, and /var/lock where it is another folder.
int LockFolders(const char* (&folders)[2]) {
    static const char* const kCandidates[] = {"/run/lock", "/var/lock"};
    struct stat seen[2];
    int count = 0;
    for (const char* candidate : kCandidates) {
        struct stat st;
        if (stat(candidate, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        bool again = false;
        for (int i = 0; i < count; ++i) again = again || (seen[i].st_dev == st.st_dev && seen[i].st_ino == st.st_ino);
        if (again) continue;
        seen[count] = st;
        folders[count++] = candidate;
    }
    return count;
}

// The device of the controlling terminal itself (/dev/tty is a device of its own that only
// stands for it): known on Linux through TIOCGDEV, which gives the number in the kernel's
// 32-bit form. Opening /dev/tty changes nothing of the terminal. False where it cannot be told.
bool ControllingTerminal(dev_t* device) {
#if defined(__linux__) && defined(TIOCGDEV)
    const int fd = open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned int number = 0;
    const bool known = ioctl(fd, TIOCGDEV, &number) == 0;
    close(fd);
    if (known) *device = makedev((number & 0xfff00u) >> 8, (number & 0xffu) | ((number >> 12) & 0xfff00u));
    return known;
#else
    (void)device;
    return false;
#endif
}

bool IsOwnTerminal(dev_t device) {
    struct stat st;
    if (stat("/dev/tty", &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device) return true;
    dev_t controlling;
    if (ControllingTerminal(&controlling) && controlling == device) return true;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device) return true;
    }
    return false;
}

// Opens a lock file that every user can read, creating it if it is missing, and never through
// a link or onto anything but a plain file. -1 when it cannot be had.
int OpenLockFile(const char* path) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            fd = open(path, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd < 0 && errno == EEXIST) continue;  // another run made it meanwhile
            if (fd >= 0) (void)fchmod(fd, 0644);      // whatever the umask
        }
        struct stat st;
        if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            close(fd);
            fd = -1;
        }
        return fd;
    }
    return -1;
}

constexpr int kHeldElsewhere = -2;

// The lock on the device node, taken for hold: its descriptor; kHeldElsewhere when another
// process holds it; -1 when none could be had (no lock folder that the user may write). The
// file is removed when the run lets go of it, under the lock; a lock taken on a file that has
// been removed meanwhile is no lock, and the file is made anew.
int LockDevice(const Node& node, Hold& hold) {
    const char* folders[2];
    const char* folder = LockFolders(folders) > 0 ? folders[0] : "/tmp";
    char path[kPathSize];
    const int n = std::snprintf(path, sizeof path, "%s/update-device-%u-%u-%llu-%lld.%09ld.lock", folder,
                                static_cast<unsigned>(major(node.device)), static_cast<unsigned>(minor(node.device)),
                                static_cast<unsigned long long>(node.inode), node.changedSeconds, node.changedNanoseconds);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) return -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = OpenLockFile(path);
        if (fd < 0) return -1;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const bool held = errno == EWOULDBLOCK || errno == EAGAIN;
            close(fd);
            return held ? kHeldElsewhere : -1;
        }
        struct stat locked;
        struct stat named;
        if (fstat(fd, &locked) == 0 && stat(path, &named) == 0 && locked.st_dev == named.st_dev &&
            locked.st_ino == named.st_ino) {
            Made(hold, path);
            return fd;
        }
        close(fd);
    }
    return -1;
}

bool Alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

enum class Uucp { kFree, kOurs, kTaken };

// What the UUCP lock file at path says: missing or naming a process that is gone (kFree), this
// run's own, or a living process's (also one that cannot be read: its owner is unknown).
Uucp LookAt(const char* path) {
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? Uucp::kFree : Uucp::kTaken;
    char bytes[64];
    ssize_t n;
    while ((n = read(fd, bytes, sizeof bytes)) < 0 && errno == EINTR) {
    }
    close(fd);
    const pid_t owner = n > 0 ? UucpLockOwner(bytes, static_cast<std::size_t>(n)) : 0;
    if (owner == getpid()) return Uucp::kOurs;
    return Alive(owner) ? Uucp::kTaken : Uucp::kFree;
}

// Takes the UUCP lock file at path in folder for this run: written whole under a name of its
// own, then linked to path, which fails if path exists. A stale one is removed first. kTaken
// when a living process holds it; kFree when it cannot be written (the run goes on without).
Uucp TakeUucp(const char* folder, const char* path, Hold& hold) {
    Uucp state = LookAt(path);
    if (state == Uucp::kOurs) Keep(hold, path);
    if (state != Uucp::kFree) return state;
    char own[kPathSize];
    const int n = std::snprintf(own, sizeof own, "%s/LTMP.update.%ld", folder, static_cast<long>(getpid()));
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof own) return Uucp::kFree;
    (void)unlink(own);
    const int fd = open(own, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return Uucp::kFree;  // the folder is not writable for this user
    (void)fchmod(fd, 0644);
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(getpid()));
    const bool written = write(fd, text, static_cast<std::size_t>(length)) == length;
    close(fd);
    for (int attempt = 0; written && attempt < 3; ++attempt) {
        if (link(own, path) == 0) {
            Made(hold, path);
            state = Uucp::kOurs;
            break;
        }
        if (errno != EEXIST) break;
        state = LookAt(path);
        if (state != Uucp::kFree) break;
        (void)unlink(path);  // its process is gone
    }
    (void)unlink(own);
    return state == Uucp::kTaken ? Uucp::kTaken : Uucp::kFree;
}

// The UUCP lock files of the device node that path leads to, in every lock folder; false when
// a living process holds one.
bool TakeUucpLocks(const char* path, Hold& hold) {
    char real[PATH_MAX];
    char name[kPathSize];
    if (realpath(path, real) == nullptr || !UucpLockName(real, name, sizeof name)) return true;
    const char* folders[2];
    const int count = LockFolders(folders);
    for (int i = 0; i < count; ++i) {
        char lockPath[kPathSize];
        const int n = std::snprintf(lockPath, sizeof lockPath, "%s/%s", folders[i], name);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof lockPath) continue;
        if (TakeUucp(folders[i], lockPath, hold) == Uucp::kTaken) return false;
    }
    return true;
}

}  // namespace

bool UucpLockName(const char* realPath, char* out, std::size_t outSize) {
    const char* rest = std::strncmp(realPath, "/dev/", 5) == 0 ? realPath + 5 : realPath + (realPath[0] == '/' ? 1 : 0);
    const int n = std::snprintf(out, outSize, "LCK..%s", rest);
    if (n < 0 || static_cast<std::size_t>(n) >= outSize || *rest == '\0') return false;
    for (char* c = out + 5; *c != '\0'; ++c) {
        if (*c == '/') *c = '_';
    }
    return true;
}

pid_t UucpLockOwner(const char* bytes, std::size_t count) {
    std::size_t i = 0;
    while (i < count && bytes[i] == ' ') ++i;
    long pid = 0;
    std::size_t digits = 0;
    for (; i < count && bytes[i] >= '0' && bytes[i] <= '9' && digits < 10; ++i, ++digits) pid = pid * 10 + (bytes[i] - '0');
    // After the digits: the end, a line end, or a blank and more words (minicom writes its
    // name and its user's after the PID: "      4242 minicom alice").
    const bool text = digits > 0 && (i == count || (bytes[i] == '\n' && i + 1 == count) || bytes[i] == ' ');
    if (text) return pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
    if (count == 4) {
        std::int32_t binary;
        std::memcpy(&binary, bytes, sizeof binary);
        return binary > 0 ? static_cast<pid_t>(binary) : 0;
    }
    return 0;
}

bool Take(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISCHR(st.st_mode) || IsOwnTerminal(st.st_rdev)) return false;
    const Node node = NodeOf(st);
    if (g_hold.used && SameNode(g_hold.node, node)) return true;  // taken at an earlier opening
    posix_release::Install();
    Hold hold{};
    hold.node = node;
    hold.lockFd = LockDevice(node, hold);
    if (hold.lockFd == kHeldElsewhere || !TakeUucpLocks(path, hold)) {
        if (hold.lockFd == kHeldElsewhere) hold.lockFd = -1;
        LetGo(hold);
        return false;
    }
    if (g_hold.used) LetGo(g_hold);
    hold.used = true;
    g_hold = hold;
    return true;
}

}  // namespace posix_hold
