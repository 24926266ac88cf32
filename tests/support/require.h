// What a test does when something it runs on (nvengine in $NV_BIN, a fixture image, a tool The
// test suite installs) is missing. Run by hand, the test skips; where everything must run
// (scripts/test and CI export NV_REQUIRE_ALL=1) it fails, since a suite that skipped itself whole
// would otherwise report success. Skips that are right by design (a test that needs root, one the
// sanitizer cannot run) use GTEST_SKIP() directly and stay skips everywhere.
#pragma once

#include <gtest/gtest.h>

namespace require {

// Whether NV_REQUIRE_ALL is set to something other than "" or "0".
bool all();

}  // namespace require

// Used as GTEST_SKIP() is, in a test body or SetUp: NV_MISSING() << "nvengine: " << why;
#define NV_MISSING()                                                                         \
  return GTEST_MESSAGE_(::require::all() ? "Missing, and NV_REQUIRE_ALL is set" : "Skipped", \
                        ::require::all() ? ::testing::TestPartResult::kFatalFailure          \
                                         : ::testing::TestPartResult::kSkip)
