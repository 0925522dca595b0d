// Fuzz target: the sysfs walk, over a tree generated from the input.
//
// The input describes up to six ttys and two USB devices: for each tty its kind (no device, an
// ftdi_sio port below an interface, a cdc_acm interface, a platform device), which USB device
// it hangs on, whether its device node exists and its type; for each device which attributes
// exist and their bytes (any bytes, line ends and blanks included). Checked: exactly the ttys
// with a device, a node and a type other than 0 are listed, each once; a USB port shows its
// device's ids and its serial number's first line; every usb: text it writes names it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "platform/usb_ports.h"
#include "tests/usb_tree.h"

namespace {

void Fail(const char* what) {
    std::fprintf(stderr, "usb sysfs: %s\n", what);
    std::abort();
}

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::string Text() {
        std::string text;
        for (std::size_t n = Byte() % 40; n > 0 && at_ < size_; --n) text += static_cast<char>(Byte());
        return text;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

struct Device {
    std::string path;
    unsigned vid, pid;
    bool hasSerial;
    std::string serial;
};

// What the kernel's attribute holds up to its first line end (and its first zero byte).
std::string FirstLine(const std::string& text) {
    std::string line = text.substr(0, 255);
    line = line.substr(0, line.find('\n'));
    return std::string(line.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    usbtree::Tree tree;
    Device devices[2];
    for (int d = 0; d < 2; ++d) {
        Device& device = devices[d];
        device.path = usbtree::kHub + "/1-" + std::to_string(d + 1);
        const std::uint8_t present = in.Byte();
        device.vid = in.Byte() << 8 | in.Byte();
        device.pid = in.Byte() << 8 | in.Byte();
        char ids[8];
        std::snprintf(ids, sizeof ids, "%04x\n", device.vid);
        tree.File(device.path + "/idVendor", ids);
        std::snprintf(ids, sizeof ids, "%04X\n", device.pid);
        tree.File(device.path + "/idProduct", ids);
        device.hasSerial = (present & 1) != 0;
        if (device.hasSerial) {
            device.serial = in.Text();
            tree.File(device.path + "/serial", device.serial);
        }
        if (present & 2) tree.File(device.path + "/manufacturer", in.Text());
        if (present & 4) tree.File(device.path + "/product", in.Text());
        if (present & 8) tree.File(device.path + "/bNumInterfaces", in.Text());
    }
    std::set<std::string> expected;
    const int ttys = 1 + in.Byte() % 6;
    int kinds[6];
    int deviceOf[6];
    for (int t = 0; t < ttys; ++t) {
        const std::uint8_t flags = in.Byte();
        const std::string name = (flags & 0x40 ? "ttyACM" : "ttyUSB") + std::to_string(t);
        kinds[t] = flags & 3;
        deviceOf[t] = (flags >> 2) & 1;
        const bool node = (flags & 0x10) != 0;
        const int type = flags & 0x20 ? in.Byte() % 3 : -1;
        char interfaceName[32];
        std::snprintf(interfaceName, sizeof interfaceName, ":1.%d", t);
        const std::string interface = devices[deviceOf[t]].path + "/1-" + std::to_string(deviceOf[t] + 1) + interfaceName;
        char number[8];
        std::snprintf(number, sizeof number, "%02x\n", t);
        switch (kinds[t]) {
            case 0: tree.Tty(name, "", type, node); break;
            case 1:
                tree.File(interface + "/bInterfaceNumber", number);
                tree.Tty(name, interface + "/" + name, type, node);
                break;
            case 2:
                tree.File(interface + "/bInterfaceNumber", number);
                tree.Tty(name, interface, type, node);
                break;
            default: tree.Tty(name, "devices/platform/serial8250/tty/" + name, type, node); break;
        }
        if (kinds[t] != 0 && node && type != 0) expected.insert(tree.Dev() + "/" + name);
    }

    const std::vector<UsbPort> ports = ListPortsSysfs(tree.Sys().c_str(), tree.Dev().c_str());
    std::set<std::string> listed;
    for (const UsbPort& port : ports) {
        if (std::memchr(port.name, '\0', sizeof port.name) == nullptr) Fail("name unterminated");
        if (!listed.insert(port.name).second) Fail("a port listed twice");
        const std::string name = port.name;
        const int t = std::atoi(name.c_str() + name.size() - 1);
        if (port.usb != (kinds[t] == 1 || kinds[t] == 2)) Fail("a USB port told wrong");
        if (!port.usb) continue;
        const Device& device = devices[deviceOf[t]];
        if (port.vid != device.vid || port.pid != device.pid) Fail("wrong ids");
        const std::string serial = device.hasSerial ? FirstLine(device.serial) : std::string();
        if (port.hasSerial != !serial.empty() || (port.hasSerial && serial != port.serial)) Fail("wrong serial number");
        if (port.interfaceNumber != t) Fail("wrong interface");
        if (std::string(port.location) != "1-" + std::to_string(deviceOf[t] + 1)) Fail("wrong location");
        for (UsbTextForm form : {UsbTextForm::Shortest, UsbTextForm::Follow}) {
            char text[1024];
            UsbPattern pattern;
            if (!UsbIdentityText(port, form, text, sizeof text)) Fail("no text for a USB port");
            if (!ParseUsbText(text, &pattern) || !UsbMatches(pattern, port)) Fail("a text that does not name its port");
        }
    }
    if (listed != expected) Fail("not the ports with a device, a node and hardware");
    return 0;
}
