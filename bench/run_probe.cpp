// A probe for LD_PRELOAD into update, for the benchmark:
//
// - a counting allocator: every heap call that the program makes from main on is logged with
//   its time (CLOCK_MONOTONIC), size and caller. The calls go on to the C library's own
//   allocator (__libc_malloc and friends, which glibc exports), so the hook itself never
//   recurses or allocates;
// - the loading of the upgrade image: the times of the first and the last fscanf call, which
//   part the loader hand-over from the loading of the image on the host's own clock.
//
// The log is written at exit to the file named by UPDATE_BENCH_PROBE_LOG; the bench sorts the
// entries into the phases of a run by their times.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void __libc_free(void* pointer);
void* __libc_memalign(std::size_t alignment, std::size_t size);
int __isoc99_vfscanf(std::FILE* stream, const char* format, std::va_list args);
}

namespace {

struct Entry {
    std::int64_t nanos;
    const char* kind;
    std::size_t size;
    void* caller;
};

constexpr int kMaxEntries = 8192;
Entry g_entries[kMaxEntries];
int g_count = 0;    // entries kept
long g_total = 0;   // calls seen from main on, kept or not
bool g_inMain = false;
std::int64_t g_firstScan = 0;
std::int64_t g_lastScan = 0;
long g_scans = 0;

std::int64_t Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void Note(const char* kind, std::size_t size, void* caller) {
    if (!g_inMain) return;
    ++g_total;
    if (g_count < kMaxEntries) g_entries[g_count++] = Entry{Now(), kind, size, caller};
}

void WriteLog() {
    g_inMain = false;
    const char* path = std::getenv("UPDATE_BENCH_PROBE_LOG");
    if (path == nullptr) return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char line[512];
    int n = std::snprintf(line, sizeof line, "total %ld\nfscanf %lld %lld %ld\n", g_total,
                          static_cast<long long>(g_firstScan), static_cast<long long>(g_lastScan), g_scans);
    (void)!write(fd, line, static_cast<std::size_t>(n));
    for (int i = 0; i < g_count; ++i) {
        const Entry& e = g_entries[i];
        Dl_info info;
        const char* symbol = "?";
        const char* object = "?";
        if (dladdr(e.caller, &info) != 0) {
            if (info.dli_sname != nullptr) symbol = info.dli_sname;
            if (info.dli_fname != nullptr) object = info.dli_fname;
        }
        n = std::snprintf(line, sizeof line, "%lld %s %zu %s %s\n", static_cast<long long>(e.nanos), e.kind,
                          e.size, symbol, object);
        if (n > 0) (void)!write(fd, line, static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1);
    }
    close(fd);
}

using MainFunction = int (*)(int, char**, char**);
MainFunction g_main = nullptr;

int CountingMain(int argc, char** argv, char** envp) {
    g_inMain = true;
    std::atexit(WriteLog);
    return g_main(argc, argv, envp);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
    Note("malloc", size, __builtin_return_address(0));
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
    Note("calloc", count * size, __builtin_return_address(0));
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, std::size_t size) {
    Note("realloc", size, __builtin_return_address(0));
    return __libc_realloc(pointer, size);
}

void free(void* pointer) {
    if (pointer != nullptr) Note("free", 0, __builtin_return_address(0));
    __libc_free(pointer);
}

void* memalign(std::size_t alignment, std::size_t size) {
    Note("memalign", size, __builtin_return_address(0));
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
    Note("aligned_alloc", size, __builtin_return_address(0));
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** result, std::size_t alignment, std::size_t size) {
    Note("posix_memalign", size, __builtin_return_address(0));
    void* pointer = __libc_memalign(alignment, size);
    if (pointer == nullptr) return ENOMEM;
    *result = pointer;
    return 0;
}

void* valloc(std::size_t size) {
    Note("valloc", size, __builtin_return_address(0));
    return __libc_memalign(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), size);
}

// fscanf as the program calls it (the ISO C99 variant of glibc): the time of the first call,
// and the end of the last one, the one that converts nothing and so ends the loading. Only
// those two read the clock, so the loading is not slowed down.
int __isoc99_fscanf(std::FILE* stream, const char* format, ...) {
    if (g_scans++ == 0) g_firstScan = Now();
    std::va_list args;
    va_start(args, format);
    const int result = __isoc99_vfscanf(stream, format, args);
    va_end(args);
    if (result != 1) g_lastScan = Now();
    return result;
}

// Wraps main, so that only the calls from main on are counted (not the loader's or the C++
// runtime's start-up).
int __libc_start_main(MainFunction main, int argc, char** argv, void (*init)(), void (*fini)(),
                      void (*rtldFini)(), void* stackEnd) {
    using StartMain = int (*)(MainFunction, int, char**, void (*)(), void (*)(), void (*)(), void*);
    auto next = reinterpret_cast<StartMain>(dlsym(RTLD_NEXT, "__libc_start_main"));
    g_main = main;
    return next(CountingMain, argc, argv, init, fini, rtldFini, stackEnd);
}

}  // extern "C"
