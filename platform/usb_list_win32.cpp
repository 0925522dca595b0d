// The machine's serial ports on Windows, through SetupAPI: every present device of the COM port
// interface class, its name from PortName in its device key, its friendly name and maker, and
// its USB identity from the device tree. Walking up from the port, the first node whose
// instance id begins "USB\" and holds no "MI_" is the USB device: its ids give vid and pid, the
// last part of its instance id is its serial number unless Windows made one up (those hold
// '&'), and its location path is the location. A node "USB\...&MI_nn" met on the way is the
// interface of a composite device. So an FTDI port under its own bus driver (FTDIBUS\...), a
// composite device's interface and a plain USB port all find their device.
#include "platform/setupapi.h"
#include "platform/usb_ports.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// GUID_DEVINTERFACE_COMPORT
const GUID kComPortInterface = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

bool StartsWithNoCase(const std::string& text, const char* start) {
    const std::size_t n = std::strlen(start);
    if (text.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::toupper(static_cast<unsigned char>(text[i])) != std::toupper(static_cast<unsigned char>(start[i]))) return false;
    }
    return true;
}

// The position of key (upper case) in text, whatever the case of text; npos when absent.
std::size_t FindNoCase(const std::string& text, const char* key) {
    std::string upper(text);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper.find(key);
}

// The hex number of `digits` digits after key ("VID_" then "0403"); false when absent.
bool HexAfter(const std::string& id, const char* key, std::size_t digits, unsigned* out) {
    const std::size_t at = FindNoCase(id, key);
    if (at == std::string::npos || at + std::strlen(key) + digits > id.size()) return false;
    unsigned value = 0;
    for (std::size_t i = at + std::strlen(key); i < at + std::strlen(key) + digits; ++i) {
        const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(id[i])));
        if (c >= '0' && c <= '9') value = value * 16 + static_cast<unsigned>(c - '0');
        else if (c >= 'A' && c <= 'F') value = value * 16 + static_cast<unsigned>(c - 'A' + 10);
        else return false;
    }
    *out = value;
    return true;
}

bool InstanceId(DEVINST node, std::string* id) {
    char buffer[MAX_DEVICE_ID_LEN + 1];
    if (CM_Get_Device_IDA(node, buffer, sizeof buffer, 0) != CR_SUCCESS) return false;
    buffer[MAX_DEVICE_ID_LEN] = '\0';
    *id = buffer;
    return true;
}

// The first string of a REG_SZ or REG_MULTI_SZ value of n bytes, which need not end in a zero.
std::string FirstString(const char* data, std::size_t n) { return std::string(data, strnlen(data, n)); }

std::string DeviceProperty(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property) {
    char buffer[1024];
    DWORD type = 0, required = 0;
    if (!SetupDiGetDeviceRegistryPropertyA(set, device, property, &type, reinterpret_cast<PBYTE>(buffer), sizeof buffer,
                                           &required) ||
        (type != REG_SZ && type != REG_MULTI_SZ)) {
        return std::string();  // missing, or longer than any name the list shows
    }
    return FirstString(buffer, std::min<std::size_t>(required, sizeof buffer));
}

std::string PortName(HDEVINFO set, SP_DEVINFO_DATA* device) {
    const HKEY key = SetupDiOpenDevRegKey(set, device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE)) return std::string();
    char buffer[256];
    DWORD type = 0, size = sizeof buffer;
    const LONG result = RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    (void)RegCloseKey(key);
    if (result != ERROR_SUCCESS || type != REG_SZ) return std::string();
    return FirstString(buffer, std::min<std::size_t>(size, sizeof buffer));
}

template <std::size_t N>
void Copy(const std::string& text, char (&out)[N]) {
    const std::size_t n = std::min(text.size(), N - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// The USB identity of the port at node, from the device tree above it.
void ReadIdentity(DEVINST node, UsbPort* port) {
    std::string id;
    for (int depth = 0; depth < 8 && InstanceId(node, &id); ++depth) {
        if (StartsWithNoCase(id, "USB\\")) {
            unsigned number;
            if (HexAfter(id, "&MI_", 2, &number)) {
                if (port->interfaceNumber < 0) port->interfaceNumber = static_cast<int>(number);
                port->interfaceCount = 2;  // a composite device has several
            } else {
                unsigned vid, pid;
                if (!HexAfter(id, "VID_", 4, &vid) || !HexAfter(id, "PID_", 4, &pid)) return;
                port->usb = true;
                port->vid = static_cast<unsigned short>(vid);
                port->pid = static_cast<unsigned short>(pid);
                const std::string last = id.substr(id.rfind('\\') + 1);
                port->hasSerial = !last.empty() && last.find('&') == std::string::npos;
                Copy(port->hasSerial ? last : std::string(), port->serial);
                char paths[1024];
                ULONG type = 0, length = sizeof paths;
                if (CM_Get_DevNode_Registry_PropertyA(node, CM_DRP_LOCATION_PATHS, &type, paths, &length, 0) == CR_SUCCESS &&
                    type == REG_MULTI_SZ) {
                    Copy(FirstString(paths, std::min<std::size_t>(length, sizeof paths)), port->location);
                }
                return;
            }
        }
        DEVINST parent;
        if (CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) return;
        node = parent;
    }
}

}  // namespace

std::vector<UsbPort> ListPorts() {
    std::vector<UsbPort> ports;
    const HDEVINFO set = SetupDiGetClassDevsA(&kComPortInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == reinterpret_cast<HDEVINFO>(INVALID_HANDLE_VALUE)) return ports;
    SP_DEVINFO_DATA device;
    for (DWORD index = 0;; ++index) {
        std::memset(&device, 0, sizeof device);
        device.cbSize = sizeof device;
        if (!SetupDiEnumDeviceInfo(set, index, &device)) break;  // ERROR_NO_MORE_ITEMS at the end
        const std::string name = PortName(set, &device);
        if (name.empty()) continue;
        UsbPort port;
        std::memset(&port, 0, sizeof port);
        port.interfaceNumber = -1;
        port.interfaceCount = 1;
        Copy(name, port.name);
        Copy(DeviceProperty(set, &device, SPDRP_MFG), port.manufacturer);
        Copy(DeviceProperty(set, &device, SPDRP_FRIENDLYNAME), port.product);
        ReadIdentity(device.DevInst, &port);
        if (!port.usb) port.interfaceNumber = -1;
        ports.push_back(port);
    }
    (void)SetupDiDestroyDeviceInfoList(set);
    std::sort(ports.begin(), ports.end(), UsbPortNameBefore);
    return ports;
}
