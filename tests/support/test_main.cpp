// The main of the GoogleTest binaries. A test may skip only where this build or this machine
// cannot run it, and then says so (skip.hpp); any other skip fails the test, so that a test
// the machine can run is never left unrun and the run still green. gtest itself skips the
// tests of a suite whose SetUpTestSuite failed: those fail here too, beside the suite's own
// failure.
#include <gtest/gtest.h>

#include <string_view>

#include "tests/support/skip.hpp"

namespace {

class SkipsMustSayWhy final : public ::testing::EmptyTestEventListener {
  // Called while the test is still the current one (and before the printer, which gets the
  // end of a test last): a failure added here is the test's own, and the test fails.
  void OnTestEnd(const ::testing::TestInfo& test) override {
    const ::testing::TestResult& result = *test.result();
    if (!result.Skipped()) return;
    for (int i = 0; i < result.total_part_count(); ++i) {
      const ::testing::TestPartResult& part = result.GetTestPartResult(i);
      if (part.skipped() && std::string_view(part.message()).starts_with(test_support::kCannotRunHere)) return;
    }
    ADD_FAILURE() << "skipped without a reason this build or machine gives (tests/support/skip.hpp): a suite whose "
                     "set-up failed skips its tests so";
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // gtest takes a listener by pointer and owns it from then on.
  ::testing::UnitTest::GetInstance()->listeners().Append(new SkipsMustSayWhy);
  return RUN_ALL_TESTS();
}
