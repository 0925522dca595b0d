// The upgrade file's "%2X" values as the fuzz targets expect them, worked out on their own
// terms rather than by the program's loader.
#ifndef UPDATE_TESTS_FUZZ_HEX_REFERENCE_H
#define UPDATE_TESTS_FUZZ_HEX_REFERENCE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzzref {

inline bool IsSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline int HexDigit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Every value that "%2X" conversions read from text, in order, up to the first that does not
// convert (all of them, also past the image buffer's capacity). One conversion skips white
// space, then takes at most two places: a sign takes the first; 0x or 0X in both places is
// the value 0; otherwise hexadecimal digits. No digit where one must come stops the reading.
// Into values, emptied first (its room is kept). A reference, not code under test: in a fuzzing
// build it gives no coverage feedback.
#if defined(__clang__)
__attribute__((no_sanitize("coverage")))
#endif
inline void HexValues(const std::string& text, std::vector<std::uint8_t>& values) {
    values.clear();
    std::size_t pos = 0;
    const std::size_t n = text.size();
    for (;;) {
        while (pos < n && IsSpace(static_cast<unsigned char>(text[pos]))) ++pos;
        if (pos == n) return;
        int places = 2;
        bool negative = false;
        if (text[pos] == '+' || text[pos] == '-') {
            negative = text[pos] == '-';
            ++pos;
            --places;
        }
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
        if (digits == 0) return;
        values.push_back(static_cast<std::uint8_t>((negative ? 0u - value : value) & 0xFFu));
    }
}

inline std::vector<std::uint8_t> HexValues(const std::string& text) {
    std::vector<std::uint8_t> values;
    HexValues(text, values);
    return values;
}

}  // namespace fuzzref

#endif  // UPDATE_TESTS_FUZZ_HEX_REFERENCE_H
