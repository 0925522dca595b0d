// UTF-8 as the programs read it when they show text that others wrote (a device's strings, a
// run's messages): one sequence at a time, checked whole.
#ifndef UPDATE_UPDATER_UTF8_H
#define UPDATE_UPDATER_UTF8_H

#include <cstddef>
#include <string>

namespace update {

// The length of the valid UTF-8 sequence at `i` of `text` (checked for its length,
// continuation bytes, overlong forms, surrogates and the upper bound), or 0.
std::size_t Utf8Length(const std::string& text, std::size_t i);

// Whether the valid sequence of length len at `i` is a C1 control (U+0080 to U+009F, C2 80 to
// C2 9F), which some terminals obey as the start of an escape sequence.
inline bool IsC1(const std::string& text, std::size_t i, std::size_t len) {
    return len == 2 && static_cast<unsigned char>(text[i]) == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
}

}  // namespace update

#endif  // UPDATE_UPDATER_UTF8_H
