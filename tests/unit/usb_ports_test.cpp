// Ports named by what they are: the "usb:" texts (parsing, matching, writing) and the walk over
// sysfs trees built here, shaped as the kernel lays them out for each kind of driver.
#include "platform/usb_ports.h"
#include "tests/usb_tree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using usbtree::kHub;

// A tree of the tests' own, listed.
class Tree : public usbtree::Tree {
public:
    std::vector<UsbPort> List() const { return ListPortsSysfs(Sys().c_str(), Dev().c_str()); }
};

std::string Text(const UsbPort& port, UsbTextForm form) {
    char text[600];
    return UsbIdentityText(port, form, text, sizeof text) ? std::string(text) : std::string("(none)");
}

const UsbPort* Find(const std::vector<UsbPort>& ports, const std::string& name) {
    for (const UsbPort& port : ports) {
        if (name == port.name) return &port;
    }
    return nullptr;
}

// One machine with each kind of port the walk must tell apart.
class SysfsWalk : public ::testing::Test {
protected:
    void SetUp() override {
        // ftdi_sio: the tty's device is the port below the interface, with port_number.
        tree.Device(kHub + "/1-1/1-1.6", "0403", "6001", "A10KZ3XY", "FTDI", "FT232R USB UART", " 1");
        tree.Interface(kHub + "/1-1/1-1.6/1-1.6:1.0", "00");
        tree.File(kHub + "/1-1/1-1.6/1-1.6:1.0/ttyUSB0/port_number", "0\n");
        tree.Tty("ttyUSB0", kHub + "/1-1/1-1.6/1-1.6:1.0/ttyUSB0");
        // cdc_acm: the tty's device is the interface itself; two interfaces (control and data).
        tree.Device(kHub + "/1-2", "1209", "abcd", "board 7", "Acme Ltd", "Loader Board", " 2");
        tree.Interface(kHub + "/1-2/1-2:1.0", "00");
        tree.Interface(kHub + "/1-2/1-2:1.1", "01");
        tree.Tty("ttyACM0", kHub + "/1-2/1-2:1.0");
        // A composite adapter with ports on interfaces 0 and 2, and no serial number.
        tree.Device(kHub + "/1-3", "0403", "6011", nullptr, "FTDI", "Quad RS232-HS", " 4");
        tree.Interface(kHub + "/1-3/1-3:1.0", "00");
        tree.Interface(kHub + "/1-3/1-3:1.2", "02");
        tree.Tty("ttyUSB2", kHub + "/1-3/1-3:1.0/ttyUSB2");
        tree.Tty("ttyUSB10", kHub + "/1-3/1-3:1.2/ttyUSB10");
        // Built-in ports: the serial core's type says whether hardware is there (0: none).
        tree.Tty("ttyS0", "devices/platform/serial8250/tty/ttyS0", 4);
        tree.Tty("ttyS1", "devices/platform/serial8250/tty/ttyS1", 0);
        // A virtual console, the pseudo-terminal master and a legacy pseudo-terminal: no device.
        tree.Tty("tty0", "");
        tree.Tty("ptmx", "");
        tree.Tty("ptyp0", "");
        // A device whose node is not under the device folder.
        tree.Tty("ttyUSB7", kHub + "/1-1/1-1.6/1-1.6:1.0/ttyUSB7", -1, false);
    }
    Tree tree;
};

TEST_F(SysfsWalk, ListsPortsWithADeviceSortedByNumber) {
    std::vector<std::string> names;
    for (const UsbPort& port : tree.List()) names.push_back(port.name);
    const std::string dev = tree.Dev() + "/";
    EXPECT_EQ(names, (std::vector<std::string>{dev + "ttyACM0", dev + "ttyS0", dev + "ttyUSB0", dev + "ttyUSB2",
                                               dev + "ttyUSB10"}));
}

TEST_F(SysfsWalk, IdentityOfEachKindOfPort) {
    const std::vector<UsbPort> ports = tree.List();
    const struct {
        const char* name;
        unsigned short vid, pid;
        const char* serial;  // nullptr: none
        const char* location;
        int interfaceNumber, interfaceCount;
        const char* manufacturer;
        const char* product;
        const char* shortest;
        const char* follow;
    } cases[] = {
        {"ttyUSB0", 0x0403, 0x6001, "A10KZ3XY", "1-1.6", 0, 1, "FTDI", "FT232R USB UART",
         "usb:vid=0403,pid=6001,serial=A10KZ3XY", "usb:serial=A10KZ3XY"},
        {"ttyACM0", 0x1209, 0xabcd, "board 7", "1-2", 0, 2, "Acme Ltd", "Loader Board",
         "usb:vid=1209,pid=abcd,serial=board%207,interface=0", "usb:serial=board%207,interface=0"},
        {"ttyUSB2", 0x0403, 0x6011, nullptr, "1-3", 0, 4, "FTDI", "Quad RS232-HS",
         "usb:vid=0403,pid=6011,location=1-3,interface=0", "usb:location=1-3,interface=0"},
        {"ttyUSB10", 0x0403, 0x6011, nullptr, "1-3", 2, 4, "FTDI", "Quad RS232-HS",
         "usb:vid=0403,pid=6011,location=1-3,interface=2", "usb:location=1-3,interface=2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UsbPort* port = Find(ports, tree.Dev() + "/" + c.name);
        ASSERT_NE(port, nullptr);
        EXPECT_TRUE(port->usb);
        EXPECT_EQ(port->vid, c.vid);
        EXPECT_EQ(port->pid, c.pid);
        EXPECT_EQ(port->hasSerial, c.serial != nullptr);
        if (c.serial != nullptr) {
            EXPECT_STREQ(port->serial, c.serial);
        }
        EXPECT_STREQ(port->location, c.location);
        EXPECT_EQ(port->interfaceNumber, c.interfaceNumber);
        EXPECT_EQ(port->interfaceCount, c.interfaceCount);
        EXPECT_STREQ(port->manufacturer, c.manufacturer);
        EXPECT_STREQ(port->product, c.product);
        EXPECT_EQ(Text(*port, UsbTextForm::Shortest), c.shortest);
        EXPECT_EQ(Text(*port, UsbTextForm::Follow), c.follow);
        // Each text names this port and no other.
        for (const char* text : {c.shortest, c.follow}) {
            UsbPattern pattern;
            ASSERT_TRUE(ParseUsbText(text, &pattern)) << text;
            int matches = 0;
            for (const UsbPort& other : ports) matches += UsbMatches(pattern, other) ? 1 : 0;
            EXPECT_EQ(matches, 1) << text;
            EXPECT_TRUE(UsbMatches(pattern, *port)) << text;
        }
    }
    const UsbPort* builtIn = Find(ports, tree.Dev() + "/ttyS0");
    ASSERT_NE(builtIn, nullptr);
    EXPECT_FALSE(builtIn->usb);
    EXPECT_EQ(Text(*builtIn, UsbTextForm::Shortest), "(none)");
}

TEST_F(SysfsWalk, MatchingCountsEachTerm) {
    const std::vector<UsbPort> ports = tree.List();
    const struct {
        const char* text;
        int matches;
    } cases[] = {
        {"usb:vid=0403", 3},
        {"usb:vid=0403,pid=6011", 2},
        {"usb:VID=0403", -1},
        {"usb:pid=ABCD", 1},
        {"usb:vid=dead", 0},
        {"usb:serial=A10KZ3XY", 1},
        {"usb:serial=a10kz3xy", 0},  // serial numbers compare exactly
        {"usb:serial=board 7", 1},   // a blank as it is, as well as escaped
        {"usb:location=1-3", 2},
        {"usb:location=1-3,interface=2", 1},
        {"usb:interface=0", 3},
        {"usb:interface=1", 0},
        {"\\\\.\\usb:vid=0403,serial=A10KZ3XY", 1},
    };
    for (const auto& c : cases) {
        UsbPattern pattern;
        const bool parsed = ParseUsbText(c.text, &pattern);
        EXPECT_EQ(parsed, c.matches >= 0) << c.text;
        if (!parsed) continue;
        int matches = 0;
        const UsbPort* match = nullptr;
        for (const UsbPort& port : ports) {
            if (UsbMatches(pattern, port)) {
                ++matches;
                match = &port;
            }
        }
        EXPECT_EQ(matches, c.matches) << c.text;
        // Resolved only when exactly one port matches.
        char name[256] = "";
        EXPECT_EQ(UsbResolve(c.text, ports, name, sizeof name), c.matches == 1) << c.text;
        if (c.matches == 1) {
            EXPECT_STREQ(name, match->name);
        }
    }
    char name[256];
    EXPECT_FALSE(UsbResolve("usb:vid=04", ports, name, sizeof name));
    EXPECT_FALSE(UsbResolve("usb:serial=A10KZ3XY", ports, name, 8));  // the name does not fit
}

TEST(SysfsWalkRoots, AMissingRootOrClassFolderListsNothing) {
    EXPECT_TRUE(ListPortsSysfs("/nonexistent/sys", "/dev").empty());
    Tree empty;
    fs::remove_all(empty.Sys() + "/class");
    EXPECT_TRUE(empty.List().empty());
}

TEST(UsbText, IsName) {
    EXPECT_TRUE(UsbIsName("usb:"));
    EXPECT_TRUE(UsbIsName("usb:serial=1"));
    EXPECT_TRUE(UsbIsName("\\\\.\\usb:x"));
    EXPECT_FALSE(UsbIsName("USB:serial=1"));
    EXPECT_FALSE(UsbIsName("/dev/usb:1"));
    EXPECT_FALSE(UsbIsName("ttyUSB0"));
    EXPECT_FALSE(UsbIsName(nullptr));
}

TEST(UsbText, ParsesTermsAndRefusesMalformedTexts) {
    UsbPattern pattern;
    ASSERT_TRUE(ParseUsbText("usb:interface=2,location=1-1.6,serial=A%2cB%25=C,pid=6001,vid=0403", &pattern));
    EXPECT_TRUE(pattern.hasVid && pattern.hasPid && pattern.hasSerial && pattern.hasLocation && pattern.hasInterface);
    EXPECT_EQ(pattern.vid, 0x0403);
    EXPECT_EQ(pattern.pid, 0x6001);
    EXPECT_STREQ(pattern.serial, "A,B%=C");
    EXPECT_STREQ(pattern.location, "1-1.6");
    EXPECT_EQ(pattern.interfaceNumber, 2);

    ASSERT_TRUE(ParseUsbText("usb:location=PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(6)", &pattern));
    EXPECT_FALSE(pattern.hasVid || pattern.hasPid || pattern.hasSerial || pattern.hasInterface);
    EXPECT_STREQ(pattern.location, "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(6)");

    const std::string tooLong = "usb:serial=" + std::string(256, 'x');
    for (const std::string& text :
         {std::string("usb:"), std::string("usb:,"), std::string("usb:vid=0403,"), std::string("usb:,vid=0403"),
          std::string("usb:vid=403"), std::string("usb:vid=04030"), std::string("usb:vid=04g3"), std::string("usb:vid="),
          std::string("usb:vid=0403,vid=0403"), std::string("usb:serial=a,serial=b"), std::string("usb:serial="),
          std::string("usb:serial"), std::string("usb:colour=red"), std::string("usb:interface=256"),
          std::string("usb:interface=01"), std::string("usb:interface=-1"), std::string("usb:interface=x"),
          std::string("usb:serial=a%2"), std::string("usb:serial=a%zz"), std::string("usb:serial=%00"),
          tooLong, std::string("ttyUSB0")}) {
        EXPECT_FALSE(ParseUsbText(text.c_str(), &pattern)) << text;
    }
    EXPECT_TRUE(ParseUsbText(("usb:serial=" + std::string(255, 'x')).c_str(), &pattern));
}

// Whatever bytes a serial number or location holds, the written text reads back to them.
TEST(UsbText, WrittenTextsReadBackToTheSameIdentity) {
    UsbPort port{};
    port.usb = true;
    port.vid = 0xABCD;
    port.pid = 0x0001;
    port.interfaceCount = 1;
    port.interfaceNumber = 0;
    std::strcpy(port.location, "1-1.6");
    for (const char* serial : {"A,B", "50%", "a b\tc", "x=y", "\xC3\xA9t\xC3\xA9\x7F", ",,,", "%41"}) {
        port.hasSerial = true;
        std::strcpy(port.serial, serial);
        for (UsbTextForm form : {UsbTextForm::Shortest, UsbTextForm::Follow}) {
            const std::string text = Text(port, form);
            EXPECT_EQ(text.find_first_of(" \t,", text.find("serial=")), std::string::npos) << text;
            UsbPattern pattern;
            ASSERT_TRUE(ParseUsbText(text.c_str(), &pattern)) << text;
            EXPECT_STREQ(pattern.serial, serial);
            EXPECT_TRUE(UsbMatches(pattern, port)) << text;
        }
    }
    EXPECT_EQ(Text(port, UsbTextForm::Shortest), "usb:vid=abcd,pid=0001,serial=%2541");

    port.hasSerial = false;
    std::strcpy(port.location, "PCIROOT(0)#PCI(1400)#USB(1), x");
    EXPECT_EQ(Text(port, UsbTextForm::Follow), "usb:location=PCIROOT(0)#PCI(1400)#USB(1)%2C%20x");

    char small[12];
    EXPECT_FALSE(UsbIdentityText(port, UsbTextForm::Shortest, small, sizeof small));
    EXPECT_EQ(std::strlen(small), sizeof small - 1);  // cut, yet terminated
    port.location[0] = '\0';
    EXPECT_FALSE(UsbIdentityText(port, UsbTextForm::Follow, small, sizeof small));  // nothing names it
}

}  // namespace
