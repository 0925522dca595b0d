// Loading of the upgrade image: the upgrade file's text of hexadecimal byte values, read with
// "%2X" conversions, into the image buffer. The image is a chain of records, each a length
// byte L and 16 x L + 4 further bytes.
#ifndef UPDATE_UPDATER_UPGRADE_IMAGE_H
#define UPDATE_UPDATER_UPGRADE_IMAGE_H

#include <cstdint>
#include <cstdio>

#include "updater/image_buffer.h"

namespace update {

// L x 16 + 5: the whole length of a record whose length byte is L.
inline std::uint32_t RecordLength(std::uint8_t lengthByte) { return lengthByte * 16u + 5u; }

// Clears the buffer, then stores the low 8 bits of each value until the first one that does not
// convert. False when the file holds more values than the buffer (nothing is stored past it).
bool LoadUpgradeImage(std::FILE* file, ImageBuffer& image, std::uint32_t* length);

// Whether every record that the transfer of length bytes sends lies inside the buffer.
bool RecordsFitBuffer(const ImageBuffer& image, std::uint32_t length);

// What a loaded image of length bytes is fit for: sent whole, or refused before any record.
enum class ImageCheck {
    kSendable,          // one or more records that end exactly at the image length
    kEmpty,             // nothing was loaded
    kEndsInsideRecord,  // the last record reaches past the image length, inside the buffer
    kExceedsBuffer,     // the record chain runs past the end of the buffer
};

// The record chain of a loaded image, followed from position 0 on.
ImageCheck CheckImage(const ImageBuffer& image, std::uint32_t length);

// The message that refuses an image, without line ends; "" for a sendable one.
const char* RefusalMessage(ImageCheck check);

}  // namespace update

#endif  // UPDATE_UPDATER_UPGRADE_IMAGE_H
