// Fuzz target: the loading of the upgrade image.
//
// The input is the upgrade file's text. The loaded image is checked against a reading of the
// "%2X" rules written here on its own terms (white space skipped, at most two places, a sign
// taking the first, 0x as the value 0, the stop rules), and against the 131072-byte bound. The
// image buffer is an allocation of exactly 131072 bytes, so AddressSanitizer reports any byte
// touched past it.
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

#include "updater/upgrade_image.h"

namespace {

bool IsSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int HexDigit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Every value that "%2X" conversions read from text, in order, up to the first that does not
// convert (all of them, also past the buffer's capacity).
std::vector<std::uint8_t> ReferenceValues(const std::string& text) {
    std::vector<std::uint8_t> values;
    std::size_t pos = 0;
    const std::size_t n = text.size();
    for (;;) {
        while (pos < n && IsSpace(static_cast<unsigned char>(text[pos]))) ++pos;
        if (pos == n) return values;
        int places = 2;
        bool negative = false;
        if (text[pos] == '+' || text[pos] == '-') {
            negative = text[pos] == '-';
            ++pos;
            --places;
        }
        // 0x or 0X in the two places of an unsigned field: the value 0.
        if (places == 2 && pos + 1 < n && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
            values.push_back(0);
            pos += 2;
            continue;
        }
        unsigned value = 0;
        int digits = 0;
        while (places > 0 && pos < n && HexDigit(static_cast<unsigned char>(text[pos])) >= 0) {
            value = value * 16 + static_cast<unsigned>(HexDigit(static_cast<unsigned char>(text[pos])));
            ++pos;
            --places;
            ++digits;
        }
        if (digits == 0) return values;  // no digit where a value must begin: loading stops
        values.push_back(static_cast<std::uint8_t>((negative ? 0u - value : value) & 0xFFu));
    }
}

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

    const std::vector<std::uint8_t> expected = ReferenceValues(text);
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
