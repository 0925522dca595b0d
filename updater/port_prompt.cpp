#include "updater/port_prompt.h"

#include <cstring>

#include "profiles/port_rules.h"

namespace update {

const char* ReadPortText(char (&line)[kLineBufferSize], std::FILE* input) {
    if (std::fgets(line, kLineBufferSize, input) == nullptr) return nullptr;
    line[kLineBufferSize - 1] = '\0';
    return ScanPortLine(line);
}

const char* ScanPortLine(char (&line)[kLineBufferSize]) {
    line[kLineBufferSize - 1] = '\0';
    std::size_t start = 0;
    while (line[start] != '\0' && IsPortSpace(line[start])) ++start;
    if (line[start] != '\0') {
        std::size_t end = start;
        while (line[end] != '\0' && !IsPortSpace(line[end])) ++end;
        std::memmove(line, line + start, end - start);
        line[end - start] = '\0';
        return line;
    }
    // No word: a line of other white space is taken as it stands, line end included.
    const char first = line[0];
    if (first == '\0' || first == '\n' || first == '\r') return nullptr;
    return line;
}

}  // namespace update
