// A scripted, in-process stand-in for the platform seam, with a virtual clock.
//
// Every function of platform/platform.h is implemented here against devices that a test sets
// up by name. Nothing touches the operating system's ports: a name that no test added does not
// exist. Time is virtual (milliseconds): Sleep advances it, and a ReadFile that waits advances
// it by exactly what the stored COMMTIMEOUTS allow, so timing rules are checked exactly and
// instantly. Every call is kept, with its arguments and its virtual time, in one ordered log.
//
// Bytes that the far end sends are scheduled on a device with an arrival time. The line is
// only heard while a handle on the device is open: bytes that arrive while it is closed are
// lost, and closing or purging discards what has arrived and was not read.
#ifndef UPDATE_TESTS_FAKE_FAKE_PLATFORM_H
#define UPDATE_TESTS_FAKE_FAKE_PLATFORM_H

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/usb_ports.h"

namespace fake {

using TimeMs = std::int64_t;
using Bytes = std::vector<std::uint8_t>;

Bytes ToBytes(const std::string& text);

enum class Call {
    kCreateFile,
    kSetupComm,
    kSetCommState,
    kSetCommTimeouts,
    kReadFile,
    kWriteFile,
    kPurgeComm,
    kCloseHandle,
    kSleep,
    kPausePrompt,
};
const char* CallName(Call call);

// One platform call as the program made it. Fields that do not belong to the call stay zero.
struct Event {
    Call call = Call::kSleep;
    TimeMs at = 0;            // virtual time when the call began
    TimeMs end = 0;           // virtual time when it returned
    long long outputSize = -1;  // bytes on standard output when the call began (-1: not a file)
    HANDLE handle = nullptr;  // the handle acted on, or the one CreateFileA returned
    bool ok = false;          // the call's result (CreateFileA: a handle was returned)
    std::string name;         // CreateFileA: the name given; otherwise the device behind handle

    // CreateFileA
    DWORD access = 0, shareMode = 0, creationDisposition = 0, flagsAndAttributes = 0;
    bool securityAttributes = false, templateFile = false;
    // SetupComm
    DWORD inQueue = 0, outQueue = 0;
    // SetCommState: the record as handed over, and its raw bytes
    DCB dcb{};
    Bytes dcbBytes;
    // SetCommTimeouts
    COMMTIMEOUTS timeouts{};
    // ReadFile/WriteFile: bytes asked for; Sleep: milliseconds; PurgeComm: flags
    DWORD count = 0;
    bool overlapped = false;  // ReadFile/WriteFile got an overlapped record
    Bytes bytes;              // WriteFile: bytes handed over; ReadFile: bytes delivered
};

// Why Windows refuses a DCB in SetCommState, or nullptr when it takes it. Microsoft's documented
// rules: DCBlength is sizeof(DCB); XonChar and XoffChar differ; ByteSize is 5 to 8, never 5 with
// two stop bits nor 6 to 8 with one and a half; Parity is 0 to 4 (none to space), StopBits 0 to
// 2, fDtrControl 0 to 2; wReserved is zero.
const char* DcbRefusal(const DCB& dcb);

class Platform;

// Bytes scheduled on a line, by arrival time, read from the front. A vector and the position of
// its front: reading a byte moves the position, and the room is kept when the line empties, so
// that a run of thousands of bytes allocates nothing once the line has grown.
class Line {
public:
    using Entry = std::pair<TimeMs, std::uint8_t>;
    using const_iterator = std::vector<Entry>::const_iterator;

    bool empty() const { return head_ == bytes_.size(); }
    std::size_t size() const { return bytes_.size() - head_; }
    const Entry& front() const { return bytes_[head_]; }
    const Entry& back() const { return bytes_.back(); }
    const_iterator begin() const { return bytes_.begin() + static_cast<std::ptrdiff_t>(head_); }
    const_iterator end() const { return bytes_.end(); }

    void pop_front() {
        if (++head_ == bytes_.size()) clear();
    }
    void clear() {
        bytes_.clear();
        head_ = 0;
    }
    // After every byte of the same time or earlier: bytes keep the order they were sent in.
    void Insert(const Entry& entry);
    // Each of `timed` (sorted by time) as Insert would put it, in one merge.
    void Merge(const std::vector<Entry>& timed);
    // Drops every byte that arrived by `upTo` (inclusive) or before it.
    void DropArrived(TimeMs upTo, bool inclusive);

private:
    std::vector<Entry> bytes_;
    std::size_t head_ = 0;
    std::vector<Entry> merged_;  // room for Merge
};

// One port, named by the full text handed to CreateFileA (for instance "\\\\.\\COM3").
struct Device {
    std::string name;

    // What the test scripts.
    bool present = true;        // false: CreateFileA fails as for a missing port
    bool heldElsewhere = false;  // another program holds it: CreateFileA fails
    bool refuseSetupComm = false;
    bool refuseSetCommState = false;
    bool refuseSetCommTimeouts = false;
    bool failReads = false;     // ReadFile fails at once (a port that has gone away)
    bool failWrites = false;    // WriteFile fails, nothing written
    long shortWrite = -1;       // >= 0: WriteFile reports at most this many bytes written
    std::vector<std::pair<TimeMs, TimeMs>> unavailable;  // [from, until): CreateFileA fails

    // The far end: called when a handle opens or closes and with the bytes of every write.
    std::function<void(Device&, TimeMs now)> onOpen;
    std::function<void(Device&, const Bytes& written, TimeMs now)> onWrite;
    std::function<void(Device&, TimeMs now)> onClose;

    // Schedules bytes to arrive on the line: byte i at at + i * gapMs (absolute virtual time).
    void Arrive(TimeMs at, const Bytes& bytes, TimeMs gapMs = 0);
    void Arrive(TimeMs at, const std::string& text, TimeMs gapMs = 0) { Arrive(at, ToBytes(text), gapMs); }
    void ArriveByte(TimeMs at, std::uint8_t byte);
    // Bytes with arrival times of their own, as ArriveByte for each in turn, in one merge.
    void ArriveTimed(std::vector<std::pair<TimeMs, std::uint8_t>> timed);
    // The same for bytes already in time order, without a copy.
    void ArriveSorted(const std::vector<std::pair<TimeMs, std::uint8_t>>& timed) { line.Merge(timed); }
    void MakeUnavailable(TimeMs from, TimeMs until) { unavailable.emplace_back(from, until); }

    // State, for tests to look at.
    bool open = false;
    HANDLE handle = INVALID_HANDLE_VALUE;
    int opens = 0;
    DCB dcb{};
    COMMTIMEOUTS timeouts{};  // all zero until SetCommTimeouts: reads then wait without limit
    Line line;  // scheduled bytes, by arrival time (read from the front)
};

// Thrown from inside a platform call to stop a run that would never end: the virtual clock
// passed timeLimitMs, the log passed eventLimit calls, or a read would wait for ever.
struct Stuck : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Platform {
public:
    static Platform& Get();

    // Forgets every device, event, fault and hook and sets the clock to 0.
    void Reset();

    TimeMs Now() const { return now_; }
    void Advance(TimeMs ms) { now_ += ms; }

    Device& AddDevice(const std::string& name);
    Device* FindDevice(const std::string& name);
    Device& DeviceNamed(const std::string& name);  // must exist

    // What ListPorts gives (the machine's serial ports); empty after Reset.
    std::vector<UsbPort> ports;

    // Every call, in order.
    std::vector<Event> events;
    // Misuse seen by the fake (a call on a closed or unknown handle, no count pointer, arguments
    // that Windows documents as refused: the call then fails as it would there).
    std::vector<std::string> faults;

    // Runs inside PausePrompt, after its event is logged.
    std::function<void()> onPause;

    TimeMs createFileCostMs = 0;  // virtual time that each CreateFileA takes
    TimeMs timeLimitMs = 24LL * 3600 * 1000;
    std::size_t eventLimit = 2000000;

    std::vector<Event> CallsOf(Call call) const;
    std::size_t Count(Call call) const;
    int OpenHandles() const;

    // Implementation of the platform functions.
    HANDLE CreateFile(LPCSTR name, DWORD access, DWORD share, LPVOID security, DWORD disposition,
                      DWORD flags, HANDLE templateFile);
    BOOL SetupComm(HANDLE h, DWORD in, DWORD out);
    BOOL SetCommState(HANDLE h, DCB* dcb);
    BOOL SetCommTimeouts(HANDLE h, COMMTIMEOUTS* timeouts);
    BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD toRead, LPDWORD read, LPVOID overlapped);
    BOOL WriteFile(HANDLE h, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPVOID overlapped);
    BOOL PurgeComm(HANDLE h, DWORD flags);
    BOOL CloseHandle(HANDLE h);
    void Sleep(DWORD ms);
    void PausePrompt();

private:
    Platform() = default;
    Event& Log(Call call, HANDLE h);
    void SetName(Event& e, const char* name, std::size_t length);
    Device* Lookup(HANDLE h, Event& e);
    void Guard();

    TimeMs now_ = 0;
    std::uintptr_t nextHandle_ = 0x1000;
    // Buffers of earlier runs' events: Log hands them to new events, so that runs of many calls
    // (a fuzz target's, thousands of runs in a row) allocate nothing per call once the first
    // runs have grown them.
    std::vector<Bytes> spareBytes_;
    std::vector<std::string> spareNames_;
    // The devices of this run, and those of earlier runs kept for reuse with their buffers.
    std::vector<std::unique_ptr<Device>> devices_;
    std::vector<std::unique_ptr<Device>> spareDevices_;
    Bytes written_;  // what a WriteFile hands to the far end
};

// What Event::outputSize reports: meter() when one is set (an in-memory console), otherwise
// the size of the file on descriptor 1 (-1 if it is none). nullptr restores that.
void SetOutputMeter(long long (*meter)());

// Whether this process holds a descriptor open on the file at path (by /proc/self/fd).
bool FileOpenInProcess(const std::string& path);

// A target device as the program expects it, reusable by whole-run tests: the running firmware
// answers "BOOT\r\n" with bootReply, restarts into its loader when the port is let go (the port
// cannot be opened for restartMs after that closing), greets each opening in the loader with
// greeting, and answers each write to the loader (one image record) with a status byte.
struct TargetScript {
    Bytes bootReply = ToBytes("OK\r\n");
    TimeMs bootReplyDelayMs = 5;  // first byte, after the boot command was written
    TimeMs bootReplyGapMs = 1;
    TimeMs restartMs = 0;
    Bytes greeting = ToBytes("LOADER+");
    TimeMs greetingDelayMs = 5;  // first byte, after the reopening
    TimeMs greetingGapMs = 1;
    struct Status {
        int byte = 0;           // < 0: no answer
        TimeMs delayMs = 1;     // after the record was written
    };
    std::vector<Status> statuses;  // per record; later records get {0, 1}
};

class Target {
public:
    Target(Device& device, TargetScript script);
    const std::vector<Bytes>& records() const { return records_; }
    Bytes Received() const;  // every record, back to back
    int bootCommands() const { return bootCommands_; }

private:
    enum class State { kFirmware, kBooting, kLoader };
    Device& device_;
    TargetScript script_;
    State state_ = State::kFirmware;
    Bytes firmwareInput_;
    int bootCommands_ = 0;
    std::vector<Bytes> records_;
};

}  // namespace fake

#endif  // UPDATE_TESTS_FAKE_FAKE_PLATFORM_H
