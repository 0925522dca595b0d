// Runs each row of the case table on each build it names: the native builds in cases_test, the
// Windows programs under Wine in cases_wine_test (ctest label "wine"). One ctest test a row and
// build, named Cases.<case>_<build>, e.g. Cases.target_silent_win32.
#include <gtest/gtest.h>

#include "cases.h"

namespace {

class CaseTest : public testing::Test {
public:
    CaseTest(const e2e::Case& c, e2e::BuildId build) : case_(c), build_(build) {}
    void TestBody() override {
        const e2e::Outcome outcome = e2e::RunCase(case_, build_);
        if (!outcome.ran) GTEST_SKIP() << outcome.why;
        if (!outcome.why.empty()) ADD_FAILURE() << case_.name << " on " << e2e::BuildName(build_) << ": " << outcome.why;
    }

private:
    const e2e::Case& case_;
    e2e::BuildId build_;
};

void RegisterCases() {
#ifdef E2E_WINE
    const e2e::BuildId builds[] = {e2e::BuildId::kWin64, e2e::BuildId::kWin64FirstRelease, e2e::BuildId::kWin32,
                                   e2e::BuildId::kWin32FirstRelease};
#else
    const e2e::BuildId builds[] = {e2e::BuildId::kNative, e2e::BuildId::kNativeFirstRelease};
#endif
    for (const e2e::Case& c : e2e::Cases()) {
        for (e2e::BuildId b : builds) {
            if ((c.builds & e2e::Bit(b)) == 0) continue;
            std::string name = c.name + "_" + e2e::BuildName(b);
            for (char& ch : name)
                if (ch == '-') ch = '_';
            testing::RegisterTest("Cases", name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                                  [&c, b]() -> testing::Test* { return new CaseTest(c, b); });
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    RegisterCases();
    return RUN_ALL_TESTS();
}
