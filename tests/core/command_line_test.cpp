#include "updater/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
    std::vector<std::string> args;  // after the program's name
    bool usageError;
    const char* fileName;  // nullptr: none
    const char* portText;  // nullptr: none
};

TEST(CommandLine, Table) {
    const Case cases[] = {
        {{}, true, nullptr, nullptr},
        {{"image.txt"}, false, "image.txt", nullptr},
        {{"image.txt", "-COM", "3"}, false, "image.txt", "3"},
        {{"-COM", "3", "image.txt"}, false, "image.txt", "3"},
        {{"-COM", "3", "image.txt", "-COM", "ttyUSB0"}, false, "image.txt", "ttyUSB0"},
        {{"image.txt", "-COM", "-COM"}, false, "image.txt", "-COM"},
        {{"image.txt", "-COM", ""}, false, "image.txt", ""},
        {{"-COM", "4"}, false, nullptr, "4"},
        {{"-COM"}, false, "-COM", nullptr},
        {{"a.txt", "b.txt"}, true, "a.txt", nullptr},
        {{"image.txt", "-COM"}, true, "image.txt", nullptr},
        {{"-COM3", "image.txt"}, true, "-COM3", nullptr},
        {{"-com", "3", "image.txt"}, true, "-com", nullptr},
        // A second name ends the parsing at once: the later pair is never looked at.
        {{"a.txt", "b.txt", "-COM", "5"}, true, "a.txt", nullptr},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv{const_cast<char*>("update")};
        for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const update::CommandLine line = update::ParseCommandLine(static_cast<int>(argv.size() - 1), argv.data());
        std::string where = "args:";
        for (const std::string& a : c.args) where += " [" + a + "]";
        SCOPED_TRACE(where);
        EXPECT_EQ(line.usageError, c.usageError);
        if (!c.usageError || c.fileName != nullptr) {
            if (c.fileName == nullptr) {
                EXPECT_EQ(line.fileName, nullptr);
            } else {
                ASSERT_NE(line.fileName, nullptr);
                EXPECT_STREQ(line.fileName, c.fileName);
            }
        }
        if (!c.usageError) {
            if (c.portText == nullptr) {
                EXPECT_EQ(line.portText, nullptr);
            } else {
                ASSERT_NE(line.portText, nullptr);
                EXPECT_STREQ(line.portText, c.portText);
            }
        }
    }
}

}  // namespace
