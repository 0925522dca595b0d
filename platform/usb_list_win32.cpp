// The machine's serial ports on Windows.
#include "platform/usb_ports.h"

std::vector<UsbPort> ListPorts() { return {}; }
