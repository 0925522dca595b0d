// The fake platform's own rules, so that the timing checked against it means what it says:
// ReadFile's COMMTIMEOUTS on the virtual clock, and what the line keeps across closing.
#include "tests/fake/fake_platform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a predefined macro, Clang through __has_feature. The Clang
// test sits in its own nested #if because a preprocessor without __has_feature could not parse the
// call, even behind a && that is already false.
#define FAKE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FAKE_TEST_ASAN 1
#endif
#endif

namespace {

// Unescaped this is \\.\COM3, the Windows device path form. Devices are registered and opened
// under the same string; a name never added fails to open, as OpeningRules shows with COM4.
const char kName[] = "\\\\.\\COM3";

// The platform is one shared instance, so SetUp resets it before each test. Tests that give
// absolute times rely on this: the virtual clock starts at 0, with no devices or faults carried
// over.
class FakePlatform : public ::testing::Test {
protected:
    void SetUp() override { fake().Reset(); }
    static fake::Platform& fake() { return fake::Platform::Get(); }

    // Opens the way the fake demands for a communications device: share mode 0, OPEN_EXISTING and
    // no template file. Returns INVALID_HANDLE_VALUE when the opening is refused, which several
    // tests expect, and leaves closing to the caller.
    HANDLE Open() {
        return CreateFileA(kName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }
};

// Each row is one ReadFile on a freshly reset platform, checked for both the bytes returned and
// the virtual time spent. The total limit is multiplier x count + constant: 10 x 4 + 100 gives
// 140. The interval runs from the last byte received: after bytes at 10, 50 and 140 an interval of
// 100 ends the read at 240, before the byte due at 300.
TEST_F(FakePlatform, ReadTimeoutRules) {
    constexpr DWORD M = MAXDWORD;
    const struct {
        const char* what;
        COMMTIMEOUTS timeouts;  // interval, multiplier, constant, write fields
        DWORD count;
        std::vector<fake::TimeMs> arrivals;  // relative to the start of the read; < 0: before it
        DWORD expectRead;
        fake::TimeMs expectElapsed;
    } cases[] = {
        {"t=500 silent line", {500, 0, 500, 0, 0}, 1, {}, 0, 500},
        {"first-release t=500 silent line", {500, 500, 500, 0, 0}, 1, {}, 0, 1000},
        {"byte before the total timeout", {500, 0, 500, 0, 0}, 1, {120}, 1, 120},
        {"byte just inside", {500, 0, 500, 0, 0}, 1, {499}, 1, 499},
        {"byte just too late", {500, 0, 500, 0, 0}, 1, {501}, 0, 500},
        {"byte already there", {500, 0, 500, 0, 0}, 1, {-30}, 1, 0},
        {"first-release byte at 800", {500, 500, 500, 0, 0}, 1, {800}, 1, 800},
        {"interval ends a burst", {100, 0, 0, 0, 0}, 4, {10, 50, 140, 300}, 3, 240},
        {"interval of exactly t is kept", {100, 0, 0, 0, 0}, 2, {10, 110}, 2, 110},
        {"total multiplier x n + constant", {0, 10, 100, 0, 0}, 4, {}, 0, 140},
        {"total cuts a slow stream", {50, 0, 1000, 0, 0}, 3, {900, 950, 1001}, 2, 1000},
        {"constant only", {0, 0, 300, 0, 0}, 3, {-1, 100}, 2, 300},
        {"all zero waits for every byte", {0, 0, 0, 0, 0}, 2, {30, 700}, 2, 700},
        {"MAXDWORD interval: what is there, at once", {M, 0, 0, 0, 0}, 4, {-5, 10}, 1, 0},
        {"MAXDWORD pair: first byte to come", {M, M, 200, 0, 0}, 4, {50, 50, 60}, 2, 50},
        {"MAXDWORD pair: what is there, at once", {M, M, 200, 0, 0}, 4, {-2, 60}, 1, 0},
        {"MAXDWORD pair: silence", {M, M, 200, 0, 0}, 4, {}, 0, 200},
        {"zero bytes asked", {500, 0, 500, 0, 0}, 0, {10}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake().Reset();
        fake::Device& device = fake().AddDevice(kName);
        fake().Advance(1000);
        HANDLE h = Open();
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        COMMTIMEOUTS timeouts = c.timeouts;
        ASSERT_TRUE(SetCommTimeouts(h, &timeouts));
        // Leaves room between the opening at 1000 and the read at 1100 for negative arrivals. An
        // offset of -30 means 1070, when the line is already open; a byte that came before the
        // opening would be lost.
        fake().Advance(100);
        const fake::TimeMs start = fake().Now();
        // Byte i carries the value 0x10 + i, so the loop after the read can tell a wrong order or
        // a skipped byte from a mere wrong count.
        for (std::size_t i = 0; i < c.arrivals.size(); ++i)
            device.Arrive(start + c.arrivals[i], fake::Bytes{static_cast<std::uint8_t>(0x10 + i)});

        std::uint8_t buffer[8] = {};
        // No row expects 99, so a ReadFile that leaves the count unwritten is noticed. The failed
        // EXPECT does not stop the row, hence the bound on the buffer size in the loop below.
        DWORD read = 99;
        EXPECT_TRUE(ReadFile(h, buffer, c.count, &read, nullptr));
        EXPECT_EQ(read, c.expectRead);
        EXPECT_EQ(fake().Now() - start, c.expectElapsed);
        for (DWORD i = 0; i < read && i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0x10 + i);
        EXPECT_TRUE(fake().faults.empty());
    }
}

// The first read gives up at 500 and must not consume the byte due at 700. The second starts at
// 500 with a limit of 1000, so it gets the byte after 200 more.
TEST_F(FakePlatform, ByteLeftByATimeoutIsReadNext) {
    fake::Device& device = fake().AddDevice(kName);
    HANDLE h = Open();
    COMMTIMEOUTS timeouts{500, 0, 500, 0, 0};
    SetCommTimeouts(h, &timeouts);
    device.Arrive(700, "A");
    std::uint8_t b = 0;
    DWORD read = 0;
    ReadFile(h, &b, 1, &read, nullptr);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(fake().Now(), 500);
    ReadFile(h, &b, 1, &read, nullptr);
    EXPECT_EQ(read, 1u);
    EXPECT_EQ(b, 'A');
    EXPECT_EQ(fake().Now(), 700);
}

TEST_F(FakePlatform, LineIsHeardOnlyWhileOpen) {
    fake::Device& device = fake().AddDevice(kName);
    device.Arrive(10, "x");  // before any opening: lost
    fake().Advance(20);
    HANDLE h = Open();
    device.Arrive(30, "ab");
    device.Arrive(200, "late");
    fake().Advance(50);
    CloseHandle(h);  // "ab" had come and is discarded; "late" is still on its way
    fake().Advance(100);
    h = Open();
    // Only the constant limits this read. It starts at 20 + 50 + 100 = 170, before "late" arrives
    // at 200, and asks for 8 bytes, so it takes the four that come and then waits out the limit.
    COMMTIMEOUTS timeouts{0, 0, 1000, 0, 0};
    SetCommTimeouts(h, &timeouts);
    std::uint8_t buffer[8] = {};
    DWORD read = 0;
    ReadFile(h, buffer, 8, &read, nullptr);
    EXPECT_EQ(std::string(buffer, buffer + read), "late");

    device.Arrive(fake().Now(), "zz");
    EXPECT_TRUE(PurgeComm(h, PURGE_TXCLEAR | PURGE_RXCLEAR));
    ReadFile(h, buffer, 8, &read, nullptr);
    EXPECT_EQ(read, 0u);
}

TEST_F(FakePlatform, OpeningRules) {
    fake::Device& device = fake().AddDevice(kName);
    // The end of the span is exclusive: the opening at 100 fails, the one at 300 succeeds.
    device.MakeUnavailable(100, 300);
    EXPECT_EQ(CreateFileA("\\\\.\\COM4", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    fake().Advance(100);
    EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
    fake().Advance(200);
    HANDLE h = Open();
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Open(), INVALID_HANDLE_VALUE) << "share mode 0: a second opening fails";
    CloseHandle(h);
    device.heldElsewhere = true;
    EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
    // Failed attempts count too: one for COM4 and four through Open(). None of them is a fault,
    // since a refused port is an ordinary outcome and not misuse.
    EXPECT_EQ(fake().Count(fake::Call::kCreateFile), 5u);
    EXPECT_TRUE(fake().faults.empty());
}

// What Windows refuses, refused here too: the call fails and the misuse is recorded.
TEST_F(FakePlatform, SetCommStateTakesOnlyADcbThatWindowsTakes) {
    fake::Device& device = fake().AddDevice(kName);
    HANDLE h = Open();
    DCB good;
    std::memset(&good, 0, sizeof good);
    good.DCBlength = sizeof(DCB);
    good.BaudRate = 115200;
    good.fBinary = 1;
    good.ByteSize = 8;
    // After the memset both characters are 0, and equal XON and XOFF characters are one of the
    // refused cases below, so the valid DCB has to set them apart.
    good.XonChar = 0x11;
    good.XoffChar = 0x13;
    ASSERT_TRUE(SetCommState(h, &good));
    EXPECT_TRUE(fake().faults.empty());

    const struct {
        const char* what;
        void (*change)(DCB&);
    } cases[] = {
        {"DCBlength", [](DCB& d) { d.DCBlength = 0; }},
        {"DCBlength", [](DCB& d) { d.DCBlength = sizeof(DCB) + 4; }},
        {"XonChar equals XoffChar", [](DCB& d) { d.XonChar = d.XoffChar = 0; }},
        {"XonChar equals XoffChar", [](DCB& d) { d.XoffChar = 0x11; }},
        {"ByteSize", [](DCB& d) { d.ByteSize = 4; }},
        {"ByteSize", [](DCB& d) { d.ByteSize = 9; }},
        {"ByteSize", [](DCB& d) { d.ByteSize = 0; }},
        {"5 data bits with 2 stop bits", [](DCB& d) { d.ByteSize = 5; d.StopBits = TWOSTOPBITS; }},
        {"6 to 8 data bits with 1.5 stop bits", [](DCB& d) { d.StopBits = ONE5STOPBITS; }},
        {"StopBits", [](DCB& d) { d.StopBits = 3; }},
        {"Parity", [](DCB& d) { d.Parity = 5; }},
        {"fDtrControl", [](DCB& d) { d.fDtrControl = 3; }},
        {"wReserved", [](DCB& d) { d.wReserved = 1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake().faults.clear();
        // Starting from the accepted DCB keeps each row to a single violation, which is why
        // exactly one fault, naming that field or rule, is expected.
        DCB bad = good;
        c.change(bad);
        EXPECT_FALSE(SetCommState(h, &bad));
        ASSERT_EQ(fake().faults.size(), 1u);
        EXPECT_NE(fake().faults[0].find(c.what), std::string::npos) << fake().faults[0];
        EXPECT_EQ(device.dcb.ByteSize, 8) << "a refused DCB changes nothing";
    }

    // The combinations that stay allowed.
    fake().faults.clear();
    // Counterparts of the refused stop bit rows: 1.5 stop bits go with 5 data bits, 2 stop bits
    // with 7.
    DCB five = good;
    five.ByteSize = 5;
    five.StopBits = ONE5STOPBITS;
    DCB sevenEven = good;
    sevenEven.ByteSize = 7;
    sevenEven.Parity = EVENPARITY;
    sevenEven.StopBits = TWOSTOPBITS;
    EXPECT_TRUE(SetCommState(h, &five));
    EXPECT_TRUE(SetCommState(h, &sevenEven));
    EXPECT_TRUE(fake().faults.empty()) << fake().faults.front();
}

TEST_F(FakePlatform, CommunicationsDeviceOpensOnlyExclusiveAndExisting) {
    fake().AddDevice(kName);
    // Each row departs from what Open() passes in one argument only, so the single fault recorded
    // belongs to that argument.
    const struct {
        DWORD share, disposition;
        bool templateFile;
    } cases[] = {{1 /* FILE_SHARE_READ */, OPEN_EXISTING, false}, {0, 2 /* CREATE_ALWAYS */, false},
                 {0, OPEN_EXISTING, true}};
    // Only its address matters: it serves as a template handle that is not null.
    int templateObject = 0;
    for (const auto& c : cases) {
        fake().faults.clear();
        EXPECT_EQ(CreateFileA(kName, GENERIC_READ | GENERIC_WRITE, c.share, nullptr, c.disposition,
                              FILE_ATTRIBUTE_NORMAL, c.templateFile ? &templateObject : nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(fake().faults.size(), 1u);
    }
    fake().faults.clear();
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(PurgeComm(h, 0x10)) << "a purge flag Windows does not know";
    EXPECT_EQ(fake().faults.size(), 1u);
}

TEST_F(FakePlatform, MisuseIsRecordedAndEndlessRunsStop) {
    fake().AddDevice(kName);
    HANDLE h = Open();
    CloseHandle(h);
    DWORD n = 0;
    std::uint8_t b = 0;
    EXPECT_FALSE(ReadFile(h, &b, 1, &n, nullptr));
    EXPECT_FALSE(CloseHandle(h));
    // One fault for reading through a closed handle, one for closing it twice.
    EXPECT_EQ(fake().faults.size(), 2u);

    fake().faults.clear();
    h = Open();
    // With all timeouts zero a read waits for every byte, and no arrival is scheduled. The fake
    // throws Stuck where a real read would hang.
    COMMTIMEOUTS none{0, 0, 0, 0, 0};
    SetCommTimeouts(h, &none);
    EXPECT_THROW(ReadFile(h, &b, 1, &n, nullptr), fake::Stuck) << "a read that could never end";

    // Ten sleeps of 200 would reach 2000, so the limit of 1000 has to stop the loop partway.
    fake().timeLimitMs = 1000;
    EXPECT_THROW(
        for (int i = 0; i < 10; ++i) Sleep(200), fake::Stuck);
}

// Devices are kept from run to run with their buffers: a device added again, after a reset or
// under the same name, must be new in every respect.
TEST_F(FakePlatform, DeviceAddedAgainIsNew) {
    for (bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "after a reset" : "same name, same run");
        fake::Device& old = fake().AddDevice(kName);
        // Covers the opening at time 0 and is over by 60. The second pass needs the clock back at
        // 0 for this, hence the Reset that ends the loop body.
        old.MakeUnavailable(0, 50);
        old.failReads = true;
        old.shortWrite = 1;
        HANDLE h = Open();
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        fake().Advance(60);
        h = Open();
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        old.Arrive(fake().Now() + 10, "left over");
        CloseHandle(h);
        // Due at 560, after the close, so closing does not discard it. The final read waits long
        // enough to pick it up in both passes, had the new device inherited it.
        old.Arrive(fake().Now() + 500, "still coming");
        if (reset) fake().Reset();

        fake::Device& d = fake().AddDevice(kName);
        EXPECT_EQ(d.name, kName);
        EXPECT_TRUE(d.line.empty());
        EXPECT_TRUE(d.unavailable.empty());
        EXPECT_FALSE(d.failReads || d.open || d.onOpen || d.onWrite || d.onClose);
        EXPECT_EQ(d.shortWrite, -1);
        EXPECT_EQ(d.opens, 0);
        h = Open();
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        COMMTIMEOUTS timeouts{0, 0, 1000, 0, 0};
        SetCommTimeouts(h, &timeouts);
        std::uint8_t buffer[16] = {};
        DWORD read = 0;
        // Success shows that failReads was not inherited, and the count of 0 that neither old
        // arrival was.
        EXPECT_TRUE(ReadFile(h, buffer, sizeof buffer, &read, nullptr));
        EXPECT_EQ(read, 0u);
        CloseHandle(h);
        fake().Reset();
    }
}

// Under AddressSanitizer, a platform call that would touch memory the program does not own
// stops the run with the sanitizer's report, the whole range checked before any byte moves (a
// ReadFile that gets nothing still had a buffer too small for what it asked for).
TEST_F(FakePlatform, ProgramMemoryIsCheckedWholeAtEachCall) {
#if !defined(FAKE_TEST_ASAN)
    GTEST_SKIP() << "needs AddressSanitizer";
#else
    // In this style the child process runs the test again from its start up to the death
    // statement, instead of continuing from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fake().AddDevice(kName);
    HANDLE h = Open();
    COMMTIMEOUTS timeouts{0, 0, 10, 0, 0};
    SetCommTimeouts(h, &timeouts);
    // Heap blocks of the exact size put the first byte past the end in memory AddressSanitizer
    // guards. The read of 4 must pass and the read of 5 must die, though nothing ever arrives to
    // be copied.
    auto small = std::make_unique<std::uint8_t[]>(4);
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(h, small.get(), 4, &n, nullptr));
    EXPECT_DEATH(ReadFile(h, small.get(), 5, &n, nullptr), "AddressSanitizer");
    EXPECT_DEATH(WriteFile(h, small.get(), 5, &n, nullptr), "AddressSanitizer");
    auto dcb = std::make_unique<std::uint8_t[]>(sizeof(DCB) - 1);
    EXPECT_DEATH(SetCommState(h, reinterpret_cast<DCB*>(dcb.get())), "AddressSanitizer");
    // Two bytes where a DWORD needs four. The data buffer is large enough for the one byte asked,
    // so only the count pointer can trigger the report.
    auto count = std::make_unique<std::uint8_t[]>(2);
    EXPECT_DEATH(ReadFile(h, small.get(), 1, reinterpret_cast<DWORD*>(count.get()), nullptr), "AddressSanitizer");
    CloseHandle(h);
#endif
}

}  // namespace
