// The start-up words, option errors and exit statuses of the real sl_amv,
// from the case folders.

#include <gtest/gtest.h>

#include "amv_programs.hpp"
#include "sl_testing/case_folders.hpp"
#include "sl_testing/support.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path kCases = fs::path(SL_AMV_TEST_DIR) / "cases";

TEST(AmvCases, EachFolderRunsAsStated) {
  const std::string usage = sl_testing::slurp(kCases / "usage.txt");
  ASSERT_EQ(usage.size(), 1600u);
  ASSERT_EQ(std::count(usage.begin(), usage.end(), '\n'), 31);
  const std::size_t ran =
      sl_testing::run_case_folders(kCases, amv_test::kProgram, {{"{usage}", usage}});
  EXPECT_GE(ran, 45u);
}

}  // namespace
