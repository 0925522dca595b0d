/*
 * Puts in-memory streams in the place of stdout and stdin: fopencookie ties each stream to
 * callbacks that append to out_ or copy from in_. A run calls Begin to load the input, Attach to
 * swap the global stream pointers, then the program, then Detach, after which the output is
 * collected, as RunWithConsole does. While attached, the fake platform asks the console for its
 * output count at each logged call, which places printed text between the calls around it.
 */
#include "tests/fake/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tests/fake/fake_platform.h"

namespace fake {

MemoryConsole& MemoryConsole::Get() {
    static MemoryConsole console;
    return console;
}

MemoryConsole::MemoryConsole() {
    outStream_ = fopencookie(this, "w", cookie_io_functions_t{nullptr, &MemoryConsole::Write, nullptr, nullptr});
    inStream_ = fopencookie(this, "r", cookie_io_functions_t{&MemoryConsole::Read, nullptr, &MemoryConsole::Seek, nullptr});
    if (outStream_ == nullptr || inStream_ == nullptr) std::abort();
    // Without a buffer each stream write reaches out_ before the call returns, so out_.size()
    // alone is the exact count until BufferOutput is called.
    std::setvbuf(outStream_, nullptr, _IONBF, 0);
    std::setvbuf(inStream_, nullptr, _IONBF, 0);
    out_.reserve(1 << 16);
}

ssize_t MemoryConsole::Write(void* self, const char* bytes, std::size_t size) {
    static_cast<MemoryConsole*>(self)->out_.append(bytes, size);
    return static_cast<ssize_t>(size);
}

ssize_t MemoryConsole::Read(void* self, char* bytes, std::size_t size) {
    auto* console = static_cast<MemoryConsole*>(self);
    // At the end of in_ the count is 0, which stdio takes as end of input. With 10 bytes of input,
    // 8 taken and 4 wanted, 2 are copied.
    const std::size_t n = std::min(size, console->in_.size() - console->inAt_);
    std::memcpy(bytes, console->in_.data() + console->inAt_, n);
    console->inAt_ += n;
    return static_cast<ssize_t>(n);
}

// Only rewinding, which Begin uses to drop whatever the stream holds.
int MemoryConsole::Seek(void* self, off64_t* offset, int whence) {
    if (whence != SEEK_SET || *offset != 0) return -1;
    static_cast<MemoryConsole*>(self)->inAt_ = 0;
    return 0;
}

void MemoryConsole::Begin(const std::string& input) {
    // The flush comes before the clear: bytes still buffered from the last run would otherwise
    // reach out_ later and open the next run's output.
    std::fflush(outStream_);
    out_.clear();
    in_ = input;
    std::fseek(inStream_, 0, SEEK_SET);
    std::clearerr(inStream_);
    std::clearerr(outStream_);
}

namespace {
long long OutputSoFar() { return static_cast<long long>(MemoryConsole::Get().outputSize()); }
}  // namespace

const std::string& MemoryConsole::output() const {
    if (buffered_) std::fflush(outStream_);
    return out_;
}

std::size_t MemoryConsole::outputSize() const {
    if (!buffered_) return out_.size();
    // glibc: the bytes written into the stream's buffer and not yet handed to Write.
    return out_.size() + static_cast<std::size_t>(outStream_->_IO_write_ptr - outStream_->_IO_write_base);
}

void MemoryConsole::BufferOutput() {
    std::setvbuf(outStream_, buffer_, _IOFBF, sizeof buffer_);
    buffered_ = true;
}

void MemoryConsole::Attach() {
    std::fflush(stdout);
    savedOut_ = stdout;
    savedIn_ = stdin;
    stdout = outStream_;
    stdin = inStream_;
    SetOutputMeter(&OutputSoFar);
}

void MemoryConsole::Detach() {
    SetOutputMeter(nullptr);
    stdout = savedOut_;
    stdin = savedIn_;
}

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
    MemoryConsole& console = MemoryConsole::Get();
    console.Begin(input);
    console.Attach();
    try {
        r.status = program();
    } catch (const Stuck&) {
        r.stuck = true;
    }
    console.Detach();
    r.output = console.output();
    r.stdinOffset = static_cast<long long>(console.inputRead());
    return r;
}

}  // namespace fake
