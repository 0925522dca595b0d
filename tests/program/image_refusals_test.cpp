// Upgrade files as operators really have them, and port texts too long for the device path,
// through both programs against the simulated target: success only when the target got the
// file's whole image, and never an opening of a name cut from the one given.
#include <gtest/gtest.h>

#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "builds.h"
#include "console.h"
#include "harness.h"

namespace {

using namespace console;
using e2e::Build;

const Build kCurrent{"Current", false};
const Build kFirstRelease{"FirstRelease", true};

const std::string kSuccess = "Target updated successfully.\n";
const std::string kEmpty = "\nError: Upgrade image is empty.\n";
const std::string kInsideRecord = "\nError: Upgrade image ends inside a record.\n";

std::string ProgressFor(const Build& b, char spinner, int percent) {
    return b.firstRelease ? ProgressOnNewLine(spinner, percent) : Progress(spinner, percent);
}

std::string HandOver(const std::string& label) {
    return label + " opened.\n" + label + " closed.\n" + label + " opened.\n" + "2B 1: +";
}

// Eight records of L = 1 (21 bytes each), as the upgrade file's text, one record to a line.
std::vector<std::string> EightRecordLines() {
    std::vector<std::string> lines;
    for (int i = 0; i < 8; ++i) {
        lines.push_back(e2e::ImageText(e2e::Record(1, static_cast<std::uint8_t>(0x10 * i))));
    }
    return lines;
}

std::string Join(const std::vector<std::string>& lines, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += lines[i];
    return text;
}

struct File {
    const char* name;
    std::string text;
    std::string ending;  // kEmpty, kInsideRecord, or "" for a run that sends every record
    std::string sent;    // the bytes the target must receive
};

std::vector<File> Files() {
    const std::vector<std::string> lines = EightRecordLines();
    const std::string whole = Join(lines, 8);
    std::string utf16;
    for (const char c : "\xFF\xFE" + whole) utf16 += std::string{c, '\0'};

    // A typo in the middle of the third record: "G0" where "30" stood.
    std::string typo = whole;
    const std::size_t third = Join(lines, 2).size();
    typo.replace(third + 12, 1, "G");

    std::string cutInside = whole;
    cutInside.resize(whole.size() - 10);

    std::string sent;
    for (int i = 0; i < 3; ++i) sent += e2e::Record(1, static_cast<std::uint8_t>(0x10 * i));
    return {
        {"Utf8Bom", "\xEF\xBB\xBF" + whole, kEmpty, ""},
        {"Utf16Le", utf16, kEmpty, ""},
        {"IntelHex", ":10000000000102030405060708090A0B0C0D0E0F78\r\n:00000001FF\r\n", kEmpty, ""},
        {"WhiteSpaceOnly", " \r\n\t\n\v\f ", kEmpty, ""},
        {"Empty", "", kEmpty, ""},
        {"TypoInTheThirdOfEightRecords", typo, kInsideRecord, ""},
        {"CutInsideTheLastRecord", cutInside, kInsideRecord, ""},
        {"CutAtARecordBoundaryThenText", Join(lines, 3) + "; end of image\n" + Join(lines, 3), "", sent},
    };
}

struct Case {
    Build build;
    File file;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.build.name << " " << c.file.name; }

class UpgradeFile : public ::testing::TestWithParam<Case> {};

// A refused image ends after the greeting, before any record: the message, the pause prompt,
// exit status -1, and the target has received nothing.
TEST_P(UpgradeFile, IsSentWholeOrRefusedBeforeAnyRecord) {
    const Case& c = GetParam();
    e2e::Simulator sim({}, c.build.LinkName());
    ASSERT_TRUE(sim.ok()) << sim.error();
    const std::string image = sim.WriteFile("image.txt", c.file.text);
    e2e::RunOptions options;
    options.timeoutMs = 90000;
    const e2e::RunResult r = e2e::Run(c.build.Program(), {image, "-COM", sim.link()}, options);

    std::string expected = kBanner + HandOver(c.build.Label(sim));
    if (c.file.ending.empty()) {
        expected += ProgressFor(c.build, '-', 0) + ProgressFor(c.build, '-', 33) + ProgressFor(c.build, '\\', 66) +
                    kFinal + kSuccess;
    } else {
        expected += c.file.ending;
    }
    EXPECT_EQ(r.out, expected + kPause);
    EXPECT_EQ(r.exitCode, c.file.ending.empty() ? 0 : e2e::kExitFailure);
    EXPECT_EQ(e2e::Hex(sim.Received()), e2e::Hex(c.file.sent));
}

std::vector<Case> Cases() {
    std::vector<Case> cases;
    for (const Build& b : {kCurrent, kFirstRelease}) {
        for (const File& f : Files()) cases.push_back({b, f});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Files, UpgradeFile, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.build.name) + "_" + info.param.file.name;
                         });

class LongPortText : public ::testing::TestWithParam<Build> {};

// A link whose path is exactly as long as the device path holds (251 characters behind the
// prefix; 255 in the first release, whose link name holds "COM") leads to a live target. Given
// with one more character, the run refuses as a port that does not exist, though the cut name
// is that live target; the target is untouched, and the exact path then updates it.
TEST_P(LongPortText, IsRefusedAndItsCutFormNeverOpened) {
    const Build& b = GetParam();
    e2e::Simulator sim({}, b.LinkName());
    ASSERT_TRUE(sim.ok()) << sim.error();
    const std::size_t fit = b.firstRelease ? 255 : 251;
    std::string exact = sim.dir() + "/COM-";
    ASSERT_LT(exact.size(), fit - 10);
    exact += std::string(fit - exact.size(), 'L');
    ASSERT_EQ(symlink(sim.link().c_str(), exact.c_str()), 0) << exact;
    const std::string image = sim.WriteFile("image.txt", e2e::ImageText(e2e::Record(1, 0x5A)));

    const std::string longer = exact + "0";
    const e2e::RunResult refused = e2e::Run(b.Program(), {image, "-COM", longer});
    // The current build names the device path as it kept it, the first release the text whole.
    const std::string shown = b.firstRelease ? longer : DevicePath(exact);
    EXPECT_EQ(refused.out, kBanner + "Error: " + shown + " in use or does not exist.\n" + kPause);
    EXPECT_EQ(refused.exitCode, e2e::kExitFailure);

    e2e::RunOptions options;
    options.timeoutMs = 90000;
    const e2e::RunResult r = e2e::Run(b.Program(), {image, "-COM", exact}, options);
    const std::string label = b.firstRelease ? exact : DevicePath(exact);
    EXPECT_EQ(r.out, kBanner + HandOver(label) + ProgressFor(b, '-', 0) + kFinal + kSuccess + kPause);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(e2e::Hex(sim.Received()), e2e::Hex(e2e::Record(1, 0x5A)));
}

INSTANTIATE_TEST_SUITE_P(Builds, LongPortText, ::testing::Values(kCurrent, kFirstRelease),
                         [](const ::testing::TestParamInfo<Build>& info) { return std::string(info.param.name); });

}  // namespace
