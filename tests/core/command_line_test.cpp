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

// --help and --version only as the one argument; every other command line is a run as before.
TEST(CommandLine, InfoRequests) {
    using update::InfoRequest;
    struct Request {
        std::vector<std::string> args;
        InfoRequest expected;
    };
#ifdef _WIN32
    const InfoRequest slashQuestion = InfoRequest::kHelp;
#else
    const InfoRequest slashQuestion = InfoRequest::kNone;  // a file name, as any other text
#endif
    const Request requests[] = {
        {{"--help"}, InfoRequest::kHelp},
        {{"--version"}, InfoRequest::kVersion},
        {{"/?"}, slashQuestion},
        {{}, InfoRequest::kNone},
        {{"./--help"}, InfoRequest::kNone},
        {{"--HELP"}, InfoRequest::kNone},
        {{"-help"}, InfoRequest::kNone},
        {{"--help "}, InfoRequest::kNone},
        {{"--help", "-COM", "3"}, InfoRequest::kNone},
        {{"-COM", "3", "--version"}, InfoRequest::kNone},
        {{"--help", "--version"}, InfoRequest::kNone},
    };
    for (const Request& r : requests) {
        std::vector<char*> argv{const_cast<char*>("update")};
        for (const std::string& a : r.args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        EXPECT_EQ(update::InfoRequestOf(static_cast<int>(argv.size() - 1), argv.data()), r.expected)
            << (r.args.empty() ? std::string("no arguments") : r.args[0]) << ", " << r.args.size() << " argument(s)";
    }
    // With other arguments, "--help" is the file name it always was.
    std::vector<char*> argv{const_cast<char*>("update"), const_cast<char*>("--help"), const_cast<char*>("-COM"),
                            const_cast<char*>("3"), nullptr};
    const update::CommandLine line = update::ParseCommandLine(4, argv.data());
    EXPECT_FALSE(line.usageError);
    EXPECT_STREQ(line.fileName, "--help");
}

}  // namespace
