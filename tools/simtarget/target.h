// The simulated target: its options and the device it plays (see main.cpp for the overview).
//
// One thread, one event loop: bytes from the host are queued with the instant at which they
// count as arrived, bytes to the host with the instant at which they are written. Without
// --line-rate both instants are "now"; with it they follow a 115200 baud 8N1 schedule.
#ifndef UPDATE_TOOLS_SIMTARGET_TARGET_H
#define UPDATE_TOOLS_SIMTARGET_TARGET_H

#include <signal.h>

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace simtarget {

// 10 bits at 115200 baud, in nanoseconds.
constexpr std::int64_t kByteNs = 86806;
constexpr std::int64_t kMs = 1000000;

// The signal that asked the simulator to stop, 0 while none has.
extern volatile sig_atomic_t gSignal;
// Set by SIGUSR1 under --start-over: the device starts over as the firmware.
extern volatile sig_atomic_t gStartOver;

std::int64_t NowNs();
// Sleeps ns; a signal cuts it short, which is what the event loop wants.
void SleepNs(std::int64_t ns);
// Byte i of the boot reply pattern: 'A' + i % 26.
inline std::uint8_t PatternByte(std::uint64_t i) { return static_cast<std::uint8_t>('A' + i % 26); }
// Sets a terminal raw 8N1 at 115200 baud with the receiver on and modem lines ignored.
bool SetRaw(int fd);
// The speed, data bits, parity and stop bits that the terminal of fd is set to: "115200 8N1".
std::string LineSettingsText(int fd);

struct Options {
    std::string link;
    std::vector<std::uint8_t> bootReply;
    bool bootReplyGiven = false;
    long bootReplyDelayMs = 0;
    bool bootReplyFlood = false;
    long restartGoneMs = -1;
    std::vector<std::uint8_t> greeting{0x2B};
    long greetingDelayMs = 0;
    std::string received;
    std::map<long, int> statusErrors;
    long silentFrom = 0;
    long statusDelayMs = 0;
    long statusDelayFrom = 1;
    std::set<long> doubleStatus;
    long vanishAt = 0;
    bool lineRate = false;
    long maxSeconds = 300;
    bool verbose = false;
    std::string lineSettings;  // --line-settings FILE
    std::string events;        // --events FILE
    bool startOver = false;    // --start-over
    std::string openings;      // --openings FILE
};

class Target {
public:
    explicit Target(const Options& options) : o_(options) {}

    int Run();

private:
    // Ended: --start-over after the loader phase; the line is ignored until SIGUSR1.
    enum class Stage { Firmware, BootReply, WaitClose, Gone, WaitOpen, Loader, Ended };

    struct Timed {
        std::uint8_t byte;
        std::int64_t at;
    };

    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool CreatePty();
    void ClosePty();
    void RetirePty();
    bool Publish();
    void Unpublish();
    bool LinkIsOurs() const;

    void Send(const std::vector<std::uint8_t>& bytes, std::int64_t notBefore, std::int64_t now);
    void Receive(const std::uint8_t* data, std::size_t n, std::int64_t now);
    void DrainInput(std::int64_t now);
    void WriteDue(std::int64_t now);
    void FlushReceived();

    void OnByte(std::uint8_t byte, std::int64_t at, std::int64_t now);
    void OnRecord(std::int64_t at, std::int64_t now);
    void ReportLineSettings(const char* when);
    void OnHostOpened(std::int64_t now);
    void OnHostClosed(std::int64_t now);
    void OnTick(std::int64_t now);
    std::int64_t NextTimer() const;
    void Restart(std::int64_t now);
    void FlushSlave();
    void StartOver();
    void EndFlood(const char* why);
    void Exit(int code);
    // --openings (openings.cpp).
    bool OpenOpenings();
    void WaitWithOpenings(std::int64_t waitNs);
    void OnOpening(std::int64_t now);

    const Options& o_;
    std::int64_t start_ = 0;
    int master_ = -1;
    // The pseudo-terminal of before a restart, kept until the host has opened the new one: a
    // host that holds its device's number meanwhile never sees that number handed to another.
    int retired_ = -1;
    std::string slave_;
    bool published_ = false;
    bool hungUp_ = true;        // the latest poll: nobody has the slave open
    bool hostOpen_ = false;     // the host's opening, confirmed (see Run)
    std::int64_t openSince_ = -1;
    int exitCode_ = -1;

    Stage stage_ = Stage::Firmware;
    std::string window_;  // last bytes seen by the firmware, to spot the boot command
    std::int64_t goneUntil_ = 0;
    bool flooding_ = false;
    std::uint64_t floodQueued_ = 0;
    std::uint64_t floodSent_ = 0;
    std::int64_t floodStart_ = 0;
    std::int64_t nextLinkCheck_ = 0;

    std::deque<Timed> in_;
    std::deque<Timed> out_;
    std::deque<bool> outIsFlood_;
    std::int64_t inFree_ = 0;   // when the host-to-target line is free again
    std::int64_t outFree_ = 0;  // when the target-to-host line is free again
    bool outBlocked_ = false;

    int openingsFd_ = -1;
    std::string openingsText_;  // a line of --openings not yet complete
    bool greetingOnDtr_ = false;  // the greeting goes out at the next "dtr" of --openings

    int receivedFd_ = -1;
    std::vector<std::uint8_t> receivedPending_;
    std::vector<std::uint8_t> record_;
    long records_ = 0;
};

}  // namespace simtarget

#endif  // UPDATE_TOOLS_SIMTARGET_TARGET_H
