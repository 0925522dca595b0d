// Serial ports named by what they are: the list of the machine's serial ports with their USB
// identity, and "usb:" port texts ("usb:vid=0403,pid=6001,serial=A10KZ3XY") that name a port by
// that identity instead of by its number. The pure steps (parsing a text, matching it, writing
// the text of a port, walking a sysfs tree) take their inputs as arguments so that tests and
// fuzz targets drive them on their own trees; ListPorts is the one step per system.
#ifndef UPDATE_PLATFORM_USB_PORTS_H
#define UPDATE_PLATFORM_USB_PORTS_H

#include <cstddef>
#include <vector>

struct UsbPort {
    char name[256];             // as -COM takes it: "/dev/ttyUSB1", "COM5"
    bool usb;                   // false: no USB identity (a built-in ttyS, ...): name only
    unsigned short vid;         // idVendor
    unsigned short pid;         // idProduct
    bool hasSerial;             // the device reports a serial number
    char serial[256];
    char location[256];         // the USB path: "1-1.6" on Linux, the location path on Windows
    int interfaceNumber;        // bInterfaceNumber; -1 when unknown
    int interfaceCount;         // bNumInterfaces of the device; 1 when unknown
    char manufacturer[256];
    char product[256];          // on Windows the friendly name
};

// The terms of a "usb:" text; each has* says whether that term was given.
struct UsbPattern {
    bool hasVid;
    unsigned short vid;
    bool hasPid;
    unsigned short pid;
    bool hasSerial;
    char serial[256];
    bool hasLocation;
    char location[256];
    bool hasInterface;
    int interfaceNumber;
};

// Whether text is a "usb:" text (with or without the device prefix "\\.\"), well formed or not.
bool UsbIsName(const char* text);

// Parses "usb:" followed by comma-separated terms vid=HHHH, pid=HHHH (four hex digits, any
// case), serial=TEXT, location=TEXT, interface=N; false when malformed (no term, an unknown or
// repeated term, a bad number).
bool ParseUsbText(const char* text, UsbPattern* out);

// Whether port has every term of pattern (a port without USB identity matches none).
bool UsbMatches(const UsbPattern& pattern, const UsbPort& port);

enum class UsbTextForm {
    Shortest,  // vid, pid and serial when there is a serial number, else vid, pid and location;
               // the interface too when the device has several
    Follow     // what follows a board across its restart: the serial alone when it has one, else
               // the location; the interface too when the device has several
};

// Writes the "usb:" text of port in the given form; false when it does not fit or port has no
// USB identity.
bool UsbIdentityText(const UsbPort& port, UsbTextForm form, char* out, std::size_t outSize);

// Writes into out the name (as -COM takes it) of the one port of ports that text names; false
// when text is malformed, names no port or several, or the name does not fit.
bool UsbResolve(const char* text, const std::vector<UsbPort>& ports, char* out, std::size_t outSize);

// Whether a's name comes before b's in the order people count: "ttyUSB2" before "ttyUSB10",
// "COM9" before "COM10".
bool UsbPortNameBefore(const UsbPort& a, const UsbPort& b);

// The serial ports under a sysfs root ("/sys" on a live system) whose device nodes are under
// devRoot ("/dev"): pseudo-terminals never, ttyS only where its type says hardware is there.
// Sorted by name.
std::vector<UsbPort> ListPortsSysfs(const char* sysfsRoot, const char* devRoot);

// The machine's serial ports: sysfs on Linux, SetupAPI on Windows. Sorted by name.
std::vector<UsbPort> ListPorts();

#endif  // UPDATE_PLATFORM_USB_PORTS_H
