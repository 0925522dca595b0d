#include "tests/fake/fake_platform.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <cstdlib>
#include <cstring>

// AddressSanitizer's runtime, when the process has it (these are then defined), else null.
extern "C" {
void* __asan_region_is_poisoned(void* begin, std::size_t size) __attribute__((weak));
int __asan_address_is_poisoned(const volatile void* address) __attribute__((weak));
void __asan_report_error(void* pc, void* bp, void* sp, void* addr, int isWrite, std::size_t size)
    __attribute__((weak));
}

namespace fake {

namespace {

constexpr TimeMs kNever = INT64_MAX;

// The program's memory that a platform call reads or writes, checked whole as the system would
// touch it: under AddressSanitizer, bytes the program does not own are reported as a bad access
// by that call, also when this file itself is built without the sanitizer (the fuzz targets'
// fake, where its own copies are not watched). Without the sanitizer, nothing is checked.
void CheckProgramMemory(const void* begin, std::size_t size, bool write) {
    if (__asan_region_is_poisoned == nullptr || begin == nullptr || size == 0) return;
    // A byte or a count, as most calls pass: byte by byte, which is quicker than the region.
    if (size <= sizeof(DWORD) && __asan_address_is_poisoned != nullptr) {
        bool poisoned = false;
        for (std::size_t i = 0; i < size; ++i) poisoned |= __asan_address_is_poisoned(static_cast<const char*>(begin) + i) != 0;
        if (!poisoned) return;
    }
    void* bad = __asan_region_is_poisoned(const_cast<void*>(begin), size);
    if (bad != nullptr)
        __asan_report_error(__builtin_return_address(0), __builtin_frame_address(0), __builtin_frame_address(0),
                            bad, write ? 1 : 0, size);
}

long long (*g_outputMeter)() = nullptr;

long long OutputSize() {
    if (g_outputMeter != nullptr) return g_outputMeter();
    struct stat st;
    if (fstat(1, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<long long>(st.st_size);
}

// multiplier x n + constant, saturating far beyond any run's virtual time.
TimeMs TotalTimeout(DWORD multiplier, DWORD count, DWORD constant) {
    // At most (2^32 - 1)^2 + 2^32 - 1, which fits 64 bits unsigned.
    const std::uint64_t total = static_cast<std::uint64_t>(multiplier) * count + constant;
    return total > static_cast<std::uint64_t>(INT64_MAX / 4) ? INT64_MAX / 4 : static_cast<TimeMs>(total);
}

// An emptied buffer of spares for buffer, or room on the heap for a new one.
template <typename Buffer>
void TakeSpare(Buffer& buffer, std::vector<Buffer>& spares, std::size_t room) {
    if (spares.empty()) {
        buffer.reserve(room);
        return;
    }
    buffer.swap(spares.back());
    buffer.clear();
    spares.pop_back();
}

}  // namespace

void SetOutputMeter(long long (*meter)()) { g_outputMeter = meter; }

const char* DcbRefusal(const DCB& dcb) {
    constexpr unsigned kSpaceParity = 4;
    if (dcb.DCBlength != sizeof(DCB)) return "DCBlength is not sizeof(DCB)";
    if (dcb.XonChar == dcb.XoffChar) return "XonChar equals XoffChar";
    if (dcb.ByteSize < 5 || dcb.ByteSize > 8) return "ByteSize is not 5 to 8";
    if (dcb.StopBits > TWOSTOPBITS) return "StopBits is not 0 to 2";
    if (dcb.ByteSize == 5 && dcb.StopBits == TWOSTOPBITS) return "5 data bits with 2 stop bits";
    if (dcb.ByteSize != 5 && dcb.StopBits == ONE5STOPBITS) return "6 to 8 data bits with 1.5 stop bits";
    if (dcb.Parity > kSpaceParity) return "Parity is not 0 to 4";
    if (dcb.fDtrControl > DTR_CONTROL_HANDSHAKE) return "fDtrControl is not 0 to 2";
    if (dcb.wReserved != 0) return "wReserved is not zero";
    return nullptr;
}

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

const char* CallName(Call call) {
    switch (call) {
        case Call::kCreateFile: return "CreateFileA";
        case Call::kSetupComm: return "SetupComm";
        case Call::kSetCommState: return "SetCommState";
        case Call::kSetCommTimeouts: return "SetCommTimeouts";
        case Call::kReadFile: return "ReadFile";
        case Call::kWriteFile: return "WriteFile";
        case Call::kPurgeComm: return "PurgeComm";
        case Call::kCloseHandle: return "CloseHandle";
        case Call::kSleep: return "Sleep";
        case Call::kPausePrompt: return "PausePrompt";
    }
    return "?";
}

void Device::Arrive(TimeMs at, const Bytes& bytes, TimeMs gapMs) {
    for (std::size_t i = 0; i < bytes.size(); ++i) ArriveByte(at + static_cast<TimeMs>(i) * gapMs, bytes[i]);
}

void Device::ArriveByte(TimeMs at, std::uint8_t byte) { line.Insert(Line::Entry(at, byte)); }

void Device::ArriveTimed(std::vector<std::pair<TimeMs, std::uint8_t>> timed) {
    const auto byTime = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (!std::is_sorted(timed.begin(), timed.end(), byTime)) std::stable_sort(timed.begin(), timed.end(), byTime);
    line.Merge(timed);
}

void Line::Insert(const Entry& entry) {
    // Most bytes come after all that is scheduled, which needs no search.
    if (empty() || back().first <= entry.first) {
        bytes_.push_back(entry);
        return;
    }
    auto pos = std::upper_bound(bytes_.begin() + static_cast<std::ptrdiff_t>(head_), bytes_.end(), entry,
                                [](const Entry& a, const Entry& b) { return a.first < b.first; });
    bytes_.insert(pos, entry);
}

void Line::Merge(const std::vector<Entry>& timed) {
    const auto byTime = [](const Entry& a, const Entry& b) { return a.first < b.first; };
    if (timed.empty()) return;
    if (empty() || back().first <= timed.front().first) {
        bytes_.insert(bytes_.end(), timed.begin(), timed.end());
        return;
    }
    // std::merge keeps scheduled bytes ahead of new ones of the same time, as Insert does.
    merged_.clear();
    std::merge(begin(), end(), timed.begin(), timed.end(), std::back_inserter(merged_), byTime);
    bytes_.swap(merged_);
    head_ = 0;
}

void Line::DropArrived(TimeMs upTo, bool inclusive) {
    bytes_.erase(std::remove_if(bytes_.begin() + static_cast<std::ptrdiff_t>(head_), bytes_.end(),
                                [&](const Entry& b) { return inclusive ? b.first <= upTo : b.first < upTo; }),
                 bytes_.end());
    if (empty()) clear();
}

Platform& Platform::Get() {
    static Platform platform;
    return platform;
}

void Platform::Reset() {
    // The events' buffers on the heap are kept for the next run's events; bounded, so that a run
    // stopped at the event limit does not keep millions of them.
    constexpr std::size_t kSpareLimit = 8192;
    for (Event& e : events) {
        if (e.bytes.capacity() != 0 && spareBytes_.size() < kSpareLimit) spareBytes_.push_back(std::move(e.bytes));
        if (e.dcbBytes.capacity() != 0 && spareBytes_.size() < kSpareLimit) spareBytes_.push_back(std::move(e.dcbBytes));
        if (e.name.capacity() > std::string().capacity() && spareNames_.size() < kSpareLimit)
            spareNames_.push_back(std::move(e.name));
    }
    events.clear();
    ports.clear();
    faults.clear();
    onPause = nullptr;
    createFileCostMs = 0;
    timeLimitMs = 24LL * 3600 * 1000;
    eventLimit = 2000000;
    now_ = 0;
    for (auto& d : devices_) spareDevices_.push_back(std::move(d));
    devices_.clear();
}

Device& Platform::AddDevice(const std::string& name) {
    Device* d = FindDevice(name);
    if (d == nullptr) {
        if (spareDevices_.empty()) {
            devices_.push_back(std::make_unique<Device>());
        } else {
            devices_.push_back(std::move(spareDevices_.back()));
            spareDevices_.pop_back();
        }
        d = devices_.back().get();
    }
    // A new device in every respect, on the buffers it had (a run allocates nothing for it).
    std::string keptName = std::move(d->name);
    Line keptLine = std::move(d->line);
    auto keptUnavailable = std::move(d->unavailable);
    *d = Device();
    d->name = std::move(keptName);
    d->name.assign(name);
    d->line = std::move(keptLine);
    d->line.clear();
    d->unavailable = std::move(keptUnavailable);
    d->unavailable.clear();
    return *d;
}

Device* Platform::FindDevice(const std::string& name) {
    for (auto& d : devices_)
        if (d->name == name) return d.get();
    return nullptr;
}

Device& Platform::DeviceNamed(const std::string& name) {
    Device* d = FindDevice(name);
    if (d == nullptr) throw std::logic_error("no fake device " + name);
    return *d;
}

std::vector<Event> Platform::CallsOf(Call call) const {
    std::vector<Event> out;
    for (const Event& e : events)
        if (e.call == call) out.push_back(e);
    return out;
}

std::size_t Platform::Count(Call call) const {
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.call == call; }));
}

int Platform::OpenHandles() const {
    int n = 0;
    for (const auto& d : devices_) n += d->open ? 1 : 0;
    return n;
}

Event& Platform::Log(Call call, HANDLE h) {
    Event& e = events.emplace_back();
    // The new event takes over an (emptied) byte buffer of earlier runs, or a new one on the heap
    // from the start: a kept buffer then grows by reallocating, never by a fresh allocation kept
    // after the run (which libFuzzer's leak detection would take for a leak to look into). Its
    // name does the same in SetName when it is too long for the string itself.
    TakeSpare(e.bytes, spareBytes_, 16);
    e.call = call;
    e.at = now_;
    e.end = now_;
    e.outputSize = OutputSize();
    e.handle = h;
    return e;
}

// e.name = name; a name too long to be kept inside the string takes an earlier run's buffer.
void Platform::SetName(Event& e, const char* name, std::size_t length) {
    if (length > e.name.capacity()) TakeSpare(e.name, spareNames_, length);
    e.name.assign(name, length);
}

// Stops a run that has gone on beyond any test's script. Never called from CloseHandle, which
// runs in destructors.
void Platform::Guard() {
    if (now_ > timeLimitMs || events.size() > eventLimit) {
        faults.push_back("run did not end: virtual time " + std::to_string(now_) + " ms, " +
                         std::to_string(events.size()) + " calls");
        throw Stuck(faults.back());
    }
}

Device* Platform::Lookup(HANDLE h, Event& e) {
    for (auto& d : devices_) {
        if (d->open && d->handle == h) {
            SetName(e, d->name.data(), d->name.size());
            return d.get();
        }
    }
    faults.push_back(std::string(CallName(e.call)) + " on a closed or unknown handle");
    return nullptr;
}

HANDLE Platform::CreateFile(LPCSTR name, DWORD access, DWORD share, LPVOID security, DWORD disposition,
                            DWORD flags, HANDLE templateFile) {
    Guard();
    if (name != nullptr) CheckProgramMemory(name, std::strlen(name) + 1, false);
    Event& e = Log(Call::kCreateFile, INVALID_HANDLE_VALUE);
    if (name != nullptr) SetName(e, name, std::strlen(name));
    e.access = access;
    e.shareMode = share;
    e.securityAttributes = security != nullptr;
    e.creationDisposition = disposition;
    e.flagsAndAttributes = flags;
    e.templateFile = templateFile != nullptr;
    now_ += createFileCostMs;
    e.end = now_;

    Device* d = FindDevice(e.name);
    // A communications device is opened for exclusive access, as an existing file, without a
    // template: Windows documents each of these as required.
    if (d != nullptr && (share != 0 || disposition != OPEN_EXISTING || templateFile != nullptr)) {
        faults.push_back("CreateFileA on a communications device needs share mode 0, OPEN_EXISTING "
                         "and no template file");
        return INVALID_HANDLE_VALUE;
    }
    if (d == nullptr || !d->present || d->heldElsewhere || d->open) return INVALID_HANDLE_VALUE;
    for (const auto& w : d->unavailable)
        if (e.at >= w.first && e.at < w.second) return INVALID_HANDLE_VALUE;

    d->open = true;
    d->handle = reinterpret_cast<HANDLE>(nextHandle_);
    nextHandle_ += 4;
    ++d->opens;
    d->line.DropArrived(now_, false);  // what came while nobody listened is lost
    e.handle = d->handle;
    e.ok = true;
    if (d->onOpen) d->onOpen(*d, now_);
    return d->handle;
}

BOOL Platform::SetupComm(HANDLE h, DWORD in, DWORD out) {
    Event& e = Log(Call::kSetupComm, h);
    e.inQueue = in;
    e.outQueue = out;
    Device* d = Lookup(h, e);
    e.ok = d != nullptr && !d->refuseSetupComm;
    return e.ok ? TRUE : FALSE;
}

BOOL Platform::SetCommState(HANDLE h, DCB* dcb) {
    CheckProgramMemory(dcb, sizeof(DCB), false);
    Event& e = Log(Call::kSetCommState, h);
    if (dcb != nullptr) {
        e.dcb = *dcb;
        const auto* raw = reinterpret_cast<const std::uint8_t*>(dcb);
        TakeSpare(e.dcbBytes, spareBytes_, sizeof(DCB));
        e.dcbBytes.assign(raw, raw + sizeof(DCB));
    } else {
        faults.push_back("SetCommState without a DCB");
    }
    Device* d = Lookup(h, e);
    const char* refusal = dcb != nullptr ? DcbRefusal(*dcb) : nullptr;
    if (refusal != nullptr) faults.push_back(std::string("SetCommState: Windows refuses the DCB: ") + refusal);
    e.ok = d != nullptr && dcb != nullptr && refusal == nullptr && !d->refuseSetCommState;
    if (e.ok) d->dcb = *dcb;
    return e.ok ? TRUE : FALSE;
}

BOOL Platform::SetCommTimeouts(HANDLE h, COMMTIMEOUTS* timeouts) {
    CheckProgramMemory(timeouts, sizeof(COMMTIMEOUTS), false);
    Event& e = Log(Call::kSetCommTimeouts, h);
    if (timeouts != nullptr) e.timeouts = *timeouts;
    else faults.push_back("SetCommTimeouts without a record");
    Device* d = Lookup(h, e);
    e.ok = d != nullptr && timeouts != nullptr && !d->refuseSetCommTimeouts;
    if (e.ok) d->timeouts = *timeouts;
    return e.ok ? TRUE : FALSE;
}

BOOL Platform::ReadFile(HANDLE h, LPVOID buffer, DWORD toRead, LPDWORD read, LPVOID overlapped) {
    Guard();
    CheckProgramMemory(buffer, toRead, true);
    CheckProgramMemory(read, sizeof(DWORD), true);
    Event& e = Log(Call::kReadFile, h);
    e.count = toRead;
    e.overlapped = overlapped != nullptr;
    if (read != nullptr) *read = 0;
    if (read == nullptr && overlapped == nullptr) faults.push_back("ReadFile without a count");
    Device* d = Lookup(h, e);
    if (d == nullptr || d->failReads) return FALSE;

    auto* out = static_cast<std::uint8_t*>(buffer);
    const COMMTIMEOUTS t = d->timeouts;
    const TimeMs t0 = now_;
    TimeMs end = t0;
    TimeMs last = t0;  // when the latest byte of this read came
    DWORD k = 0;
    auto takeFront = [&] {
        last = std::max(d->line.front().first, t0);
        out[k++] = d->line.front().second;
        e.bytes.push_back(d->line.front().second);
        d->line.pop_front();
        end = last;
    };
    auto takeArrivedBy = [&](TimeMs when) {
        while (k < toRead && !d->line.empty() && d->line.front().first <= when) takeFront();
    };

    if (toRead == 0) {
        // nothing to wait for
    } else if (t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 &&
               t.ReadTotalTimeoutConstant == 0) {
        takeArrivedBy(t0);  // what has already come, at once
    } else if (t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD &&
               t.ReadTotalTimeoutConstant != 0 && t.ReadTotalTimeoutConstant != MAXDWORD) {
        // What has come, at once; otherwise the first byte to come within the constant.
        takeArrivedBy(t0);
        if (k == 0) {
            const TimeMs deadline = t0 + t.ReadTotalTimeoutConstant;
            if (!d->line.empty() && d->line.front().first <= deadline) {
                const TimeMs first = d->line.front().first;
                takeArrivedBy(first);
            } else {
                end = deadline;
            }
        }
    } else {
        // Total timeout from the start of the read; interval timeout between bytes once the
        // first has come. Zero fields are not used; all zero waits until every byte has come.
        const bool total = t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0;
        const TimeMs deadline =
            total ? t0 + TotalTimeout(t.ReadTotalTimeoutMultiplier, toRead, t.ReadTotalTimeoutConstant) : kNever;
        while (k < toRead) {
            TimeMs limit = deadline;
            if (t.ReadIntervalTimeout != 0 && k > 0)
                limit = std::min(limit, last + static_cast<TimeMs>(t.ReadIntervalTimeout));
            if (d->line.empty() || std::max(d->line.front().first, t0) > limit) {
                if (limit == kNever) {
                    faults.push_back("ReadFile would wait for ever on " + d->name);
                    throw Stuck(faults.back());
                }
                end = limit;
                break;
            }
            takeFront();
        }
    }
    now_ = end;
    e.end = now_;
    if (read != nullptr) *read = k;
    e.ok = true;
    return TRUE;
}

BOOL Platform::WriteFile(HANDLE h, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPVOID overlapped) {
    Guard();
    CheckProgramMemory(buffer, toWrite, false);
    CheckProgramMemory(written, sizeof(DWORD), true);
    Event& e = Log(Call::kWriteFile, h);
    e.count = toWrite;
    e.overlapped = overlapped != nullptr;
    if (written != nullptr) *written = 0;
    if (written == nullptr && overlapped == nullptr) faults.push_back("WriteFile without a count");
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    e.bytes.assign(in, in + toWrite);
    Device* d = Lookup(h, e);
    if (d == nullptr || d->failWrites) return FALSE;
    DWORD n = toWrite;
    if (d->shortWrite >= 0 && static_cast<unsigned long>(d->shortWrite) < n) n = static_cast<DWORD>(d->shortWrite);
    if (written != nullptr) *written = n;
    e.ok = true;
    if (d->onWrite) {
        written_.assign(in, in + n);
        d->onWrite(*d, written_, now_);
    }
    return TRUE;
}

BOOL Platform::PurgeComm(HANDLE h, DWORD flags) {
    Event& e = Log(Call::kPurgeComm, h);
    e.count = flags;
    Device* d = Lookup(h, e);
    if (d == nullptr) return FALSE;
    if ((flags & ~static_cast<DWORD>(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR)) != 0) {
        faults.push_back("PurgeComm with a flag that Windows does not know");
        return FALSE;
    }
    if (flags & PURGE_RXCLEAR) d->line.DropArrived(now_, true);
    e.ok = true;
    return TRUE;
}

BOOL Platform::CloseHandle(HANDLE h) {
    Event& e = Log(Call::kCloseHandle, h);
    Device* d = Lookup(h, e);
    if (d == nullptr) return FALSE;
    d->open = false;
    d->handle = INVALID_HANDLE_VALUE;
    d->line.DropArrived(now_, true);
    e.ok = true;
    if (d->onClose) d->onClose(*d, now_);
    return TRUE;
}

void Platform::Sleep(DWORD ms) {
    Guard();
    Event& e = Log(Call::kSleep, nullptr);
    e.count = ms;
    now_ += ms;
    e.end = now_;
    e.ok = true;
}

void Platform::PausePrompt() {
    Event& e = Log(Call::kPausePrompt, nullptr);
    e.ok = true;
    if (onPause) onPause();
}

bool FileOpenInProcess(const std::string& path) {
    char wanted[PATH_MAX];
    if (realpath(path.c_str(), wanted) == nullptr) return false;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return false;
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        char target[PATH_MAX];
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (std::strcmp(target, wanted) == 0) found = true;
    }
    closedir(dir);
    return found;
}

Target::Target(Device& device, TargetScript script) : device_(device), script_(std::move(script)) {
    device_.onWrite = [this](Device& d, const Bytes& written, TimeMs now) {
        switch (state_) {
            case State::kFirmware: {
                firmwareInput_.insert(firmwareInput_.end(), written.begin(), written.end());
                const Bytes boot = ToBytes("BOOT\r\n");
                if (std::search(firmwareInput_.begin(), firmwareInput_.end(), boot.begin(), boot.end()) !=
                    firmwareInput_.end()) {
                    ++bootCommands_;
                    state_ = State::kBooting;
                    d.Arrive(now + script_.bootReplyDelayMs, script_.bootReply, script_.bootReplyGapMs);
                }
                break;
            }
            case State::kBooting:
                break;
            case State::kLoader: {
                const std::size_t index = records_.size();
                records_.push_back(written);
                const TargetScript::Status status =
                    index < script_.statuses.size() ? script_.statuses[index] : TargetScript::Status{};
                if (status.byte >= 0)
                    d.Arrive(now + status.delayMs, Bytes{static_cast<std::uint8_t>(status.byte)});
                break;
            }
        }
    };
    device_.onClose = [this](Device& d, TimeMs now) {
        if (state_ != State::kBooting) return;
        state_ = State::kLoader;
        if (script_.restartMs > 0) d.MakeUnavailable(now, now + script_.restartMs);
    };
    device_.onOpen = [this](Device& d, TimeMs now) {
        if (state_ == State::kLoader && !script_.greeting.empty())
            d.Arrive(now + script_.greetingDelayMs, script_.greeting, script_.greetingGapMs);
    };
}

Bytes Target::Received() const {
    Bytes all;
    for (const Bytes& r : records_) all.insert(all.end(), r.begin(), r.end());
    return all;
}

}  // namespace fake

// The platform functions themselves, as the program's core calls them.

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, LPVOID securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile) {
    return fake::Platform::Get().CreateFile(fileName, desiredAccess, shareMode, securityAttributes,
                                            creationDisposition, flagsAndAttributes, templateFile);
}
BOOL SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue) {
    return fake::Platform::Get().SetupComm(file, inQueue, outQueue);
}
BOOL SetCommState(HANDLE file, DCB* dcb) { return fake::Platform::Get().SetCommState(file, dcb); }
BOOL SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) {
    return fake::Platform::Get().SetCommTimeouts(file, timeouts);
}
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPVOID overlapped) {
    return fake::Platform::Get().ReadFile(file, buffer, toRead, read, overlapped);
}
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPVOID overlapped) {
    return fake::Platform::Get().WriteFile(file, buffer, toWrite, written, overlapped);
}
BOOL PurgeComm(HANDLE file, DWORD flags) { return fake::Platform::Get().PurgeComm(file, flags); }
BOOL CloseHandle(HANDLE object) { return fake::Platform::Get().CloseHandle(object); }
void Sleep(DWORD milliseconds) { fake::Platform::Get().Sleep(milliseconds); }
void PausePrompt() { fake::Platform::Get().PausePrompt(); }
std::vector<UsbPort> ListPorts() { return fake::Platform::Get().ports; }
bool StreamIsFolder(std::FILE* stream) {
    struct stat st;
    const int fd = stream != nullptr ? fileno(stream) : -1;
    return fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}
void OpenMissingStandardStreams() {}
