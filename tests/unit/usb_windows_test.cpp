// The port list on Windows, built here against the fake device installation functions: the
// identities of a plain USB adapter under its maker's bus driver, a composite device's
// interface, an adapter without a serial number and a built-in port.
#include "platform/usb_ports.h"
#include "tests/fake/fake_setupapi.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kRoot = "PCIROOT(0)#PCI(1400)#USBROOT(0)";

std::string Text(const UsbPort& port) {
    char text[600];
    return UsbIdentityText(port, UsbTextForm::Shortest, text, sizeof text) ? std::string(text) : std::string("(none)");
}

// Location paths as the registry holds them: each string with its zero byte, one more at the end.
std::string MultiSz(const std::string& path) { return path + std::string(1, '\0') + std::string(1, '\0'); }

class WindowsPorts : public ::testing::Test {
protected:
    void SetUp() override {
        fake::SetupApi& api = fake::SetupApi::Get();
        api.Reset();
        api.nodes = {
            {"HTREE\\ROOT\\0", -1, ""},
            // 1, 2: an FT232R under FTDI's own driver: the port is a node of its bus driver.
            {"USB\\VID_0403&PID_6001\\A10KZ3XY", 0, MultiSz(kRoot + "#USB(6)")},
            {"FTDIBUS\\VID_0403+PID_6001+A10KZ3XYA\\0000", 1, ""},
            // 3, 4: a board's own USB port, a composite device whose interface 0 is the port.
            {"USB\\VID_2E8A&PID_000A\\E660583883724A32", 0, MultiSz(kRoot + "#USB(2)")},
            {"USB\\VID_2E8A&PID_000A&MI_00\\6&1A2B3C4D&0&0000", 3, MultiSz(kRoot + "#USB(2)#USBMI(0)")},
            // 5: a CH340 without a serial number: Windows makes up the last part of the id.
            {"USB\\VID_1A86&PID_7523\\5&2C3D4E5F&0&3", 0, MultiSz(kRoot + "#USB(3)")},
            // 6: the board's built-in port.
            {"ACPI\\PNP0501\\0", 0, ""},
            // 7: a modem without a PortName, 8: an adapter that was unplugged.
            {"USB\\VID_0572&PID_1329\\12345678", 0, ""},
            {"USB\\VID_067B&PID_2303\\PL0001", 0, ""},
        };
        api.ports = {
            {2, "COM5", true, "USB Serial Port (COM5)", "FTDI", true},
            {4, "COM12", true, "USB Serial Device (COM12)", "Microsoft", true},
            {5, "COM3", false, "USB-SERIAL CH340 (COM3)", "wch.cn", true},
            {6, "COM1", true, "Communications Port (COM1)", "(Standard port types)", true},
            {7, "", true, "USB Modem", "Conexant", true},
            {8, "COM7", true, "Prolific USB-to-Serial Comm Port (COM7)", "Prolific", false},
        };
    }
    void TearDown() override {
        fake::SetupApi& api = fake::SetupApi::Get();
        EXPECT_EQ(api.misuse, std::vector<std::string>{});
        EXPECT_EQ(api.openSets, 0) << "the device set is released";
        EXPECT_EQ(api.openKeys, 0) << "every key is closed";
    }
};

TEST_F(WindowsPorts, EachPortWithItsIdentity) {
    const std::vector<UsbPort> ports = ListPorts();
    const struct {
        const char* name;
        const char* text;
        const char* manufacturer;
        const char* product;
        const char* location;
        int interfaceNumber;
    } cases[] = {
        {"COM1", "(none)", "(Standard port types)", "Communications Port (COM1)", "", -1},
        {"COM3", "usb:vid=1a86,pid=7523,location=PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)", "wch.cn",
         "USB-SERIAL CH340 (COM3)", "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)", -1},
        {"COM5", "usb:vid=0403,pid=6001,serial=A10KZ3XY", "FTDI", "USB Serial Port (COM5)",
         "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(6)", -1},
        {"COM12", "usb:vid=2e8a,pid=000a,serial=E660583883724A32,interface=0", "Microsoft", "USB Serial Device (COM12)",
         "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)", 0},
    };
    ASSERT_EQ(ports.size(), std::size(cases));
    for (std::size_t i = 0; i < ports.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_STREQ(ports[i].name, cases[i].name);
        EXPECT_EQ(Text(ports[i]), cases[i].text);
        EXPECT_STREQ(ports[i].manufacturer, cases[i].manufacturer);
        EXPECT_STREQ(ports[i].product, cases[i].product);
        EXPECT_STREQ(ports[i].location, cases[i].location);
        EXPECT_EQ(ports[i].interfaceNumber, cases[i].interfaceNumber);
    }

    char name[256];
    EXPECT_TRUE(UsbResolve("usb:serial=A10KZ3XY", ports, name, sizeof name));
    EXPECT_STREQ(name, "COM5");
    EXPECT_TRUE(UsbResolve("usb:vid=2E8A,interface=0", ports, name, sizeof name));
    EXPECT_STREQ(name, "COM12");
    EXPECT_FALSE(UsbResolve("usb:serial=PL0001", ports, name, sizeof name)) << "an unplugged adapter";
}

TEST_F(WindowsPorts, NoPortsAtAll) {
    fake::SetupApi::Get().ports.clear();
    EXPECT_TRUE(ListPorts().empty());
}

}  // namespace
