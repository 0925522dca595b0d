// Upgrade file text and the byte stream a loader receives for it.
//
// Shared by the simulated target (its --compare mode) and the end-to-end test harness, so
// both read an upgrade file exactly as the program does: "%2X" conversions until the first
// value that does not convert.
#ifndef UPDATE_TOOLS_IMAGE_TEXT_H
#define UPDATE_TOOLS_IMAGE_TEXT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace imagetext {

// The image that an upgrade file holds: the low 8 bits of each "%2X" value, in order.
inline std::vector<std::uint8_t> ReadImage(std::FILE* file) {
    std::vector<std::uint8_t> image;
    unsigned int value = 0;
    while (std::fscanf(file, "%2X", &value) == 1) image.push_back(static_cast<std::uint8_t>(value & 0xFFu));
    return image;
}

// Reads the upgrade file at `path`; false if it cannot be opened.
inline bool ReadImageFile(const std::string& path, std::vector<std::uint8_t>* image) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    *image = ReadImage(file);
    std::fclose(file);
    return true;
}

// The bytes a loader receives for `image`: its records back to back, each a length byte L and
// 16 * L + 4 further bytes. The program sends an image only when its last record ends exactly
// at its end; for any other image it sends nothing, and the stream here (its last record
// filled up with zeros) is one that no run gives, so a comparison with it fails.
inline std::vector<std::uint8_t> RecordStream(const std::vector<std::uint8_t>& image,
                                              std::size_t* records = nullptr) {
    std::vector<std::uint8_t> stream;
    std::size_t count = 0;
    std::size_t offset = 0;
    while (offset < image.size()) {
        const std::size_t length = static_cast<std::size_t>(image[offset]) * 16 + 5;
        for (std::size_t i = 0; i < length; ++i)
            stream.push_back(offset + i < image.size() ? image[offset + i] : 0);
        offset += length;
        ++count;
    }
    if (records != nullptr) *records = count;
    return stream;
}

}  // namespace imagetext

#endif
