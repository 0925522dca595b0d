// Standard input and output of a whole run, for tests and fuzz targets that call the program's
// entry point in-process.
#ifndef UPDATE_TESTS_FAKE_CONSOLE_H
#define UPDATE_TESTS_FAKE_CONSOLE_H

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

namespace fake {

// A console in memory: while attached, the C streams stdout and stdin are unbuffered streams
// over buffers of this process (no descriptor, no file, no system call), and each
// fake::Event's outputSize is the output so far. Made once per process; Begin rewinds it for
// each run.
class MemoryConsole {
public:
    static MemoryConsole& Get();

    // Empties the output and serves `input` from its start, then end of input.
    void Begin(const std::string& input);
    // stdout and stdin are the console's from here; Detach gives back the streams there were.
    void Attach();
    void Detach();

    // Everything written so far (what a buffered stream holds is handed over first).
    const std::string& output() const;
    std::size_t outputSize() const;  // the same count, without handing anything over
    // Standard output keeps what is written in a buffer of its own until output() or a full
    // buffer. What the program has written is still known to the byte at every moment:
    // outputSize() counts the buffer too. For a fuzz target, where a stream call per printf
    // costs more than the printf; it keeps the program's own setvbuf from undoing this.
    void BufferOutput();
    std::size_t inputRead() const { return inAt_; }  // bytes of the input taken so far

private:
    MemoryConsole();
    static ssize_t Write(void* self, const char* bytes, std::size_t size);
    static ssize_t Read(void* self, char* bytes, std::size_t size);
    static int Seek(void* self, off64_t* offset, int whence);

    std::string out_;
    std::string in_;
    std::size_t inAt_ = 0;
    std::FILE* outStream_ = nullptr;
    std::FILE* inStream_ = nullptr;
    std::FILE* savedOut_ = nullptr;
    std::FILE* savedIn_ = nullptr;
    bool buffered_ = false;
    char buffer_[1 << 16];
};

struct ConsoleRun {
    int status = 0;
    bool stuck = false;           // the fake platform stopped a run that would not end
    std::string output;           // everything written to standard output
    long long stdinOffset = -1;   // how far standard input was read: 0 if not at all
};

// Runs program with standard input read from input and standard output captured, on the
// MemoryConsole. Gives the streams back afterwards.
ConsoleRun RunWithConsole(const std::string& input, const std::function<int()>& program);

// A temporary file holding content; the caller removes it.
std::string TempFile(const std::string& content);

}  // namespace fake

#endif  // UPDATE_TESTS_FAKE_CONSOLE_H
