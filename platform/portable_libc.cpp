// Linked into the programs of the portable Linux build (UPDATE_PORTABLE), which carry the C++
// runtime inside. GCC 12's std::random_device refers to arc4random, which the C library has
// only from glibc 2.36 on; this definition over getrandom (glibc 2.25) takes its place, so the
// programs start on older C libraries as well. The programs themselves draw no random numbers.
#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" std::uint32_t arc4random() noexcept {
    std::uint32_t value = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    std::size_t got = 0;
    while (got < sizeof value) {
        const ssize_t n = getrandom(bytes + got, sizeof value - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            std::abort();  // arc4random has no way to fail, as glibc's own aborts too
        }
    }
    return value;
}
