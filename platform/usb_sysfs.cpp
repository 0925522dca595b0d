// The serial ports of a Linux system as sysfs shows them, with no help from udev: every entry of
// class/tty that has a device behind it, and for a USB port the identity found by walking up
// from that device (the first directory with bInterfaceNumber is the interface, the first with
// idVendor the USB device, whose directory name is its USB path).
#include "platform/usb_ports.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <sys/stat.h>

namespace {

// The first line of a small attribute file, without its line end; false when it cannot be read.
bool ReadAttribute(const std::string& path, char* out, std::size_t outSize) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    const std::size_t length = std::fread(out, 1, outSize - 1, file);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) return false;
    out[length] = '\0';
    out[std::strcspn(out, "\n")] = '\0';
    return true;
}

// A number in an attribute, blanks before it allowed (bNumInterfaces is written "%2d"); false
// when the file is missing or holds no number.
bool ReadNumber(const std::string& path, int base, long* out) {
    char text[64];
    if (!ReadAttribute(path, text, sizeof text)) return false;
    char* end = nullptr;
    const long value = std::strtol(text, &end, base);
    if (end == text) return false;
    while (*end == ' ' || *end == '\t') ++end;
    if (*end != '\0') return false;
    *out = value;
    return true;
}

bool Exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

std::string RealPath(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::string();
    std::string result(resolved);
    std::free(resolved);
    return result;
}

bool CopyText(const std::string& text, char (&out)[256]) {
    if (text.size() >= sizeof out) return false;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

// The USB identity of the device at devicePath (a real path inside root), walking up until the
// USB device or root itself; port->usb stays false when there is no USB device above it.
void ReadIdentity(const std::string& root, std::string devicePath, UsbPort* port) {
    bool interfaceSeen = false;
    while (devicePath.size() > root.size() && devicePath.compare(0, root.size() + 1, root + "/") == 0) {
        long number;
        if (!interfaceSeen && ReadNumber(devicePath + "/bInterfaceNumber", 16, &number)) {
            interfaceSeen = true;
            port->interfaceNumber = static_cast<int>(number);
        }
        long vid, pid;
        if (ReadNumber(devicePath + "/idVendor", 16, &vid) && ReadNumber(devicePath + "/idProduct", 16, &pid)) {
            port->usb = true;
            port->vid = static_cast<unsigned short>(vid);
            port->pid = static_cast<unsigned short>(pid);
            port->hasSerial = ReadAttribute(devicePath + "/serial", port->serial, sizeof port->serial) &&
                              port->serial[0] != '\0';
            if (!port->hasSerial) port->serial[0] = '\0';
            if (!ReadAttribute(devicePath + "/manufacturer", port->manufacturer, sizeof port->manufacturer)) {
                port->manufacturer[0] = '\0';
            }
            if (!ReadAttribute(devicePath + "/product", port->product, sizeof port->product)) port->product[0] = '\0';
            long count;
            port->interfaceCount = ReadNumber(devicePath + "/bNumInterfaces", 10, &count) && count > 0
                                       ? static_cast<int>(count) : 1;
            if (!CopyText(devicePath.substr(devicePath.rfind('/') + 1), port->location)) port->location[0] = '\0';
            return;
        }
        devicePath.erase(devicePath.rfind('/'));
    }
    port->interfaceNumber = -1;  // an interface without a USB device above it names nothing
}

}  // namespace

std::vector<UsbPort> ListPortsSysfs(const char* sysfsRoot, const char* devRoot) {
    std::vector<UsbPort> ports;
    const std::string root = RealPath(sysfsRoot);
    if (root.empty()) return ports;
    const std::string classDir = std::string(sysfsRoot) + "/class/tty";
    DIR* dir = opendir(classDir.c_str());
    if (dir == nullptr) return ports;
    while (const dirent* entry = readdir(dir)) {
        const std::string tty = entry->d_name;
        if (tty == "." || tty == "..") continue;
        const std::string entryPath = classDir + "/" + tty;
        // Virtual consoles and pseudo-terminals have no device behind them.
        const std::string device = RealPath(entryPath + "/device");
        if (device.empty()) continue;
        // A serial core port (ttyS...) says by its type whether there is hardware at all: 0 is none.
        long type;
        if (ReadNumber(entryPath + "/type", 10, &type) && type == 0) continue;
        // Some device names hold '/', written '!' in sysfs.
        std::string node = std::string(devRoot) + "/" + tty;
        std::replace(node.begin() + static_cast<long>(std::strlen(devRoot)) + 1, node.end(), '!', '/');
        if (!Exists(node)) continue;

        UsbPort port;
        std::memset(&port, 0, sizeof port);
        port.interfaceNumber = -1;
        port.interfaceCount = 1;
        if (!CopyText(node, port.name)) continue;
        ReadIdentity(root, device, &port);
        ports.push_back(port);
    }
    closedir(dir);
    std::sort(ports.begin(), ports.end(), UsbPortNameBefore);
    return ports;
}
