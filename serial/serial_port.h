// SerialPort: the program's one channel to the target. A thin layer over the communications
// functions: it opens one port exclusively at 8N1 with DTR and RTS raised and no flow control,
// reads and writes in blocking calls under fixed read timeouts, and prints nothing. Every
// outcome goes back to the caller as a boolean or a byte count.
#ifndef UPDATE_SERIAL_SERIAL_PORT_H
#define UPDATE_SERIAL_SERIAL_PORT_H

#include <cstdint>

#include "platform/platform.h"
#include "profiles/port_rules.h"

namespace update {

class SerialPort {
public:
    SerialPort();
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens the port that portText names, at baudRate, with read timeouts of timeoutMs. False on
    // an open port (nothing changes) or when the port could not be opened and fully set up (it
    // is then closed, and path holds what this call formed).
    bool Open(const char* portText, std::uint32_t baudRate, std::uint32_t timeoutMs);
    // Sets the read timeouts; false on a closed port or when the system refuses them.
    bool SetTimeouts(std::uint32_t timeoutMs);
    // One write of count bytes; true only if all of them were written.
    bool Write(const void* data, std::uint32_t count);
    // One read of up to count bytes; the number of bytes read, 0 on a timeout or a failure.
    std::uint32_t Read(void* buffer, std::uint32_t count);
    // Discards what waits in both driver queues; false on a closed port or a failure.
    bool Purge();
    // Closes the port if it is open; path stays.
    void Close();

    // The open port, or INVALID_HANDLE_VALUE while it is closed.
    HANDLE handle;
    // What the latest Open that got past its first test formed for portText.
    char path[kPathSize];
};

}  // namespace update

#endif  // UPDATE_SERIAL_SERIAL_PORT_H
