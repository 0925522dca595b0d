// The station's decisions against listings made up by the tests: which board gets a run, and
// when, as boards arrive, restart, leave and come back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <memory>
#include <utility>
#include <vector>

#include "many/station.h"
#include "many/watch.h"

namespace {

using many::ScanSchedule;
using many::WatchScan;
using many::WatchSession;

UsbPort Port(const char* name, const char* serial, const char* location, unsigned short pid = 0x6001) {
    UsbPort port{};
    std::snprintf(port.name, sizeof port.name, "%s", name);
    port.usb = true;
    port.vid = 0x0403;
    port.pid = pid;
    port.hasSerial = serial != nullptr;
    if (serial != nullptr) std::snprintf(port.serial, sizeof port.serial, "%s", serial);
    std::snprintf(port.location, sizeof port.location, "%s", location);
    port.interfaceNumber = 0;
    port.interfaceCount = 1;
    return port;
}

UsbPort BuiltIn(const char* name) {
    UsbPort port{};
    std::snprintf(port.name, sizeof port.name, "%s", name);
    port.interfaceNumber = -1;
    port.interfaceCount = 1;
    return port;
}

std::vector<UsbPattern> Patterns(std::vector<const char*> texts) {
    std::vector<UsbPattern> patterns;
    for (const char* text : texts) {
        UsbPattern pattern{};
        EXPECT_TRUE(ParseUsbText(text, &pattern)) << text;
        patterns.push_back(pattern);
    }
    return patterns;
}

// A session with the ports it was asked about, and the texts of the runs it started.
struct Station {
    explicit Station(std::vector<const char*> patterns = {"usb:vid=0403,pid=6001"}, double settle = 3)
        : session(Patterns(patterns), settle) {}

    std::vector<std::string> Scan(const std::vector<UsbPort>& ports, double now) {
        last = session.Scan(ports, now, [this](const UsbPort& port) {
            asked.push_back(port.name);
            return ready;
        });
        std::vector<std::string> texts;
        for (std::size_t i : last.start) texts.push_back(session.boards()[i].text);
        return texts;
    }
    std::size_t Board(const std::string& text) const {
        for (std::size_t i = 0; i < session.boards().size(); ++i)
            if (session.boards()[i].text == text) return i;
        ADD_FAILURE() << "no board " << text;
        return 0;
    }
    void End(const std::string& text, bool updated, double now) { session.Ended(Board(text), updated, now); }

    WatchSession session;
    WatchScan last;
    bool ready = true;
    std::vector<std::string> asked;
};

using Texts = std::vector<std::string>;

TEST(Watch, RunsEachMatchingBoardByTheTextThatFollowsIt) {
    Station station({"usb:vid=0403,pid=6001", "usb:location=3-2"});
    const UsbPort other = [] {
        UsbPort port = Port("/dev/ttyACM0", "OTHER", "1-4");
        port.vid = 0x2341;
        return port;
    }();
    // Two patterns that both match one board give it one run; no serial: its location.
    EXPECT_EQ(station.Scan({Port("/dev/ttyUSB0", "A1", "1-1.6"), other, BuiltIn("/dev/ttyS0"),
                            Port("/dev/ttyUSB1", nullptr, "3-2")},
                           0),
              (Texts{"usb:serial=A1", "usb:location=3-2"}));
    // Ports that match no pattern are never asked about, let alone opened.
    EXPECT_EQ(station.asked, (Texts{"/dev/ttyUSB0", "/dev/ttyUSB1"}));
    EXPECT_EQ(station.session.boards().size(), 2u);
}

TEST(Watch, ABoardRestartingDuringItsRunGetsNoSecondRun) {
    Station station({"usb:vid=0403"});
    EXPECT_EQ(station.Scan({Port("/dev/ttyUSB0", "A1", "1-1")}, 0), Texts{"usb:serial=A1"});
    EXPECT_EQ(station.Scan({}, 1), Texts{});  // the restart into its loader
    // Back as its loader, under another number and product id: the same board.
    EXPECT_EQ(station.Scan({Port("/dev/ttyUSB3", "A1", "1-1", 0x6015)}, 2), Texts{});
    station.End("usb:serial=A1", true, 8);
    // Its restart into the new firmware after the run: skipped, already updated.
    EXPECT_EQ(station.Scan({}, 9), Texts{});
    EXPECT_EQ(station.Scan({Port("/dev/ttyUSB0", "A1", "1-1")}, 10), Texts{});
    EXPECT_EQ(station.last.skipped.size(), 1u);
    EXPECT_EQ(station.session.boards()[0].runs, 1u);
}

TEST(Watch, ReplugAfterSuccessIsSkippedAfterFailureRunsAgain) {
    Station station;
    const UsbPort a = Port("/dev/ttyUSB0", "A1", "1-1"), b = Port("/dev/ttyUSB1", "B2", "1-2");
    EXPECT_EQ(station.Scan({a, b}, 0), (Texts{"usb:serial=A1", "usb:serial=B2"}));
    station.End("usb:serial=A1", true, 7);
    station.End("usb:serial=B2", false, 7);
    // Still plugged after the end: nothing happens, however often the ports are listed.
    EXPECT_EQ(station.Scan({a, b}, 8), Texts{});
    EXPECT_EQ(station.Scan({a, b}, 9), Texts{});
    // Both unplugged and plugged again, into other sockets.
    EXPECT_EQ(station.Scan({}, 10), Texts{});
    EXPECT_EQ(station.Scan({Port("/dev/ttyUSB1", "A1", "2-1"), Port("/dev/ttyUSB0", "B2", "2-2")}, 10.1),
              Texts{"usb:serial=B2"});
    EXPECT_EQ(station.last.skipped, std::vector<std::size_t>{station.Board("usb:serial=A1")});
    // Once updated, the board is done with for the session.
    station.End("usb:serial=B2", true, 17);
    EXPECT_EQ(station.Scan({}, 18), Texts{});
    EXPECT_EQ(station.Scan({b}, 19), Texts{});
}

TEST(Watch, ANewBoardOnTheNumberOfARestartingOneGetsItsOwnRun) {
    Station station;
    EXPECT_EQ(station.Scan({Port("/dev/ttyACM0", "A1", "1-1")}, 0), Texts{"usb:serial=A1"});
    // A restarts into its loader and leaves its number free; B, plugged meanwhile, takes it.
    EXPECT_EQ(station.Scan({Port("/dev/ttyACM0", "B2", "1-2")}, 1), Texts{"usb:serial=B2"});
    EXPECT_EQ(station.Scan({Port("/dev/ttyACM0", "B2", "1-2"), Port("/dev/ttyACM1", "A1", "1-1")}, 2), Texts{});
    const auto& boards = station.session.boards();
    ASSERT_EQ(boards.size(), 2u);
    EXPECT_TRUE(boards[0].running && boards[1].running);
    EXPECT_STREQ(boards[0].port.name, "/dev/ttyACM1");
}

TEST(Watch, ABoardWithoutSerialNumberIsNewOnlyAfterItsPlaceStayedEmpty) {
    Station station;
    const UsbPort board = Port("/dev/ttyUSB0", nullptr, "1-1.4");
    const std::string text = "usb:location=1-1.4";
    EXPECT_EQ(station.Scan({board}, 0), Texts{text});
    station.End(text, true, 7);
    // Its own restart after the run: gone for 1 s.
    EXPECT_EQ(station.Scan({}, 7.5), Texts{});
    EXPECT_EQ(station.Scan({board}, 8.5), Texts{});
    EXPECT_EQ(station.last.early.size(), 1u);
    // The operator swaps boards, the place empty for 3.5 s.
    EXPECT_EQ(station.Scan({}, 20), Texts{});
    EXPECT_EQ(station.Scan({board}, 23.5), Texts{text});
    // Gone during its run and back 2 s after the run's end: counted from the end, too soon.
    EXPECT_EQ(station.Scan({}, 24), Texts{});
    station.End(text, false, 30);
    EXPECT_EQ(station.Scan({board}, 32), Texts{});
    EXPECT_EQ(station.Scan({}, 40), Texts{});
    EXPECT_EQ(station.Scan({board}, 43), Texts{text});
    EXPECT_EQ(station.session.boards()[0].runs, 3u);
}

TEST(Watch, SettleIsTheOperatorsChoice) {
    Station station({"usb:vid=0403,pid=6001"}, 0.5);
    const UsbPort board = Port("/dev/ttyUSB0", nullptr, "1-1.4");
    station.Scan({board}, 0);
    station.End("usb:location=1-1.4", true, 7);
    station.Scan({}, 8);
    EXPECT_EQ(station.Scan({board}, 8.6), Texts{"usb:location=1-1.4"});
}

TEST(Watch, ABoardThatCannotBeOpenedYetIsWaitedForAFewSeconds) {
    Station station;
    const UsbPort a = Port("/dev/ttyUSB0", "A1", "1-1");
    station.ready = false;
    EXPECT_EQ(station.Scan({a}, 0), Texts{});
    EXPECT_TRUE(station.session.Waiting());
    EXPECT_EQ(station.Scan({a}, 0.25), Texts{});
    station.ready = true;  // its group is set
    EXPECT_EQ(station.Scan({a}, 0.5), Texts{"usb:serial=A1"});
    EXPECT_FALSE(station.session.Waiting());

    // Never ready: its run starts anyway after 5 s, and fails with update's own message.
    const UsbPort b = Port("/dev/ttyUSB1", "B2", "1-2");
    station.ready = false;
    EXPECT_EQ(station.Scan({a, b}, 1), Texts{});
    EXPECT_EQ(station.Scan({a, b}, 5.9), Texts{});
    EXPECT_EQ(station.Scan({a, b}, 6), Texts{"usb:serial=B2"});

    // Gone while waited for: no run; back later: waited for afresh.
    const UsbPort c = Port("/dev/ttyUSB2", "C3", "1-3");
    EXPECT_EQ(station.Scan({a, b, c}, 7), Texts{});
    EXPECT_EQ(station.Scan({a, b}, 8), Texts{});
    EXPECT_FALSE(station.session.Waiting());
    EXPECT_EQ(station.Scan({a, b, c}, 20), Texts{});
    EXPECT_EQ(station.Scan({a, b, c}, 24.9), Texts{});
    EXPECT_EQ(station.Scan({a, b, c}, 25), Texts{"usb:serial=C3"});
}

// A monitor whose notifications a test sends.
class FakeMonitor : public many::ArrivalMonitor {
public:
    bool Changed() override { return std::exchange(changed, false); }
    bool Notifies() const override { return true; }
    bool changed = false;
};

TEST(Watch, TheRescanCatchesWhatNoNotificationSaid) {
    FakeMonitor monitor;
    ScanSchedule schedule;
    EXPECT_TRUE(schedule.Due(monitor, 100, false));  // the listing at the start
    EXPECT_FALSE(schedule.Due(monitor, 100.1, false));
    monitor.changed = true;
    EXPECT_TRUE(schedule.Due(monitor, 100.2, false));
    // A lost event: the rescan a second after the last listing sees the board all the same.
    EXPECT_FALSE(schedule.Due(monitor, 101.1, false));
    EXPECT_TRUE(schedule.Due(monitor, 101.2, false));
    // A board waits to be ready: four listings a second.
    EXPECT_FALSE(schedule.Due(monitor, 101.4, true));
    EXPECT_TRUE(schedule.Due(monitor, 101.45, true));
}

TEST(Watch, NotificationsFromTheSystemOrTheRescanAlone) {
    // A system with device notifications: each one, from whatever thread, is one change.
    std::function<void()> notify;
    bool unsubscribed = false;
    {
        many::NotifiedArrivals monitor(
            [&](std::function<void()> callback) {
                notify = std::move(callback);
                return true;
            },
            [&] { unsubscribed = true; });
        EXPECT_TRUE(monitor.Notifies());
        EXPECT_FALSE(monitor.Changed());
        notify();
        notify();
        EXPECT_TRUE(monitor.Changed());
        EXPECT_FALSE(monitor.Changed());
        EXPECT_FALSE(unsubscribed);
    }
    EXPECT_TRUE(unsubscribed);

    // A system without them (Windows 7): the station lists the ports each second.
    unsubscribed = false;
    {
        many::NotifiedArrivals monitor([](std::function<void()>) { return false; }, [&] { unsubscribed = true; });
        EXPECT_FALSE(monitor.Notifies());
        ScanSchedule schedule;
        EXPECT_TRUE(schedule.Due(monitor, 0, false));
        EXPECT_FALSE(schedule.Due(monitor, 0.9, false));
        EXPECT_TRUE(schedule.Due(monitor, 1.0, false));
    }
    EXPECT_FALSE(unsubscribed);
}

// The station as update-many drives it: runs added as boards come, one row per board.
TEST(Station, OneRunPerBoardAndOneRowPerBoard) {
    std::vector<UsbPort> listed = {Port("/dev/ttyUSB0", "A1", "1-1"), Port("/dev/ttyUSB1", nullptr, "1-2")};
    auto monitor = std::make_unique<FakeMonitor>();
    FakeMonitor* events = monitor.get();
    many::Station station({"usb:vid=0403"}, 3, false, [&] { return listed; },
                          [](const UsbPort&) { return true; }, std::move(monitor));
    std::vector<many::Run> runs;
    EXPECT_TRUE(station.Poll(0, &runs).empty());
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].port, "usb:serial=A1");
    EXPECT_TRUE(runs[0].hasIdentity);
    EXPECT_STREQ(runs[0].identity.name, "/dev/ttyUSB0");
    EXPECT_EQ(runs[1].port, "usb:location=1-2");
    for (many::Run& run : runs) run.started = true;

    // A1's run fails; unplugged and plugged again, a notification makes the station look now.
    runs[0].ended = runs[0].exited = true;
    runs[0].exitStatus = 255;
    station.Ended(0, false, 7);
    listed.erase(listed.begin());
    events->changed = true;
    station.Poll(7.1, &runs);
    listed.push_back(Port("/dev/ttyUSB2", "A1", "1-1"));
    events->changed = true;
    EXPECT_TRUE(station.Poll(7.2, &runs).empty());
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[2].port, "usb:serial=A1");
    EXPECT_STREQ(runs[2].identity.name, "/dev/ttyUSB2");
    runs[2].started = true;

    // Rows: A1 with its second run, the board at 1-2; then the count of every run.
    const std::vector<std::string> lines = station.Table(runs, 8, 100, 24, false);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1].rfind("A1 ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[1].find("failed"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2].rfind("at 1-2 ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "0 updated, 1 failed, 2 running; waiting for boards (Ctrl-C ends)\n");
}

TEST(Watch, KernelMessagesThatAnnounceATerminal) {
    struct Case {
        std::string message;
        bool announces;
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {"add@/devices/pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0\0ACTION=add\0DEVPATH=/devices/x\0SUBSYSTEM=tty\0MAJOR=188\0MINOR=0\0DEVNAME=ttyUSB0\0SEQNUM=1234"s,
         true},
        {"remove@/devices/x/tty/ttyACM0\0ACTION=remove\0SUBSYSTEM=tty\0DEVNAME=ttyACM0\0"s, true},
        {"add@/devices/x/1-1\0ACTION=add\0SUBSYSTEM=usb\0DEVTYPE=usb_device\0"s, false},
        {"bind@/devices/x/ttyUSB0\0ACTION=bind\0SUBSYSTEM=tty\0"s, false},
        {"SUBSYSTEM=tty"s, false},  // no action
        {"add@/x\0ACTION=add\0SUBSYSTEM=ttyX\0"s, false},
        {""s, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(many::UeventAnnouncesTty(c.message.data(), c.message.size()), c.announces) << c.message.c_str();
}

}  // namespace
