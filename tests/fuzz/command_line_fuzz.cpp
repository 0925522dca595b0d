// Fuzz target: the command line.
//
// The input is split at its zero bytes into up to 16 arguments, each its own allocation (so
// that AddressSanitizer reports a read past one), behind a program name. The parse is checked
// against the rules written out here: no arguments is a usage error; "-COM" followed by any
// argument takes it as the port text (the last pair counts); any other argument, "-COM" in last
// place included, is the file name, and a second one is a usage error at once.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "updater/command_line.h"

namespace {

void Fail(const char* what) {
    std::fprintf(stderr, "command line: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args{"update"};
    if (size > 0) {
        std::string current;
        for (std::size_t i = 0; i < size && args.size() <= 16; ++i) {
            if (data[i] == '\0') {
                args.push_back(current);
                current.clear();
            } else {
                current += static_cast<char>(data[i]);
            }
        }
        if (args.size() <= 16) args.push_back(current);
    }
    std::vector<char*> argv;
    for (const std::string& a : args) {
        char* copy = static_cast<char*>(std::malloc(a.size() + 1));
        std::memcpy(copy, a.c_str(), a.size() + 1);
        argv.push_back(copy);
    }
    argv.push_back(nullptr);
    const int argc = static_cast<int>(args.size());

    // The rules, with indices into argv.
    bool usage = argc == 1;
    int file = -1;
    int port = -1;
    for (int i = 1; i < argc && !usage; ++i) {
        if (args[i] == "-COM" && i + 1 < argc) {
            port = ++i;
        } else if (file >= 0) {
            usage = true;
        } else {
            file = i;
        }
    }

    const update::CommandLine line = update::ParseCommandLine(argc, argv.data());
    if (line.usageError != usage) Fail("usage verdict differs");
    if (!usage) {
        if (line.fileName != (file >= 0 ? argv[file] : nullptr)) Fail("file name differs");
        if (line.portText != (port >= 0 ? argv[port] : nullptr)) Fail("port text differs");
    }
    for (char* a : argv) std::free(a);
    return 0;
}
