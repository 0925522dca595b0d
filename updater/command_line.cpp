#include "updater/command_line.h"

#include <cstring>

namespace update {

CommandLine ParseCommandLine(int argc, char** argv) {
    CommandLine line{argc <= 1, nullptr, nullptr};
    for (int i = 1; i < argc && !line.usageError; ++i) {
        // "-COM" takes the next argument, whatever it holds; as the last argument it is a name.
        if (std::strcmp(argv[i], "-COM") == 0 && i + 1 < argc) {
            line.portText = argv[++i];
        } else if (line.fileName != nullptr) {
            line.usageError = true;  // a second file name: the rest is not looked at
        } else {
            line.fileName = argv[i];
        }
    }
    return line;
}

}  // namespace update
