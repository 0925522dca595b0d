// Ports named by their USB identity, end to end: `update --list` and `-COM usb:...` over a sysfs
// tree of the test's own (UPDATE_TEST_SYSFS_ROOT, UPDATE_TEST_DEV_ROOT), whose device nodes are
// links to simulated targets.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "console.h"
#include "harness.h"
#include "tests/usb_tree.h"

namespace {

using namespace console;
using usbtree::kHub;

const std::string kBoard = kHub + "/1-1/1-1.4";
const std::string kOther = kHub + "/1-2";

// Two FTDI adapters and a built-in port, the environment pointing the programs at them.
class UsbPorts : public ::testing::Test {
protected:
    void SetUp() override {
        tree.Device(kBoard, "0403", "6001", "BOARD1", "FTDI", "FT232R USB UART", " 1");
        tree.Interface(kBoard + "/1-1.4:1.0", "00");
        tree.Device(kOther, "0403", "6001", "OTHER2", "FTDI", "FT232R USB UART", " 1");
        tree.Interface(kOther + "/1-2:1.0", "00");
        tree.Tty("ttyS0", "devices/platform/serial8250/tty/ttyS0", 4);
        setenv("UPDATE_TEST_SYSFS_ROOT", tree.Sys().c_str(), 1);
        setenv("UPDATE_TEST_DEV_ROOT", tree.Dev().c_str(), 1);
    }
    void TearDown() override {
        unsetenv("UPDATE_TEST_SYSFS_ROOT");
        unsetenv("UPDATE_TEST_DEV_ROOT");
    }
    // The adapter at device (kBoard or kOther) as tty name, its node a link to target.
    void Plug(const std::string& name, const std::string& device, const std::string& target) {
        tree.Tty(name, device + "/" + device.substr(device.rfind('/') + 1) + ":1.0/" + name, -1, false);
        tree.Node(name, target);
    }
    usbtree::Tree tree;
};

e2e::RunResult List(const std::string& program) {
    e2e::Process p(program, {"--list"}, e2e::Process::Stdin::Pipe);  // no pause prompt waits
    return p.Wait(10000);
}

TEST_F(UsbPorts, ListNamesEachPortOfBothBuilds) {
    e2e::TempDir targets;
    targets.WriteFile("a", "");
    Plug("ttyUSB0", kBoard, targets.File("a"));
    Plug("ttyUSB1", kOther, targets.File("a"));
    const std::string dev = tree.Dev();
    for (const std::string& program : {e2e::UpdatePath(), e2e::UpdateFirstReleasePath()}) {
        const e2e::RunResult r = List(program);
        EXPECT_EQ(r.out, dev + "/ttyS0\n" + dev + "/ttyUSB0  usb:vid=0403,pid=6001,serial=BOARD1  FTDI FT232R USB UART\n" +
                             dev + "/ttyUSB1  usb:vid=0403,pid=6001,serial=OTHER2  FTDI FT232R USB UART\n");
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_FALSE(r.timedOut);
    }
    tree.Remove("ttyS0");
    tree.Remove("ttyUSB0");
    tree.Remove("ttyUSB1");
    const e2e::RunResult none = List(e2e::UpdatePath());
    EXPECT_EQ(none.out, "No serial ports found.\n");
    EXPECT_EQ(none.exitCode, 0);
}

// The board by its serial number, in both builds; the other adapter is never opened.
TEST_F(UsbPorts, FlashesTheBoardItNames) {
    for (bool firstRelease : {false, true}) {
        SCOPED_TRACE(firstRelease ? "first release" : "current");
        e2e::Simulator board({"--boot-reply", "4F 4B"});
        e2e::Simulator other({"--events", "events"});
        ASSERT_TRUE(board.ok() && other.ok());
        Plug("ttyUSB0", kOther, other.link());
        Plug("ttyUSB1", kBoard, board.link());
        const std::string imageText = e2e::ImageText(e2e::Record(2, 0x40));
        const std::string image = board.WriteFile("image.txt", imageText);
        const std::string text = "usb:vid=0403,serial=BOARD1";
        const e2e::RunResult r = e2e::Run(firstRelease ? e2e::UpdateFirstReleasePath() : e2e::UpdatePath(),
                                          {image, "-COM", text});
        const std::string label = firstRelease ? text : DevicePath(text);
        EXPECT_EQ(r.out.substr(0, kBanner.size() + label.size() + 9), kBanner + label + " opened.\n") << r.out;
        EXPECT_NE(r.out.find(label + " closed.\n" + label + " opened.\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Target updated successfully.\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(e2e::Hex(board.Received()), e2e::Hex(e2e::ExpectedTransfer(imageText)));
        EXPECT_EQ(other.ReadFile("events"), "");
        tree.Remove("ttyUSB0");
        tree.Remove("ttyUSB1");
    }
}

// A text that names no port, several, or is malformed: row 4 before any byte is sent.
TEST_F(UsbPorts, NoneOrSeveralFailAsAMissingPort) {
    e2e::Simulator a({"--events", "events"});
    e2e::Simulator b({"--events", "events"});
    ASSERT_TRUE(a.ok() && b.ok());
    Plug("ttyUSB0", kBoard, a.link());
    Plug("ttyUSB1", kOther, b.link());
    const std::string image = a.WriteFile("image.txt", e2e::ImageText(e2e::Record(0)));
    for (const std::string text : {"usb:vid=0403,pid=6001", "usb:serial=NOSUCH", "usb:serial=BOARD1,vid=12"}) {
        const e2e::RunResult r = e2e::Run(e2e::UpdatePath(), {image, "-COM", text});
        EXPECT_EQ(r.out, kBanner + "Error: " + DevicePath(text) + " in use or does not exist.\n" + kPause) << text;
        EXPECT_EQ(r.exitCode, e2e::kExitFailure);
    }
    EXPECT_EQ(a.ReadFile("events"), "");
    EXPECT_EQ(b.ReadFile("events"), "");
}

// The board's port comes back under another number after the boot reply, and another adapter
// took its old number meanwhile: the run follows the board and never opens the other one.
TEST_F(UsbPorts, FollowsTheBoardToItsNewNumber) {
    e2e::Simulator board({"--boot-reply", "4F 4B", "--restart-gone", "3000"});
    e2e::Simulator other({"--events", "events"});
    ASSERT_TRUE(board.ok() && other.ok());
    Plug("ttyACM0", kBoard, board.link());
    const std::string imageText = e2e::ImageText(e2e::Record(3, 0x20));
    const std::string image = board.WriteFile("image.txt", imageText);
    e2e::Process p(e2e::UpdatePath(), {image, "-COM", "usb:serial=BOARD1"});
    ASSERT_TRUE(p.WaitForOutput(" closed.\n", 30000)) << p.Output();
    tree.Remove("ttyACM0");
    Plug("ttyACM0", kOther, other.link());
    e2e::SleepMs(500);
    Plug("ttyACM1", kBoard, board.link());  // dangling until the board's loader publishes it
    const e2e::RunResult r = p.Wait(60000);
    const std::string label = DevicePath("usb:serial=BOARD1");
    EXPECT_NE(r.out.find(label + " closed.\n."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Target updated successfully.\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(e2e::Hex(board.Received()), e2e::Hex(e2e::ExpectedTransfer(imageText)));
    EXPECT_EQ(other.ReadFile("events"), "");
}

}  // namespace
