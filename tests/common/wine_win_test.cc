#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/wine.h"

namespace {

// The build says whether it runs its tests through Wine; the check inside
// the program must agree, or tests meant for Windows would be skipped there
// (or run under Wine and fail on what Wine lacks).
TEST(Wine, DetectedExactlyWhenTheTestsRunThroughWine) {
  const char* expected = std::getenv("QEL_TEST_UNDER_WINE");
  ASSERT_NE(expected, nullptr) << "run by ctest, which says whether it uses Wine";
  EXPECT_EQ(qel::test::underWine(), std::string(expected) == "1");
}

}  // namespace
