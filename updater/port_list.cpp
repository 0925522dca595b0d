#include "updater/port_list.h"

#include <algorithm>
#include <cstring>

#include "updater/utf8.h"

namespace update {

namespace {

// The device itself wrote its strings: no control of theirs reaches the terminal. C0 and DEL,
// the C1 controls and bytes that are no UTF-8 each become '?'; every other character stays.
std::string Safe(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::size_t len = Utf8Length(text, i);
        if (len == 0) {
            out += '?';
            ++i;
            continue;
        }
        if (c < 0x20 || c == 0x7F || IsC1(text, i, len)) {
            out += '?';
        } else {
            out.append(text, i, len);
        }
        i += len;
    }
    return out;
}

std::string Description(const UsbPort& port) {
    std::string text = port.manufacturer;
    // A Windows friendly name often begins with the maker's name already.
    if (port.product[0] != '\0' && std::strstr(port.product, port.manufacturer) != port.product) {
        if (!text.empty()) text += ' ';
        text += port.product;
    } else if (port.product[0] != '\0') {
        text = port.product;
    }
    return Safe(text);
}

// The shortest text of port, unless it names another port of ports too (adapters that share
// one serial number, as cheap ones often do): then the text by where it is plugged in.
std::string Identity(const UsbPort& port, const std::vector<UsbPort>& ports) {
    char text[1024];
    if (!UsbIdentityText(port, UsbTextForm::Shortest, text, sizeof text)) return std::string();
    char name[sizeof port.name];
    UsbPort bySocket = port;
    bySocket.hasSerial = false;
    char byLocation[1024];
    if (port.hasSerial && !UsbResolve(text, ports, name, sizeof name) &&
        UsbIdentityText(bySocket, UsbTextForm::Shortest, byLocation, sizeof byLocation)) {
        return byLocation;
    }
    return text;
}

void PadTo(std::string& line, std::size_t width) {
    line.append(width > line.size() ? width - line.size() : 0, ' ');
}

}  // namespace

std::string PortListText(const std::vector<UsbPort>& ports) {
    if (ports.empty()) return "No serial ports found.\n";
    std::size_t nameWidth = 0, identityWidth = 0;
    for (const UsbPort& port : ports) {
        nameWidth = std::max(nameWidth, std::strlen(port.name));
        identityWidth = std::max(identityWidth, Identity(port, ports).size());
    }
    std::string text;
    for (const UsbPort& port : ports) {
        std::string line = port.name;
        const std::string identity = Identity(port, ports);
        const std::string description = Description(port);
        if (!identity.empty() || !description.empty()) {
            PadTo(line, nameWidth + 2);
            line += identity;
        }
        if (!description.empty()) {
            PadTo(line, nameWidth + 2 + identityWidth + 2);
            line += description;
        }
        text += line + "\n";
    }
    return text;
}

}  // namespace update
