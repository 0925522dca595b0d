#include "tests/fake/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tests/fake/fake_platform.h"

namespace fake {

std::string TempFile(const std::string& content) {
    const char* dir = std::getenv("TMPDIR");
    std::string name = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/update_fake_XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd < 0) std::abort();
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    close(fd);
    return name;
}

ConsoleRun RunWithConsole(const std::string& input, const std::function<int()>& program) {
    ConsoleRun r;
    const std::string outPath = TempFile("");
    const std::string inPath = TempFile(input);

    std::fflush(stdout);
    const int savedOut = dup(1);
    const int savedIn = dup(0);
    const int outFd = open(outPath.c_str(), O_WRONLY);
    const int inFd = open(inPath.c_str(), O_RDONLY);
    if (savedOut < 0 || savedIn < 0 || outFd < 0 || inFd < 0) std::abort();
    dup2(outFd, 1);
    dup2(inFd, 0);
    clearerr(stdin);
    try {
        r.status = program();
    } catch (const Stuck&) {
        r.stuck = true;
    }
    std::fflush(stdout);
    r.stdinOffset = static_cast<long long>(lseek(0, 0, SEEK_CUR));
    dup2(savedOut, 1);
    dup2(savedIn, 0);
    clearerr(stdin);
    close(savedOut);
    close(savedIn);
    close(inFd);

    lseek(outFd, 0, SEEK_SET);
    close(outFd);
    if (std::FILE* f = std::fopen(outPath.c_str(), "rb")) {
        char chunk[4096];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) r.output.append(chunk, n);
        std::fclose(f);
    }
    unlink(outPath.c_str());
    unlink(inPath.c_str());
    return r;
}

}  // namespace fake
