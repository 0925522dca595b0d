#include "platform/platform.h"
#include "platform/posix_device_name.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

long MillisSince(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A pseudo-terminal whose slave the layer opens; the test plays the device on the master.
class Pty : public testing::Test {
protected:
    void SetUp() override {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        termios tio;
        ASSERT_EQ(tcgetattr(master_, &tio), 0);
        cfmakeraw(&tio);
        ASSERT_EQ(tcsetattr(master_, TCSANOW, &tio), 0);
        name_ = std::string("\\\\.\\") + ptsname(master_);
    }
    void TearDown() override {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        if (master_ >= 0) close(master_);
    }

    HANDLE OpenPort() {
        return CreateFileA(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    // Opens and sets up the slave as the program does, with all read timeouts given.
    void OpenConfigured(DWORD interval, DWORD multiplier, DWORD constant) {
        handle_ = OpenPort();
        ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(SetupComm(handle_, 1024, 1024));
        DCB dcb;
        std::memset(&dcb, 0, sizeof dcb);
        dcb.DCBlength = sizeof dcb;
        dcb.BaudRate = 115200;
        dcb.fBinary = 1;
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        dcb.ByteSize = 8;
        // The program's XON and XOFF characters, with XON/XOFF flow control off: 0x11 and 0x13
        // must still pass both ways as plain bytes.
        dcb.XonChar = 0x11;
        dcb.XoffChar = 0x13;
        ASSERT_TRUE(SetCommState(handle_, &dcb));
        COMMTIMEOUTS timeouts{interval, multiplier, constant, 0, 0};
        ASSERT_TRUE(SetCommTimeouts(handle_, &timeouts));
    }
    void MasterWrite(const std::string& bytes) {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    std::string MasterRead(size_t count) {
        std::string got;
        const auto start = Clock::now();
        while (got.size() < count && MillisSince(start) < 5000) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buffer[256];
                const ssize_t n = read(master_, buffer, sizeof buffer);
                if (n > 0) got.append(buffer, static_cast<size_t>(n));
            }
        }
        return got;
    }

    int master_ = -1;
    std::string name_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// A silent line: a 1-byte read ends with nothing after the total timeout, the multiplier
// counting once per byte asked for.
TEST_F(Pty, SilentReadEndsAtTheTotalTimeout) {
    const struct {
        DWORD interval, multiplier, constant;
        long expectedMs;
    } cases[] = {{500, 0, 500, 500}, {500, 500, 500, 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expectedMs);
        OpenConfigured(c.interval, c.multiplier, c.constant);
        unsigned char byte = 0;
        DWORD got = 99;
        const auto start = Clock::now();
        EXPECT_TRUE(ReadFile(handle_, &byte, 1, &got, nullptr));
        const long elapsed = MillisSince(start);
        EXPECT_EQ(got, 0u);
        EXPECT_GE(elapsed, c.expectedMs);
        EXPECT_LT(elapsed, c.expectedMs + 400);
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }
}

// Another program that had the terminal open before the port was taken sets its own VMIN and
// VTIME (a blocking read of one byte): the read still ends at its total timeout. A byte from
// the device after 3 s ends a read that would otherwise wait for ever.
TEST_F(Pty, SettingsChangedByAnotherProgramDoNotHoldTheRead) {
    const int other = open(ptsname(master_), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    OpenConfigured(500, 0, 500);
    termios tio;
    ASSERT_EQ(tcgetattr(other, &tio), 0);
    for (const cc_t vmin : {1, 5}) {
        SCOPED_TRACE(static_cast<int>(vmin));
        tio.c_cc[VMIN] = vmin;
        tio.c_cc[VTIME] = 0;
        ASSERT_EQ(tcsetattr(other, TCSANOW, &tio), 0);
        std::thread rescue([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(3000));
            MasterWrite("\x2B\x2B\x2B\x2B\x2B");
        });
        unsigned char byte = 0;
        DWORD got = 99;
        const auto start = Clock::now();
        EXPECT_TRUE(ReadFile(handle_, &byte, 1, &got, nullptr));
        const long elapsed = MillisSince(start);
        rescue.join();
        EXPECT_EQ(got, 0u);
        EXPECT_LT(elapsed, 1500);
        ASSERT_TRUE(PurgeComm(handle_, PURGE_RXCLEAR | PURGE_TXCLEAR));
    }
    close(other);
}

TEST_F(Pty, ByteThatComesEarlyIsReturnedAtOnce) {
    OpenConfigured(5000, 0, 5000);
    std::thread device([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        MasterWrite("\x2B");
    });
    unsigned char byte = 0;
    DWORD got = 0;
    const auto start = Clock::now();
    EXPECT_TRUE(ReadFile(handle_, &byte, 1, &got, nullptr));
    const long elapsed = MillisSince(start);
    device.join();
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(byte, 0x2B);
    EXPECT_GE(elapsed, 150);
    EXPECT_LT(elapsed, 2000);
}

TEST_F(Pty, IntervalTimeoutEndsAReadOnceBytesStop) {
    OpenConfigured(200, 0, 4000);
    MasterWrite("ab");
    char buffer[16] = {};
    DWORD got = 0;
    const auto start = Clock::now();
    EXPECT_TRUE(ReadFile(handle_, buffer, sizeof buffer, &got, nullptr));
    const long elapsed = MillisSince(start);
    EXPECT_EQ(std::string(buffer, got), "ab");
    EXPECT_GE(elapsed, 200);
    EXPECT_LT(elapsed, 2000) << "the interval, not the total timeout, ends the read";
}

TEST_F(Pty, ControlAndLineEndBytesPassBothWaysUnchanged) {
    OpenConfigured(500, 0, 500);
    const std::string bytes("\x00\x11\x13\x0D\x0A\xFF\x7F\x03\x1A\x04", 10);

    DWORD written = 0;
    ASSERT_TRUE(WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    EXPECT_EQ(written, bytes.size());
    EXPECT_EQ(MasterRead(bytes.size()), bytes);

    MasterWrite(bytes);
    std::string received;
    for (size_t i = 0; i < bytes.size(); ++i) {
        char byte = 0;
        DWORD got = 0;
        ASSERT_TRUE(ReadFile(handle_, &byte, 1, &got, nullptr));
        ASSERT_EQ(got, 1u) << "byte " << i;
        received.push_back(byte);
    }
    EXPECT_EQ(received, bytes);
}

TEST_F(Pty, LongWriteArrivesWhole) {
    OpenConfigured(500, 0, 500);
    std::string record(4085, '\0');
    for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<char>(i * 7);
    std::string echoed;
    std::thread device([&] { echoed = MasterRead(record.size()); });
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(handle_, record.data(), static_cast<DWORD>(record.size()), &written, nullptr));
    device.join();
    EXPECT_EQ(written, record.size());
    EXPECT_EQ(echoed, record);
}

TEST_F(Pty, HeldPortCannotBeOpenedAgain) {
    OpenConfigured(500, 0, 500);
    EXPECT_EQ(OpenPort(), INVALID_HANDLE_VALUE);

    // Held by another program through its own lock.
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    const int other = open(ptsname(master_), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(OpenPort(), INVALID_HANDLE_VALUE);
    close(other);

    // Free again once both have let go.
    handle_ = OpenPort();
    EXPECT_NE(handle_, INVALID_HANDLE_VALUE);
}

TEST_F(Pty, HangUpFailsTheReadAtOnce) {
    OpenConfigured(5000, 0, 5000);
    close(master_);
    master_ = -1;
    unsigned char byte = 0;
    DWORD got = 0;
    const auto start = Clock::now();
    EXPECT_FALSE(ReadFile(handle_, &byte, 1, &got, nullptr));
    EXPECT_EQ(got, 0u);
    EXPECT_LT(MillisSince(start), 1000);
}

// The terminal's exclusive flag as the kernel reports it; -1 where it cannot say.
int ExclusiveFlag(int fd) {
#ifdef TIOCGEXCL
    int on = 0;
    return ioctl(fd, TIOCGEXCL, &on) == 0 ? on : -1;
#else
    (void)fd;
    return -1;
#endif
}

// The flag lasts exactly as long as the hold: set by the opening, cleared by CloseHandle; an
// opening that fails on another holder's lock leaves that holder's flag alone.
TEST_F(Pty, ExclusiveFlagLastsAsLongAsTheHold) {
    const int watch = open(ptsname(master_), O_RDWR | O_NOCTTY | O_NONBLOCK);  // opened before any flag
    ASSERT_GE(watch, 0);
    if (ExclusiveFlag(watch) < 0) GTEST_SKIP() << "the kernel does not report the exclusive flag";
    handle_ = OpenPort();
    ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ExclusiveFlag(watch), 1);
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    EXPECT_EQ(ExclusiveFlag(watch), 0);

    ASSERT_EQ(flock(watch, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(ioctl(watch, TIOCEXCL), 0);
    EXPECT_EQ(OpenPort(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(ExclusiveFlag(watch), 1);
    (void)ioctl(watch, TIOCNXCL);
    close(watch);
}

// A forked child that runs `body` with standard output on /dev/null and no core file (SIGQUIT).
// `body` writes one byte to the pipe it is given once it has reached the point the test waits
// for ('y': as planned).
class Child {
public:
    template <typename Body>
    explicit Child(Body body) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            const rlimit noCore{0, 0};
            (void)setrlimit(RLIMIT_CORE, &noCore);
            const int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, STDOUT_FILENO);
            body(ready[1]);
            _exit(0);
        }
        close(ready[1]);
        char byte = 0;
        if (pid_ > 0 && read(ready[0], &byte, 1) == 1) ready_ = byte == 'y';
        close(ready[0]);
    }
    ~Child() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            Wait();
        }
    }
    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    int Wait() {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        status_ = status;
        return status;
    }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
    int status_ = -1;
};

void Report(int fd, bool ok) { (void)!write(fd, ok ? "y" : "n", 1); }

// Each fatal signal clears the flag of the port held, and the process ends by that signal. A
// signal ignored before the first opening (SIGHUP, raised once the port is held) stays ignored.
TEST_F(Pty, FatalSignalClearsTheFlagAndEndsByIt) {
    const int watch = open(ptsname(master_), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(watch, 0);
    if (ExclusiveFlag(watch) < 0) GTEST_SKIP() << "the kernel does not report the exclusive flag";
    const struct {
        int sig;
        bool hangUpIgnored;
    } cases[] = {{SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGQUIT, false}, {SIGTERM, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.hangUpIgnored ? ", SIGHUP ignored" : ""));
        Child child([this, &c](int ready) {
            if (c.hangUpIgnored) signal(SIGHUP, SIG_IGN);
            const bool opened = OpenPort() != INVALID_HANDLE_VALUE;
            if (c.hangUpIgnored) raise(SIGHUP);
            Report(ready, opened);
            for (;;) pause();
        });
        ASSERT_TRUE(child.ready());
        EXPECT_EQ(ExclusiveFlag(watch), 1);
        kill(child.pid(), c.sig);
        const int status = child.Wait();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << "status " << status;
        EXPECT_EQ(ExclusiveFlag(watch), 0);
    }
    close(watch);
}

// A fatal signal at the pause prompt gives the console back its echo and line editing.
TEST_F(Pty, FatalSignalAtThePausePromptRestoresTheConsole) {
    const int console = open(ptsname(master_), O_RDWR | O_NOCTTY);
    ASSERT_GE(console, 0);
    termios before;
    ASSERT_EQ(tcgetattr(console, &before), 0);
    before.c_lflag |= ECHO | ICANON;
    ASSERT_EQ(tcsetattr(console, TCSANOW, &before), 0);
    Child child([console](int ready) {
        dup2(console, STDIN_FILENO);
        Report(ready, true);
        PausePrompt();
    });
    ASSERT_TRUE(child.ready());
    termios now;
    const auto start = Clock::now();
    do {
        ASSERT_EQ(tcgetattr(console, &now), 0);
    } while ((now.c_lflag & ECHO) != 0 && MillisSince(start) < 5000 &&
             (std::this_thread::sleep_for(std::chrono::milliseconds(2)), true));
    EXPECT_EQ(now.c_lflag & (ECHO | ICANON), 0u);
    kill(child.pid(), SIGINT);
    const int status = child.Wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
    ASSERT_EQ(tcgetattr(console, &now), 0);
    EXPECT_EQ(now.c_lflag, before.c_lflag);
    close(console);
}

TEST(PosixPlatform, NamesThatAreNoTerminalFail) {
    const char* names[] = {"\\\\.\\/nonexistent/port", "\\\\.\\no-such-device-here", "\\\\.\\/dev/null",
                           "\\\\.\\/etc/hostname"};
    for (const char* name : names) {
        EXPECT_EQ(CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr),
                  INVALID_HANDLE_VALUE)
            << name;
    }
}

TEST(PosixPlatform, ClosedHandlesAreRefused) {
    unsigned char byte = 0;
    DWORD count = 0;
    COMMTIMEOUTS timeouts{};
    EXPECT_FALSE(ReadFile(INVALID_HANDLE_VALUE, &byte, 1, &count, nullptr));
    EXPECT_FALSE(WriteFile(INVALID_HANDLE_VALUE, &byte, 1, &count, nullptr));
    EXPECT_FALSE(SetCommTimeouts(INVALID_HANDLE_VALUE, &timeouts));
    EXPECT_FALSE(PurgeComm(INVALID_HANDLE_VALUE, PURGE_RXCLEAR | PURGE_TXCLEAR));
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
}

TEST(PosixPlatform, DeviceNameMapping) {
    const struct {
        const char* name;
        const char* path;
    } cases[] = {
        {"\\\\.\\COM1", "/dev/ttyS0"},
        {"\\\\.\\COM3", "/dev/ttyS2"},
        {"\\\\.\\com12", "/dev/ttyS11"},
        {"\\\\.\\CoM2", "/dev/ttyS1"},
        {"\\\\.\\COM0", "/dev/COM0"},
        {"\\\\.\\COM03", "/dev/COM03"},
        {"\\\\.\\COM3x", "/dev/COM3x"},
        {"\\\\.\\COM-1", "/dev/COM-1"},
        {"\\\\.\\COM", "/dev/COM"},
        {"\\\\.\\COM 7", "/dev/COM 7"},
        {"\\\\.\\COM99999999999", "/dev/COM99999999999"},
        {"\\\\.\\ttyUSB0", "/dev/ttyUSB0"},
        {"\\\\.\\/tmp/link", "/tmp/link"},
        {"\\\\.\\\\\\.\\COM3", "/dev/\\\\.\\COM3"},
        {"/dev/ttyACM0", "/dev/ttyACM0"},
    };
    for (const auto& c : cases) {
        char out[64];
        ASSERT_TRUE(PosixDevicePath(c.name, out, sizeof out)) << c.name;
        EXPECT_STREQ(out, c.path) << c.name;
    }
    char tiny[8];
    EXPECT_FALSE(PosixDevicePath("\\\\.\\ttyUSB0", tiny, sizeof tiny));
}

}  // namespace
