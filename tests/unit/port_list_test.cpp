// What `update --list` prints for a list of ports: columns, ports without USB identity, the
// device's own strings made safe for a terminal, and the line for no port at all.
#include "updater/port_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

UsbPort Port(const char* name, const char* serial, const char* manufacturer, const char* product) {
    UsbPort port{};
    std::strcpy(port.name, name);
    port.interfaceNumber = -1;
    port.interfaceCount = 1;
    if (serial != nullptr) {
        port.usb = true;
        port.vid = 0x0403;
        port.pid = 0x6001;
        port.hasSerial = true;
        std::strcpy(port.serial, serial);
    }
    std::strcpy(port.manufacturer, manufacturer);
    std::strcpy(port.product, product);
    return port;
}

TEST(PortList, ColumnsAndPortsWithoutIdentity) {
    EXPECT_EQ(update::PortListText({}), "No serial ports found.\n");
    const std::vector<UsbPort> ports = {
        Port("COM1", nullptr, "(Standard port types)", "Communications Port (COM1)"),
        Port("COM5", "A1", "FTDI", "FTDI USB Serial Port (COM5)"),
        Port("COM12", "LONGSERIAL", "", ""),
        Port("COM13", nullptr, "", ""),
        Port("COM14", "X", "Evil\x1b[2J", "Name\r\x7F" "\xC3\xA9"),
        // C1 controls at both ends of their range, U+00A0 kept, a lone CSI byte, a cut character.
        Port("COM15", "Y", "C1\xC2\x80\xC2\x9B" "1;1H\xC2\x9F\xC2\xA0", "Raw\x9B" "2J\xE2\x82"),
    };
    EXPECT_EQ(update::PortListText(ports),
              "COM1" + std::string(44, ' ') + "(Standard port types) Communications Port (COM1)\n"
              "COM5   usb:vid=0403,pid=6001,serial=A1          FTDI USB Serial Port (COM5)\n"
              "COM12  usb:vid=0403,pid=6001,serial=LONGSERIAL\n"
              "COM13\n"
              "COM14  usb:vid=0403,pid=6001,serial=X           Evil?[2J Name??\xC3\xA9\n"
              "COM15  usb:vid=0403,pid=6001,serial=Y           C1??1;1H?\xC2\xA0 Raw?2J??\n");
}

// Two adapters with one serial number (as cheap ones often have): the text by serial would name
// both, so each is named by where it is plugged in; a third with a serial of its own is not.
TEST(PortList, SharedSerialNumberIsNamedByLocation) {
    std::vector<UsbPort> ports = {
        Port("/dev/ttyUSB0", "0001", "", ""),
        Port("/dev/ttyUSB1", "0001", "", ""),
        Port("/dev/ttyUSB2", "A1", "", ""),
    };
    std::strcpy(ports[0].location, "1-1.2");
    std::strcpy(ports[1].location, "1-1.3");
    std::strcpy(ports[2].location, "1-1.4");
    EXPECT_EQ(update::PortListText(ports),
              "/dev/ttyUSB0  usb:vid=0403,pid=6001,location=1-1.2\n"
              "/dev/ttyUSB1  usb:vid=0403,pid=6001,location=1-1.3\n"
              "/dev/ttyUSB2  usb:vid=0403,pid=6001,serial=A1\n");
}

}  // namespace
