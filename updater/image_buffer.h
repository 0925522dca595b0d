// The image buffer that the run driver owns for the whole run: in turn the send area of the
// boot command, the boot reply, the loader greeting and the upgrade image.
#ifndef UPDATE_UPDATER_IMAGE_BUFFER_H
#define UPDATE_UPDATER_IMAGE_BUFFER_H

#include <cstdint>

namespace update {

inline constexpr std::uint32_t kImageBufferSize = 131072;

using ImageBuffer = std::uint8_t[kImageBufferSize];

}  // namespace update

#endif  // UPDATE_UPDATER_IMAGE_BUFFER_H
