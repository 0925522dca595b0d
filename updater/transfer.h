// The record transfer: each image record written whole and answered by one status byte, with
// a progress line rewritten before each record.
#ifndef UPDATE_UPDATER_TRANSFER_H
#define UPDATE_UPDATER_TRANSFER_H

#include <cstdint>

#include "serial/serial_port.h"
#include "updater/image_buffer.h"

namespace update {

enum class TransferResult {
    kUpdated,        // every record accepted; the final progress line printed
    kNotResponding,  // no status byte within the read timeout ("Failed" printed)
    kRejected,       // a status byte other than 0 ("Error code" printed)
};

// Sends the records of the first length bytes of image, which must lie inside the buffer.
TransferResult TransferImage(SerialPort& port, const ImageBuffer& image, std::uint32_t length);

}  // namespace update

#endif  // UPDATE_UPDATER_TRANSFER_H
