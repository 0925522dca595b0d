// Standard input and output of a whole run, for tests and fuzz targets that call the program's
// entry point in-process.
#ifndef UPDATE_TESTS_FAKE_CONSOLE_H
#define UPDATE_TESTS_FAKE_CONSOLE_H

#include <functional>
#include <string>

namespace fake {

struct ConsoleRun {
    int status = 0;
    bool stuck = false;           // the fake platform stopped a run that would not end
    std::string output;           // everything written to standard output
    long long stdinOffset = -1;   // how far standard input was read: 0 if not at all
};

// Runs program with standard input read from input and standard output captured, both through
// temporary files dup2'ed over descriptors 0 and 1 (so the program's unbuffered streams work as
// usual, and each fake::Event's outputSize is the output so far). Restores both afterwards.
ConsoleRun RunWithConsole(const std::string& input, const std::function<int()>& program);

// A temporary file holding content; the caller removes it.
std::string TempFile(const std::string& content);

}  // namespace fake

#endif  // UPDATE_TESTS_FAKE_CONSOLE_H
