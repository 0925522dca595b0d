#include "updater/upgrade_image.h"

#include <cstring>

namespace update {

bool LoadUpgradeImage(std::FILE* file, ImageBuffer& image, std::uint32_t* length) {
    // Bytes of a short last record past the image go out as zeros, never as leftovers of the
    // boot reply or the greeting.
    std::memset(image, 0, sizeof image);
    *length = 0;
    unsigned int value = 0;
    while (std::fscanf(file, "%2X", &value) == 1) {
        if (*length == kImageBufferSize) return false;
        image[(*length)++] = static_cast<std::uint8_t>(value & 0xFFu);
    }
    return true;
}

bool RecordsFitBuffer(const ImageBuffer& image, std::uint32_t length) {
    std::uint32_t offset = 0;
    while (offset < length) {
        offset += RecordLength(image[offset]);
        if (offset > kImageBufferSize) return false;
    }
    return true;
}

}  // namespace update
