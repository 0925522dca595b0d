// SerialPort against the fake platform, in the profile this executable is built for: what it
// hands to the system, its states and results, and what its read timeouts give.
#include "serial/serial_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "profiles/profile.h"
#include "tests/fake/fake_platform.h"

namespace {

using fake::Call;
using fake::Event;

// Chosen at compile time, so one executable checks one profile only and each ternary on it picks
// that profile's expected value. A change to SerialPort has to pass in a build of each profile.
constexpr bool kFirstRelease = update::profile::kFirstRelease;
const std::string kPrefix = "\\\\.\\";
const std::string kCom3 = kPrefix + "COM3";
// The port text that each profile's SerialPort::Open turns into \\.\COM3.
const std::string kCom3Text = kFirstRelease ? "COM3" : "3";

// The fake platform is one object shared by the whole process, so every test starts from a Reset
// and a single device, COM3. Tests act through SerialPort and then read the fake's event log,
// device flags and clock to see what reached the system.
class SerialPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake().Reset();
        device = &fake().AddDevice(kCom3);
    }
    // The message is built only when the check fails, so front() is not reached while faults is
    // empty.
    void TearDown() override { EXPECT_TRUE(fake().faults.empty()) << fake().faults.front(); }
    static fake::Platform& fake() { return fake::Platform::Get(); }

    // The events logged since mark, for one call.
    std::vector<Event> Since(std::size_t mark) const {
        // mark is an earlier events.size(), so it holds only as long as no Reset comes between.
        // The result is a copy, which later calls cannot change.
        return std::vector<Event>(fake().events.begin() + static_cast<std::ptrdiff_t>(mark), fake().events.end());
    }

    // Borrowed from the fake and not freed here. Tests that call Reset again work with devices
    // they add afterwards, not with this pointer.
    fake::Device* device = nullptr;
};

// Keeps only the kind of each event, so one comparison checks the number and the order of a whole
// run of calls.
std::vector<Call> CallsIn(const std::vector<Event>& events) {
    std::vector<Call> calls;
    for (const Event& e : events) calls.push_back(e.call);
    return calls;
}

TEST_F(SerialPortTest, OpenHandsTheSystemTheOpeningModeQueuesLineAndTimeouts) {
    update::SerialPort port;
    EXPECT_EQ(port.handle, INVALID_HANDLE_VALUE) << "a new port is closed";
    ASSERT_TRUE(port.Open(kCom3Text.c_str(), 115200, 500));
    EXPECT_NE(port.handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(fake().Now(), 0) << "Open does not wait";

    // Nothing is sent, discarded or waited for: exactly these four calls, on the new handle.
    const auto& ev = fake().events;
    // An ASSERT, because ev[0] to ev[3] are read below and a shorter log has to end the test here.
    // ev refers to the live log, so its indexes count from the Reset in SetUp.
    ASSERT_EQ(CallsIn(ev), (std::vector<Call>{Call::kCreateFile, Call::kSetupComm, Call::kSetCommState,
                                               Call::kSetCommTimeouts}));
    // The kCreateFile event is included: it carries the handle that the call gave back.
    for (const Event& e : ev) EXPECT_EQ(e.handle, port.handle) << fake::CallName(e.call);

    const Event& create = ev[0];
    EXPECT_EQ(create.name, kCom3);
    EXPECT_EQ(create.access, GENERIC_READ | GENERIC_WRITE);
    EXPECT_EQ(create.shareMode, 0u);
    EXPECT_FALSE(create.securityAttributes);
    EXPECT_EQ(create.creationDisposition, static_cast<DWORD>(OPEN_EXISTING));
    // With no overlapped flag, reads and writes on this handle are synchronous. The read and write
    // test checks the same thing from the other side.
    EXPECT_EQ(create.flagsAndAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
    EXPECT_FALSE(create.templateFile);

    EXPECT_EQ(ev[1].inQueue, 1024u);
    EXPECT_EQ(ev[1].outQueue, 1024u);

    // 28 bytes, little-endian: DCBlength 28, BaudRate 115200, the bit-field word with bits 0
    // (fBinary), 4 (DTR enable) and 12 (RTS enable) alone, ByteSize 8, everything else zero.
    const fake::Bytes expectedDcb = {0x1C, 0x00, 0x00, 0x00,  0x00, 0xC2, 0x01, 0x00,  0x11, 0x10, 0x00, 0x00,
                                     0x00, 0x00,  0x00, 0x00,  0x00, 0x00,  0x08, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00,  0x00, 0x00};
    // Comparing raw bytes also catches a stray bit in fields that nobody would think to name.
    // 115200 is 0x0001C200, stored as 00 C2 01 00, and the flags 0x1 + 0x10 + 0x1000 give 0x1011,
    // stored as 11 10 00 00.
    EXPECT_EQ(ev[2].dcbBytes, expectedDcb);

    const COMMTIMEOUTS& t = ev[3].timeouts;
    EXPECT_EQ(t.ReadIntervalTimeout, 500u);
    // The system allows a read multiplier * bytes + constant milliseconds in total. One byte at
    // 500 therefore gets 500 * 1 + 500 = 1000 in the first release and 0 * 1 + 500 = 500
    // otherwise.
    EXPECT_EQ(t.ReadTotalTimeoutMultiplier, kFirstRelease ? 500u : 0u);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 500u);
    // With both write values zero, the system puts no total time limit on a write.
    EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(t.WriteTotalTimeoutConstant, 0u);

    // The caller's speed and timeout are what the system gets.
    port.Close();
    // Taken after Close, so that the kCloseHandle event stays out and again[2] and again[3] are
    // the line state and the timeouts.
    const std::size_t mark = fake().events.size();
    ASSERT_TRUE(port.Open(kCom3Text.c_str(), 9600, 5000));
    const auto again = Since(mark);
    EXPECT_EQ(again[2].dcb.BaudRate, 9600u);
    EXPECT_EQ(again[3].timeouts.ReadIntervalTimeout, 5000u);
    EXPECT_EQ(again[3].timeouts.ReadTotalTimeoutMultiplier, kFirstRelease ? 5000u : 0u);
    EXPECT_EQ(again[3].timeouts.ReadTotalTimeoutConstant, 5000u);
}

TEST_F(SerialPortTest, NameHandedToTheSystemAndPathKept) {
    // 120 + 3 + 177 = 300 characters, too long in either profile, with "COM" in the middle and not
    // at the start.
    const std::string com300 = std::string(120, 'a') + "COM" + std::string(177, 'b');
    // The longest port texts that still fit whole, and one character more.
    const std::string fits = "COM" + std::string(kFirstRelease ? 252 : 248, 'x');
    // Digits get "COM" put in front, so three fewer of them fit than of a text that already starts
    // with it: 4 + 3 + 248 = 255, the same total as 4 + 251 for fits.
    const std::string digits = std::string(kFirstRelease ? 255 : 248, '7');
    // An empty createName also means that Open must return false. path is compared in both
    // outcomes, because Open fills it even when it refuses the name.
    struct Case {
        std::string portText;
        std::string createName;  // empty: nothing may be opened
        std::string path;
    };
    std::vector<Case> cases;
    if (kFirstRelease) {
        // The port text unchanged behind the prefix; path keeps it without the prefix.
        cases = {
            {"COM3", kPrefix + "COM3", "COM3"},
            {"3", kPrefix + "3", "3"},
            {"COMcom3", kPrefix + "COMcom3", "COMcom3"},
            {"", kPrefix, ""},
            {kPrefix + "COM3", kPrefix + kPrefix + "COM3", kPrefix + "COM3"},
            {fits, kPrefix + fits, fits},
            {fits + "y", "", fits},
            {com300, "", com300.substr(0, 255)},
        };
    } else {
        // The device path rule; path keeps the device path.
        cases = {
            {"3", kPrefix + "COM3", kPrefix + "COM3"},
            {"ttyX", kPrefix + "ttyX", kPrefix + "ttyX"},
            {"", kPrefix + "COM", kPrefix + "COM"},
            {kPrefix + "COM3", kPrefix + kPrefix + "COM3", kPrefix + kPrefix + "COM3"},
            {fits, kPrefix + fits, kPrefix + fits},
            {digits, kPrefix + "COM" + digits, kPrefix + "COM" + digits},
            {fits + "y", "", kPrefix + fits},
            {digits + "7", "", kPrefix + "COM" + digits},
            {com300, "", kPrefix + com300.substr(0, 251)},
        };
    }
    for (const Case& c : cases) {
        // The texts run to 300 characters, so the trace shows the first 40 and the length. The
        // length is what tells fits from fits + "y".
        SCOPED_TRACE(c.portText.substr(0, 40) + " (" + std::to_string(c.portText.size()) + ")");
        // Each case needs an empty log, since the checks count kCreateFile from zero and read
        // events[0].
        fake().Reset();
        // For a name that fits, this call and the next one name the same device. They differ for a
        // cut name: with fits + "y" only the device for the shorter fits exists, and Open must
        // still fail.
        if (!c.createName.empty()) fake().AddDevice(c.createName);
        // A name that would be cut is never opened, even when its cut form names a device.
        fake().AddDevice(kFirstRelease ? kPrefix + c.path : c.path);
        // Declared inside the loop, so its destructor closes the handle before the next pass
        // resets the fake.
        update::SerialPort port;
        EXPECT_EQ(port.Open(c.portText.c_str(), 115200, 500), !c.createName.empty());
        if (c.createName.empty()) {
            EXPECT_EQ(fake().Count(Call::kCreateFile), 0u);
            EXPECT_EQ(port.handle, INVALID_HANDLE_VALUE);
        } else {
            ASSERT_EQ(fake().Count(Call::kCreateFile), 1u);
            EXPECT_EQ(fake().events[0].name, c.createName);
        }
        EXPECT_EQ(std::string(port.path), c.path);
    }
    // Checks the test's own figures: the longest whole device name is 4 + 255 = 259 characters in
    // the first release and 4 + 251 = 255 otherwise.
    EXPECT_EQ((kPrefix + com300.substr(0, kFirstRelease ? 255 : 251)).size(), kFirstRelease ? 259u : 255u);
}

TEST_F(SerialPortTest, FailedOpeningLeavesThePortClosedWithItsPath) {
    const struct {
        const char* what;
        // A pointer to member lets one table drive four different flags. present works the other
        // way round from the rest: the opening fails when it is false, while the refuse flags act
        // when true.
        bool fake::Device::*refusal;
        Call lastStep;
    } cases[] = {
        {"missing port", &fake::Device::present, Call::kCreateFile},
        {"SetupComm refused", &fake::Device::refuseSetupComm, Call::kSetupComm},
        {"SetCommState refused", &fake::Device::refuseSetCommState, Call::kSetCommState},
        {"SetCommTimeouts refused", &fake::Device::refuseSetCommTimeouts, Call::kSetCommTimeouts},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake().Reset();
        // Taken anew in each pass, because the Reset above starts the fake afresh.
        fake::Device& d = fake().AddDevice(kCom3);
        d.*c.refusal = c.refusal == &fake::Device::present ? false : true;

        update::SerialPort port;
        EXPECT_FALSE(port.Open(kCom3Text.c_str(), 115200, 500));
        EXPECT_EQ(port.handle, INVALID_HANDLE_VALUE);
        // The path is set before the system is asked, so it survives a failure at any of the four
        // steps.
        EXPECT_EQ(std::string(port.path), kFirstRelease ? kCom3Text : kCom3);
        EXPECT_FALSE(d.open);

        // The steps stop at the refused one; a handle that was got is closed again.
        std::vector<Call> expected = {Call::kCreateFile, Call::kSetupComm, Call::kSetCommState,
                                      Call::kSetCommTimeouts};
        // Cuts the full sequence just after lastStep. For kSetupComm, find gives index 1 and
        // resize(2) leaves kCreateFile and kSetupComm.
        expected.resize(static_cast<std::size_t>(std::find(expected.begin(), expected.end(), c.lastStep) -
                                                 expected.begin()) + 1);
        // A missing port yields no handle, so there is nothing to close in that case.
        if (c.lastStep != Call::kCreateFile) expected.push_back(Call::kCloseHandle);
        EXPECT_EQ(CallsIn(fake().events), expected);
        if (c.lastStep != Call::kCreateFile) {
            EXPECT_EQ(fake().events.back().handle, fake().events[0].handle);
        }

        // Nothing is left half set up: the next attempt starts clean.
        d.*c.refusal = c.refusal == &fake::Device::present ? true : false;
        // Uses the same SerialPort object on purpose. Open refuses a port that is already open, so
        // this succeeds only if the failed attempt really left it closed.
        EXPECT_TRUE(port.Open(kCom3Text.c_str(), 115200, 500));
    }
}

TEST_F(SerialPortTest, OpenOnAnOpenPortChangesNothing) {
    // COM4 exists, so the refusal below can only come from the port being open already and not
    // from a missing device.
    fake().AddDevice(kPrefix + "COM4");
    update::SerialPort port;
    ASSERT_TRUE(port.Open(kCom3Text.c_str(), 115200, 500));
    const HANDLE handle = port.handle;
    // A copy, so that an Open which overwrote the port's own path would be noticed.
    const std::string path = port.path;
    const std::size_t mark = fake().events.size();

    // Name and timeout both differ from the first call, so a partial change would show in the
    // handle, the path or the log.
    EXPECT_FALSE(port.Open(kFirstRelease ? "COM4" : "4", 115200, 5000));
    EXPECT_EQ(port.handle, handle);
    EXPECT_EQ(std::string(port.path), path);
    EXPECT_EQ(fake().events.size(), mark) << "no system call";

    EXPECT_TRUE(port.Write("x", 1)) << "the port stays usable";
    EXPECT_EQ(fake().events.back().handle, handle);
}

TEST_F(SerialPortTest, CloseKeepsThePathAndASecondCloseDoesNothing) {
    update::SerialPort port;
    ASSERT_TRUE(port.Open(kCom3Text.c_str(), 115200, 500));
    const HANDLE handle = port.handle;
    port.Close();
    EXPECT_EQ(port.handle, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(device->open);
    ASSERT_EQ(fake().events.back().call, Call::kCloseHandle);
    EXPECT_EQ(fake().events.back().handle, handle);
    const std::size_t mark = fake().events.size();
    // Windows can give a closed handle's value to a new object, so closing it twice could hit
    // something unrelated. The second Close must therefore not reach the system.
    port.Close();
    EXPECT_EQ(fake().events.size(), mark);
    EXPECT_EQ(std::string(port.path), kFirstRelease ? kCom3Text : kCom3);
}

TEST_F(SerialPortTest, ClosedPortMakesNoSystemCall) {
    // Run on a port that was never opened and on one closed again, which must behave alike. fake()
    // is static, so the lambda needs no capture.
    auto check = [](update::SerialPort& port) {
        const std::size_t mark = fake().events.size();
        std::uint8_t buffer[4] = {};
        EXPECT_FALSE(port.Write("abc", 3));
        EXPECT_EQ(port.Read(buffer, 1), 0u);
        EXPECT_FALSE(port.Purge());
        EXPECT_FALSE(port.SetTimeouts(500));
        EXPECT_EQ(fake().events.size(), mark);
    };
    {
        // The inner scope ends the port's life before the log is checked, so its destructor is
        // covered too.
        update::SerialPort never;
        check(never);
    }
    EXPECT_TRUE(fake().events.empty()) << "destroying a port never opened calls nothing";

    update::SerialPort port;
    ASSERT_TRUE(port.Open(kCom3Text.c_str(), 115200, 500));
    port.Close();
    check(port);
}

TEST_F(SerialPortTest, WritePurgeAndReadAreOneCallEach) {
    fake::Bytes heard;
    // Collects what the device receives. heard is compared right after the first write, before the
    // later writes can add to it.
    device->onWrite = [&](fake::Device&, const fake::Bytes& bytes, fake::TimeMs) {
        heard.insert(heard.end(), bytes.begin(), bytes.end());
    };
    update::SerialPort port;
    ASSERT_TRUE(port.Open(kCom3Text.c_str(), 115200, 500));

    // Values that text handling or software flow control would swallow: the string terminator,
    // XON, XOFF and the highest byte.
    const std::uint8_t special[] = {0x00, 0x11, 0x13, 0xFF};
    std::size_t mark = fake().events.size();
    EXPECT_TRUE(port.Write(special, sizeof special));
    ASSERT_EQ(fake().events.size(), mark + 1);
    EXPECT_EQ(fake().events.back().call, Call::kWriteFile);
    EXPECT_FALSE(fake().events.back().overlapped);
    EXPECT_EQ(heard, fake::Bytes(special, special + 4)) << "bytes pass unchanged";

    // The device now takes 2 of the 4 bytes while the call itself succeeds, so Write has to
    // compare the count as well as the result. Setting -1 ends this, and failWrites then makes the
    // call itself fail.
    device->shortWrite = 2;
    mark = fake().events.size();
    EXPECT_FALSE(port.Write(special, sizeof special)) << "a short write is false";
    EXPECT_EQ(fake().events.size(), mark + 1) << "and it is not continued";
    device->shortWrite = -1;
    device->failWrites = true;
    EXPECT_FALSE(port.Write(special, sizeof special));
    device->failWrites = false;

    mark = fake().events.size();
    EXPECT_TRUE(port.Purge());
    ASSERT_EQ(fake().events.size(), mark + 1);
    EXPECT_EQ(fake().events.back().call, Call::kPurgeComm);
    // For this call count holds the purge flags: 0x0004 clears the output queue and 0x0008 the
    // input queue. The two abort flags are not set.
    EXPECT_EQ(fake().events.back().count, 0x000Cu);

    // Arrives after the purge, which would otherwise discard it, and at the current time, so the
    // read has no need to wait.
    device->Arrive(fake().Now(), fake::Bytes{0x00, 0x11, 0x13});
    std::uint8_t buffer[8] = {};
    mark = fake().events.size();
    EXPECT_EQ(port.Read(buffer, 3), 3u);
    EXPECT_EQ(fake().events.size(), mark + 1);
    EXPECT_FALSE(fake().events.back().overlapped);
    EXPECT_EQ(fake::Bytes(buffer, buffer + 3), (fake::Bytes{0x00, 0x11, 0x13}));

    // A byte is waiting, so the 0 below comes from the failed call and not from a timeout.
    device->Arrive(fake().Now(), "q");
    device->failReads = true;
    EXPECT_EQ(port.Read(buffer, 1), 0u) << "a failed ReadFile reads nothing";
    EXPECT_NE(port.handle, INVALID_HANDLE_VALUE) << "and leaves the port open";
}

TEST_F(SerialPortTest, OneByteReadWaitsOutTheReadTimeout) {
    update::SerialPort port;
    ASSERT_TRUE(port.Open(kCom3Text.c_str(), 115200, 500));
    std::uint8_t b = 0;

    fake::TimeMs start = fake().Now();
    EXPECT_EQ(port.Read(&b, 1), 0u);
    // The interval timeout plays no part on a silent line, as it runs only between bytes. The
    // total alone ends the read: 500 * 1 + 500 = 1000, or 500 with a zero multiplier.
    EXPECT_EQ(fake().Now() - start, kFirstRelease ? 1000 : 500) << "silent line";

    start = fake().Now();
    // Arrive schedules the byte in the fake's time, and the read moves that clock on. 420 lies
    // below both totals, so both profiles get the byte.
    device->Arrive(start + 420, "Z");
    EXPECT_EQ(port.Read(&b, 1), 1u);
    EXPECT_EQ(b, 'Z');
    EXPECT_EQ(fake().Now() - start, 420) << "a byte is returned when it comes";

    // Past the current profile's total timeout, inside the first release's.
    start = fake().Now();
    device->Arrive(start + 800, "Y");
    // 800 lies between the totals of 500 and 1000: one profile has given up by then, the other
    // still gets the byte.
    EXPECT_EQ(port.Read(&b, 1), kFirstRelease ? 1u : 0u);
}

TEST_F(SerialPortTest, DestructionClosesTheOpenPort) {
    // Kept outside the block, because the port no longer exists when its handle is compared.
    HANDLE handle = INVALID_HANDLE_VALUE;
    {
        update::SerialPort port;
        ASSERT_TRUE(port.Open(kCom3Text.c_str(), 115200, 500));
        handle = port.handle;
        // No close has happened yet, so the one found after the block must come from the
        // destructor.
        EXPECT_EQ(fake().Count(Call::kCloseHandle), 0u);
    }
    ASSERT_EQ(fake().events.back().call, Call::kCloseHandle);
    EXPECT_EQ(fake().events.back().handle, handle);
    EXPECT_FALSE(device->open);
}

}  // namespace
