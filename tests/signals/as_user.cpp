// as_user: runs a program as the unprivileged user 65534 when started by root (as the current
// user otherwise), so that tests meet the checks that root passes, such as a terminal's
// exclusive flag. No core files: a run ended by SIGQUIT leaves none behind.
//
//   as_user [--ignore SIGNAL]... [--stdin PATH] -- PROGRAM [ARGS...]
//
//   --ignore N      start PROGRAM with signal N ignored, as nohup does for SIGHUP
//   --stdin PATH    standard input from PATH (opened before dropping privileges, no controlling
//                   terminal taken)
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;

int Fail(const char* what) {
    std::fprintf(stderr, "as_user: %s: %s\n", what, std::strerror(errno));
    return 125;
}

}  // namespace

int main(int argc, char** argv) {
    const bool root = geteuid() == 0;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (i + 1 >= argc) {
            std::fprintf(stderr, "as_user: %s needs a value\n", argv[i]);
            return 125;
        }
        const char* value = argv[++i];
        if (std::strcmp(argv[i - 1], "--ignore") == 0) {
            if (signal(std::atoi(value), SIG_IGN) == SIG_ERR) return Fail("signal");
        } else if (std::strcmp(argv[i - 1], "--stdin") == 0) {
            const int fd = open(value, O_RDWR | O_NOCTTY);
            if (fd < 0 || dup2(fd, STDIN_FILENO) < 0) return Fail(value);
            if (fd != STDIN_FILENO) close(fd);
        } else {
            std::fprintf(stderr, "as_user: unknown option %s\n", argv[i - 1]);
            return 125;
        }
    }
    if (i + 1 >= argc) {
        std::fprintf(stderr, "usage: as_user [--ignore SIGNAL]... [--stdin PATH] -- PROGRAM [ARGS...]\n");
        return 125;
    }
    const rlimit noCore{0, 0};
    if (setrlimit(RLIMIT_CORE, &noCore) != 0) return Fail("setrlimit");
    if (root) {
        if (setgroups(0, nullptr) != 0 || setgid(kGroup) != 0 || setuid(kUser) != 0) return Fail("dropping root");
        if (geteuid() != kUser || getegid() != kGroup || setuid(0) == 0) {
            std::fprintf(stderr, "as_user: still privileged\n");
            return 125;
        }
    }
    execv(argv[i + 1], argv + i + 1);
    return Fail(argv[i + 1]);
}
