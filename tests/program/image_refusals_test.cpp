// Port texts too long for the device path, through both programs against the simulated target:
// never an opening of a name cut from the one given. (Upgrade files as operators really have
// them are rows of tests/e2e/case_table.cpp, run on every build.)
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "builds.h"
#include "console.h"
#include "harness.h"

namespace {

using namespace console;
using e2e::Build;

const Build kCurrent{"Current", false};
const Build kFirstRelease{"FirstRelease", true};

const std::string kSuccess = "Target updated successfully.\n";

std::string ProgressFor(const Build& b, char spinner, int percent) {
    return b.firstRelease ? ProgressOnNewLine(spinner, percent) : Progress(spinner, percent);
}

std::string HandOver(const std::string& label) {
    return label + " opened.\n" + label + " closed.\n" + label + " opened.\n" + "2B 1: +";
}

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
