// The loader hand-over: the boot command, the boot reply shown, the port let go and opened
// again once the target has restarted, and the loader greeting, accepted by its final "+".
#ifndef UPDATE_UPDATER_HAND_OVER_H
#define UPDATE_UPDATER_HAND_OVER_H

#include "serial/serial_port.h"
#include "updater/image_buffer.h"

namespace update {

enum class HandOverResult {
    kAccepted,       // the greeting ended with "+"; the port is open again
    kReplyTooLong,   // the 1025th byte of the boot reply came (nothing printed of its own)
    kLoaderFailed,   // no greeting, or one not ending with "+" ("Loader start failed" printed)
};

// Starts on the open port; portName is what every opening of the run is given. Port messages
// show label, which stays valid across the closing and the reopening.
HandOverResult HandOverToLoader(SerialPort& port, const char* portName, const char* label,
                                ImageBuffer& image);

}  // namespace update

#endif  // UPDATE_UPDATER_HAND_OVER_H
