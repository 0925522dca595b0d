#include "updater/upgrade_image.h"

#include <cstring>

namespace update {

bool LoadUpgradeImage(std::FILE* file, ImageBuffer& image, std::uint32_t* length) {
    // Nothing past the image is ever sent (CheckImage refuses a short last record); the clear
    // keeps leftovers of the boot reply and the greeting out of the buffer all the same.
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

ImageCheck CheckImage(const ImageBuffer& image, std::uint32_t length) {
    if (length == 0) return ImageCheck::kEmpty;
    if (!RecordsFitBuffer(image, length)) return ImageCheck::kExceedsBuffer;
    std::uint32_t offset = 0;
    while (offset < length) offset += RecordLength(image[offset]);
    return offset == length ? ImageCheck::kSendable : ImageCheck::kEndsInsideRecord;
}

const char* RefusalMessage(ImageCheck check) {
    static_assert(kImageBufferSize == 131072, "the over-size message names the buffer's size");
    switch (check) {
        case ImageCheck::kSendable: break;
        case ImageCheck::kEmpty: return "Error: Upgrade image is empty.";
        case ImageCheck::kEndsInsideRecord: return "Error: Upgrade image ends inside a record.";
        case ImageCheck::kExceedsBuffer: return "Error: Upgrade image exceeds 131072 bytes.";
    }
    return "";
}

}  // namespace update
