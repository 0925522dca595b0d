#include "updater/upgrade_image.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Loaded {
    bool fits;
    std::vector<std::uint8_t> bytes;
};

// Loads text through a real "rb" stream; the buffer starts dirty, as the hand-over leaves it.
Loaded Load(const std::string& text, update::ImageBuffer& image) {
    std::FILE* file = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), file);
    std::rewind(file);
    std::fill(std::begin(image), std::end(image), 0xEE);
    std::uint32_t length = 0xFFFFFFFFu;
    const bool fits = update::LoadUpgradeImage(file, image, &length);
    std::fclose(file);
    EXPECT_LE(length, update::kImageBufferSize);
    return {fits, std::vector<std::uint8_t>(image, image + length)};
}

std::string Repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(UpgradeImage, ConversionTable) {
    static update::ImageBuffer image;
    const struct {
        std::string text;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"0A 1B 2C", {0x0A, 0x1B, 0x2C}},
        {"0A\n1B\n2C\n", {0x0A, 0x1B, 0x2C}},
        {"0A\r\n1B\r\n2C\r\n", {0x0A, 0x1B, 0x2C}},
        {"\r\n\r\n  0A\t1B\v2C\f\r\n\r\n", {0x0A, 0x1B, 0x2C}},
        {"0a1b2c", {0x0A, 0x1B, 0x2C}},
        {"ABC", {0xAB, 0x0C}},
        {"7 F", {0x07, 0x0F}},
        {"-1", {0xFF}},
        {"-F", {0xF1}},
        {"+F", {0x0F}},
        {"0x1F", {0x00, 0x1F}},
        {"0X1F", {0x00, 0x1F}},
        {"0A,1B", {0x0A}},
        {"12 34 ; end", {0x12, 0x34}},
        {"+ 1", {}},
        {"", {}},
        {" \r\n\t ", {}},
        {"\xEF\xBB\xBF" "0A", {}},  // a byte-order mark cannot begin a value
        {"G1", {}},
        {"FF 00 ff", {0xFF, 0x00, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        const Loaded loaded = Load(c.text, image);
        EXPECT_TRUE(loaded.fits);
        EXPECT_EQ(loaded.bytes, c.bytes);
    }
}

TEST(UpgradeImage, ClearsTheBufferBeyondTheImage) {
    static update::ImageBuffer image;
    const Loaded loaded = Load("01 02", image);
    ASSERT_EQ(loaded.bytes.size(), 2u);
    for (std::uint32_t i = 2; i < update::kImageBufferSize; ++i) ASSERT_EQ(image[i], 0) << i;
}

TEST(UpgradeImage, CapacityIsExactlyTheBuffer) {
    static update::ImageBuffer image;
    const int full = static_cast<int>(update::kImageBufferSize);

    const Loaded exact = Load(Repeat("5A\n", full), image);
    EXPECT_TRUE(exact.fits);
    EXPECT_EQ(exact.bytes.size(), update::kImageBufferSize);
    EXPECT_EQ(exact.bytes.back(), 0x5A);

    const Loaded over = Load(Repeat("5A\n", full) + "01\n", image);
    EXPECT_FALSE(over.fits);
    EXPECT_EQ(over.bytes.size(), update::kImageBufferSize);

    // A value too many after trailing text that stops the loading is never reached.
    const Loaded stopped = Load(Repeat("5A", full) + " ; 01", image);
    EXPECT_TRUE(stopped.fits);
}

TEST(UpgradeImage, RecordChainMustEndInsideTheBuffer) {
    static update::ImageBuffer image;
    std::fill(std::begin(image), std::end(image), 0);
    // Records of L = 0 (5 bytes) tile 131070 bytes; a record at 131070 would need 5 more.
    EXPECT_TRUE(update::RecordsFitBuffer(image, 131070));
    EXPECT_FALSE(update::RecordsFitBuffer(image, 131071));

    // An exact chain whose last record, of L = 255, ends on the last byte of the buffer:
    // records of L = 1 (21 bytes) until the rest divides by 5, then records of L = 0.
    const std::uint32_t lastStart = update::kImageBufferSize - 4085;
    std::fill(std::begin(image), std::end(image), 0);
    std::uint32_t offset = 0;
    while ((lastStart - offset) % 5 != 0) {
        image[offset] = 1;
        offset += 21;
    }
    image[lastStart] = 255;
    EXPECT_TRUE(update::RecordsFitBuffer(image, update::kImageBufferSize));
    // The long record moved 5 bytes on runs past the end, though the image is shorter.
    image[lastStart] = 0;
    image[lastStart + 5] = 255;
    EXPECT_FALSE(update::RecordsFitBuffer(image, lastStart + 6));

    EXPECT_TRUE(update::RecordsFitBuffer(image, 0));
}

// What a loaded image is fit for: the record chain must end exactly at the image length, and
// a chain that runs past the buffer keeps the over-size refusal.
TEST(UpgradeImage, CheckImage) {
    using update::ImageCheck;
    static update::ImageBuffer image;
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint32_t, std::uint8_t>> lengthBytes;  // position, L
        std::uint32_t length;
        ImageCheck expected;
    };
    const Case cases[] = {
        {"nothing loaded", {}, 0, ImageCheck::kEmpty},
        {"one record, exact", {}, 5, ImageCheck::kSendable},
        {"two records, exact", {{0, 1}}, 26, ImageCheck::kSendable},
        {"one byte short", {{0, 1}}, 25, ImageCheck::kEndsInsideRecord},
        {"the length byte alone", {{5, 255}}, 6, ImageCheck::kEndsInsideRecord},
        {"whole buffer of L = 0 records but the last", {}, 131071, ImageCheck::kExceedsBuffer},
        {"long last record past the buffer", {{131065, 255}}, 131066, ImageCheck::kExceedsBuffer},
        {"long last record, inside the buffer", {{0, 255}, {4085, 255}}, 4086, ImageCheck::kEndsInsideRecord},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::fill(std::begin(image), std::end(image), 0);
        for (const auto& [at, l] : c.lengthBytes) image[at] = l;
        EXPECT_EQ(update::CheckImage(image, c.length), c.expected);
    }
}

TEST(UpgradeImage, RecordLength) {
    EXPECT_EQ(update::RecordLength(0), 5u);
    EXPECT_EQ(update::RecordLength(1), 21u);
    EXPECT_EQ(update::RecordLength(255), 4085u);
}

}  // namespace
