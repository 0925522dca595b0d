// The documents checked against the repository: every relative link names a file, every table
// is one table, the Windows README of the zip names no file the zip lacks, and the README's
// table of messages has a row for every closing message of update and for every one that the
// end-to-end tests expect.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kSource = DOCS_SOURCE_DIR;

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The anchor that a Markdown heading gets: lower case, punctuation dropped, blanks as dashes.
std::string Slug(const std::string& heading) {
    std::string slug;
    for (unsigned char c : heading) {
        if (std::isalnum(c) || c == '-' || c == '_') {
            slug += static_cast<char>(std::tolower(c));
        } else if (c == ' ') {
            slug += '-';
        }
    }
    return slug;
}

std::set<std::string> Anchors(const fs::path& markdown) {
    std::set<std::string> anchors;
    bool fenced = false;
    for (const std::string& line : Lines(ReadText(markdown))) {
        if (line.rfind("```", 0) == 0) fenced = !fenced;
        if (fenced || line.empty() || line[0] != '#') continue;
        const std::size_t text = line.find_first_not_of('#');
        if (text != std::string::npos) anchors.insert(Slug(line.substr(text + 1)));
    }
    return anchors;
}

std::vector<fs::path> Documents() {
    std::vector<fs::path> documents{kSource / "README.md"};
    for (const auto& entry : fs::directory_iterator(kSource / "docs")) {
        if (entry.path().extension() == ".md") documents.push_back(entry.path());
    }
    std::sort(documents.begin(), documents.end());
    return documents;
}

TEST(Docs, EveryRelativeLinkNamesAFileOfTheRepository) {
    const std::regex link(R"(\]\(([^)\s]+)\))");
    int links = 0;
    for (const fs::path& document : Documents()) {
        bool fenced = false;
        int number = 0;
        for (const std::string& line : Lines(ReadText(document))) {
            ++number;
            if (line.rfind("```", 0) == 0) fenced = !fenced;
            if (fenced) continue;
            for (std::sregex_iterator m(line.begin(), line.end(), link), end; m != end; ++m) {
                const std::string target = (*m)[1];
                if (target.find("://") != std::string::npos || target.rfind("mailto:", 0) == 0) continue;
                ++links;
                const std::string where = document.lexically_relative(kSource).string() + ":" +
                                          std::to_string(number) + ": " + target;
                const std::size_t hash = target.find('#');
                const std::string file = target.substr(0, hash);
                const fs::path named = file.empty() ? document : (document.parent_path() / file).lexically_normal();
                const std::string inside = named.lexically_relative(kSource).string();
                EXPECT_FALSE(inside.empty() || inside.rfind("..", 0) == 0) << where << " leaves the repository";
                EXPECT_TRUE(fs::is_regular_file(named) || fs::is_directory(named)) << where << " names no file or folder";
                if (hash != std::string::npos && named.extension() == ".md" && fs::is_regular_file(named)) {
                    EXPECT_EQ(Anchors(named).count(target.substr(hash + 1)), 1u) << where << " names no heading";
                }
            }
        }
    }
    EXPECT_GT(links, 10);
}

// Every table is one table: each run of table lines opens with a header and its separator row,
// so a blank line inside a table (which ends it, and leaves the rest as plain text) is found.
TEST(Docs, EveryTableIsOneTable) {
    const std::regex separator(R"(\|( *:?-+:? *\|)+ *)");
    int tables = 0;
    for (const fs::path& document : Documents()) {
        bool fenced = false;
        int number = 0;
        int run = 0;  // table lines so far in the current run
        for (const std::string& line : Lines(ReadText(document))) {
            ++number;
            if (line.rfind("```", 0) == 0) fenced = !fenced;
            if (fenced || line.rfind("|", 0) != 0) {
                run = 0;
                continue;
            }
            ++run;
            const std::string where = document.lexically_relative(kSource).string() + ":" + std::to_string(number);
            if (run == 1) {
                EXPECT_FALSE(std::regex_match(line, separator)) << where << ": a table without a header";
            } else if (run == 2) {
                EXPECT_TRUE(std::regex_match(line, separator))
                    << where << ": table lines without a header and separator (a blank line inside a table?)";
                ++tables;
            }
        }
    }
    EXPECT_GT(tables, 5);
}

// What the Windows zip holds, as packaging/CMakeLists.txt and make-archives.sh put it together.
const std::set<std::string> kZipFiles = {"README.txt", "LICENSE.txt", "update.exe", "update-many.exe",
                                         "first-release\\update.exe", "first-release\\update-many.exe"};

TEST(Docs, WindowsReadmeIsPlainTextAndNamesOnlyFilesOfTheZip) {
    const std::string text = ReadText(kSource / "packaging" / "README-windows.txt");
    ASSERT_FALSE(text.empty());
    int number = 0;
    for (const std::string& line : Lines(text)) {
        ++number;
        const std::string where = "README-windows.txt:" + std::to_string(number) + ": " + line;
        for (unsigned char c : line) {
            EXPECT_TRUE(c == '\t' || (c >= 0x20 && c < 0x7F)) << where << ": not plain ASCII";
        }
        EXPECT_LE(line.size(), 79u) << where << ": longer than a console line";
        EXPECT_EQ(line.find("]("), std::string::npos) << where << ": a Markdown link";
        EXPECT_EQ(line.find(".md"), std::string::npos) << where << ": a Markdown file, which the zip lacks";
        EXPECT_EQ(line.find("docs/"), std::string::npos) << where << ": the docs folder, which the zip lacks";
        EXPECT_EQ(line.find("docs\\"), std::string::npos) << where << ": the docs folder, which the zip lacks";
        // Every program, and the README and licence, by the name it has in the zip.
        const std::regex named(R"((?:[A-Za-z0-9_.-]+\\)*[A-Za-z0-9_.-]+\.exe|\b(?:README|LICENSE)[A-Za-z0-9_.]*)");
        for (std::sregex_iterator m(line.begin(), line.end(), named), end; m != end; ++m) {
            std::string name = m->str();
            // "first-release\update.exe" names a zip file; ".\update.exe" is the one in this folder.
            if (name.rfind(".\\", 0) == 0) name = name.substr(2);
            EXPECT_EQ(kZipFiles.count(name), 1u) << where << ": " << name << " is not in the zip";
        }
    }
}

// ---- the table of messages ---------------------------------------------------------------

// C escapes of a string literal resolved (enough for the messages: \n \r \t \\ \" and octal 0).
std::string Unescape(const std::string& literal) {
    std::string out;
    for (std::size_t i = 0; i < literal.size(); ++i) {
        if (literal[i] != '\\' || i + 1 == literal.size()) {
            out += literal[i];
            continue;
        }
        const char c = literal[++i];
        out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c == '0' ? '\0' : c;
    }
    return out;
}

// Every string literal of the C++ files directly in `folder`, scanned by hand (a regular
// expression over a whole file recurses once per character in some libraries). Character
// literals are skipped, so that '"' opens no string; raw strings are read to their end.
std::vector<std::string> Literals(const fs::path& folder) {
    std::vector<std::string> literals;
    if (!fs::is_directory(folder)) return literals;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() != ".cpp") continue;
        const std::string text = ReadText(entry.path());
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\'') {
                for (++i; i < text.size() && text[i] != '\'' && text[i] != '\n'; ++i) {
                    if (text[i] == '\\') ++i;
                }
            } else if (text[i] == '"' && i > 0 && text[i - 1] == 'R') {
                // R"delimiter(...)delimiter": taken as it stands, without escapes.
                const std::size_t open = text.find('(', i);
                if (open == std::string::npos) break;
                const std::string close = ")" + text.substr(i + 1, open - i - 1) + "\"";
                const std::size_t end = text.find(close, open);
                if (end == std::string::npos) break;
                literals.push_back(text.substr(open + 1, end - open - 1));
                i = end + close.size() - 1;
            } else if (text[i] == '"') {
                std::string literal;
                for (++i; i < text.size() && text[i] != '"' && text[i] != '\n'; ++i) {
                    if (text[i] == '\\' && i + 1 < text.size()) literal += text[i++];
                    literal += text[i];
                }
                literals.push_back(Unescape(literal));
            }
        }
    }
    return literals;
}

std::string Trim(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// A whole closing message of update or update-many, or of update-many's own mistakes (without
// its "update-many: " prefix): fragments that tests put together are no message.
bool IsClosingMessage(const std::string& line) {
    static const std::regex shapes(
        R"(Error: .*\.|Error\. Error code .*\.|Failed: .*\.|Loader start failed\.|Target updated successfully\.)"
        R"(|No ports specified, exiting\.\.\.|usage: update .*)"
        R"(|(.*: )?failed: .*|.* of .* targets updated\.)"
        R"(|--[a-z]+ needs .*|no (port text|upgrade file) given|port text '.*' given twice)"
        R"(|cannot (open the upgrade file|find the update program|create|write the report).*)");
    return std::regex_match(line, shapes);
}

// The message that a line stands for: update-many's prefix dropped, and of "<port>: failed: X"
// the X, which is update's message or update-many's reason.
std::string MessageOf(std::string line) {
    if (line.rfind("update-many: ", 0) == 0) line = line.substr(13);
    const std::size_t failed = line.find("failed: ");
    if (failed != std::string::npos && line.rfind("Loader", 0) != 0) line = line.substr(failed + 8);
    return line;
}

std::string RegexEscape(const std::string& text) {
    static const std::string special = R"(\^$.|?*+()[]{})";
    std::string out;
    for (char c : text) {
        if (special.find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

// A text as a pattern: `<placeholder>` in the table, and %s %d %u %02X in a format, match anything.
std::regex Pattern(const std::string& text) {
    static const std::regex holes(R"(<[^<>]*>|%[0-9]*[sdux])");
    std::string pattern;
    std::size_t at = 0;
    for (std::sregex_iterator m(text.begin(), text.end(), holes), end; m != end; ++m) {
        pattern += RegexEscape(text.substr(at, m->position() - at)) + ".*";
        at = m->position() + m->length();
    }
    pattern += RegexEscape(text.substr(at));
    return std::regex(pattern);
}

struct Entry {
    std::string text;  // the message as the table writes it, without update-many's prefix
    std::regex pattern;
};

// The code spans of the first column of the tables under "## What each message means".
std::vector<Entry> TableEntries() {
    std::vector<Entry> entries;
    bool inside = false;
    const std::regex span("`([^`]+)`");
    for (const std::string& line : Lines(ReadText(kSource / "README.md"))) {
        if (line.rfind("## ", 0) == 0) inside = line == "## What each message means";
        if (!inside || line.rfind("| ", 0) != 0) continue;
        const std::string cell = line.substr(2, line.find(" | ") - 2);
        for (std::sregex_iterator m(cell.begin(), cell.end(), span), end; m != end; ++m) {
            const std::string text = MessageOf((*m)[1]);
            // "<port>: failed: <update's message>" stands for the rows of update's table.
            if (std::regex_match(text, std::regex("<[^<>]*>"))) continue;
            entries.push_back({text, Pattern(text)});
        }
    }
    return entries;
}

// Covered when a table entry matches the message, or the message (a format, or the start of
// one that a test completes) matches an entry's text.
bool Covered(const std::vector<Entry>& entries, const std::string& message) {
    const std::regex asPattern = Pattern(message);
    for (const Entry& e : entries) {
        if (std::regex_match(message, e.pattern)) return true;
        std::smatch m;
        if (std::regex_search(e.text, m, asPattern, std::regex_constants::match_continuous)) return true;
    }
    return false;
}

// Each closing message in `literals`, one per line of a literal, as MessageOf gives it.
std::set<std::string> ClosingMessages(const std::vector<std::string>& literals) {
    std::set<std::string> messages;
    for (const std::string& literal : literals) {
        std::istringstream lines(literal);
        for (std::string line; std::getline(lines, line);) {
            line = Trim(line);
            const std::string bare = line.rfind("update-many: ", 0) == 0 ? line.substr(13) : line;
            if (IsClosingMessage(bare)) messages.insert(MessageOf(bare));
        }
    }
    return messages;
}

TEST(Docs, MessageTableCoversEveryClosingMessage) {
    const std::vector<Entry> entries = TableEntries();
    ASSERT_GT(entries.size(), 10u) << "no table under \"## What each message means\" in README.md";

    // update's own: every message its sources print.
    const std::set<std::string> fromSources = ClosingMessages(Literals(kSource / "updater"));
    for (const char* expected : {"Target updated successfully.", "Loader start failed.", "Error: %s in use or does not exist."}) {
        EXPECT_EQ(fromSources.count(expected), 1u) << "the sources no longer print " << expected;
    }
    for (const std::string& message : fromSources) {
        EXPECT_TRUE(Covered(entries, message)) << "no row for update's message: " << message;
    }

    // What the end-to-end tests of both programs expect a run to end with.
    std::set<std::string> fromTests;
    for (const char* folder : {"program", "faults", "network", "signals", "many", "e2e"}) {
        const std::set<std::string> found = ClosingMessages(Literals(kSource / "tests" / folder));
        fromTests.insert(found.begin(), found.end());
    }
    EXPECT_GT(fromTests.size(), 10u);
    for (const std::string& message : fromTests) {
        EXPECT_TRUE(Covered(entries, message)) << "no row for a message the tests expect: " << message;
    }
}

}  // namespace
