// Fuzz target: the loading of the upgrade image.
//
// The input is the upgrade file's text. The loaded image is checked against a reading of the
// "%2X" rules written on their own terms (hex_reference.h: white space skipped, at most two
// places, a sign taking the first, 0x as the value 0, the stop rules), and against the
// 131072-byte bound. The image buffer is an allocation of exactly 131072 bytes, so
// AddressSanitizer reports any byte touched past it.
//
// Built with UPGRADE_IMAGE_BOUND (the target upgrade_image_bound), the input's first byte n
// puts 131072 - n values of 00 in front of the rest of the input, so that every run reaches the
// bound itself. Such a run reads some 131072 values and is slow, hence a target of its own.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fuzz/hex_reference.h"
#include "updater/upgrade_image.h"

namespace {

// Whether the record chain over the first length bytes stays inside the buffer.
bool ReferenceFits(const std::uint8_t* image, std::uint32_t length) {
    std::uint64_t offset = 0;
    while (offset < length) {
        offset += image[offset] * 16u + 5u;
        if (offset > update::kImageBufferSize) return false;
    }
    return true;
}

std::uint8_t* Buffer() {
    // Exactly the image buffer's size, so that the redzone begins at byte 131072.
    static std::uint8_t* buffer = static_cast<std::uint8_t*>(std::malloc(update::kImageBufferSize));
    return buffer;
}

void Fail(const char* what, std::size_t at = 0) {
    std::fprintf(stderr, "upgrade image: %s (at %zu)\n", what, at);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text;
#ifdef UPGRADE_IMAGE_BOUND
    if (size == 0) return 0;
    const std::size_t prefix = update::kImageBufferSize - data[0];
    text.assign(prefix * 2, '0');
    text.append(reinterpret_cast<const char*>(data + 1), size - 1);
#else
    text.assign(reinterpret_cast<const char*>(data), size);
#endif

    std::uint8_t* raw = Buffer();
    // Dirty, as the boot reply and the greeting leave it.
    std::memset(raw, 0xA5, update::kImageBufferSize);
    auto& image = *reinterpret_cast<update::ImageBuffer*>(raw);

    static char none[1];
    std::FILE* file = fmemopen(text.empty() ? none : &text[0], text.size(), "rb");
    if (file == nullptr) Fail("fmemopen failed");
    std::uint32_t length = 0xDEADBEEFu;
    const bool inBound = update::LoadUpgradeImage(file, image, &length);
    std::fclose(file);

    const std::vector<std::uint8_t> expected = fuzzref::HexValues(text);
    const bool expectInBound = expected.size() <= update::kImageBufferSize;
    if (inBound != expectInBound) Fail("bound verdict differs", expected.size());
    const std::size_t expectedLength = expectInBound ? expected.size() : update::kImageBufferSize;
    if (length != expectedLength) Fail("image length differs", length);
    // Whole-block comparisons: a loop of byte tests would dominate the time of a run.
    if (expectedLength != 0 && std::memcmp(raw, expected.data(), expectedLength) != 0) Fail("image bytes differ");
    static const std::uint8_t zeros[update::kImageBufferSize] = {};
    if (std::memcmp(raw + expectedLength, zeros, update::kImageBufferSize - expectedLength) != 0) {
        Fail("buffer not cleared past the image", expectedLength);
    }

    if (inBound) {
        const bool fits = update::RecordsFitBuffer(image, length);
        if (fits != ReferenceFits(raw, length)) Fail("record chain verdict differs", length);
    }
    return 0;
}
