// The port prompt's input: one line of standard input, of which the first word names the port.
#ifndef UPDATE_UPDATER_PORT_PROMPT_H
#define UPDATE_UPDATER_PORT_PROMPT_H

#include <cstdio>

namespace update {

inline constexpr int kLineBufferSize = 100;

// Reads one line of at most 99 characters from input into line and returns the port text it
// gives (it lives in line), or nullptr when it gives none: input ended before a character, or
// the line holds no word and begins with a zero byte, a line feed or a carriage return.
const char* ReadPortText(char (&line)[kLineBufferSize], std::FILE* input);

// The word scanning of ReadPortText on a line already read (terminated inside the buffer).
const char* ScanPortLine(char (&line)[kLineBufferSize]);

}  // namespace update

#endif  // UPDATE_UPDATER_PORT_PROMPT_H
