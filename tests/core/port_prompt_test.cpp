#include "updater/port_prompt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Feeds input through a real stream, as the prompt reads standard input.
struct Result {
    bool port;
    std::string text;
};

Result Prompt(const std::string& input) {
    std::FILE* stream = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), stream);
    std::rewind(stream);
    struct {
        char line[update::kLineBufferSize];
        char guard[16];
    } room;
    std::memset(room.guard, 0x5A, sizeof room.guard);
    const char* text = update::ReadPortText(room.line, stream);
    std::fclose(stream);
    for (char g : room.guard) EXPECT_EQ(g, 0x5A) << "the line buffer was overrun";
    if (text == nullptr) return {false, ""};
    EXPECT_EQ(text, room.line) << "the port text lives in the line buffer";
    return {true, text};
}

TEST(PortPrompt, WordScanningTable) {
    const std::string longWord(150, 'p');
    const struct {
        std::string input;
        bool port;
        std::string text;
    } cases[] = {
        {"3\n", true, "3"},
        {"ttyUSB0", true, "ttyUSB0"},  // no line end: the last line still counts
        {"  COM4  \n", true, "COM4"},
        {"\tfirst second third\n", true, "first"},
        {"a\r\n", true, "a"},
        {"", false, ""},        // end of input before any character
        {"\n", false, ""},      // empty line
        {"\r\n", false, ""},    // carriage return first
        {std::string("\0abc\n", 5), false, ""},  // a zero byte first
        // A line of other white space is the port text as it stands, line end included.
        {"   \n", true, "   \n"},
        {"\t \n", true, "\t \n"},
        {"\v\f", true, "\v\f"},
        // Only the first 99 characters are read.
        {longWord + "\n", true, std::string(99, 'p')},
        {std::string(120, ' ') + "late\n", true, std::string(99, ' ')},
        // A zero byte inside the line ends what the scan sees.
        {std::string("ab\0cd\n", 6), true, "ab"},
        {std::string("  \0cd\n", 6), true, "  "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        const Result r = Prompt(c.input);
        EXPECT_EQ(r.port, c.port);
        if (c.port) {
            EXPECT_EQ(r.text, c.text);
        }
    }
}

}  // namespace
