// The tests' main on the three kinds of skip, each run alone by CTest (tests/support/CMakeLists.txt):
// a skip that says why passes, a plain one fails, and so do the tests of a suite whose set-up
// failed.
#include "tests/support/skip.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TEST(Explained, Skips) { TEST_SUPPORT_SKIP_WITHOUT("what this test pretends to need"); }

TEST(Unexplained, Skips) { GTEST_SKIP() << "no reason of this build or machine"; }

class FailedSetUp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { throw std::runtime_error("the server does not start"); }
};

TEST_F(FailedSetUp, IsNeverRun) {}

}  // namespace
