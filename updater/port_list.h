// What `update --list` prints: one line per serial port of the machine.
#ifndef UPDATE_UPDATER_PORT_LIST_H
#define UPDATE_UPDATER_PORT_LIST_H

#include <string>
#include <vector>

#include "platform/usb_ports.h"

namespace update {

// One line per port, in columns: its name as -COM takes it, then for a USB port its shortest
// usb: text that names it alone and its manufacturer and product (on Windows the friendly name). A port without USB
// identity shows its name alone. With no port, one line that says so.
std::string PortListText(const std::vector<UsbPort>& ports);

}  // namespace update

#endif  // UPDATE_UPDATER_PORT_LIST_H
