#include "platform/posix_device_name.h"

#include <cstdio>
#include <cstring>

bool PosixDevicePath(const char* name, char* out, std::size_t outSize) {
    static const char kPrefix[] = "\\\\.\\";
    const std::size_t prefixLength = sizeof(kPrefix) - 1;
    int written;
    if (std::strncmp(name, kPrefix, prefixLength) != 0) {
        written = std::snprintf(out, outSize, "%s", name);
    } else {
        const char* rest = name + prefixLength;
        if (rest[0] == '/') {
            written = std::snprintf(out, outSize, "%s", rest);
        } else {
            bool com = (rest[0] == 'C' || rest[0] == 'c') && (rest[1] == 'O' || rest[1] == 'o') &&
                       (rest[2] == 'M' || rest[2] == 'm') && rest[3] >= '1' && rest[3] <= '9';
            unsigned long number = 0;
            if (com) {
                for (const char* d = rest + 3; *d != '\0' && com; ++d) {
                    if (*d < '0' || *d > '9' || number > 100000000ul) {
                        com = false;
                    } else {
                        number = number * 10 + static_cast<unsigned long>(*d - '0');
                    }
                }
            }
            written = com ? std::snprintf(out, outSize, "/dev/ttyS%lu", number - 1)
                          : std::snprintf(out, outSize, "/dev/%s", rest);
        }
    }
    return written >= 0 && static_cast<std::size_t>(written) < outSize;
}
